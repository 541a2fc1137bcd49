// kx-rdpd started the way the real-binary tests start it: the tests' account with --skip-auth,
// bound to a free loopback port, HOME (and TMPDIR) a folder of the test's own, its output in
// server.out there; and the wait until it listens. The test's build sets KX_RDPD_PATH.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/real_peer.hpp"

#ifndef KX_RDPD_PATH
#error "KX_RDPD_PATH (the path of kx-rdpd) must be defined by the test's build"
#endif

namespace kxtest::peer {

// kx-rdpd's command line: --skip-auth with the tests' account, bound to 127.0.0.1:`port`, then
// `args`.
inline std::vector<std::string> rdpd_argv(std::uint16_t port,
                                          const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv{
      KX_RDPD_PATH, "--skip-auth", "--password", "kx-Secret-9271",
      "--username", "kxuser",      "--bind",     "127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// kx-rdpd with rdpd_argv(port, args), HOME and TMPDIR set to `home` and then `env`; what it
// prints goes to home/server.out.
inline std::unique_ptr<Process> start_rdpd(const fs::path& home, std::uint16_t port,
                                           const std::vector<std::string>& args = {},
                                           const Env& env = {}) {
  Env all{{"HOME", home.string()}, {"TMPDIR", home.string()}};
  all.insert(all.end(), env.begin(), env.end());
  return std::make_unique<Process>(rdpd_argv(port, args), all, home / "server.out");
}

// Waits until the server that runs with `home` as its HOME logs that it listens.
inline bool wait_listening(const fs::path& home, std::chrono::milliseconds limit) {
  return wait_file_has(server_log(home), "quorix listening", limit);
}

}  // namespace kxtest::peer
