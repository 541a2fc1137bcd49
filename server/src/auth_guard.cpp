#include "server/src/auth_guard.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <list>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "common/base/knobs.hpp"
#include "common/base/log.hpp"
#include "common/base/utf16.hpp"

namespace quorix::auth_guard {
namespace {

using std::chrono::nanoseconds;
using tessel::IpAddress;

constexpr std::string_view kAuditTarget = "quorix::audit";
// Auth-failed connections per IP whose later disconnect must not count a second failure.
constexpr std::size_t kMaxPendingAuthFailures = 8;
// Connections remembered for the audit of their end; candidates that lose never end through
// on_disconnect, so the list is capped and the oldest go first.
constexpr std::size_t kMaxAuditedAuthFailures = 64;

// ---- knobs and text ----

// Decodes the UTF-8 code point at s[i] (s is valid UTF-8) and advances i.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 4;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

nanoseconds seconds_saturating(std::uint64_t secs) {
  constexpr auto kMaxSecs =
      static_cast<std::uint64_t>(std::numeric_limits<nanoseconds::rep>::max() / 1'000'000'000);
  if (secs > kMaxSecs) return nanoseconds::max();
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// ---- time arithmetic that saturates instead of overflowing ----

base::MonoTime add_saturating(base::MonoTime t, nanoseconds d) {
  auto since = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch());
  if (d.count() > 0 && since.count() > std::numeric_limits<nanoseconds::rep>::max() - d.count()) {
    return base::MonoTime::max();
  }
  return t + std::chrono::duration_cast<base::MonoTime::duration>(d);
}

// The lockout after `failures` consecutive failures (failures >= threshold >= 1).
nanoseconds cooldown_for(const GuardLimits& l, std::uint32_t failures) {
  std::uint32_t k = failures - l.fail_threshold;
  std::uint64_t multiplier = k <= 31 ? (std::uint64_t{1} << k) : 4'294'967'295u;
  auto base_ns = static_cast<std::uint64_t>(std::max<nanoseconds::rep>(l.cooldown_base.count(), 0));
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<nanoseconds::rep>::max());
  nanoseconds product = (base_ns != 0 && multiplier > kMax / base_ns)
                            ? l.cooldown_max
                            : nanoseconds(static_cast<nanoseconds::rep>(base_ns * multiplier));
  return std::min(product, l.cooldown_max);
}

// ---- keyed hashing of peer addresses (SipHash-2-4), so sources cannot be chosen to collide ----

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, const std::uint8_t* in,
                        std::size_t len) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  std::size_t full = len / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    for (int b = 7; b >= 0; --b) m = (m << 8) | in[i + static_cast<std::size_t>(b)];
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(len & 0xFF) << 56;
  for (std::size_t i = full; i < len; ++i)
    last |= static_cast<std::uint64_t>(in[i]) << (8 * (i - full));
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xFF;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

struct IpHash {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  std::size_t operator()(const IpAddress& ip) const {
    std::uint8_t buf[17];
    buf[0] = static_cast<std::uint8_t>(ip.family);
    std::memcpy(buf + 1, ip.bytes.data(), 16);
    return static_cast<std::size_t>(siphash24(k0, k1, buf, sizeof buf));
  }
};

IpHash random_hash() {
  IpHash h;
  try {
    std::random_device rd;
    h.k0 = (static_cast<std::uint64_t>(rd()) << 32) | rd();
    h.k1 = (static_cast<std::uint64_t>(rd()) << 32) | rd();
  } catch (...) {
    auto t =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    h.k0 = t * 0x9E3779B97F4A7C15ULL;
    h.k1 = rotl(t, 29) ^ 0xD6E8FEB86659FD93ULL;
  }
  return h;
}

// ---- audit events ----

bool audit_on(base::log::Level level) {
  return base::log::enabled(level, kAuditTarget) && audit_enabled();
}

void audit_reject_rate_limit(const IpAddress& ip, std::uint64_t attempts) {
  if (!audit_on(base::log::Level::Warn)) return;
  KX_WARN(kAuditTarget, "", kv("schema_version", kAuditSchemaVersion),
          kv("quorix_version", kQuorixVersion), kv("host", host_name()), kv("event", "reject"),
          kv("reason", "rate_limit"), kv("src_ip", ip.to_string()),
          kv("window_attempts", attempts));
}

void audit_reject_lockout(const IpAddress& ip, nanoseconds left) {
  if (!audit_on(base::log::Level::Warn)) return;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(left).count();
  KX_WARN(kAuditTarget, "", kv("schema_version", kAuditSchemaVersion),
          kv("quorix_version", kQuorixVersion), kv("host", host_name()), kv("event", "reject"),
          kv("reason", "lockout"), kv("src_ip", ip.to_string()),
          kv("retry_after_secs", static_cast<std::uint64_t>(std::max<std::int64_t>(secs, 0))));
}

void audit_accept(const tessel::PeerAddress& peer) {
  if (!audit_on(base::log::Level::Info)) return;
  KX_INFO(kAuditTarget, "", kv("schema_version", kAuditSchemaVersion),
          kv("quorix_version", kQuorixVersion), kv("host", host_name()), kv("event", "accept"),
          kv("src_ip", peer.ip.to_string()), kv("src_port", peer.port));
}

}  // namespace

