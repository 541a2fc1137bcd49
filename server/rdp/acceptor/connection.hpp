// Acceptor: the server side of the RDP connection sequence as a synchronous state machine.
// Each step takes at most one received PDU and appends at most one burst of reply bytes to the
// caller's buffer; the drivers (drivers.hpp) do the I/O, the TLS upgrade and CredSSP.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/rdp/core/capabilities.hpp"
#include "common/rdp/core/client_info.hpp"
#include "common/rdp/core/gcc_blocks.hpp"
#include "common/rdp/core/svc.hpp"
#include "common/security/secret.hpp"
#include "server/rdp/acceptor/channel_connection.hpp"
#include "server/rdp/acceptor/finalization.hpp"

namespace tessel::acceptor {

inline constexpr std::uint16_t kUserChannelId = 1002;
inline constexpr std::uint16_t kIoChannelId = 1003;
inline constexpr size_t kMaxStaticChannels = 31;
inline constexpr std::uint16_t kMinDesktopSide = 200;
inline constexpr std::uint16_t kMaxDesktopSide = 8192;

// The credentials a client must present.
struct Credentials {
  std::string user;
  security::Secret password;
  std::optional<std::string> domain;
};

struct DesktopSize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const DesktopSize&) const = default;
};

// A UDP transport the session engine offers: request id, 16-byte cookie and protocol
// (1 = reliable, 2 = lossy, 0 = no offer).
struct MultitransportOffer {
  std::uint32_t request_id = 0;
  std::array<std::uint8_t, 16> security_cookie{};
  std::uint16_t requested_protocol = 0;
  bool operator==(const MultitransportOffer&) const = default;
};

// One channel the client requested: its MCS id, and its definition when a processor serves it.
struct ChannelPair {
  std::uint16_t channel_id = 0;
  std::optional<rdp::core::ChannelDef> definition;
};

enum class AcceptorStateKind : std::uint8_t {
  Consumed,
  InitiationWaitRequest,
  InitiationSendConfirm,
  SecurityUpgrade,
  Credssp,
  BasicSettingsWaitInitial,
  BasicSettingsSendResponse,
  ChannelConnection,
  RdpSecurityCommencement,
  SecureSettingsExchange,
  LicensingExchange,
  CapabilitiesSendServer,
  MonitorLayoutSend,
  CapabilitiesWaitConfirm,
  ConnectionFinalization,
  Accepted,
};
// The display name: the variant name, "Connected" for Accepted.
std::string_view state_name(AcceptorStateKind k);

struct AcceptorResult {
  rdp::core::StaticChannelSet static_channels;
  std::vector<rdp::core::CapabilitySet> capabilities;
  std::vector<base::Bytes> input_events;
  std::optional<Credentials> client_creds;
  std::optional<rdp::core::AutoReconnectCookie> auto_reconnect;
  std::optional<MultitransportOffer> multitransport_request;
  std::optional<std::uint16_t> message_channel_id;
  std::uint32_t client_keyboard_layout = 0;
  std::uint32_t client_multitransport_flags = 0;
  std::uint32_t client_rdp_version = 0;
  std::uint32_t client_build = 0;
  std::string client_name;
  std::uint16_t user_channel_id = kUserChannelId;
  std::uint16_t io_channel_id = kIoChannelId;
  bool reactivation = false;
};

class Acceptor {
 public:
  // `security`: the accepted requestedProtocols flags (empty: standard RDP security only).
  Acceptor(std::uint32_t security, DesktopSize desktop_size, std::vector<rdp::core::CapabilitySet> server_capabilities,
           std::optional<Credentials> creds, std::optional<DesktopSize> max_desktop_size);
  Acceptor(Acceptor&&) = default;
  Acceptor& operator=(Acceptor&&) = default;

  // Registers a static channel before the first step.
  void attach_static_channel(std::unique_ptr<rdp::core::SvcProcessor> processor);
  void set_multitransport_offer(MultitransportOffer offer) { multitransport_offer_ = offer; }

