// The data-parallel pool runs every index exactly once, with or without helper threads, and
// takes job after job (also from several callers at once); RemoteFX tiles spread over it give
// the same frame as on one thread.
#include "common/codecs/tile_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "common/codecs/rfx.hpp"
#include "tests/support/test_images.hpp"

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

codecs::PixelView view_of(const test_images::Image& img) {
  return codecs::PixelView{img.bgra.data(), img.width, img.height, img.stride, codecs::kBgra};
}

TEST(Rfx, ManyThreadsGiveTheSameBytesAsOne) {
  const auto img = test_images::make(test_images::Content::text, 1000, 700, 40);
  codecs::TilePool one(0), many(8);
  codecs::RfxEncoder a(codecs::RlgrMode::rlgr1, 1000, 700, &one),
      b(codecs::RlgrMode::rlgr1, 1000, 700, &many);
  codecs::OutputBuffer oa, ob;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a.encode(view_of(img), oa).ok());
    ASSERT_TRUE(b.encode(view_of(img), ob).ok());
    ASSERT_EQ(oa.size(), ob.size());
    EXPECT_EQ(0, std::memcmp(oa.data(), ob.data(), oa.size()));
  }
}

}  // namespace