// ---- settings ----

GuardLimits GuardLimits::from_env() {
  using base::knobs::env_u64;
  GuardLimits l;
  l.window = seconds_saturating(env_u64("QUORIX_GUARD_RL_WINDOW_SECS", 60));
  l.max_attempts = env_u64("QUORIX_GUARD_RL_MAX", 10);
  // A threshold beyond 32 bits saturates: cutting it to its low bits could turn 2^32 into 0,
  // which switches the lockout off.
  l.fail_threshold = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      env_u64("QUORIX_GUARD_FAIL_THRESHOLD", 5), std::numeric_limits<std::uint32_t>::max()));
  l.failfast = seconds_saturating(env_u64("QUORIX_GUARD_FAILFAST_SECS", 3));
  l.cooldown_base = seconds_saturating(env_u64("QUORIX_GUARD_COOLDOWN_BASE_SECS", 30));
  l.cooldown_max = seconds_saturating(env_u64("QUORIX_GUARD_COOLDOWN_MAX_SECS", 900));
  return l;
}

bool guard_enabled() { return base::knobs::env_flag("QUORIX_CONN_GUARD"); }
bool audit_enabled() { return base::knobs::env_flag("QUORIX_AUDIT_LOG"); }

// ---- helpers ----

bool is_loopback(const IpAddress& ip) {
  if (ip.is_v4()) return ip.bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                                 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.bytes.begin())) {
    return ip.bytes[12] == 127;
  }
  static constexpr std::array<std::uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kV6Loopback;
}

std::string sanitize_client_field(std::optional<std::string_view> text) {
  if (!text) return "unknown";
  std::string repaired;
  std::string_view s = *text;
  if (!base::is_valid_utf8(s)) {
    repaired = base::utf16_to_utf8_lossy(base::utf8_to_utf16(s));
    s = repaired;
  }
  auto is_control = [](char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); };

  std::size_t chars = 0;
  bool clean = true;
  for (std::size_t i = 0; i < s.size();) {
    if (is_control(next_scalar(s, i))) clean = false;
    ++chars;
  }
  if (clean && chars <= kMaxClientFieldChars) return std::string(s);

  std::string out;
  out.reserve(std::min(s.size(), kMaxClientFieldChars * 4));
  chars = 0;
  for (std::size_t i = 0; i < s.size() && chars < kMaxClientFieldChars; ++chars) {
    std::size_t start = i;
    char32_t c = next_scalar(s, i);
    if (is_control(c))
      out.push_back(' ');
    else
      out.append(s.substr(start, i - start));
  }
  return out;
}

const std::string& host_name() {
  static const std::string name = [] {
    char buf[256];
    std::memset(buf, 0, sizeof buf);
    if (gethostname(buf, sizeof buf) != 0) return std::string("unknown");
    std::size_t len = 0;
    while (len < sizeof buf && buf[len] != '\0') ++len;
    std::string raw(buf, len);
    if (base::is_valid_utf8(raw)) return raw;
    return base::utf16_to_utf8_lossy(base::utf8_to_utf16(raw));
  }();
  return name;
}

