// The transfer path: doorbells, the ring walk, local endpoint-0 stages, forwarding to the
// callbacks, and completion.
#include <fmt/format.h>

#include <cstring>

#include "server/usb-hc/controller.hpp"

namespace quorix::usb_hc {

namespace {
constexpr int kMaxWalk = 64;

std::uint8_t* buffer_of(const hci::Message& m) {
  return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(m.data1));
}
std::array<std::uint8_t, 8> setup_of(const hci::Message& m) {
  std::array<std::uint8_t, 8> s{};
  std::memcpy(s.data(), &m.data1, 8);
  return s;
}
std::uint16_t word(const std::array<std::uint8_t, 8>& s, int i) {
  return static_cast<std::uint16_t>(s[i] | (s[i + 1] << 8));
}
}  // namespace

void QuorixUsbController::handle_doorbell(std::uint32_t value) {
  std::uint32_t dev = value & 0xFF;
  std::uint32_t ep = (value >> 8) & 0xFF;
  auto key = endpoint_key(dev, ep);
  auto it = endpoints_.find(key);
  if (it == endpoints_.end()) {
    nslog(fmt::format("[usb2] doorbell for unknown dev={} ep={:#04x}", dev, ep));
    return;
  }
  if (auto st = it->second->process_doorbell(value); !st) {
    nslog(fmt::format("[usb2] processDoorbell dev={} ep={:#04x} failed: {}", dev, ep,
                      st.error().to_string()));
    return;
  }
  walk_endpoint(key);
}

bool QuorixUsbController::ring_head_outstanding(const hci::Message& m, std::uint16_t key) const {
  auto p = pending_by_endpoint_.find(key);
  if (p == pending_by_endpoint_.end()) return false;
  auto t = token_map_.find(p->second);
  return t != token_map_.end() && t->second.msg == &m;
}

void QuorixUsbController::walk_endpoint(std::uint16_t key) {
  auto it = endpoints_.find(key);
  if (it == endpoints_.end()) return;
  auto ep = it->second;
  for (int i = 0; i < kMaxWalk; ++i) {
    if (ep->state() != hci::kEndpointActive) return;
    const hci::Message* m = ep->current_transfer_message();
    if (!m || !m->valid()) return;
    const std::uint8_t type = m->type();
    const bool in_ep = (key & 0x80) != 0 && (key & 0x7F) != 0;
    if (type == hci::kTransferNormal && in_ep && (m->data0 & 0x0FFFFE00) != 0) {
      if (bulk_streams_.count(key)) {
        if (serve_stream_head(*m, key, ep)) continue;
        return;
      }
      if (ring_head_outstanding(*m, key)) {
        engage_stream(*m, key, ep);
        return;
      }
    }
    if (ring_head_outstanding(*m, key)) {
      nslog("[usb2] ring head already outstanding — skipping re-raise (double-buffered)");
      return;
    }
    if (type == hci::kTransferIsoch) {
      observe_isoch(*m, key);
      // Isochronous data is not carried to the client: the transfer reports that it failed
      // rather than a success with no data.
      if (auto st = ep->enqueue_transfer_completion(m, hci::kStatusStallError, 0); !st) {
        nslog(fmt::format("[usb2] isoch observe enqueueTransferCompletion failed: {}",
                          st.error().to_string()));
        return;
      }
      return;  // the endpoint halts on the error; the kernel resets it
    }
    if (is_forwarded_control_in(*m, key)) {
      raise_control_in(*m, key);
      return;
    }
    if (is_forwarded_control_out(*m, key)) {
      raise_control_out(*m, key);
      return;
    }
    if (is_bulk(*m, key)) {
      raise_bulk(*m, key);
      return;
    }
    std::uint32_t len = process_transfer(*m, key);
    if (m->no_response()) {
      // The kernel wants no answer, but the ring must still move past the message, or every
      // later transfer on the endpoint would wait behind it.
      nslog("[usb2] EP0 transfer with NoResponse set — completing silently");
    }
    if (auto st = ep->enqueue_transfer_completion(m, hci::kStatusSuccess, len); !st) {
      nslog(fmt::format("[usb2] enqueueTransferCompletion failed: {}", st.error().to_string()));
      return;
    }
  }
}

