// An in-process "session" for the server's rdpdr channel: the channel backend with its event
// channel, waiter table and handle cache, and a pump thread that takes every request the
// server posts, hands it to a client (the real client channel with its drive backend on a
// temp folder, or a scripted one) and feeds the client's answers back into the channel, as the
// session engine does.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/src/drive_channel.hpp"
#include "common/rdp/rdpdr/io.hpp"
#include "server/src/rdpdr/channel.hpp"

namespace rdpdr_test {

namespace fs = std::filesystem;
namespace dr = rdp::rdpdr;
using ClientFn = std::function<std::vector<rdp::SvcMessage>(base::ByteView)>;

struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() /
           ("kx-rdpdr-srv-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void spit(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

class Session {
 public:
  explicit Session(std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
      : backend_(
            [this](const quorix::rdpdr::DriveIo&, const std::vector<dr::AnnouncedDevice>& d) {
              std::lock_guard l(mu_);
              devices_.insert(devices_.end(), d.begin(), d.end());
            },
            limit) {
    auto [tx, rx] = tessel::create_server_event_channel();
    rx_ = std::move(rx);
    router_ = std::make_shared<tessel::IoRouter>();
    cache_ = std::make_shared<tessel::HandleCache>();
    backend_.set_handle(tessel::RdpdrHandle{std::move(tx), router_, cache_});
  }
  ~Session() { stop(); }
  // Every request reaches the client this long after it was posted (a simulated round trip).
  void set_round_trip(std::chrono::milliseconds rtt) { rtt_ = rtt; }

  // Runs the set-up exchange with the client until both sides fall silent, then starts the pump.
  void connect(ClientFn client) {
    client_ = std::move(client);
    auto to_client = backend_.start().value();
    for (int round = 0; round < 10 && !to_client.empty(); ++round) {
      std::vector<rdp::SvcMessage> next;
      for (auto& m : to_client) {
        for (auto& reply : client_(m.data)) {
          auto out = backend_.process(reply.data).value();
          next.insert(next.end(), out.begin(), out.end());
        }
      }
      to_client = std::move(next);
    }
    pump_ = std::thread([this] { pump(); });
  }
  // A real client channel sharing `folder` as "share" (device id 1).
  void connect_drive(const fs::path& folder) {
    auto ch = kx_rdp::drive::channel(kx_rdp::drive::Drive{"share", folder.string()});
    if (!ch.ok()) {
      std::fprintf(stderr, "drive channel: %s\n", ch.error().to_string().c_str());
      std::abort();
    }
    channel_ = std::move(*ch);
    connect([this](base::ByteView m) { return channel_->process(m).value(); });
  }
  // A scripted client: answers each request with the completion the function returns (nothing:
  // the request is never answered).
  using Script = std::function<std::optional<dr::IoCompletion>(const dr::DriveIoRequest&)>;
  void connect_scripted(Script script) {
    script_ = std::move(script);
    connect([this](base::ByteView m) -> std::vector<rdp::SvcMessage> {
      base::ByteReader r(m);
      auto h = dr::decode_shared_header(r).value();
      std::vector<rdp::SvcMessage> out;
      if (h.packet_id == dr::PacketId::CoreServerAnnounce) {
        out.push_back({dr::encode_core_pdu(
                           dr::VersionAndIdPdu{1, 12, 1, dr::VersionKind::ClientAnnounceReply})
                           .value(),
                       0});
        dr::ClientDeviceListAnnounce list{{dr::DeviceAnnounceHeader::drive(1, "share")}};
        out.push_back({dr::encode_core_pdu(list).value(), 0});
        return out;
      }
      if (h.packet_id != dr::PacketId::CoreDeviceIoRequest) return out;
      auto req = dr::decode_io_request(r);
      if (!req) return out;
      {
        std::lock_guard l(mu_);
        requests_.push_back(*req);
      }
      if (auto c = script_(*req)) out.push_back({dr::encode_io_completion(*c).value(), 0});
      return out;
    });
  }

  void stop() {
    stop_ = true;
    if (pump_.joinable()) pump_.join();
  }

  const quorix::rdpdr::DriveIo& io() const { return *backend_.io(); }
  quorix::rdpdr::RdpdrChannelBackend& backend() { return backend_; }
  std::shared_ptr<tessel::IoRouter> router() const { return router_; }
  std::shared_ptr<tessel::HandleCache> cache() const { return cache_; }
  std::vector<dr::AnnouncedDevice> devices() {
    std::lock_guard l(mu_);
    return devices_;
  }
  std::vector<dr::DriveIoRequest> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  void clear_requests() {
    std::lock_guard l(mu_);
    requests_.clear();
  }
  // Feeds one message from the "client" into the channel (on the pump's behalf).
  void inject(base::ByteView m) {
    std::lock_guard l(process_mu_);
    (void)backend_.process(m).value();
  }

 private:
  void pump() {
    while (!stop_) {
      auto ev = rx_.blocking_recv_for(std::chrono::milliseconds(20));
      if (!ev) continue;
      // Requests are stamped as they are taken; with a round trip set, each waits out its own
      // delay, so requests in flight together are not serialised by it.
      auto posted = std::chrono::steady_clock::now();
      auto* r = std::get_if<tessel::event::Rdpdr>(&*ev);
      if (!r) continue;
      if (rtt_.count() > 0) std::this_thread::sleep_until(posted + rtt_);
      for (auto& m : r->messages)
        for (auto& reply : client_(m.data)) inject(reply.data);
    }
  }

  std::mutex mu_, process_mu_;
  std::vector<dr::AnnouncedDevice> devices_;
  std::vector<dr::DriveIoRequest> requests_;
  quorix::rdpdr::RdpdrChannelBackend backend_;
  tessel::ServerEventReceiver rx_;
  std::shared_ptr<tessel::IoRouter> router_;
  std::shared_ptr<tessel::HandleCache> cache_;
  std::unique_ptr<dr::ClientChannel> channel_;
  Script script_;
  ClientFn client_;
  std::atomic<bool> stop_{false};
  std::chrono::milliseconds rtt_{0};
  std::thread pump_;
};

}  // namespace rdpdr_test
