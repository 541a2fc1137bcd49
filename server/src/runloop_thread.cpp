#include "server/src/runloop_thread.hpp"

#include <atomic>
#include <future>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/runtime/pool.hpp"
#include "server/src/logging.hpp"

namespace quorix::runloop_thread {
namespace {

std::atomic<RunLoopThread*> g_handle{nullptr};
std::once_flag g_once;

// The thread body: builds the loop, publishes it, hands it to the starter and runs it.
void run(std::promise<RunLoopThread*> ready) {
  runtime::set_thread_name("quorix-cfrunloop");
  // Made once and never freed: jobs may be queued until the process ends.
  auto* loop = new RunLoopThread();
  RunLoopThread* expected = nullptr;
  g_handle.compare_exchange_strong(expected, loop, std::memory_order_acq_rel);
  ready.set_value(g_handle.load(std::memory_order_acquire));
  g_handle.load(std::memory_order_acquire)->run_loop();
}

}  // namespace

void RunLoopThread::submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    signalled_ = true;
  }
  signal_.notify_one();
}

void RunLoopThread::perform_jobs() {
  std::deque<Job> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(jobs_);
  }
  for (auto& job : batch) {
    try {
      if (job) job();
    } catch (...) {
      // A failing job is discarded; the jobs after it still run.
    }
  }
}

void RunLoopThread::run_loop() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      signal_.wait(lock, [&] { return signalled_; });
      signalled_ = false;
    }
    perform_jobs();
  }
}

RunLoopThread& shared() {
  if (auto* h = g_handle.load(std::memory_order_acquire)) return *h;
  std::call_once(g_once, [] {
    std::promise<RunLoopThread*> ready;
    auto fut = ready.get_future();
    try {
      std::thread(run, std::move(ready)).detach();
    } catch (const std::system_error&) {
      logging::fatal("spawn quorix-cfrunloop thread");
    }
    if (fut.get() == nullptr) logging::fatal("cfrunloop thread initialization failed");
  });
  auto* h = g_handle.load(std::memory_order_acquire);
  if (h == nullptr) logging::fatal("cfrunloop thread initialization failed");
  return *h;
}

bool started() { return g_handle.load(std::memory_order_acquire) != nullptr; }

}  // namespace quorix::runloop_thread
