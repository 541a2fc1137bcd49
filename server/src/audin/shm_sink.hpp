// ShmRingSink: the client's microphone into the POSIX shared-memory ring that the virtual
// microphone reads (possibly from another account): a 40-byte header and 65,536 Float32 stereo
// frames at 44.1 kHz. The writer never waits for the reader; the write position is published
// after the frames it covers, the magic after the whole header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/rdp/server/audin_sink.hpp"

namespace quorix::audin::shm_sink {

inline constexpr char kRingName[] = "/quorix_mic_ring";
inline constexpr std::uint32_t kMagic = 0x515A524D;  // 'QZRM'
inline constexpr std::uint32_t kVersion = 2;
inline constexpr std::uint32_t kRingRate = 44100;
inline constexpr std::uint32_t kRingChannels = 2;
inline constexpr std::uint32_t kCapacity = 65536;
inline constexpr size_t kHeaderBytes = 40;
inline constexpr size_t kRingBytes = kHeaderBytes + size_t{kCapacity} * 8;  // 524,328

// Header offsets.
inline constexpr size_t kOffMagic = 0, kOffVersion = 4, kOffRate = 8, kOffChannels = 12, kOffCapacity = 16,
                        kOffWritePos = 24, kOffToken = 32;

class ShmRingSink final : public tessel::audin::AudinSink {
 public:
  explicit ShmRingSink(std::string name = kRingName);
  ~ShmRingSink() override;
  ShmRingSink(const ShmRingSink&) = delete;
  ShmRingSink& operator=(const ShmRingSink&) = delete;

  void on_format(const tessel::AudioFormat& format) override;
  void on_data(std::span<const std::uint8_t> pcm) override;

  bool has_ring() const { return ring_.has_value(); }
  // The writer's mapping (tests read it in-process to check the publication order).
  const std::uint8_t* mapping() const { return ring_ ? ring_->addr : nullptr; }
  std::uint64_t token() const { return ring_ ? ring_->token : 0; }

 private:
  struct Ring {
    std::string name;
    std::uint8_t* addr = nullptr;
    std::uint64_t token = 0;
    int fd = -1;
  };
  void create_ring();
  void teardown();

  std::string name_;
  std::optional<Ring> ring_;
  std::uint32_t rate_ = 44100;
  std::uint16_t channels_ = 1;
  std::uint16_t bits_ = 16;
  bool warned_ = false;
};

// The failure path of ring creation: logs the failed step, closes `fd`, unlinks `name`.
void abandon_ring(const char* step, int err, int fd, const std::string& name);

}  // namespace quorix::audin::shm_sink
