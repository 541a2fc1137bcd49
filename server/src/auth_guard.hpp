// The connection guard: per-IP rate limit and lockout in front of the RDP listener, and the
// security audit events (target "quorix::audit") for every connection it sees.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/clock.hpp"
#include "server/rdp/server/connection_handler.hpp"

namespace quorix::auth_guard {

// The program's version text carried by every audit event.
inline constexpr std::string_view kQuorixVersion = "0.9.11";
// The audit stream's schema number.
inline constexpr std::uint64_t kAuditSchemaVersion = 1;
// The peer table holds about this many records; reaching it evicts a tenth of the table.
inline constexpr std::size_t kMaxPeers = 50'000;
// Longest client text (in Unicode scalar values) written to the audit stream.
inline constexpr std::size_t kMaxClientFieldChars = 200;

// The guard's limits, read once from the QUORIX_GUARD_* knobs when start-up builds the guard.
struct GuardLimits {
  // Length of the sliding rate-limit window.
  std::chrono::nanoseconds window = std::chrono::seconds(60);
  // Accepted connections per window and IP; 0 turns rate limiting off.
  std::uint64_t max_attempts = 10;
  // Failures that start a lockout; 0 turns lockout off (failures are still counted).
  std::uint32_t fail_threshold = 5;
  // An errored connection shorter than this is a failure.
  std::chrono::nanoseconds failfast = std::chrono::seconds(3);
  // First lockout; each further failure doubles it up to cooldown_max.
  std::chrono::nanoseconds cooldown_base = std::chrono::seconds(30);
  std::chrono::nanoseconds cooldown_max = std::chrono::seconds(900);

  // QUORIX_GUARD_RL_WINDOW_SECS, QUORIX_GUARD_RL_MAX, QUORIX_GUARD_FAIL_THRESHOLD (its low 32
  // bits), QUORIX_GUARD_FAILFAST_SECS, QUORIX_GUARD_COOLDOWN_BASE_SECS,
  // QUORIX_GUARD_COOLDOWN_MAX_SECS; unset or unparsable values give the defaults above.
  static GuardLimits from_env();
};

// QUORIX_CONN_GUARD (default on): whether start-up builds a guard at all.
bool guard_enabled();
// QUORIX_AUDIT_LOG (default on), read afresh before every audit event; off suppresses the
// events only, never the guard's decisions.
bool audit_enabled();

// The answer of check_peer.
struct GuardDecision {
  enum class Kind : std::uint8_t { Allow, RateLimited, Locked };
  Kind kind = Kind::Allow;
  // RateLimited: the attempts counted in the window.
  std::uint64_t window_attempts = 0;
  // Locked: the time left until the lockout ends.
  std::chrono::nanoseconds retry_after{0};

  bool allowed() const { return kind == Kind::Allow; }
};

// 127.0.0.0/8, ::1, and ::ffff:127.x.y.z. Loopback peers are never limited but still audited.
bool is_loopback(const tessel::IpAddress& ip);

// Makes a client-supplied text fit for the audit stream: "unknown" when absent; otherwise at
// most 200 characters with control characters (U+0000-U+001F, U+007F-U+009F) turned into
// spaces. Invalid UTF-8 is read with U+FFFD replacements.
std::string sanitize_client_field(std::optional<std::string_view> text);

// The host name audit events carry, computed once per process ("unknown" when it cannot be had).
const std::string& host_name();

// What the table holds for one IP (tests and diagnostics).
struct PeerSnapshot {
  std::size_t window_attempts = 0;  // attempts still held, including ones not yet slid out
  std::uint32_t failures = 0;
  std::optional<base::MonoTime> locked_until;
  base::MonoTime last_seen{};
};

// The server's connection handler. Single-threaded: the engine calls it from its own thread,
// one call at a time. Table operations cost O(log n) per connection; pruning and eviction are
// amortised and never scan the whole table.
class AuthGuard final : public tessel::ConnectionHandler {
 public:
  explicit AuthGuard(GuardLimits limits, const base::Clock& clock = base::system_clock());
  ~AuthGuard() override;
  AuthGuard(const AuthGuard&) = delete;
  AuthGuard& operator=(const AuthGuard&) = delete;

  tessel::ConnectDecision on_connect(const tessel::PeerAddress& peer) override;
  bool on_disconnect(const tessel::PeerAddress& peer, std::chrono::nanoseconds duration,
                     const base::Error* error) override;
  void on_auth(const tessel::PeerAddress& peer, const tessel::AuthOutcome& outcome) override;
  void on_fingerprint(const tessel::PeerAddress& peer,
                      const tessel::ClientFingerprint& fingerprint) override;

  // Admission check for one IP at `now` (non-decreasing across calls); updates the table.
  GuardDecision check_peer(base::MonoTime now, const tessel::IpAddress& ip);
  // Records a failed connection (counts toward the lockout) or a successful authentication
  // (clears failures and lockout).
  void record_outcome(base::MonoTime now, const tessel::IpAddress& ip, bool failure);

  const GuardLimits& limits() const { return limits_; }
  std::size_t peer_count() const;
  std::optional<PeerSnapshot> peer(const tessel::IpAddress& ip) const;

 private:
  struct Table;

  GuardLimits limits_;
  const base::Clock& clock_;
  std::unique_ptr<Table> table_;
  // Connections whose failed authentication was reported and that have not ended yet (loopback
  // ones too), so their end is audited as a failure; the oldest are dropped past a small cap.
  std::vector<tessel::PeerAddress> failed_auth_;
};

}  // namespace quorix::auth_guard
