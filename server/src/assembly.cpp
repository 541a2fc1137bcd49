#include "server/src/assembly.hpp"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "common/base/env.hpp"
#include "common/base/log.hpp"
#include "server/rdp/server/multitransport/cookies.hpp"
#include "server/src/auth_guard.hpp"
#include "server/src/knobs.hpp"
#include "server/src/stats.hpp"

namespace quorix {

std::shared_ptr<ConnectionActivity> ConnectionActivity::create(bool enabled,
                                                               const base::Clock& clock) {
  if (!enabled) return nullptr;
  return std::make_shared<ConnectionActivity>(clock);
}

std::uint64_t ConnectionActivity::now_ms() const {
  auto now = clock_->now();
  std::uint64_t value = 1;
  if (now > epoch_) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - epoch_).count();
    value = std::max<std::uint64_t>(static_cast<std::uint64_t>(ns) / 1'000'000, 1);
  }
  return value;
}

void ConnectionActivity::stamp(std::atomic<std::uint64_t>& counter) const {
  const std::uint64_t value = now_ms();
  std::uint64_t cur = counter.load(std::memory_order_relaxed);
  while (cur < value && !counter.compare_exchange_weak(cur, value, std::memory_order_relaxed)) {
  }
}

tessel::ConnectDecision TimingConnectionHandler::on_connect(const tessel::PeerAddress& peer) {
  if (inner_ && inner_->on_connect(peer) == tessel::ConnectDecision::Refuse)
    return tessel::ConnectDecision::Refuse;
  activity_->stamp(activity_->last_connect_ms);
  return tessel::ConnectDecision::Accept;
}

bool TimingConnectionHandler::on_disconnect(const tessel::PeerAddress& peer,
                                            std::chrono::nanoseconds duration,
                                            const base::Error* error) {
  return inner_ ? inner_->on_disconnect(peer, duration, error) : false;
}

void TimingConnectionHandler::on_auth(const tessel::PeerAddress& peer,
                                      const tessel::AuthOutcome& outcome) {
  if (outcome.success) activity_->stamp(activity_->last_auth_ms);
  if (inner_) inner_->on_auth(peer, outcome);
}

void TimingConnectionHandler::on_fingerprint(const tessel::PeerAddress& peer,
                                             const tessel::ClientFingerprint& fingerprint) {
  if (inner_) inner_->on_fingerprint(peer, fingerprint);
}

tessel::ConnectDecision StatsConnectionHandler::on_connect(const tessel::PeerAddress& peer) {
  return inner_ ? inner_->on_connect(peer) : tessel::ConnectDecision::Accept;
}

bool StatsConnectionHandler::on_disconnect(const tessel::PeerAddress& peer,
                                           std::chrono::nanoseconds duration,
                                           const base::Error* error) {
  bool stop = inner_ ? inner_->on_disconnect(peer, duration, error) : false;
  stats::session_ended();
  return stop;
}

void StatsConnectionHandler::on_auth(const tessel::PeerAddress& peer,
                                     const tessel::AuthOutcome& outcome) {
  if (inner_) inner_->on_auth(peer, outcome);
}

void StatsConnectionHandler::on_fingerprint(const tessel::PeerAddress& peer,
                                            const tessel::ClientFingerprint& fingerprint) {
  if (inner_) inner_->on_fingerprint(peer, fingerprint);
}

std::unique_ptr<tessel::ConnectionHandler> make_connection_handler(
    bool guard_on, std::shared_ptr<ConnectionActivity> activity, bool stats_on) {
  std::unique_ptr<tessel::ConnectionHandler> h;
  if (guard_on) h = std::make_unique<auth_guard::AuthGuard>(auth_guard::GuardLimits::from_env());
  if (activity) h = std::make_unique<TimingConnectionHandler>(std::move(h), std::move(activity));
  if (stats_on) h = std::make_unique<StatsConnectionHandler>(std::move(h));
  return h;
}

// The engine's reader of QUORIX_UDP_OFFER_FECL, read at every offer.
std::uint16_t udp_offer_fecl() { return tessel::multitransport::requested_protocol_knob(); }

rdp::core::BitmapCodecsCapability server_bitmap_codecs() {
  using namespace rdp::core;
  // QUORIX_BITMAP_CODECS narrows the list (names "nscodec", "remotefx", "qoi", "qoiz", comma
  // separated; "none" offers none), e.g. to serve clients that would otherwise pick a lossy
  // codec raw surface bits instead.
  auto only = base::env::get("QUORIX_BITMAP_CODECS");
  auto wanted = [&](std::string_view name) {
    if (!only) return true;
    std::string_view list = *only;
    while (!list.empty()) {
      auto comma = list.find(',');
      if (list.substr(0, comma) == name) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    return false;
  };
  BitmapCodecsCapability caps;
  if (wanted("nscodec")) caps.codecs.push_back(nscodec_codec(0, NsCodecProperties{0, 0, 3}));
  RemoteFxProperties server;
  server.server = base::Bytes{0};  // one reserved byte
  if (wanted("remotefx")) {
    caps.codecs.push_back(remotefx_codec(0, server, false));
    caps.codecs.push_back(remotefx_codec(0, server, true));
  }
  if (wanted("qoi")) caps.codecs.push_back(raw_codec(kCodecGuidQoi, 0));
  if (wanted("qoiz")) caps.codecs.push_back(raw_codec(kCodecGuidQoiz, 0));
  return caps;
}

std::optional<ReconnectCookie> provision_auto_reconnect_cookie(const RandomSource& random) {
  if (!knobs::auto_reconnect_enabled()) return std::nullopt;
  ReconnectCookie c;
  c.logon_id = static_cast<std::uint32_t>(::getpid());
  bool ok = random ? random(c.random.data(), c.random.size())
                   : RAND_bytes(c.random.data(), static_cast<int>(c.random.size())) == 1;
  if (!ok) {
    KX_WARN("quorix", "could not generate auto-reconnect cookie random bits — skipping",
            kv("error", "the system random source failed"));
    return std::nullopt;
  }
  KX_INFO(
      "quorix",
      "server auto-reconnect cookie provisioned (clients auto-reconnect on an ungraceful drop)");
  return c;
}

}  // namespace quorix
