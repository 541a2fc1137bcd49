// The set-up of the tests that plug a test recorder into the session engine and let a real
// client (xfreerdp under an Xvfb of its own) or a scripted one speak to it: the engine on a
// free loopback port with NLA over a fresh self-signed certificate, the kxtest credentials,
// and xfreerdp started against it with the HOME and DISPLAY given.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/platform/command_runner.hpp"
#include "server/src/tls_material.hpp"
#include "tests/session_engine/support.hpp"

namespace kxtest {

// Whether `program` is on PATH.
inline bool have(const char* program) {
  auto r = quorix::platform::system_command_runner().run(
      {"sh", "-c", std::string("command -v ") + program});
  return r && r->success();
}

// An X display of our own: the number is derived from the pid (from `first` on) and moved on
// when it is taken. `child` is empty when no display could be had.
struct PidXvfb {
  std::unique_ptr<quorix::platform::Child> child;
  std::string display;
};

inline PidXvfb start_pid_xvfb(int first) {
  PidXvfb x;
  for (int attempt = 0; attempt < 5 && !x.child; ++attempt) {
    x.display = ":" + std::to_string(first + (getpid() + 37 * attempt) % 200);
    auto c = quorix::platform::system_command_runner().spawn(
        {"Xvfb", x.display, "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"});
    if (!c) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    if ((*c)->running()) x.child = std::move(*c);
  }
  return x;
}

// The engine with recording input, a fixed display and a connection handler recording into
// `log`; `plug` adds the feature under test (a channel factory) to the builder.
class RecorderServer {
 public:
  using Plug = std::function<tessel::BuilderDone(tessel::BuilderDone)>;

  // Fails the test (fatally) when the certificate, the TLS context or the port cannot be had.
  void start(std::shared_ptr<RecordingHandler::Log> log, const Plug& plug) {
    auto cert = quorix::generate_self_signed_cert();
    ASSERT_TRUE(cert);
    std::vector<base::Bytes> chain{cert->cert_der};
    auto tls = security::TlsServerContext::create(chain, cert->key_der);
    auto key = security::subject_public_key(cert->cert_der);
    ASSERT_TRUE(tls && key);
    auto server =
        plug(tessel::RdpServerBuilder::create()
                 .with_addr(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
                 .with_hybrid(*tls, *key)
                 .with_input_handler(std::make_unique<RecordingInput>())
                 .with_display_handler(std::make_unique<FixedDisplay>()))
            .with_connection_handler(std::make_unique<RecordingHandler>(log))
            .build();
    server->set_credentials(
        tessel::Credentials{"kxtest", security::Secret("correct horse"), std::nullopt});
    harness_ = std::make_unique<ServerHarness>(std::move(server));
    harness_->start();
    port_ = harness_->port();
    ASSERT_NE(port_, 0);
  }

  std::uint16_t port() const { return port_; }

 private:
  std::unique_ptr<ServerHarness> harness_;
  std::uint16_t port_ = 0;
};

// What a recorder test against xfreerdp holds: a HOME of its own (removed at the end), an X
// display of its own and the engine with the recorder plugged in.
struct RecorderPeer {
  // HOME "kx-<name>-<pid>" in the temporary directory, a display numbered from
  // `first_display`, then the engine with `plug`; fails the test (fatally) when one is missing.
  void start(const std::string& name, int first_display, const RecorderServer::Plug& plug) {
    home = std::filesystem::temp_directory_path() / ("kx-" + name + "-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    x = start_pid_xvfb(first_display);
    ASSERT_TRUE(x.child) << "no free X display";
    ASSERT_NO_FATAL_FAILURE(server.start(log, plug));
  }
  ~RecorderPeer() {
    std::error_code ec;
    if (!home.empty()) std::filesystem::remove_all(home, ec);
  }

  std::filesystem::path home;
  PidXvfb x;
  std::shared_ptr<RecordingHandler::Log> log = std::make_shared<RecordingHandler::Log>();
  RecorderServer server;
};

// xfreerdp as the kxtest user against `port`, with `env` ("NAME=value") after HOME and
// DISPLAY and `options` after the connection's own.
inline auto spawn_xfreerdp(const std::string& home, const std::string& display, std::uint16_t port,
                           const std::vector<std::string>& env,
                           const std::vector<std::string>& options) {
  std::vector<std::string> argv{"env", "HOME=" + home, "DISPLAY=" + display};
  argv.insert(argv.end(), env.begin(), env.end());
  for (std::string a : {"xfreerdp", "/log-level:ERROR"}) argv.push_back(a);
  argv.push_back("/v:127.0.0.1:" + std::to_string(port));
  for (std::string a : {"/u:kxtest", "/p:correct horse", "/cert:ignore", "-auto-reconnect"})
    argv.push_back(a);
  argv.insert(argv.end(), options.begin(), options.end());
  return quorix::platform::system_command_runner().spawn(argv);
}

}  // namespace kxtest
