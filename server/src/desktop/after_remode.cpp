#include "server/src/desktop/after_remode.hpp"

#include <system_error>
#include <thread>

#include "common/base/log.hpp"

namespace quorix {

using base::log::kv;

void reassert_after_remode(const RemodeFollowUp& f, platform::DisplayId display) {
  using namespace std::chrono_literals;
  auto pass = [&] {
    if (f.reassert) f.reassert();
  };
  auto sweep = [&]() -> std::size_t { return f.gather ? f.gather(display) : 0; };
  f.sleep(700ms);
  const std::size_t first = sweep();
  pass();
  f.sleep(1000ms);
  const std::size_t second = sweep();
  pass();
  f.sleep(400ms);
  pass();
  if (first != 0 || second != 0)
    KX_INFO("quorix::capture", "gathered stranded windows after live resize (two sweeps)",
            kv("first", first), kv("second", second), kv("display_id", display));
}

bool start_reassert_after_remode(RemodeFollowUp f, platform::DisplayId display) {
  try {
    std::thread([f = std::move(f), display] { reassert_after_remode(f, display); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace quorix
