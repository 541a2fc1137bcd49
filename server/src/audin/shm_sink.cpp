#include "server/src/audin/shm_sink.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/base/log.hpp"

namespace quorix::audin::shm_sink {
namespace {

constexpr std::string_view kTarget = "quorix::audin::shm_sink";

template <class T>
std::atomic_ref<T> field(std::uint8_t* base, size_t off) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(base + off));
}

void put_u32(std::uint8_t* base, size_t off, std::uint32_t v) { std::memcpy(base + off, &v, 4); }

}  // namespace

void abandon_ring(const char* step, int err, int fd, const std::string& name) {
  KX_WARN(kTarget, fmt::format("mic feed: {} failed — not feeding the mic", step), kv("errno", err));
  if (fd >= 0) ::close(fd);
  ::shm_unlink(name.c_str());
}

ShmRingSink::ShmRingSink(std::string name) : name_(std::move(name)) {}

ShmRingSink::~ShmRingSink() { teardown(); }

void ShmRingSink::on_format(const tessel::AudioFormat& format) {
  rate_ = format.samples_per_sec;
  channels_ = format.channels == 0 ? 1 : format.channels;
  bits_ = format.bits_per_sample;
  warned_ = false;
  if (!ring_) create_ring();
  if (rate_ != kRingRate) {
    KX_WARN(kTarget,
            "mic feed: client rate != device rate (the protocol layer should have refused this format) — the mic "
            "will play at the wrong pitch",
            kv("src_rate", rate_), kv("ring_rate", kRingRate));
  }
  KX_INFO(kTarget, "mic feed: negotiated capture format", kv("channels", channels_), kv("rate", rate_),
          kv("bits", bits_), kv("feeding", ring_.has_value()));
}

void ShmRingSink::create_ring() {
  if (::shm_unlink(name_.c_str()) != 0 && errno != ENOENT) {
    KX_WARN(kTarget,
            "mic feed: an existing shared ring could not be removed (owned by another account?) — not feeding the mic",
            kv("errno", errno));
    return;
  }
  // The reader may run under another account and maps the ring read-only: 0644.
  const int fd = ::shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  if (fd < 0) {
    KX_WARN(kTarget, "mic feed: could not create the shared ring exclusively — not feeding the mic",
            kv("errno", errno));
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return abandon_ring("fstat", errno, fd, name_);
  if (st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0644) {
    KX_WARN(kTarget, "mic feed: the new shared ring has an unexpected owner or mode — not feeding the mic",
            kv("uid", static_cast<std::uint64_t>(st.st_uid)), kv("mode", fmt::format("{:o}", st.st_mode & 0777)));
    ::close(fd);
    ::shm_unlink(name_.c_str());
    return;
  }
  if (::ftruncate(fd, static_cast<off_t>(kRingBytes)) != 0) return abandon_ring("ftruncate", errno, fd, name_);
  void* p = ::mmap(nullptr, kRingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return abandon_ring("mmap", errno, fd, name_);
  auto* base = static_cast<std::uint8_t*>(p);
  put_u32(base, kOffVersion, kVersion);
  put_u32(base, kOffRate, kRingRate);
  put_u32(base, kOffChannels, kRingChannels);
  put_u32(base, kOffCapacity, kCapacity);
  std::uint64_t token = 0;
  while (token == 0) ::arc4random_buf(&token, sizeof token);
  std::memcpy(base + kOffToken, &token, 8);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  field<std::uint32_t>(base, kOffMagic).store(kMagic, std::memory_order_release);
  KX_INFO(kTarget, fmt::format("mic feed: shared ring created (Float32 stereo {} Hz, {} frames)", kRingRate, kCapacity),
          kv("mode", "644"));
  ring_ = Ring{name_, base, token, fd};
}

void ShmRingSink::on_data(std::span<const std::uint8_t> pcm) {
  if (!ring_) return;
  if (bits_ != 16) {
    if (!warned_) {
      KX_WARN(kTarget, "mic feed: only 16-bit PCM is handled — dropping", kv("bits", bits_));
      warned_ = true;
    }
    return;
  }
  const size_t frame = size_t{channels_} * 2;
  if (pcm.size() < frame) return;
  const size_t n = pcm.size() / frame;
  std::uint8_t* base = ring_->addr;
  // This process is the only writer: a plain read of its own last store.
  std::uint64_t p = 0;
  std::memcpy(&p, base + kOffWritePos, 8);
  auto* samples = reinterpret_cast<float*>(base + kHeaderBytes);
  constexpr float kScale = 1.0f / 32768.0f;
  for (size_t i = 0; i < n; ++i) {
    const std::uint8_t* f = pcm.data() + i * frame;
    const auto l = static_cast<std::int16_t>(f[0] | (f[1] << 8));
    const float left = static_cast<float>(l) * kScale;
    float right = left;
    if (channels_ >= 2) right = static_cast<float>(static_cast<std::int16_t>(f[2] | (f[3] << 8))) * kScale;
    const size_t slot = static_cast<size_t>((p + i) % kCapacity);
    samples[2 * slot] = left;
    samples[2 * slot + 1] = right;
  }
  field<std::uint64_t>(base, kOffWritePos).store(p + n, std::memory_order_release);
}

void ShmRingSink::teardown() {
  if (!ring_) return;
  std::uint8_t* base = ring_->addr;
  field<std::uint32_t>(base, kOffMagic).store(0, std::memory_order_release);
  std::memset(base + kHeaderBytes, 0, kRingBytes - kHeaderBytes);
  // Unlink the name only while it still refers to this ring: a newer session may own it now.
  const int fd = ::shm_open(ring_->name.c_str(), O_RDONLY, 0);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= kRingBytes) {
      void* q = ::mmap(nullptr, kRingBytes, PROT_READ, MAP_SHARED, fd, 0);
      if (q != MAP_FAILED) {
        std::uint64_t token = 0;
        std::memcpy(&token, static_cast<std::uint8_t*>(q) + kOffToken, 8);
        ::munmap(q, kRingBytes);
        ::close(fd);
        if (token == ring_->token) ::shm_unlink(ring_->name.c_str());
      } else {
        ::close(fd);
      }
    } else {
      ::close(fd);
    }
  }
  ::munmap(base, kRingBytes);
  ::close(ring_->fd);
  ring_.reset();
  KX_INFO(kTarget, "mic feed: shared ring wiped and released");
}

}  // namespace quorix::audin::shm_sink
