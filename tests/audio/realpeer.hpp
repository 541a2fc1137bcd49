// What the sound real-peer tests share: a private PulseAudio daemon (own HOME, runtime
// directory and socket, the given null sinks and extra modules), an Xvfb display that picks
// its own free number, child processes stopped by pid, and an engine with the given sound and
// microphone factories on a loopback port.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/src/tls_material.hpp"
#include "tests/session_engine/support.hpp"

namespace kxtest::sound {

namespace fs = std::filesystem;

inline bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Starts argv with stdout to `out` and stderr to `err` (either may be empty: /dev/null).
inline pid_t spawn(const std::vector<std::string>& argv, const fs::path& out = {},
                   const fs::path& err = {}, const std::vector<std::string>& env = {}) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    std::freopen(out.empty() ? "/dev/null" : out.c_str(), "w", stdout);
    std::freopen(err.empty() ? "/dev/null" : err.c_str(), "w", stderr);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  return pid;
}

inline void stop(pid_t pid, int sig = SIGTERM) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A private sound server; its environment (HOME, XDG_RUNTIME_DIR, PULSE_SERVER) is this
// process's from construction on, so the capture stand-in and every child reach it.
class PulseDaemon {
 public:
  explicit PulseDaemon(const std::vector<std::string>& modules) {
    char tmpl[] = "/tmp/kx-snd-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", (dir_ / "run").c_str(), 1);
    socket_ = dir_ / "run" / "native";
    ::setenv("PULSE_SERVER", ("unix:" + socket_.string()).c_str(), 1);
    std::vector<std::string> argv{
        "pulseaudio",
        "-n",
        "--daemonize=no",
        "--exit-idle-time=-1",
        "--use-pid-file=no",
        "--log-target=stderr",
        "-L",
        "module-native-protocol-unix socket=" + socket_.string() + " auth-anonymous=1"};
    for (const auto& m : modules) {
      argv.push_back("-L");
      argv.push_back(m);
    }
    pid_ = spawn(argv, {}, dir_ / "pulse.log");
    for (int i = 0; i < 100 && !ready(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~PulseDaemon() {
    stop(pid_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ready() const { return std::system("pactl info >/dev/null 2>&1") == 0; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  fs::path socket_;
  pid_t pid_ = -1;
};

// Xvfb with -displayfd: the server picks a free display number and tells it through a pipe.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten",
               "tcp", "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string num;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    ::close(fds[0]);
    if (!num.empty()) display_ = ":" + num;
  }
  ~Xvfb() { stop(pid_); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// An engine on 127.0.0.1 (port 0) with a still desktop, the given factories and the test user.
inline std::unique_ptr<ServerHarness> start_server(
    std::unique_ptr<tessel::SoundServerFactory> sound,
    std::unique_ptr<tessel::AudinServerFactory> audin, std::shared_ptr<RecordingHandler::Log> log) {
  auto cert = quorix::generate_self_signed_cert();
  if (!cert) return nullptr;
  std::vector<base::Bytes> chain{cert->cert_der};
  auto tls = security::TlsServerContext::create(chain, cert->key_der);
  auto key = security::subject_public_key(cert->cert_der);
  if (!tls || !key) return nullptr;
  auto server = tessel::RdpServerBuilder::create()
                    .with_addr(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
                    .with_hybrid(*tls, *key)
                    .with_input_handler(std::make_unique<RecordingInput>())
                    .with_display_handler(std::make_unique<FixedDisplay>())
                    .with_sound_factory(std::move(sound))
                    .with_audin_factory(std::move(audin))
                    .with_connection_handler(std::make_unique<RecordingHandler>(log))
                    .build();
  server->set_credentials(
      tessel::Credentials{"kxtest", security::Secret("correct horse"), std::nullopt});
  auto harness = std::make_unique<ServerHarness>(std::move(server));
  harness->start();
  return harness;
}

// Interleaved 16-bit stereo samples of a raw file, as floats, one channel.
inline std::vector<float> read_s16_channel(const fs::path& file, int channels, int channel) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out;
  const size_t frame = 2 * static_cast<size_t>(channels);
  for (size_t i = 0; i + frame <= raw.size(); i += frame) {
    const size_t o = i + 2 * static_cast<size_t>(channel);
    const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(raw[o]) |
                                             (static_cast<std::uint8_t>(raw[o + 1]) << 8));
    out.push_back(static_cast<float>(v) / 32768.f);
  }
  return out;
}

}  // namespace kxtest::sound
