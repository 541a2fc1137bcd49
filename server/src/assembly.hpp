// Server assembly: the connection-activity record and the forwarding connection handler in
// front of the connection guard, the offer callback of the UDP transport, the bitmap codec
// list, the auto-reconnect cookie, the stand-in display source and input handler of this
// platform, and the fixed order in which the features are plugged into the server builder.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/base/clock.hpp"
#include "common/base/result.hpp"
#include "common/rdp/core/bitmap_codecs.hpp"
#include "server/rdp/server/connection_handler.hpp"

namespace quorix {

// The times of the latest allowed connection and the latest successful authentication, in
// milliseconds from `epoch` (0 = none yet; a recorded stamp is at least 1). Only grows.
class ConnectionActivity {
 public:
  // Nothing unless `enabled` (--lock-on-disconnect).
  static std::shared_ptr<ConnectionActivity> create(
      bool enabled, const base::Clock& clock = base::system_clock());
  explicit ConnectionActivity(const base::Clock& clock) : clock_(&clock), epoch_(clock.now()) {}

  std::atomic<std::uint64_t> last_connect_ms{0};
  std::atomic<std::uint64_t> last_auth_ms{0};
  base::MonoTime epoch() const { return epoch_; }

  // Milliseconds since the epoch, at least 1.
  std::uint64_t now_ms() const;
  // Sets the counter to max(counter, now_ms()).
  void stamp(std::atomic<std::uint64_t>& counter) const;

 private:
  const base::Clock* clock_;
  base::MonoTime epoch_;
};

// Sits in front of the connection guard (or of nothing) and stamps the activity record.
class TimingConnectionHandler final : public tessel::ConnectionHandler {
 public:
  TimingConnectionHandler(std::unique_ptr<tessel::ConnectionHandler> inner,
                          std::shared_ptr<ConnectionActivity> activity)
      : inner_(std::move(inner)), activity_(std::move(activity)) {}

  tessel::ConnectDecision on_connect(const tessel::PeerAddress& peer) override;
  bool on_disconnect(const tessel::PeerAddress& peer, std::chrono::nanoseconds duration,
                     const base::Error* error) override;
  void on_auth(const tessel::PeerAddress& peer, const tessel::AuthOutcome& outcome) override;
  void on_fingerprint(const tessel::PeerAddress& peer,
                      const tessel::ClientFingerprint& fingerprint) override;

 private:
  std::unique_ptr<tessel::ConnectionHandler> inner_;
  std::shared_ptr<ConnectionActivity> activity_;
};

// With --stats-endpoint: forwards every call and marks the telemetry disconnected when the live
// connection ends, so the endpoint never reports a session that has gone.
class StatsConnectionHandler final : public tessel::ConnectionHandler {
 public:
  explicit StatsConnectionHandler(std::unique_ptr<tessel::ConnectionHandler> inner)
      : inner_(std::move(inner)) {}
  tessel::ConnectDecision on_connect(const tessel::PeerAddress& peer) override;
  bool on_disconnect(const tessel::PeerAddress& peer, std::chrono::nanoseconds duration,
                     const base::Error* error) override;
  void on_auth(const tessel::PeerAddress& peer, const tessel::AuthOutcome& outcome) override;
  void on_fingerprint(const tessel::PeerAddress& peer,
                      const tessel::ClientFingerprint& fingerprint) override;

 private:
  std::unique_ptr<tessel::ConnectionHandler> inner_;
};

// The handler to plug: the guard when QUORIX_CONN_GUARD is on (`guard_on`), wrapped in the
// timing handler when `activity` exists, wrapped for the stats endpoint when `stats_on`.
std::unique_ptr<tessel::ConnectionHandler> make_connection_handler(
    bool guard_on, std::shared_ptr<ConnectionActivity> activity, bool stats_on);

// The offer callback: 2 (lossy flow) when QUORIX_UDP_OFFER_FECL is on, else 1.
std::uint16_t udp_offer_fecl();

// NSCodec, RemoteFX, image RemoteFX, QOI, QOI with zstd; codec id 0 in each. QUORIX_BITMAP_CODECS
// (comma-separated names, or "none") narrows the list.
rdp::core::BitmapCodecsCapability server_bitmap_codecs();

struct ReconnectCookie {
  std::uint32_t logon_id = 0;
  std::array<std::uint8_t, 16> random{};
};
// Reads QUORIX_AUTO_RECONNECT (raw: off only for "0", "false", "FALSE") and fills 16 random
// bytes; logs the provisioning line or the warning of a failed random source.
using RandomSource = std::function<bool(std::uint8_t* out, size_t n)>;
std::optional<ReconnectCookie> provision_auto_reconnect_cookie(const RandomSource& random = {});

// Plugs the features into a builder in the fixed order — clipboard, sound, device redirection,
// USB, camera, audio input, bitmap codecs, graphics pipeline, connection handler — and builds.
// `F` holds one member per feature (an absent factory is a null pointer).
template <class B, class F>
auto plug_features(B builder, F features) {
  return std::move(builder)
      .with_cliprdr_factory(std::move(features.cliprdr))
      .with_sound_factory(std::move(features.sound))
      .with_rdpdr_factory(std::move(features.rdpdr))
      .with_usb_factory(std::move(features.usb))
      .with_camera_factory(std::move(features.camera))
      .with_audin_factory(std::move(features.audin))
      .with_bitmap_codecs(std::move(features.codecs))
      .with_gfx_factory(std::move(features.gfx))
      .with_connection_handler(std::move(features.handler))
      .build();
}

}  // namespace quorix
