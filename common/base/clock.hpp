// Injectable monotonic and wall clocks, so rules that depend on time can be tested in milliseconds.
#pragma once

#include <atomic>
#include <chrono>

namespace base {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  virtual WallTime wall_now() const = 0;
};

// The process's real clocks.
Clock& system_clock();

// A clock that moves only when told; safe to read from several threads.
class ManualClock final : public Clock {
 public:
  ManualClock();
  MonoTime now() const override;
  WallTime wall_now() const override;
  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds d);
  void set_wall(WallTime t);

 private:
  std::atomic<std::int64_t> mono_ns_;
  std::atomic<std::int64_t> wall_ns_;
};

}  // namespace base
