// The client side of the "rdpdr" static channel: answers the core sequence (announce reply,
// client name, capabilities, device list) and hands each device I/O request for an announced
// device to a backend, sending back the backend's completion. Undecodable requests are answered
// (or dropped when not even their header decodes); the channel never ends the session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/rdp/core/svc.hpp"
#include "common/rdp/rdpdr/io.hpp"
#include "common/rdp/rdpdr/pdu.hpp"

namespace rdp::rdpdr {

// What the client's channel calls for the devices it announced.
class DeviceRedirectionBackend {
 public:
  virtual ~DeviceRedirectionBackend() = default;
  // One request for an announced device; the completion to send, or nullopt while it stays
  // pending.
  virtual std::optional<IoCompletion> handle_drive_io_request(const DriveIoRequest& request) = 0;
  // The server's answer to one announced device.
  virtual void handle_server_device_announce_response(std::uint32_t device_id, NtStatus result) = 0;
  // Completions that became ready outside a request (none for a synchronous backend).
  virtual std::vector<IoCompletion> poll_deferred_messages() { return {}; }
};

class ClientChannel final : public core::SvcProcessor {
 public:
  ClientChannel(std::unique_ptr<DeviceRedirectionBackend> backend, std::string computer_name,
                std::vector<DeviceAnnounceHeader> devices);

  std::string_view channel_name() const override { return kChannelName; }
  std::uint32_t channel_options() const override;
  base::Result<std::vector<SvcMessage>> process(base::ByteView payload) override;

  DeviceRedirectionBackend& backend() { return *backend_; }
  bool devices_announced() const { return announced_; }
  std::uint32_t client_id() const { return client_id_; }

  // The client's capability response: general (version 2) and, when a drive is announced, the
  // drive set.
  CoreCapability client_capabilities() const;

 private:
  base::Status on_io_request(base::ByteReader& r, std::vector<SvcMessage>& out);
  base::Status announce(std::vector<SvcMessage>& out);

  std::unique_ptr<DeviceRedirectionBackend> backend_;
  std::string computer_name_;
  std::vector<DeviceAnnounceHeader> devices_;
  std::uint32_t client_id_ = 0;
  bool server_sends_logon_ = false;
  bool announced_ = false;
};

}  // namespace rdp::rdpdr
