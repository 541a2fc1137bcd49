// The microphone ring's on_data makes no allocation: this program counts every malloc (operator
// new goes through it) and checks that thousands of packets add none.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "server/src/audin/shm_sink.hpp"

extern "C" void* __libc_malloc(std::size_t n);

namespace {
std::atomic<std::uint64_t> g_mallocs{0};
}

extern "C" void* malloc(std::size_t n) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}

namespace quorix::audin::shm_sink {
namespace {

TEST(MicRingAlloc, OnDataAllocatesNothing) {
  ShmRingSink sink(fmt::format("/quorix_mic_ring_alloc{}", ::getpid()));
  tessel::AudioFormat f;
  f.format_tag = 1;
  f.channels = 2;
  f.samples_per_sec = 44100;
  f.bits_per_sample = 16;
  sink.on_format(f);
  ASSERT_TRUE(sink.has_ring());
  const std::vector<std::uint8_t> small(7, 1), packet(1764, 9), mono_like(3, 2);
  const std::uint64_t before = g_mallocs.load();
  for (int i = 0; i < 2000; ++i) {
    sink.on_data(packet);
    sink.on_data(small);
    sink.on_data(mono_like);
  }
  EXPECT_EQ(g_mallocs.load(), before);
  // The counter does see allocations.
  auto* p = static_cast<volatile char*>(std::malloc(16));
  p[0] = 1;
  std::free(const_cast<char*>(p));
  EXPECT_GT(g_mallocs.load(), before);
}

}  // namespace
}  // namespace quorix::audin::shm_sink
