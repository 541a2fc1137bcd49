#include "server/src/entry.hpp"

#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <system_error>

#include "common/base/env.hpp"
#include "common/base/error.hpp"
#include "common/base/utf16.hpp"
#include "server/src/args.hpp"
#include "server/src/autostart/autostart.hpp"
#include "server/src/settings_file.hpp"
#include "server/src/startup.hpp"
#include "server/src/virtual_display/helper.hpp"

namespace quorix {
namespace {

int report(const base::Status& status) {
  if (status) return 0;
  std::string text = base::format_report(status.error());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return 1;
}

// The helper modes take text arguments only.
base::Status check_utf8(std::span<const std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (!base::is_valid_utf8(args[i]))
      return base::Error::msg("argument {} is not valid UTF-8", i + 1);
  }
  return {};
}

int run_server(std::span<const std::string> args) {
  // Options (and the settings file, which writes the knob overlay) are handled before any
  // thread exists, so the overlay is complete before anything can read it.
  auto parsed = parse_args(args);
  if (parsed.status != ParseStatus::Ok) {
    std::FILE* stream = parsed.status == ParseStatus::Help ? stdout : stderr;
    std::fwrite(parsed.output.data(), 1, parsed.output.size(), stream);
    std::fflush(stream);
    return parsed.exit_code();
  }
  Args options = std::move(parsed.args);
  if (options.config) {
    auto loaded = load_config_file(*options.config);
    if (!loaded) return report(std::move(loaded).take_error());
    options = std::move(loaded).value();
  }
  // The start-up body runs on this (the main) thread; the pools serve the tasks it spawns and
  // are shut down when it returns.
  std::optional<ServerRuntime> runtime;
  try {
    runtime.emplace(set_thread_qos);
  } catch (const std::system_error& e) {
    return report(base::Error(e.what()).context("building the runtime"));
  }
  base::Status result = run(options, *runtime);
  runtime.reset();
  return report(result);
}

}  // namespace

int main(std::span<const std::string> args) {
  // A closed pipe or socket is reported by the failing write, not by a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // No transparent huge pages: a library that asks for them for its large buffers (the video
  // encoder does) would have each partly used 2 MiB block resident in full.
  ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  if (args.size() > 1 && args[1] == "autostart") {
    auto rest = args.subspan(2);
    if (auto st = check_utf8(rest); !st) return report(st);
    return report(autostart::autostart_main(rest));
  }
  if (args.size() > 1 && args[1] == "virtual-display") {
    auto rest = args.subspan(2);
    if (auto st = check_utf8(rest); !st) return report(st);
    return report(virtual_display::helper_main(rest));
  }
  return run_server(args);
}

int main(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return main(std::span<const std::string>(args));
}

void set_thread_qos() {}

bool is_macos_13_or_later(const OsVersionSource& source) {
  std::optional<std::string> raw = source ? source() : std::nullopt;
  if (!raw) return true;
  std::string_view text = *raw;
  if (text.size() > 32) text = text.substr(0, 32);
  if (!base::is_valid_utf8(text)) return true;
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  std::string_view major = text.substr(0, text.find('.'));
  auto v = parse_unsigned(major, 0xFFFFFFFFu);
  if (!v) return true;
  return *v >= 13;
}

bool is_macos_13_or_later() {
  // This machine has no "kern.osproductversion": QUORIX_OS_PRODUCT_VERSION stands in for it (so
  // the older capture path can be chosen here); without it the probe fails and the answer is true.
  return is_macos_13_or_later(
      []() -> std::optional<std::string> { return base::env::get("QUORIX_OS_PRODUCT_VERSION"); });
}

}  // namespace quorix