std::uint32_t QuorixUsbController::process_transfer(const hci::Message& m, std::uint16_t key) {
  switch (m.type()) {
    case hci::kTransferSetup: {
      auto s = setup_of(m);
      pending_setup_[key] = s;
      nslog(fmt::format(
          "[usb2] EP0 SETUP bmReq={:#04x} bReq={:#04x} wValue={:#06x} wIndex={:#06x} wLength={}",
          s[0], s[1], word(s, 2), word(s, 4), word(s, 6)));
      return 0;
    }
    case hci::kTransferNormal: {
      auto it = pending_setup_.find(key);
      std::uint32_t len = m.transfer_length();
      if (it != pending_setup_.end() && !(it->second[0] & 0x80) && m.data1 != 0 && len != 0) {
        pending_out_data_[key].assign(buffer_of(m), buffer_of(m) + len);
        return len;
      }
      return 0;
    }
    case hci::kTransferStatus:
      pending_setup_.erase(key);
      pending_out_data_.erase(key);
      return 0;
    default:
      nslog(fmt::format("[usb2] unexpected transfer type={:#04x} on EP0", m.type()));
      return 0;
  }
}

bool QuorixUsbController::is_forwarded_control_in(const hci::Message& m, std::uint16_t key) const {
  if (m.type() != hci::kTransferNormal) return false;
  auto it = pending_setup_.find(key);
  return it != pending_setup_.end() && (it->second[0] & 0x80);
}

bool QuorixUsbController::is_forwarded_control_out(const hci::Message& m, std::uint16_t key) const {
  if (m.type() != hci::kTransferStatus || !cbs_.control_out) return false;
  auto it = pending_setup_.find(key);
  if (it == pending_setup_.end() || (it->second[0] & 0x80)) return false;
  const auto& s = it->second;
  if (s[0] <= 0x1F && (s[1] == 5 || s[1] == 9 || s[1] == 11)) return false;
  return true;
}

bool QuorixUsbController::is_bulk(const hci::Message& m, std::uint16_t key) {
  return m.type() == hci::kTransferNormal && (key & 0x7F) != 0;
}

std::uint64_t QuorixUsbController::register_pending(const hci::Message& m, std::uint16_t key) {
  if (auto p = pending_by_endpoint_.find(key);
      p != pending_by_endpoint_.end() && token_map_.count(p->second)) {
    std::uint64_t stale = p->second;
    token_map_.erase(stale);
    nslog(
        fmt::format("[usb2] superseding stale outstanding transfer token={} (kernel re-raised the "
                    "endpoint's slot)",
                    stale));
    cancel_token(stale);
  }
  std::uint64_t token = ++next_token_;
  token_map_[token] = QuorixPendingTransfer{&m, key, endpoints_[key]};
  pending_by_endpoint_[key] = token;
  return token;
}

void QuorixUsbController::raise_control_in(const hci::Message& m, std::uint16_t key) {
  std::array<std::uint8_t, 8> s{};
  if (auto it = pending_setup_.find(key); it != pending_setup_.end()) s = it->second;
  std::uint64_t token = register_pending(m, key);
  nslog(fmt::format("[usb2] EP0 control-IN forwarded token={} wValue={:#06x} bufLen={}", token,
                    word(s, 2), m.transfer_length()));
  if (!cbs_.control_in) {
    finish_completion(token, nullptr, 0, hci::kStatusStallError);
    return;
  }
  cbs_.control_in(cbs_.ctx, token, s.data(), m.transfer_length());
}

void QuorixUsbController::raise_control_out(const hci::Message& m, std::uint16_t key) {
  std::array<std::uint8_t, 8> s{};
  if (auto it = pending_setup_.find(key); it != pending_setup_.end()) s = it->second;
  base::Bytes data;
  if (auto it = pending_out_data_.find(key); it != pending_out_data_.end())
    data = std::move(it->second);
  std::uint64_t token = register_pending(m, key);
  pending_setup_.erase(key);
  pending_out_data_.erase(key);
  nslog(fmt::format("[usb2] EP0 control-OUT forwarded token={} bmReq={:#04x} bReq={:#04x} len={}",
                    token, s[0], s[1], data.size()));
  cbs_.control_out(cbs_.ctx, token, s.data(), data.empty() ? nullptr : data.data(),
                   static_cast<std::uint32_t>(data.size()));
}

