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

// Records every input event as text, in order ("key 0x1e down", "move 100,200", "left down").
class RecordingInput final : public tessel::RdpServerInputHandler {
 public:
  struct Log {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> events;
    void add(std::string e) {
      std::lock_guard l(mutex);
      events.push_back(std::move(e));
      cv.notify_all();
    }
    std::vector<std::string> snapshot() {
      std::lock_guard l(mutex);
      return events;
    }
    // Waits until an event equal to `e` has been recorded.
    bool wait_for(const std::string& e, std::chrono::milliseconds t) {
      std::unique_lock l(mutex);
      return cv.wait_for(l, t, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
    }
  };
  explicit RecordingInput(std::shared_ptr<std::vector<tessel::MouseEvent>> mice = nullptr,
                          std::shared_ptr<Log> log = nullptr)
      : mice_(mice ? mice : std::make_shared<std::vector<tessel::MouseEvent>>()),
        log_(log ? log : std::make_shared<Log>()) {}
  void keyboard(const tessel::KeyboardEvent& e) override {
    ++keys;
    log_->add(describe(e));
  }
  void mouse(const tessel::MouseEvent& e) override {
    mice_->push_back(e);
    log_->add(describe(e));
  }
  static std::string describe(const tessel::KeyboardEvent& e) {
    using namespace tessel;
    if (auto* p = std::get_if<KeyPressed>(&e)) return fmt::format("key {:#04x}{} down", p->scancode, p->extended ? " ext" : "");
    if (auto* r = std::get_if<KeyReleased>(&e)) return fmt::format("key {:#04x}{} up", r->scancode, r->extended ? " ext" : "");
    if (auto* u = std::get_if<UnicodePressed>(&e)) return fmt::format("unicode {:#06x} down", u->unit);
    if (auto* u = std::get_if<UnicodeReleased>(&e)) return fmt::format("unicode {:#06x} up", u->unit);
    return fmt::format("sync {:#04x}", std::get<KeySynchronize>(e).lock_flags);
  }
  static std::string describe(const tessel::MouseEvent& e) {
    using namespace tessel::mouse;
    return std::visit(
        [](const auto& m) -> std::string {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, Move>) return fmt::format("move {},{}", m.x, m.y);
          else if constexpr (std::is_same_v<T, LeftPressed>) return "left down";
          else if constexpr (std::is_same_v<T, LeftReleased>) return "left up";
          else if constexpr (std::is_same_v<T, RightPressed>) return "right down";
          else if constexpr (std::is_same_v<T, RightReleased>) return "right up";
          else if constexpr (std::is_same_v<T, MiddlePressed>) return "middle down";
          else if constexpr (std::is_same_v<T, MiddleReleased>) return "middle up";
          else if constexpr (std::is_same_v<T, Button4Pressed>) return "button4 down";
          else if constexpr (std::is_same_v<T, Button4Released>) return "button4 up";
          else if constexpr (std::is_same_v<T, Button5Pressed>) return "button5 down";
          else if constexpr (std::is_same_v<T, Button5Released>) return "button5 up";
          else if constexpr (std::is_same_v<T, VerticalScroll>) return fmt::format("wheel {}", m.value);
          else if constexpr (std::is_same_v<T, Scroll>) return fmt::format("scroll {},{}", m.x, m.y);
          else return fmt::format("relmove {},{}", m.x, m.y);
        },
        e);
  }
  int keys = 0;
  std::shared_ptr<std::vector<tessel::MouseEvent>> mice_;
  std::shared_ptr<Log> log_;
};

// A still desktop of one colour: each update stream yields one whole-desktop frame, then what
// the test pushes (and a Resize when the client asks for a new monitor layout).
class FixedDisplay final : public tessel::RdpServerDisplay {
 public:
  struct Control {
    std::mutex mutex;
    std::optional<runtime::Sender<tessel::DisplayUpdate>> current;
    std::vector<rdp::disp::MonitorLayoutPdu> layouts;
    int streams = 0;
    bool push(tessel::DisplayUpdate u) {
      std::lock_guard l(mutex);
      return current && current->send(std::move(u));
    }
  };
  explicit FixedDisplay(tessel::DesktopSize size = {1024, 768}, std::shared_ptr<Control> control = nullptr)
      : size_(size), control_(control ? control : std::make_shared<Control>()) {}
  asio::awaitable<tessel::DesktopSize> size() override { co_return current_size(); }
  asio::awaitable<tessel::DesktopSize> request_client_size(tessel::DesktopSize) override { co_return current_size(); }
  void on_new_connection() override { ++connections; }
  asio::awaitable<base::Result<std::unique_ptr<tessel::RdpServerDisplayUpdates>>> updates() override {
    auto [tx, rx] = runtime::unbounded_channel<tessel::DisplayUpdate>();
    {
      std::lock_guard l(control_->mutex);
      control_->current = std::move(tx);
      ++control_->streams;
    }
    co_return std::unique_ptr<tessel::RdpServerDisplayUpdates>(std::make_unique<Updates>(current_size(), std::move(rx)));
  }
  void request_layout(const rdp::disp::MonitorLayoutPdu& layout) override {
    if (layout.monitors.empty()) return;
    tessel::DesktopSize s{static_cast<std::uint16_t>(layout.monitors[0].width),
                          static_cast<std::uint16_t>(layout.monitors[0].height)};
    {
      std::lock_guard l(control_->mutex);
      control_->layouts.push_back(layout);
      if (s.width == size_.width && s.height == size_.height) return;
      size_ = s;
    }
    control_->push(s);
  }
  int connections = 0;

 private:
  tessel::DesktopSize current_size() {
    std::lock_guard l(control_->mutex);
    return size_;
  }
  class Updates final : public tessel::RdpServerDisplayUpdates {
   public:
    Updates(tessel::DesktopSize s, runtime::Receiver<tessel::DisplayUpdate> rx) : size_(s), rx_(std::move(rx)) {}
    asio::awaitable<base::Result<std::optional<tessel::DisplayUpdate>>> next_update() override {
      if (!sent_) {
        sent_ = true;
        size_t stride = size_t(size_.width) * 4;
        base::Bytes px(stride * size_.height, 0x80);
        co_return std::optional<tessel::DisplayUpdate>(tessel::BitmapUpdate::from_bytes(
            0, 0, size_.width, size_.height, tessel::PixelFormat::BgrX32, stride, std::move(px)));
      }
      auto u = co_await rx_.recv();
      co_return u ? std::optional<tessel::DisplayUpdate>(std::move(*u)) : std::nullopt;
    }

   private:
    tessel::DesktopSize size_;
    runtime::Receiver<tessel::DisplayUpdate> rx_;
    bool sent_ = false;
  };
  tessel::DesktopSize size_;
  std::shared_ptr<Control> control_;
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
