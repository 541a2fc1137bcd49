#include "common/runtime/pool.hpp"

#include <pthread.h>

#include <algorithm>

namespace runtime {

void set_thread_name(const std::string& name) {
  std::string n = name.substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

WorkerPool::WorkerPool(PoolOptions options)
    : ctx_(static_cast<int>(options.threads ? options.threads
                                            : std::max(1u, std::thread::hardware_concurrency()))) {
  std::size_t n =
      options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  guard_.emplace(asio::make_work_guard(ctx_));
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    threads_.emplace_back([this, i, name = options.name, start = options.on_thread_start] {
      set_thread_name(name + "-" + std::to_string(i));
      if (start) start();
      ctx_.run();
    });
  }
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::join() {
  guard_.reset();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void WorkerPool::stop() {
  guard_.reset();
  ctx_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

BlockingPool::BlockingPool(Options options) : s_(std::make_shared<Shared>()) {
  s_->options = std::move(options);
  if (s_->options.max_threads == 0) s_->options.max_threads = 1;
}

BlockingPool::~BlockingPool() {
  std::unique_lock l(s_->mutex);
  s_->stopping = true;
  s_->cv.notify_all();
  s_->exited.wait(l, [&] { return s_->threads == 0; });
}

void BlockingPool::submit(std::function<void()> job) {
  std::lock_guard l(s_->mutex);
  s_->jobs.push_back(std::move(job));
  if (s_->idle > s_->jobs.size() - 1) {
    s_->cv.notify_one();
    return;
  }
  if (s_->threads < s_->options.max_threads) {
    ++s_->threads;
    std::size_t index = s_->next_index++;
    std::thread([s = s_, index] {
      set_thread_name(s->options.name + "-" + std::to_string(index));
      if (s->options.on_thread_start) s->options.on_thread_start();
      worker_loop(s);
    }).detach();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard l(s_->mutex);
  return s_->threads;
}

void BlockingPool::worker_loop(const std::shared_ptr<Shared>& s) {
  std::unique_lock l(s->mutex);
  while (true) {
    if (!s->jobs.empty()) {
      auto job = std::move(s->jobs.front());
      s->jobs.pop_front();
      l.unlock();
      job();
      job = nullptr;
      l.lock();
      continue;
    }
    if (s->stopping) break;
    ++s->idle;
    bool woke =
        s->cv.wait_for(l, s->options.idle_timeout, [&] { return !s->jobs.empty() || s->stopping; });
    --s->idle;
    if (!woke) break;  // idle for too long
  }
  --s->threads;
  s->exited.notify_all();
}

}  // namespace runtime
