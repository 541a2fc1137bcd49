#include "server/src/audin/wav_dump.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/base/log.hpp"
#include "server/src/sweep.hpp"

namespace quorix::audin::wav_dump {
namespace {

constexpr std::string_view kTarget = "quorix::audin::wav_dump";

std::uint32_t sat_add(std::uint32_t a, std::uint64_t b) {
  const std::uint64_t s = std::uint64_t{a} + b;
  return s > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(s);
}

void le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Writes all of `data`, resuming interrupted and partial writes; false on an error or a write
// that accepts nothing.
bool write_all(int fd, const std::uint8_t* data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::array<std::uint8_t, kWavHeaderBytes> wav_header(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                                                    std::uint32_t data_bytes) {
  std::array<std::uint8_t, kWavHeaderBytes> h{};
  std::memcpy(h.data(), "RIFF", 4);
  le32(h.data() + 4, data_bytes == 0 ? 0 : sat_add(data_bytes, 36));
  std::memcpy(h.data() + 8, "WAVE", 4);
  std::memcpy(h.data() + 12, "fmt ", 4);
  le32(h.data() + 16, 16);
  le16(h.data() + 20, 1);
  le16(h.data() + 22, channels);
  le32(h.data() + 24, rate);
  const std::uint32_t align32 = std::uint32_t{channels} * (bits / 8u);
  const std::uint16_t align = align32 > 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(align32);
  const std::uint64_t byte_rate = std::uint64_t{rate} * align;
  le32(h.data() + 28, byte_rate > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(byte_rate));
  le16(h.data() + 32, align);
  le16(h.data() + 34, bits);
  std::memcpy(h.data() + 36, "data", 4);
  le32(h.data() + 40, data_bytes);
  return h;
}

void patch_sizes(int fd, std::uint32_t data_bytes) {
  std::uint8_t b[4];
  if (::lseek(fd, 4, SEEK_SET) == 4) {
    le32(b, sat_add(data_bytes, 36));
    (void)write_all(fd, b, 4);
  }
  if (::lseek(fd, 40, SEEK_SET) == 40) {
    le32(b, data_bytes);
    (void)write_all(fd, b, 4);
  }
  (void)::lseek(fd, 0, SEEK_END);
}

void WavDumpSink::on_format(const tessel::AudioFormat& format) {
  finalize();
  data_bytes_ = 0;
  packets_ = 0;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  const std::filesystem::path dir = dir_ ? *dir_ : user_temp_dir();
  std::filesystem::path path = dir / fmt::format("quorix-mic-{}-{}.wav", ::getpid(), nanos);
  // A new file only, never through a link, closed to other users.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    KX_WARN(kTarget, "MS-RDPEAI mic dump: could not create WAV", kv("path", path.string()),
            kv("error", std::strerror(errno)));
    return;
  }
  const auto h = wav_header(format.channels, format.samples_per_sec, format.bits_per_sample, 0);
  if (!write_all(fd, h.data(), h.size())) {
    KX_WARN(kTarget, "MS-RDPEAI mic dump: WAV header write failed", kv("path", path.string()),
            kv("error", std::strerror(errno)));
    ::close(fd);
    return;
  }
  KX_INFO(kTarget, "MS-RDPEAI mic dump: writing received PCM to WAV (QUORIX_MIC_DUMP)", kv("path", path.string()),
          kv("channels", format.channels), kv("rate", format.samples_per_sec), kv("bits", format.bits_per_sample));
  fd_ = fd;
  path_ = std::move(path);
}

void WavDumpSink::on_data(std::span<const std::uint8_t> pcm) {
  if (fd_ < 0) return;
  if (!write_all(fd_, pcm.data(), pcm.size())) return;
  data_bytes_ = sat_add(data_bytes_, pcm.size());
  ++packets_;
  if (packets_ % 100 == 0) patch_sizes(fd_, data_bytes_);
}

void WavDumpSink::finalize() {
  const int fd = fd_;
  fd_ = -1;
  if (fd < 0) return;
  patch_sizes(fd, data_bytes_);
  KX_INFO(kTarget, "MS-RDPEAI mic dump: finalized WAV", kv("bytes", data_bytes_),
          kv("path", path_ ? path_->string() : std::string()));
  ::close(fd);
}

}  // namespace quorix::audin::wav_dump
