#include "server/rdp/server/multitransport/cookies.hpp"

#include <cstring>

#include "common/base/knobs.hpp"
#include "common/base/log.hpp"

namespace tessel::multitransport {

namespace {
constexpr std::string_view kTarget = "tessel_server::multitransport";
}  // namespace

size_t CookieHash::operator()(const Cookie& c) const noexcept {
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, c.data(), 8);
  std::memcpy(&b, c.data() + 8, 8);
  return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}

CookieRegistry::CookieRegistry() : s_(std::make_shared<Shared>()) {}

BoundFlag CookieRegistry::register_cookie(const Cookie& cookie, std::uint32_t request_id, InboundSender inbound) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  Entry dropped;
  {
    std::lock_guard l(s_->table_mutex);
    auto& slot = s_->table[cookie];
    dropped = std::move(slot);  // released outside the lock
    slot = Entry{request_id, std::move(inbound), flag};
  }
  return flag;
}

std::optional<TakenCookie> CookieRegistry::take(const Cookie& cookie, std::uint32_t request_id) {
  std::optional<TakenCookie> out;
  {
    std::lock_guard l(s_->table_mutex);
    auto it = s_->table.find(cookie);
    if (it == s_->table.end() || it->second.request_id != request_id) return std::nullopt;
    out = TakenCookie{std::move(it->second.inbound), std::move(it->second.bound)};
    s_->table.erase(it);
  }
  out->bound->store(true, std::memory_order_relaxed);
  return out;
}

void CookieRegistry::remove(const Cookie& cookie) {
  Entry dropped;
  std::lock_guard l(s_->table_mutex);
  auto it = s_->table.find(cookie);
  if (it == s_->table.end()) return;
  dropped = std::move(it->second);
  s_->table.erase(it);
}

size_t CookieRegistry::size() const {
  std::lock_guard l(s_->table_mutex);
  return s_->table.size();
}

void CookieRegistry::suppress_multitransport(std::chrono::seconds duration) {
  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(clock::time_point::max() - now);
  const auto until = duration >= room ? clock::time_point::max() : now + duration;
  std::lock_guard l(s_->cooldown_mutex);
  if (!s_->cooldown_until || *s_->cooldown_until < until) s_->cooldown_until = until;
}

bool CookieRegistry::multitransport_suppressed() const {
  std::lock_guard l(s_->cooldown_mutex);
  return s_->cooldown_until && std::chrono::steady_clock::now() < *s_->cooldown_until;
}

std::pair<runtime::Sender<TunnelOutbound>, runtime::Receiver<TunnelOutbound>> tunnel_channel() {
  return runtime::unbounded_channel<TunnelOutbound>();
}

bool migrate_egfx_enabled() {
  static const bool v = base::knobs::env_flag_off("QUORIX_UDP_MIGRATE_EGFX");
  return v;
}

bool migrate_egfx_lossy_enabled() {
  static const bool v = base::knobs::env_flag_off("QUORIX_UDP_MIGRATE_EGFX_LOSSY");
  return v;
}

std::uint16_t requested_protocol_knob() { return base::knobs::env_flag_off("QUORIX_UDP_OFFER_FECL") ? 2 : 1; }

}  // namespace tessel::multitransport
