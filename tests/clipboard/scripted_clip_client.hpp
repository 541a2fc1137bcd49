// A scripted clipboard client for tests and benchmarks: a real client session (the kx-rdp
// connection stack over loopback TCP/TLS) whose "cliprdr" channel is a script that takes the
// server's file list, locks it, and downloads every file by size and range requests into a
// folder, several ranges in flight.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "client/src/channels.hpp"
#include "client/src/command_queue.hpp"
#include "client/src/config.hpp"
#include "client/src/connector.hpp"
#include "client/src/protocol.hpp"
#include "client/src/session.hpp"
#include "client/src/transport.hpp"
#include "common/rdp/cliprdr/cliprdr.hpp"

namespace kxtest::clip {

namespace cb = rdp::cliprdr;
namespace fs = std::filesystem;

struct Outcome {
  std::mutex mutex;
  bool caps_seen = false;
  std::uint32_t server_flags = 0;
  std::vector<cb::FileDescriptor> files;
  std::size_t size_requests = 0, range_requests = 0, failures = 0;
  std::uint64_t bytes = 0;
  std::atomic<bool> done{false};
  // Set by the caller to end a session that has no file list to fetch.
  std::atomic<bool> stop{false};
  // When each of the server's format lists arrived.
  std::vector<std::chrono::steady_clock::time_point> list_times;
  std::chrono::steady_clock::time_point list_at, finished_at;
  std::string error;
};

class ScriptedClip final : public rdp::core::SvcProcessor {
 public:
  ScriptedClip(fs::path dest, std::uint32_t chunk, std::size_t in_flight, Outcome& out,
               std::function<void()> on_done)
      : dest_(std::move(dest)),
        chunk_(chunk),
        in_flight_(in_flight),
        out_(out),
        on_done_(std::move(on_done)) {}
  std::string_view channel_name() const override { return cb::kChannelName; }
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView payload) override {
    auto pdu = KX_TRY(cb::decode_header(payload));
    std::vector<rdp::SvcMessage> replies;
    auto send = [&](base::Bytes b) { replies.push_back({std::move(b)}); };
    switch (pdu.msg_type) {
      case cb::CB_CLIP_CAPS: {
        auto caps = KX_TRY(cb::decode_capabilities(pdu));
        std::lock_guard lock(out_.mutex);
        out_.caps_seen = true;
        out_.server_flags = caps.general_flags;
        break;
      }
      case cb::CB_MONITOR_READY:
        send(cb::encode_capabilities(
            {cb::CB_CAPS_VERSION_2, cb::CB_USE_LONG_FORMAT_NAMES | cb::CB_STREAM_FILECLIP_ENABLED |
                                        cb::CB_FILECLIP_NO_FILE_PATHS | cb::CB_CAN_LOCK_CLIPDATA}));
        send(cb::encode_format_list({}, {true, false}));
        break;
      case cb::CB_FORMAT_LIST: {
        auto formats = KX_TRY(cb::decode_format_list(pdu, true));
        {
          std::lock_guard lock(out_.mutex);
          out_.list_times.push_back(std::chrono::steady_clock::now());
        }
        send(cb::encode_format_list_response(true));
        for (const auto& f : formats) {
          if (f.name != cb::kFileGroupDescriptorW || asked_list_) continue;
          asked_list_ = true;
          out_.list_at = std::chrono::steady_clock::now();
          send(cb::encode_format_data_request(f.id));
        }
        break;
      }
      case cb::CB_FORMAT_DATA_RESPONSE: {
        auto r = KX_TRY(cb::decode_format_data_response(pdu));
        if (!r.ok || files_.size() || done_) break;
        auto list = cb::decode_file_list(r.data);
        if (!list) return fail(list.error().to_string());
        files_ = *list;
        {
          std::lock_guard lock(out_.mutex);
          out_.files = files_;
        }
        // Lock the list so a new copy on the server cannot change what the indexes name.
        send(cb::encode_lock_clipdata(kLockId));
        for (std::size_t i = 0; i < files_.size(); ++i) {
          auto path = local_path(files_[i]);
          if (files_[i].is_directory()) {
            fs::create_directories(path);
            continue;
          }
          fs::create_directories(path.parent_path());
          { std::ofstream touch(path, std::ios::binary); }
          pending_files_.push_back(i);
        }
        next_file(send);
        break;
      }
      case cb::CB_FILECONTENTS_RESPONSE: {
        auto r = KX_TRY(cb::decode_file_contents_response(pdu));
        auto it = streams_.find(r.stream_id);
        if (it == streams_.end()) return fail("answer for an unknown stream");
        auto req = it->second;
        streams_.erase(it);
        if (!r.ok) return fail("the server failed a request");
        if (req.is_size()) {
          auto size = KX_TRY(cb::decode_file_size(r.data));
          if (size != files_[current_].size.value_or(size))
            return fail("SIZE differs from the list");
          size_ = size;
          next_offset_ = 0;
        } else {
          if (r.data.size() != req.cb_requested) return fail("short range");
          int fd = ::open(local_path(files_[current_]).c_str(), O_WRONLY);
          if (fd < 0 || ::pwrite(fd, r.data.data(), r.data.size(), off_t(req.position)) !=
                            ssize_t(r.data.size()))
            return fail("write failed");
          ::close(fd);
          std::lock_guard lock(out_.mutex);
          out_.bytes += r.data.size();
        }
        pump(send);
        break;
      }
      default:
        break;
    }
    return replies;
  }

