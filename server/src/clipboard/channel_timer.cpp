#include "server/src/clipboard/channel_timer.hpp"

#include <fmt/format.h>

#include <system_error>

namespace quorix::clipboard {

base::Status ChannelTimer::schedule(Slot slot, TimePoint due, std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stopping_) return base::Error("the clipboard timer has stopped");
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return base::Error(fmt::format("clipboard timer thread not started: {}", e.what()));
    }
  }
  jobs_[static_cast<std::size_t>(slot)].emplace(due, std::move(job));
  wake_.notify_one();
  return {};
}

void ChannelTimer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& j : jobs_) j.reset();
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void ChannelTimer::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    std::optional<std::size_t> next;
    for (std::size_t i = 0; i < jobs_.size(); ++i)
      if (jobs_[i] && (!next || jobs_[i]->first < jobs_[*next]->first)) next = i;
    if (!next) {
      wake_.wait(lock);
      continue;
    }
    const auto due = jobs_[*next]->first;
    if (std::chrono::steady_clock::now() < due) {
      // A new job or the stop wakes the wait early; the slots are looked at again either way.
      wake_.wait_until(lock, due);
      continue;
    }
    auto job = std::move(jobs_[*next]->second);
    jobs_[*next].reset();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace quorix::clipboard
