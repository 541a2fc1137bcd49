// The run-loop thread: jobs run in submission order on the one named thread, a throwing job
// does not stop the ones after it, and a job queued by a job runs after the current batch.
#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "server/src/runloop_thread.hpp"

namespace quorix::runloop_thread {
namespace {

TEST(RunLoopThread, RunsJobsInOrderAndSurvivesThrowingJob) {
  RunLoopThread& loop = shared();
  EXPECT_TRUE(started());
  EXPECT_EQ(&loop, &shared());

  // The first job blocks until submit has returned: submit never waits for the job.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> done;
  loop.submit([released] { released.wait(); });
  for (int i = 0; i < 100; ++i) {
    if (i == 50) loop.submit([] { throw std::runtime_error("job failed"); });
    loop.submit([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    });
  }
  loop.submit([&] { done.set_value(); });
  release.set_value();
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(RunLoopThread, JobQueuedByJobRunsAfterTheBatch) {
  RunLoopThread& loop = shared();
  std::vector<std::string> seen;
  std::promise<void> done;
  std::promise<std::string> name;
  std::promise<void> gate;
  auto gated = gate.get_future().share();
  loop.submit([gated] { gated.wait(); });
  loop.submit([&] {
    seen.push_back("a");
    loop.submit([&] {
      seen.push_back("nested");
      done.set_value();
    });
  });
  loop.submit([&] {
    seen.push_back("b");
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(buf);
  });
  gate.set_value();
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "nested"}));
  EXPECT_EQ(name.get_future().get(), "quorix-cfrunloo");  // Linux keeps 15 characters
}

TEST(RunLoopThread, ConcurrentSubmittersAllRun) {
  RunLoopThread& loop = shared();
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) loop.submit([&] { ran.fetch_add(1); });
    });
  for (auto& t : threads) t.join();
  std::promise<void> done;
  loop.submit([&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ran.load(), 1600);
}

}  // namespace
}  // namespace quorix::runloop_thread
