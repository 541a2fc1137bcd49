// Test doubles of the session engine's plug-ins (recording input handler, fixed display,
// recording connection handler), a log sink that keeps messages, and a server harness that
// runs the engine on its own thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/log.hpp"
#include "common/runtime/engine.hpp"
#include "server/rdp/server/builder.hpp"

namespace kxtest {

using namespace std::chrono_literals;

// Keeps every event's message and fields as text.
class CaptureSink final : public base::log::Sink {
 public:
  CaptureSink() { base::log::set_sink(this); }
  ~CaptureSink() override { base::log::set_sink(nullptr); }
  bool enabled(base::log::Level, std::string_view) const override { return true; }
  void write(const base::log::Event& e) override {
    std::string line(e.message);
    for (const auto& f : e.fields) {
      line += fmt::format(" {}=", f.name);
      std::visit([&](const auto& v) { line += fmt::format("{}", v); }, f.value);
    }
    std::lock_guard l(mutex_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  std::vector<std::string> lines() const {
    std::lock_guard l(mutex_);
    return lines_;
  }
  size_t count(std::string_view needle) const {
    std::lock_guard l(mutex_);
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& s) { return s.find(needle) != std::string::npos; });
  }
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout, size_t n = 1) {
    std::unique_lock l(mutex_);
    return cv_.wait_for(l, timeout, [&] {
      return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& s) {
               return s.find(needle) != std::string::npos;
             })) >= n;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class RecordingInput final : public tessel::RdpServerInputHandler {
 public:
  explicit RecordingInput(std::shared_ptr<std::vector<tessel::MouseEvent>> mice = nullptr)
      : mice_(mice ? mice : std::make_shared<std::vector<tessel::MouseEvent>>()) {}
  void keyboard(const tessel::KeyboardEvent&) override { ++keys; }
  void mouse(const tessel::MouseEvent& e) override { mice_->push_back(e); }
  int keys = 0;
  std::shared_ptr<std::vector<tessel::MouseEvent>> mice_;
};

class FixedDisplay final : public tessel::RdpServerDisplay {
 public:
  explicit FixedDisplay(tessel::DesktopSize size = {1024, 768}) : size_(size) {}
  asio::awaitable<tessel::DesktopSize> size() override { co_return size_; }
  asio::awaitable<tessel::DesktopSize> request_client_size(tessel::DesktopSize) override { co_return size_; }
  void on_new_connection() override { ++connections; }
  asio::awaitable<base::Result<std::unique_ptr<tessel::RdpServerDisplayUpdates>>> updates() override {
    co_return base::Error("no updates in tests");
  }
  int connections = 0;

 private:
  tessel::DesktopSize size_;
};

// Records every call in order ("connect 127.0.0.1:5000", "auth ok", "disconnect ... error").
class RecordingHandler final : public tessel::ConnectionHandler {
 public:
  struct Log {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> calls;
    bool refuse = false;
    bool stop_after_disconnect = false;
    void add(std::string s) {
      std::lock_guard l(mutex);
      calls.push_back(std::move(s));
      cv.notify_all();
    }
    std::vector<std::string> snapshot() {
      std::lock_guard l(mutex);
      return calls;
    }
    bool wait_prefix(const std::string& prefix, std::chrono::milliseconds t, size_t n = 1) {
      std::unique_lock l(mutex);
      return cv.wait_for(l, t, [&] {
        return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
                 return c.rfind(prefix, 0) == 0;
               })) >= n;
      });
    }
  };
  explicit RecordingHandler(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  tessel::ConnectDecision on_connect(const tessel::PeerAddress& peer) override {
    log_->add("connect " + peer.to_string());
    return log_->refuse ? tessel::ConnectDecision::Refuse : tessel::ConnectDecision::Accept;
  }
  bool on_disconnect(const tessel::PeerAddress& peer, std::chrono::nanoseconds, const base::Error* error) override {
    log_->add("disconnect " + peer.to_string() + (error ? " error: " + error->to_string() : " ok"));
    return log_->stop_after_disconnect;
  }
  void on_auth(const tessel::PeerAddress& peer, const tessel::AuthOutcome& outcome) override {
    log_->add(std::string("auth ") + (outcome.success ? "ok " : "failed ") + peer.to_string() +
              (outcome.reason ? " " + *outcome.reason : ""));
  }
  void on_fingerprint(const tessel::PeerAddress&, const tessel::ClientFingerprint& fp) override {
    log_->add("fingerprint " + fp.platform + " build " + std::to_string(fp.client_build));
  }

 private:
  std::shared_ptr<Log> log_;
};

// Runs a built server on an engine thread until Quit (or the test ends).
class ServerHarness {
 public:
  explicit ServerHarness(std::unique_ptr<tessel::RdpServer> server) : server_(std::move(server)) {}
  ~ServerHarness() { stop(); }

  tessel::RdpServer& server() { return *server_; }
  void start() {
    thread_ = std::thread([this] {
      auto st = engine_.block_on(server_->run());
      std::lock_guard l(mutex_);
      result_ = st.ok() ? "ok" : st.error().to_string();
      done_ = true;
      cv_.notify_all();
    });
  }
  // Asks the idle loop for the bound address.
  std::optional<asio::ip::tcp::endpoint> local_addr() {
    for (int i = 0; i < 50; ++i) {
      auto [tx, rx] = runtime::oneshot<std::optional<asio::ip::tcp::endpoint>>();
      server_->event_sender().send(tessel::event::GetLocalAddr{std::move(tx)});
      auto got = rx.blocking_recv();
      if (got && *got) return *got;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  std::uint16_t port() {
    auto a = local_addr();
    return a ? a->port() : 0;
  }
  bool wait_done(std::chrono::milliseconds t) {
    std::unique_lock l(mutex_);
    return cv_.wait_for(l, t, [&] { return done_; });
  }
  std::string result() {
    std::lock_guard l(mutex_);
    return result_;
  }
  void stop() {
    if (!thread_.joinable()) return;
    for (int i = 0; i < 8 && !wait_done(0ms); ++i) {
      server_->event_sender().send(tessel::event::Quit{"test over"});
      wait_done(100ms);
    }
    if (!wait_done(0ms)) engine_.stop();
    thread_.join();
  }

 private:
  std::unique_ptr<tessel::RdpServer> server_;
  runtime::Engine engine_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string result_;
};

}  // namespace kxtest