// ---- the peer table ----
//
// A hash map from IP to record, plus two indexes kept in step with it:
//  - `lru`: every record, ordered by last seen (touching a record moves it to the back, and
//    instants never go backwards), so the cap evicts from the front without sorting;
//  - `expiry`: records without failures, keyed by the first instant at which pruning would
//    remove them (newest attempt + window, or at once when they hold no attempt). Records with
//    failures are kept until a success or the cap, as they are not in this index.
// Each check pops expired records from the front of `expiry`; every record is removed once, so
// the cost per connection is O(log n) amortised whatever the number of sources.

struct AuthGuard::Table {
  struct Record {
    std::vector<base::MonoTime> attempts;  // oldest first, from index `head` on
    std::size_t head = 0;
    base::MonoTime last_seen{};
    std::optional<base::MonoTime> locked_until;
    std::uint32_t failures = 0;
    // Ports of this IP's connections whose failed authentication was already counted.
    std::vector<std::uint16_t> auth_failed_ports;
    std::list<IpAddress>::iterator lru;
    std::multimap<base::MonoTime, IpAddress>::iterator expiry;
    bool indexed = false;

    std::size_t live_attempts() const { return attempts.size() - head; }
  };
  using Map = std::unordered_map<IpAddress, Record, IpHash>;

  explicit Table(const GuardLimits& l) : limits(l), map(16, random_hash()) {}

  const GuardLimits& limits;
  Map map;
  std::list<IpAddress> lru;
  std::multimap<base::MonoTime, IpAddress> expiry;

  base::MonoTime expiry_key(const Record& r) const {
    base::MonoTime key = base::MonoTime::min();
    if (r.live_attempts() > 0) {
      key = add_saturating(add_saturating(r.attempts.back(), limits.window), nanoseconds(1));
    }
    if (r.locked_until) key = std::max(key, *r.locked_until);
    return key;
  }

  void reindex(Record& r) {
    if (r.failures > 0) {
      if (r.indexed) expiry.erase(r.expiry);
      r.indexed = false;
      return;
    }
    base::MonoTime key = expiry_key(r);
    if (r.indexed) {
      if (r.expiry->first == key) return;
      auto node = expiry.extract(r.expiry);
      node.key() = key;
      r.expiry = expiry.insert(std::move(node));
    } else {
      r.expiry = expiry.emplace(key, *r.lru);
      r.indexed = true;
    }
  }

  void erase(Map::iterator it) {
    Record& r = it->second;
    lru.erase(r.lru);
    if (r.indexed) expiry.erase(r.expiry);
    map.erase(it);
  }

  void touch(Record& r, base::MonoTime now) {
    r.last_seen = now;
    lru.splice(lru.end(), lru, r.lru);
  }

  Record& find_or_create(base::MonoTime now, const IpAddress& ip) {
    auto [it, fresh] = map.try_emplace(ip);
    Record& r = it->second;
    if (fresh) {
      r.lru = lru.insert(lru.end(), ip);
      reindex(r);
    }
    touch(r, now);
    return r;
  }

  Record* find(const IpAddress& ip) {
    auto it = map.find(ip);
    return it == map.end() ? nullptr : &it->second;
  }

  // Removes every record that holds no attempt inside the window, no failure and no running
  // lockout.
  void prune(base::MonoTime now) {
    while (!expiry.empty() && expiry.begin()->first <= now) {
      auto it = map.find(expiry.begin()->second);
      if (it == map.end()) {  // not expected: the indexes are kept in step
        expiry.erase(expiry.begin());
        continue;
      }
      erase(it);
    }
  }

  // At the cap, removes a tenth of the table plus one, least recently seen first.
  void enforce_cap() {
    if (map.size() < kMaxPeers) return;
    std::size_t n = map.size() / 10 + 1;
    for (std::size_t i = 0; i < n && !lru.empty(); ++i) erase(map.find(lru.front()));
  }