  // Runs one transition; returns the number of bytes appended to `out` (0: nothing).
  base::Result<size_t> step(base::ByteView input, base::ByteWriter& out);
  PduHint next_pdu_hint() const;
  AcceptorStateKind state() const { return state_.kind; }
  bool is_terminal() const { return state_.kind == AcceptorStateKind::Accepted; }

  std::optional<std::uint32_t> reached_security_upgrade() const;
  // After the TLS upgrade: moves to Credssp or BasicSettingsWaitInitial.
  void mark_security_upgrade_as_done();
  bool should_perform_credssp() const { return state_.kind == AcceptorStateKind::Credssp; }
  // After a successful CredSSP exchange: moves to BasicSettingsWaitInitial.
  void mark_credssp_as_done();
  const std::optional<Credentials>& creds() const { return creds_; }
  std::uint32_t security() const { return security_; }
  // The protocol negotiated with this client (valid from SecurityUpgrade on).
  std::uint32_t selected_protocol() const { return selected_protocol_; }
  DesktopSize desktop_size() const { return desktop_size_; }
  const std::string& client_name() const { return client_name_; }

  // In Accepted: the result (once). Otherwise nothing, and the state is left as it was.
  std::optional<AcceptorResult> get_result();

  // A fresh acceptor for a deactivation–reactivation round, starting at the Demand Active.
  static base::Result<Acceptor> new_deactivation_reactivation(Acceptor consumed,
                                                              rdp::core::StaticChannelSet static_channels,
                                                              DesktopSize desktop_size);

 private:
  struct State {
    AcceptorStateKind kind = AcceptorStateKind::InitiationWaitRequest;
    std::uint32_t requested_protocol = 0;
    std::uint32_t protocol = 0;
    std::optional<std::uint16_t> early_capability;
    std::vector<ChannelPair> channels;
    std::optional<ChannelConnectionSequence> connection;
    std::optional<FinalizationSequence> finalization;
    std::vector<rdp::core::CapabilitySet> client_capabilities;
    std::vector<base::Bytes> input_events;
  };

  base::Result<size_t> step_state(State& st, base::ByteView input, base::ByteWriter& out);
  base::Result<size_t> send_confirm(State& st, base::ByteWriter& out);
  base::Result<size_t> basic_settings(State& st, base::ByteView input);
  base::Result<size_t> send_connect_response(State& st, base::ByteWriter& out);
  base::Result<size_t> secure_settings(State& st, base::ByteView input, base::ByteWriter& out);
  base::Result<size_t> licensing(State& st, base::ByteWriter& out);
  base::Result<size_t> send_demand_active(State& st, base::ByteWriter& out);
  base::Result<size_t> send_monitor_layout(State& st, base::ByteWriter& out);
  base::Result<size_t> wait_confirm_active(State& st, base::ByteView input);
  void adopt_client_size(const rdp::core::ClientCoreData& core);
  void set_bitmap_size(DesktopSize size);

  std::uint32_t security_;
  std::uint16_t io_channel_id_ = kIoChannelId;
  std::uint16_t user_channel_id_ = kUserChannelId;
  DesktopSize desktop_size_;
  std::optional<DesktopSize> max_desktop_size_;
  std::vector<rdp::core::CapabilitySet> server_capabilities_;
  rdp::core::StaticChannelSet static_channels_;
  std::optional<Credentials> creds_;
  std::optional<Credentials> client_creds_;
  std::string client_name_;
  std::uint32_t client_keyboard_layout_ = 0;
  std::uint32_t client_rdp_version_ = 0;
  std::uint32_t client_build_ = 0;
  std::uint32_t client_multitransport_flags_ = 0;
  std::optional<rdp::core::AutoReconnectCookie> auto_reconnect_;
  std::optional<std::uint16_t> message_channel_id_;
  std::optional<MultitransportOffer> multitransport_offer_;
  std::optional<MultitransportOffer> multitransport_request_;
  std::optional<State> saved_for_reactivation_;
  std::uint32_t selected_protocol_ = 0;
  bool reactivation_ = false;
  State state_;
};

}  // namespace tessel::acceptor
