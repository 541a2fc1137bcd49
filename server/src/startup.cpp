#include "server/src/startup.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "common/base/env.hpp"

namespace quorix {
namespace {

std::string_view credentials_mode(const Args& a) {
  if (a.token_only) return "token-only";
  if (a.skip_auth) return "skip-auth";
  if (a.keychain) return "keychain";
  if (a.password) return "password option";
  return "prompt";
}

std::string platform_name() {
  auto chosen = base::env::get("QUORIX_PLATFORM");
  if (chosen && (*chosen == "sim" || *chosen == "x11")) return *chosen;
  auto display = base::env::get("DISPLAY");
  return display && !display->empty() ? "x11" : "sim";
}

}  // namespace

base::Status run(const Args& args, ServerRuntime& runtime) {
  std::string text = fmt::format("quorix: bind {}, credentials {}, platform {}, {} workers\n",
                                 args.bind.to_string(), credentials_mode(args), platform_name(),
                                 runtime.workers.size());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace quorix