 private:
  static constexpr std::uint32_t kLockId = 41;
  template <class Send>
  void next_file(Send& send) {
    if (pending_files_.empty()) {
      send(cb::encode_unlock_clipdata(kLockId));
      finish();
      return;
    }
    current_ = pending_files_.front();
    pending_files_.pop_front();
    // Every file's size is asked once (the list carries it too; the answers must agree).
    request(send, {0, std::int32_t(current_), cb::FILECONTENTS_SIZE, 0, 8, kLockId});
    std::lock_guard lock(out_.mutex);
    ++out_.size_requests;
  }
  template <class Send>
  void pump(Send& send) {
    while (next_offset_ < size_ && streams_.size() < in_flight_) {
      auto len = std::uint32_t(std::min<std::uint64_t>(chunk_, size_ - next_offset_));
      request(send,
              {0, std::int32_t(current_), cb::FILECONTENTS_RANGE, next_offset_, len, kLockId});
      next_offset_ += len;
      std::lock_guard lock(out_.mutex);
      ++out_.range_requests;
    }
    if (streams_.empty() && next_offset_ >= size_) next_file(send);
  }
  template <class Send>
  void request(Send& send, cb::FileContentsRequest r) {
    r.stream_id = ++next_stream_;
    streams_[r.stream_id] = r;
    send(cb::encode_file_contents_request(r));
  }
  fs::path local_path(const cb::FileDescriptor& d) const {
    fs::path p = dest_;
    if (d.relative_path) {
      std::string rel = *d.relative_path;
      std::size_t s = 0;
      while (s <= rel.size()) {
        auto bs = rel.find('\\', s);
        auto seg = rel.substr(s, bs == std::string::npos ? std::string::npos : bs - s);
        if (!seg.empty()) p /= seg;
        if (bs == std::string::npos) break;
        s = bs + 1;
      }
    }
    return p / d.name;
  }
  base::Result<std::vector<rdp::SvcMessage>> fail(std::string why) {
    {
      std::lock_guard lock(out_.mutex);
      out_.error = why;
      ++out_.failures;
    }
    finish();
    return std::vector<rdp::SvcMessage>{};
  }
  void finish() {
    if (done_) return;
    done_ = true;
    out_.finished_at = std::chrono::steady_clock::now();
    out_.done = true;
    on_done_();
  }

