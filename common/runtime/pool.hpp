// Thread pools of the runtime: the worker pool (a multi-threaded io_context that runs feature
// coroutines) and the blocking pool (grows on demand for work that blocks), with
// spawn_blocking to await a blocking call from a coroutine.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace runtime {

struct PoolOptions {
  std::size_t threads = 0;      // 0: one per hardware thread
  std::string name = "worker";  // threads are named "<name>-<n>" (at most 15 characters)
  // Runs first on every new thread (for instance to raise its scheduling class).
  std::function<void()> on_thread_start;
};

// A fixed set of threads running one shared io_context.
class WorkerPool {
 public:
  using executor_type = asio::io_context::executor_type;

  explicit WorkerPool(PoolOptions options = {});
  ~WorkerPool();  // stops and joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  executor_type executor() { return ctx_.get_executor(); }
  template <class F>
  void post(F&& f) {
    asio::post(ctx_, std::forward<F>(f));
  }
  std::size_t size() const { return threads_.size(); }
  // Lets queued work finish, then joins the threads.
  void join();
  // Abandons queued work and joins the threads.
  void stop();

 private:
  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<executor_type>> guard_;
  std::vector<std::thread> threads_;
};

// Threads for blocking calls: a new thread starts when a job arrives and none is idle (up to
// max_threads, after which jobs queue); idle threads end after idle_timeout.
class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 64;
    std::chrono::milliseconds idle_timeout{10000};
    std::string name = "blocking";
    std::function<void()> on_thread_start;
  };
  BlockingPool() : BlockingPool(Options{}) {}
  explicit BlockingPool(Options options);
  ~BlockingPool();  // runs what is queued, then joins
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::function<void()> job);
  std::size_t thread_count() const;

 private:
  // Shared with the threads, so a thread finishing its exit never touches a destroyed pool.
  struct Shared {
    Options options;
    std::mutex mutex;
    std::condition_variable cv;
    std::condition_variable exited;
    std::deque<std::function<void()>> jobs;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t next_index = 0;
    bool stopping = false;
  };
  static void worker_loop(const std::shared_ptr<Shared>& s);
  std::shared_ptr<Shared> s_;
};

// Runs f() on the blocking pool and resumes the awaiting coroutine on its own executor with
// the result. f must not throw.
template <class F>
auto spawn_blocking(BlockingPool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&pool, f = std::move(f)](auto handler) mutable {
          auto ex = asio::get_associated_executor(handler);
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          pool.submit([f = std::move(f), h, ex]() mutable {
            f();
            asio::post(ex, [h]() mutable { std::move (*h)(); });
          });
        },
        asio::use_awaitable);
  } else {
    return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [&pool, f = std::move(f)](auto handler) mutable {
          auto ex = asio::get_associated_executor(handler);
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          pool.submit([f = std::move(f), h, ex]() mutable {
            auto r = std::make_shared<R>(f());
            asio::post(ex, [h, r]() mutable { std::move (*h)(std::move(*r)); });
          });
        },
        asio::use_awaitable);
  }
}

// Names the calling thread (Linux limits names to 15 characters).
void set_thread_name(const std::string& name);

}  // namespace runtime
