// The engine executor: one single-threaded Asio io_context that the session engine runs on,
// on the program's main thread. Coroutines are started on it with asio::co_spawn.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace runtime {

class Engine {
 public:
  using executor_type = asio::io_context::executor_type;

  Engine() : ctx_(1) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  executor_type executor() { return ctx_.get_executor(); }
  asio::io_context& context() { return ctx_; }

  // Runs handlers on the calling thread until there is no work left or stop() is called.
  void run() { ctx_.run(); }
  // As run(), but keeps going while idle until stop().
  void run_until_stopped() {
    auto guard = asio::make_work_guard(ctx_);
    ctx_.run();
  }
  void stop() { ctx_.stop(); }
  bool stopped() const { return ctx_.stopped(); }
  // True on the thread currently running the engine.
  bool on_engine_thread() { return ctx_.get_executor().running_in_this_thread(); }

  template <class F>
  void post(F&& f) {
    asio::post(ctx_, std::forward<F>(f));
  }

  // Runs the coroutine on the engine (on this thread) until it finishes and returns its value.
  // An exception that escapes the coroutine is rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> a) {
    std::optional<T> result;
    std::exception_ptr error;
    asio::co_spawn(ctx_, std::move(a), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) result.emplace(std::move(v));
    });
    drive();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
  void block_on(asio::awaitable<void> a) {
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(ctx_, std::move(a), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    drive();
    if (error) std::rethrow_exception(error);
  }

 private:
  void drive() {
    ctx_.restart();
    ctx_.run();
  }
  asio::io_context ctx_;
};

}  // namespace runtime
