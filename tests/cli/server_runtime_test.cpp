// The server runtime runs the thread-start hook first on every worker and blocking thread.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "server/src/entry.hpp"
#include "server/src/startup.hpp"

namespace quorix {
namespace {

TEST(ServerRuntime, HookRunsOnEveryThreadItStarts) {
  std::atomic<int> started{0};
  std::mutex mu;
  std::set<std::thread::id> hooked;
  auto hook = [&] {
    std::lock_guard lock(mu);
    hooked.insert(std::this_thread::get_id());
    ++started;
  };
  {
    ServerRuntime rt(hook);
    ASSERT_GE(rt.workers.size(), 1u);
    std::promise<std::thread::id> worker_id;
    rt.workers.post([&] { worker_id.set_value(std::this_thread::get_id()); });
    std::promise<std::thread::id> blocking_id;
    rt.blocking.submit([&] { blocking_id.set_value(std::this_thread::get_id()); });
    auto w = worker_id.get_future().get();
    auto b = blocking_id.get_future().get();
    std::lock_guard lock(mu);
    EXPECT_TRUE(hooked.count(w));
    EXPECT_TRUE(hooked.count(b));
    EXPECT_FALSE(hooked.count(std::this_thread::get_id()));  // the main thread keeps its class
  }
  EXPECT_GE(started.load(), 2);
  set_thread_qos();  // the hook of the real runtime does nothing here
}

}  // namespace
}  // namespace quorix
