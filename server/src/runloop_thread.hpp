// The one run-loop thread "quorix-cfrunloop": other threads queue small fire-and-forget jobs
// to it (observer and file-presenter registrations live on a run-loop thread); it runs them
// one at a time in queue order and survives a job that throws.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace quorix::runloop_thread {

// A job: called once on the run-loop thread, no arguments, no result.
using Job = std::function<void()>;

class RunLoopThread {
 public:
  RunLoopThread() = default;
  RunLoopThread(const RunLoopThread&) = delete;
  RunLoopThread& operator=(const RunLoopThread&) = delete;

  // Queues the job and wakes the loop; returns without waiting for the job.
  void submit(Job job);

  // Body of the thread: waits for signals and runs each queued batch. Never returns.
  [[noreturn]] void run_loop();
  // Moves every queued job out and runs them in order; a job that throws is discarded.
  void perform_jobs();

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  std::deque<Job> jobs_;
  bool signalled_ = false;
};

// The process's run-loop thread, started on the first call (the caller waits until it is
// ready). Fatal when the thread cannot be started.
RunLoopThread& shared();
// True once the thread has been started (diagnostics and tests).
bool started();

}  // namespace quorix::runloop_thread
