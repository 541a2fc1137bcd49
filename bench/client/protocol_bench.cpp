// Throughput of the client's line protocol: reading "mouse" command lines, and writing "frame"
// events with a 4 MB base64 payload.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "client/src/protocol.hpp"
#include "client/src/stdin_reader.hpp"
#include "common/base/base64.hpp"

namespace {

using namespace kx_rdp::protocol;

std::vector<std::string> mouse_lines(int n) {
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) {
    lines.push_back(R"({"cmd":"mouse","x":)" + std::to_string(i * 7 % 1920) + R"(,"y":)" +
                    std::to_string(i * 13 % 1080) + R"(,"buttons":)" + std::to_string(i % 3) +
                    (i % 5 == 0 ? R"(,"wheel":-120})" : "}"));
  }
  return lines;
}

// The whole reading rule of one line: UTF-8 check, trimming, parsing, the typed command.
void BM_ParseMouseLine(benchmark::State& state) {
  auto lines = mouse_lines(1024);
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const auto& l = lines[i++ & 1023];
    auto r = read_command_line(l);
    benchmark::DoNotOptimize(r);
    bytes += l.size() + 1;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ParseMouseLine);

// The reader thread's work without the queue: lines split from a file and parsed.
void BM_ReadAndParseMouseLinesFromFile(benchmark::State& state) {
  char path[] = "/tmp/kx-rdp-bench-XXXXXX";
  int fd = mkstemp(path);
  std::string all;
  auto lines = mouse_lines(100000);
  for (const auto& l : lines) all += l + "\n";
  if (write(fd, all.data(), all.size()) != static_cast<ssize_t>(all.size()))
    state.SkipWithError("write");
  for (auto _ : state) {
    lseek(fd, 0, SEEK_SET);
    kx_rdp::LineReader reader(fd);
    std::string line;
    std::size_t n = 0;
    while (reader.read_line(line) == kx_rdp::LineReader::Status::Line) {
      auto r = read_command_line(line);
      benchmark::DoNotOptimize(r);
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  close(fd);
  unlink(path);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_ReadAndParseMouseLinesFromFile)->Unit(benchmark::kMillisecond);

std::vector<std::uint8_t> image_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = 12345;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

// A 4 MiB base64 payload already built by the sender, written as one "frame" line.
void BM_EmitFrameToDevNull(benchmark::State& state) {
  int fd = open("/dev/null", O_WRONLY);
  int old = set_output_fd(fd);
  std::string png = base::base64_encode(image_bytes(3u << 20));  // 4 MiB of base64
  for (auto _ : state) emit(Event{Event::Frame{0, 0, 1920, 1080, FrameFormat::Png, png}});
  set_output_fd(old);
  close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * png.size()));
}
BENCHMARK(BM_EmitFrameToDevNull)->Unit(benchmark::kMicrosecond);

// The same with the base64 encoding of the 3 MiB image included.
void BM_EncodeAndEmitFrameToDevNull(benchmark::State& state) {
  int fd = open("/dev/null", O_WRONLY);
  int old = set_output_fd(fd);
  auto image = image_bytes(3u << 20);
  std::string png;
  for (auto _ : state) {
    png.clear();
    base::base64_encode_append(png, image);
    emit(Event{Event::Frame{0, 0, 1920, 1080, FrameFormat::Png, std::move(png)}});
  }
  set_output_fd(old);
  close(fd);
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * base::base64_encoded_size(image.size())));
}
BENCHMARK(BM_EncodeAndEmitFrameToDevNull)->Unit(benchmark::kMicrosecond);

// Written into a pipe that another thread drains, as the parent would.
void BM_EmitFrameToPipe(benchmark::State& state) {
  int fds[2];
  if (pipe(fds) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  std::thread drain([fd = fds[0]] {
    std::vector<char> buf(1 << 20);
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
  });
  int old = set_output_fd(fds[1]);
  std::string png = base::base64_encode(image_bytes(3u << 20));
  for (auto _ : state) emit(Event{Event::Frame{0, 0, 1920, 1080, FrameFormat::Webp, png}});
  set_output_fd(old);
  close(fds[1]);
  drain.join();
  close(fds[0]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * png.size()));
}
BENCHMARK(BM_EmitFrameToPipe)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