  // Drops attempts older than now - window; without such a cutoff (the clock cannot reach back
  // that far) nothing is dropped.
  void slide(Record& r, base::MonoTime now) {
    auto since = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch());
    if (since < limits.window) return;
    base::MonoTime cutoff =
        now - std::chrono::duration_cast<base::MonoTime::duration>(limits.window);
    while (r.head < r.attempts.size() && r.attempts[r.head] < cutoff) ++r.head;
    if (r.head == r.attempts.size()) {
      r.attempts.clear();
      r.head = 0;
    } else if (r.head >= 16 && r.head * 2 >= r.attempts.size()) {
      r.attempts.erase(r.attempts.begin(),
                       r.attempts.begin() + static_cast<std::ptrdiff_t>(r.head));
      r.head = 0;
    }
  }
};

// ---- the guard ----

AuthGuard::AuthGuard(GuardLimits limits, const base::Clock& clock)
    : limits_(limits), clock_(clock), table_(std::make_unique<Table>(limits_)) {}

AuthGuard::~AuthGuard() = default;

std::size_t AuthGuard::peer_count() const { return table_->map.size(); }

std::optional<PeerSnapshot> AuthGuard::peer(const IpAddress& ip) const {
  const Table::Record* r = table_->find(ip);
  if (!r) return std::nullopt;
  return PeerSnapshot{r->live_attempts(), r->failures, r->locked_until, r->last_seen};
}

GuardDecision AuthGuard::check_peer(base::MonoTime now, const IpAddress& ip) {
  if (is_loopback(ip)) return {};
  Table& t = *table_;
  t.prune(now);
  t.enforce_cap();
  Table::Record& r = t.find_or_create(now, ip);
  t.slide(r, now);

  if (limits_.fail_threshold != 0 && r.locked_until) {
    if (now < *r.locked_until) {
      return {GuardDecision::Kind::Locked, 0,
              std::chrono::duration_cast<nanoseconds>(*r.locked_until - now)};
    }
    r.locked_until.reset();
  }

  std::uint64_t c = r.live_attempts();
  if (limits_.max_attempts != 0 && c >= limits_.max_attempts) {
    t.reindex(r);
    return {GuardDecision::Kind::RateLimited, c, nanoseconds(0)};
  }
  r.attempts.push_back(now);
  t.reindex(r);
  return {};
}

void AuthGuard::record_outcome(base::MonoTime now, const IpAddress& ip, bool failure) {
  if (is_loopback(ip)) return;
  Table& t = *table_;
  if (!failure) {
    Table::Record* r = t.find(ip);
    if (!r) return;  // nothing to clear
    t.touch(*r, now);
    r->failures = 0;
    r->locked_until.reset();
    t.reindex(*r);
    return;
  }
  Table::Record& r = t.find_or_create(now, ip);
  if (r.failures != std::numeric_limits<std::uint32_t>::max()) ++r.failures;
  t.reindex(r);
  if (limits_.fail_threshold == 0 || r.failures < limits_.fail_threshold) return;
  r.locked_until = add_saturating(now, cooldown_for(limits_, r.failures));
}

tessel::ConnectDecision AuthGuard::on_connect(const tessel::PeerAddress& peer) {
  GuardDecision d = check_peer(clock_.now(), peer.ip);
  switch (d.kind) {
    case GuardDecision::Kind::Allow:
      audit_accept(peer);
      return tessel::ConnectDecision::Accept;
    case GuardDecision::Kind::RateLimited:
      audit_reject_rate_limit(peer.ip, d.window_attempts);
      return tessel::ConnectDecision::Refuse;
    case GuardDecision::Kind::Locked:
      audit_reject_lockout(peer.ip, d.retry_after);
      return tessel::ConnectDecision::Refuse;
  }
  return tessel::ConnectDecision::Refuse;
}