  fs::path dest_;
  std::uint32_t chunk_;
  std::size_t in_flight_;
  Outcome& out_;
  std::function<void()> on_done_;
  bool asked_list_ = false, done_ = false;
  std::vector<cb::FileDescriptor> files_;
  std::deque<std::size_t> pending_files_;
  std::size_t current_ = 0;
  std::uint64_t size_ = 0, next_offset_ = 0;
  std::uint32_t next_stream_ = 0;
  std::map<std::uint32_t, cb::FileContentsRequest> streams_;
};

using ProcessorMaker =
    std::function<std::unique_ptr<rdp::core::SvcProcessor>(std::function<void()> on_done)>;

// Connects to the server on 127.0.0.1:`port` with the "cliprdr" processor `make` gives, runs
// until the processor calls its done callback, `out.stop` is set or `limit` passes, and leaves.
// Returns the connection or session error text, empty on success.
inline std::string run_session_with(std::uint16_t port, const std::string& user,
                                    const std::string& password, const ProcessorMaker& make,
                                    Outcome& out, std::chrono::seconds limit) {
  static const int null_fd = [] {
    int fd = ::open("/dev/null", O_WRONLY);
    kx_rdp::protocol::set_output_fd(fd);
    return fd;
  }();
  (void)null_fd;
  kx_rdp::protocol::Connect c;
  c.host = "127.0.0.1";
  c.port = port;
  c.username = user;
  c.password = kx_rdp::SecretString(password);
  c.width = 800;
  c.height = 600;
  asio::io_context io(1);
  auto [sender, receiver] = kx_rdp::make_command_queue();
  auto quit = std::make_shared<kx_rdp::CommandSender>(std::move(sender));
  std::string error;
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto transport = std::make_shared<kx_rdp::Transport>(asio::ip::tcp::socket(ex));
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    std::error_code ec;
    co_await transport->socket().async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      error = ec.message();
      co_return;
    }
    rdp::core::StaticChannelSet channels;
    channels.insert(std::make_unique<kx_rdp::channels::DrdynvcClient>());
    channels.insert(make([quit] {
      kx_rdp::protocol::Command q;
      q.v = kx_rdp::protocol::Command::Quit{};
      quit->send(std::move(q));
    }));
    auto r = co_await kx_rdp::connect_sequence(*transport, kx_rdp::config(c), c.host, "127.0.0.1",
                                               std::move(channels));
    if (!r) {
      error = r.error().to_string();
      co_return;
    }
    auto outcome = co_await kx_rdp::session::run(transport, std::move(*r), receiver,
                                                 kx_rdp::make_shared_local_item());
    if (!outcome) error = outcome.error().to_string();
  };
  asio::co_spawn(io, body(), asio::detached);
  std::atomic<bool> ended{false};
  std::thread watchdog([&, quit] {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!out.done && !out.stop && !ended && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!out.done && !ended) {
      kx_rdp::protocol::Command q;
      q.v = kx_rdp::protocol::Command::Quit{};
      quit->send(std::move(q));
    }
    // A session that does not end after the quit is stopped.
    auto stop_at = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!ended && std::chrono::steady_clock::now() < stop_at)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!ended) io.stop();
  });
  io.run();
  ended = true;
  watchdog.join();
  return error;
}

// The file-fetching script: the server's file list downloaded into `dest`.
inline std::string run_session(std::uint16_t port, const std::string& user,
                               const std::string& password, const fs::path& dest,
                               std::uint32_t chunk, std::size_t in_flight, Outcome& out,
                               std::chrono::seconds limit) {
  return run_session_with(
      port, user, password,
      [&](std::function<void()> on_done) {
        return std::make_unique<ScriptedClip>(dest, chunk, in_flight, out, std::move(on_done));
      },
      out, limit);
}

}  // namespace kxtest::clip
