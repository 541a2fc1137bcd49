#include "server/src/clipboard/paste_feedback.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "common/base/log.hpp"
#include "common/base/utf16.hpp"

namespace quorix::clipboard {
namespace {

constexpr const char* kTarget = "quorix::file_promise";
constexpr std::chrono::seconds kSoundLimit{60};
constexpr std::chrono::seconds kScriptLimit{30};

// Standard error as UTF-8 (each invalid byte replaced by U+FFFD), trimmed.
std::string readable(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n > 0 && i + n <= in.size() && base::is_valid_utf8(in.substr(i, n))) {
      out.append(in.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  const auto blank = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
  };
  while (!out.empty() && blank(out.back())) out.pop_back();
  std::size_t start = 0;
  while (start < out.size() && blank(out[start])) ++start;
  return out.substr(start);
}

void play_sound(platform::CommandRunner& runner) {
  // The paste does not wait for the sound: it plays on a thread of its own, which ends with it.
  auto body = [&runner] {
    platform::CommandOptions o;
    o.timeout = kSoundLimit;
    auto r = runner.run({"afplay", std::string(kPasteSound)}, o);
    if (!r) KX_DEBUG(kTarget, fmt::format("afplay spawn failed: {}", r.error().to_string()));
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    KX_DEBUG(kTarget, fmt::format("afplay spawn failed: {}", e.what()));
  }
}

void auto_paste(platform::CommandRunner& runner) {
  platform::CommandOptions o;
  o.timeout = kScriptLimit;
  auto r = runner.run({"osascript", "-e", std::string(kAutoPasteScript)}, o);
  if (!r) {
    KX_DEBUG(kTarget,
             fmt::format("osascript spawn failed for auto-paste: {}", r.error().to_string()));
  } else if (!r->success()) {
    KX_DEBUG(kTarget,
             "auto-paste osascript exited non-zero (typically: no Accessibility grant for System "
             "Events, or Finder not running)",
             kv("status", r->exit_code), kv("stderr", readable(r->err)));
  } else {
    KX_DEBUG(kTarget, "auto-paste check completed");
  }
}

}  // namespace

void finish_eager_paste(platform::CommandRunner& runner) {
  play_sound(runner);
  auto_paste(runner);
}

}  // namespace quorix::clipboard