bool AuthGuard::on_disconnect(const tessel::PeerAddress& peer, nanoseconds duration,
                              const base::Error* error) {
  base::MonoTime now = clock_.now();
  bool failure = error != nullptr && duration < limits_.failfast;

  // A connection whose failed authentication was counted by on_auth is not counted again.
  bool counted = false;
  if (Table::Record* r = table_->find(peer.ip)) {
    auto& ports = r->auth_failed_ports;
    if (auto it = std::find(ports.begin(), ports.end(), peer.port); it != ports.end()) {
      ports.erase(it);
      counted = true;
    }
  }
  bool auth_failed = false;
  if (auto it = std::find(failed_auth_.begin(), failed_auth_.end(), peer);
      it != failed_auth_.end()) {
    failed_auth_.erase(it);
    auth_failed = true;
  }
  if (failure && !counted) {
    record_outcome(now, peer.ip, true);
  } else if (!is_loopback(peer.ip)) {
    // Only a successful authentication clears failures; an ending just refreshes last seen.
    if (Table::Record* r = table_->find(peer.ip)) table_->touch(*r, now);
  }

  if (audit_on(base::log::Level::Info)) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    KX_INFO(kAuditTarget, "", kv("schema_version", kAuditSchemaVersion),
            kv("quorix_version", kQuorixVersion), kv("host", host_name()),
            kv("event", "disconnect"), kv("src_ip", peer.ip.to_string()), kv("src_port", peer.port),
            kv("duration_ms", static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0))),
            // A connection whose authentication failed ended as a failure, however long it
            // lasted (its failure was counted when it was reported).
            kv("outcome", failure || auth_failed ? "failure" : "success"));
  }
  return false;
}

void AuthGuard::on_auth(const tessel::PeerAddress& peer, const tessel::AuthOutcome& outcome) {
  base::MonoTime now = clock_.now();
  record_outcome(now, peer.ip, !outcome.success);
  if (!outcome.success &&
      std::find(failed_auth_.begin(), failed_auth_.end(), peer) == failed_auth_.end()) {
    if (failed_auth_.size() >= kMaxAuditedAuthFailures) failed_auth_.erase(failed_auth_.begin());
    failed_auth_.push_back(peer);
  }
  if (!outcome.success) {
    if (Table::Record* r = table_->find(peer.ip)) {
      auto& ports = r->auth_failed_ports;
      if (std::find(ports.begin(), ports.end(), peer.port) == ports.end()) {
        if (ports.size() >= kMaxPendingAuthFailures) ports.erase(ports.begin());
        ports.push_back(peer.port);
      }
    }
  }

  if (outcome.success) {
    if (!audit_on(base::log::Level::Info)) return;
    KX_INFO(kAuditTarget, "", kv("schema_version", kAuditSchemaVersion),
            kv("quorix_version", kQuorixVersion), kv("host", host_name()), kv("event", "auth"),
            kv("src_ip", peer.ip.to_string()), kv("src_port", peer.port), kv("outcome", "success"));
  } else {
    if (!audit_on(base::log::Level::Warn)) return;
    std::optional<std::string_view> reason;
    if (outcome.reason) reason = *outcome.reason;
    KX_WARN(kAuditTarget, "", kv("schema_version", kAuditSchemaVersion),
            kv("quorix_version", kQuorixVersion), kv("host", host_name()), kv("event", "auth"),
            kv("src_ip", peer.ip.to_string()), kv("src_port", peer.port),
            kv("outcome", "did_not_complete"), kv("reason", sanitize_client_field(reason)));
  }
}

void AuthGuard::on_fingerprint(const tessel::PeerAddress& peer,
                               const tessel::ClientFingerprint& fp) {
  if (!audit_on(base::log::Level::Info)) return;
  std::optional<std::string_view> name;
  if (fp.client_name) name = *fp.client_name;
  KX_INFO(kAuditTarget, "", kv("schema_version", kAuditSchemaVersion),
          kv("quorix_version", kQuorixVersion), kv("host", host_name()), kv("event", "fingerprint"),
          kv("src_ip", peer.ip.to_string()), kv("src_port", peer.port),
          kv("client_name", sanitize_client_field(name)),
          kv("rdp_version", fmt::format("{:#x}", fp.rdp_version)),
          kv("client_build", fp.client_build), kv("platform", fp.platform));
}

}  // namespace quorix::auth_guard
