#include "common/base/clock.hpp"

namespace base {
namespace {

class RealClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

Clock& system_clock() {
  // Never destroyed: a detached thread (the graphics pipeline's shipping thread ends only when its
  // queue closes) may still read the clock while the process runs its exit handlers.
  static RealClock* const clock = new RealClock;
  return *clock;
}

// Starts at an arbitrary non-zero monotonic point and 2026-01-01T00:00:00Z on the wall.
ManualClock::ManualClock() : mono_ns_(1'000'000'000'000LL), wall_ns_(1767225600LL * 1'000'000'000LL) {}

MonoTime ManualClock::now() const {
  return MonoTime(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::nanoseconds(mono_ns_.load())));
}

WallTime ManualClock::wall_now() const {
  return WallTime(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds(wall_ns_.load())));
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  mono_ns_ += d.count();
  wall_ns_ += d.count();
}

void ManualClock::set_wall(WallTime t) {
  wall_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace base