void QuorixUsbController::raise_bulk(const hci::Message& m, std::uint16_t key) {
  std::uint64_t token = register_pending(m, key);
  if (!cbs_.bulk) {
    finish_completion(token, nullptr, 0, hci::kStatusStallError);
    return;
  }
  auto ep = static_cast<std::uint8_t>(key & 0xFF);
  std::uint32_t len = m.transfer_length();
  if (ep & 0x80) {
    nslog(fmt::format("[usb2] bulk IN forwarded token={} ep={:#04x} len={}", token, ep, len));
    cbs_.bulk(cbs_.ctx, token, ep, true, nullptr, len);
  } else {
    base::Bytes data;
    if (m.data1 != 0 && len != 0) data.assign(buffer_of(m), buffer_of(m) + len);
    nslog(fmt::format("[usb2] bulk OUT forwarded token={} ep={:#04x} len={}", token, ep, len));
    cbs_.bulk(cbs_.ctx, token, ep, false, data.empty() ? nullptr : data.data(), len);
  }
}

void QuorixUsbController::observe_isoch(const hci::Message& m, std::uint16_t key) {
  std::uint64_t n = isoch_count_[key];
  std::uint64_t now = interface_->now_ns();
  double gap = 0;
  if (auto it = isoch_last_ns_.find(key); it != isoch_last_ns_.end() && n > 0)
    gap = static_cast<double>(now - it->second) / 1e6;
  isoch_count_[key] = n + 1;
  isoch_last_ns_[key] = now;
  if (n < 32 || n % 256 == 0)
    nslog(fmt::format(
        "[usb2] ISOCH observe ep={:#04x} trb#={} frame={} asap={} len={} buf={:#x} gap={:.3f}ms "
        "(NOT forwarded)",
        key & 0xFF, n, (m.control >> 16) & 0xFF, (m.control >> 24) & 1, m.transfer_length(),
        m.data1, gap));
}

void QuorixUsbController::finish_completion(std::uint64_t token, const base::Bytes* data,
                                            std::uint32_t len, int status) {
  if (auto pr = prefetch_reads_.find(token); pr != prefetch_reads_.end()) {
    QuorixPrefetchRead read = pr->second;
    prefetch_reads_.erase(pr);
    handle_prefetch_completion(read, data, status);
    return;
  }
  auto it = token_map_.find(token);
  if (it == token_map_.end()) {
    nslog(fmt::format("[usb2] completion for unknown/expired token={}", token));
    return;
  }
  QuorixPendingTransfer p = it->second;
  token_map_.erase(it);
  if (auto pb = pending_by_endpoint_.find(p.endpoint_key);
      pb != pending_by_endpoint_.end() && pb->second == token)
    pending_by_endpoint_.erase(pb);
  auto ep = endpoints_.find(p.endpoint_key);
  if (ep == endpoints_.end()) {
    nslog(fmt::format("[usb2] completion token={}: endpoint gone", token));
    return;
  }
  if (ep->second != p.ep) {
    nslog(fmt::format(
        "[usb2] completion token={}: endpoint replaced by a reset — dropping stale transfer",
        token));
    return;
  }
  if (int st = ep->second->state(); st != hci::kEndpointActive) {
    nslog(fmt::format(
        "[usb2] completion token={}: endpoint not Active (state={}) — dropping stale transfer",
        token, st));
    return;
  }
  const hci::Message& m = *p.msg;
  std::uint32_t requested = m.transfer_length();
  std::uint32_t moved = 0;
  if (status == hci::kStatusSuccess) {
    if (data && m.data1 != 0) {
      moved = std::min<std::uint32_t>(requested, static_cast<std::uint32_t>(data->size()));
      if (moved) std::memcpy(buffer_of(m), data->data(), moved);
    } else if (!data) {
      moved = std::min(len, requested);
    }
  }
  if (auto st = ep->second->enqueue_transfer_completion(&m, status, moved); !st) {
    nslog(fmt::format("[usb2] async enqueueTransferCompletion token={} failed: {}", token,
                      st.error().to_string()));
    return;
  }
  nslog(fmt::format("[usb2] transfer completed token={} moved={} status={}", token, moved, status));
  walk_endpoint(p.endpoint_key);
}

}  // namespace quorix::usb_hc
