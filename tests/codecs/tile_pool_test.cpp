// The data-parallel pool runs every index exactly once, with or without helper threads, and
// takes job after job (also from several callers at once).
#include "common/codecs/tile_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(TilePool, EveryIndexOnceForManyJobs) {
  for (const std::size_t helpers : {0u, 1u, 7u}) {
    codecs::TilePool pool(helpers);
    for (const std::size_t count : {1u, 2u, 5u, 510u, 2160u}) {
      for (int round = 0; round < 20; ++round) {
        std::vector<std::atomic<int>> hits(count);
        pool.run(count, [&](std::size_t i) { hits[i].fetch_add(1); });
        for (std::size_t i = 0; i < count; ++i)
          ASSERT_EQ(hits[i].load(), 1) << helpers << " " << count << " " << i;
      }
    }
  }
}

TEST(TilePool, ConcurrentCallersEachGetTheirWork) {
  codecs::TilePool pool(4);
  std::atomic<long> total{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        std::atomic<long> sum{0};
        pool.run(100, [&](std::size_t i) { sum += static_cast<long>(i); });
        total += sum.load() == 4950 ? 1 : 0;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(total.load(), 200);
}

}  // namespace
