// WavDumpSink: a debugging sink for the client's microphone. Instead of feeding the virtual
// microphone it writes the received PCM, unchanged, into a WAV file in the per-user temporary
// directory; every format (re)negotiation starts a new file. Files are created exclusively,
// mode 0600, without following links.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "server/rdp/server/audin_sink.hpp"

namespace quorix::audin::wav_dump {

inline constexpr size_t kWavHeaderBytes = 44;

class WavDumpSink final : public tessel::audin::AudinSink {
 public:
  // Files go into `dir`; without it, into the per-user temporary directory.
  explicit WavDumpSink(std::optional<std::filesystem::path> dir = std::nullopt) : dir_(std::move(dir)) {}
  ~WavDumpSink() override { finalize(); }
  WavDumpSink(const WavDumpSink&) = delete;
  WavDumpSink& operator=(const WavDumpSink&) = delete;

  void on_format(const tessel::AudioFormat& format) override;
  void on_data(std::span<const std::uint8_t> pcm) override;
  // Patches the sizes and closes the current file, if any.
  void finalize();

  const std::optional<std::filesystem::path>& path() const { return path_; }
  std::uint64_t packets() const { return packets_; }
  std::uint32_t data_bytes() const { return data_bytes_; }

 private:
  std::optional<std::filesystem::path> dir_;
  std::optional<std::filesystem::path> path_;
  std::uint64_t packets_ = 0;
  int fd_ = -1;
  std::uint32_t data_bytes_ = 0;
};

// The 44-byte header for a format with `data_bytes` of audio.
std::array<std::uint8_t, kWavHeaderBytes> wav_header(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                                                    std::uint32_t data_bytes);
// Rewrites the RIFF and data sizes of an open WAV file and seeks back to its end.
void patch_sizes(int fd, std::uint32_t data_bytes);

}  // namespace quorix::audin::wav_dump
