// One clipboard connection's delayed work (the connect-time announcement, the start of a fetch
// once the client's format list has settled) on a thread of its own, started with the first job
// and joined when the timer stops, so the session thread never sleeps for it.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/base/result.hpp"

namespace quorix::clipboard {

class ChannelTimer {
 public:
  enum class Slot { Announce = 0, Fetch = 1 };
  using TimePoint = std::chrono::steady_clock::time_point;

  ChannelTimer() = default;
  ChannelTimer(const ChannelTimer&) = delete;
  ChannelTimer& operator=(const ChannelTimer&) = delete;
  ~ChannelTimer() { stop(); }

  // Runs `job` on the timer's thread once `due` has passed, replacing the job still waiting in
  // the same slot. Fails, scheduling nothing, when the thread cannot be started.
  base::Status schedule(Slot slot, TimePoint due, std::function<void()> job);
  // Drops the waiting jobs, waits for a running one to return and ends the thread. A job must
  // not call it.
  void stop();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::array<std::optional<std::pair<TimePoint, std::function<void()>>>, 2> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quorix::clipboard
