// Channel attachment and server capabilities: the static and dynamic channels each connection
// gets, the capability sets the server announces, and the share-data frame of the I/O channel.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "common/rdp/core/capabilities.hpp"
#include "common/rdp/core/share_data.hpp"
#include "common/rdp/core/svc.hpp"
#include "server/rdp/acceptor/connection.hpp"
#include "server/rdp/dvc/server.hpp"
#include "server/rdp/server/multitransport/audio_dvc.hpp"
#include "server/rdp/server/server.hpp"

namespace tessel {

using multitransport::AudioLossyDvc;

// The "drdynvc" static channel: the dynamic-channel host as a static-channel processor.
class DrdynvcChannel final : public rdp::core::SvcProcessor {
 public:
  explicit DrdynvcChannel(dvc::DrdynvcServer server) : server_(std::move(server)) {}
  std::string_view channel_name() const override { return "drdynvc"; }
  base::Result<std::vector<rdp::SvcMessage>> start() override { return server_.start(); }
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView payload) override;
  dvc::DrdynvcServer& server() { return server_; }

 private:
  dvc::DrdynvcServer server_;
};

// The static channels whose channel server the engine provides over a feature's backend.
template <class Tag>
class BackendChannel final : public rdp::core::SvcProcessor {
 public:
  explicit BackendChannel(std::unique_ptr<StaticChannelBackend> backend) : backend_(std::move(backend)) {}
  std::string_view channel_name() const override { return Tag::kName; }
  base::Result<std::vector<rdp::SvcMessage>> start() override { return backend_->start(); }
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView payload) override {
    return backend_->process(payload);
  }
  size_t max_message_size() const override { return backend_->max_message_size(); }
  base::Result<std::vector<rdp::SvcMessage>> refused(base::ByteView head) override {
    return backend_->refused(head);
  }
  StaticChannelBackend& backend() { return *backend_; }

 private:
  std::unique_ptr<StaticChannelBackend> backend_;
};
struct CliprdrTag {
  static constexpr std::string_view kName = "cliprdr";
};
struct RdpsndTag {
  static constexpr std::string_view kName = "rdpsnd";
};
using CliprdrServer = BackendChannel<CliprdrTag>;
using RdpsndServer = BackendChannel<RdpsndTag>;

// "rdpdr": the device-redirection channel over its backend and the handle's I/O router.
class RdpdrServer final : public rdp::core::SvcProcessor {
 public:
  RdpdrServer(std::string computer_name, std::unique_ptr<RdpdrHandler> backend, std::shared_ptr<IoRouter> router)
      : computer_name_(std::move(computer_name)), backend_(std::move(backend)), router_(std::move(router)) {}
  std::string_view channel_name() const override { return "rdpdr"; }
  base::Result<std::vector<rdp::SvcMessage>> start() override { return backend_->start(); }
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView payload) override {
    return backend_->process(payload);
  }
  const std::string& computer_name() const { return computer_name_; }

 private:
  std::string computer_name_;
  std::unique_ptr<RdpdrHandler> backend_;
  std::shared_ptr<IoRouter> router_;
};

// Everything attach_channels_impl builds a connection's channels from.
struct ChannelSources {
  std::shared_ptr<CliprdrServerFactory> cliprdr;
  std::shared_ptr<SoundServerFactory> sound;
  std::shared_ptr<RdpdrServerFactory> rdpdr;
  std::shared_ptr<UrbdrcServerFactory> usb;
  std::shared_ptr<RdCameraServerFactory> camera;
  std::shared_ptr<AudinServerFactory> audin;
  std::shared_ptr<GfxServerFactory> gfx;
  std::optional<std::vector<AudioFormat>> udp_audio_formats;
  std::shared_ptr<std::atomic<std::uint32_t>> udp_audio_format;
  SharedDisplay display;
  SharedInputHandler handler;
  EchoServerHandle echo;
  ServerEventSender sender;
  std::shared_ptr<runtime::BlockingPool> pool;
};

// A connection's static channels in attachment order, and the graphics handle for the server.
struct ConnectionChannels {
  std::vector<std::unique_ptr<rdp::core::SvcProcessor>> static_channels;
  GfxServerHandle gfx_handle;
};
ConnectionChannels build_channels(const ChannelSources& src);

// Attaches the connection's static channels (clipboard, sound, device redirection when their
// factories are present, then "drdynvc" with its dynamic channels) to the acceptor; returns
// the graphics handle for the server object, or null.
GfxServerHandle attach_channels_impl(acceptor::Acceptor& acceptor, const ChannelSources& src);

// The nine capability sets of the Demand Active.
std::vector<rdp::core::CapabilitySet> capabilities(const RdpServerOptions& opts, std::uint16_t width,
                                                   std::uint16_t height);

// One slow-path share-data frame for the I/O channel (TPKT, X.224, MCS Send Data Indication,
// share control and share data headers, the PDU); a frame of 65,536 bytes or more fails.
base::Result<base::Bytes> encode_share_data_pdu(const rdp::core::ShareDataPdu& pdu, std::uint16_t io_channel_id,
                                                std::uint16_t user_channel_id);

}  // namespace tessel
