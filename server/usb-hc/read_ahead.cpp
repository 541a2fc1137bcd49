// Bulk-IN read-ahead: once the kernel shows it has queued more than one large read on an
// endpoint, several reads of the same size are kept outstanding at the client and their data
// is handed to the kernel's transfers in issue order. Everything the stream holds (reads in
// flight, out-of-order results, in-order data) counts against the depth, so it is bounded. A
// watchdog ends a stream whose waiting transfer has seen no in-order data for too long.
#include <fmt/format.h>

#include <cstring>

#include "server/usb-hc/controller.hpp"

namespace quorix::usb_hc {

namespace {
constexpr std::uint32_t kStreamMinLen = 512;
}

void QuorixUsbController::engage_stream(const hci::Message& m, std::uint16_t key,
                                        const std::shared_ptr<hci::EndpointStateMachine>& ep) {
  if (prefetch_depth_ < 2 || m.transfer_length() < kStreamMinLen) {
    nslog("[usb2] ring head already outstanding — skipping re-raise (not streaming)");
    return;
  }
  QuorixBulkStream s;
  s.read_len = m.transfer_length();
  s.pending_head = &m;
  s.pending_ep = ep;
  s.last_progress_ns = interface_->now_ns();
  auto& stream = bulk_streams_[key] = std::move(s);
  if (auto p = pending_by_endpoint_.find(key); p != pending_by_endpoint_.end()) {
    if (token_map_.count(p->second)) {
      token_map_.erase(p->second);
      prefetch_reads_[p->second] = QuorixPrefetchRead{key, stream.next_issue_seq++};
      ++stream.in_flight;
    }
    pending_by_endpoint_.erase(p);
  }
  nslog(fmt::format("[usb2] bulk-IN read-ahead engaged ep={:#04x} depth={} readLen={}", key & 0xFF,
                    prefetch_depth_, stream.read_len));
  top_up_prefetch(key);
}

void QuorixUsbController::top_up_prefetch(std::uint16_t key) {
  auto it = bulk_streams_.find(key);
  if (it == bulk_streams_.end() || !cbs_.bulk) return;
  auto ep = endpoints_.find(key);
  if (ep == endpoints_.end() || ep->second->state() != hci::kEndpointActive) return;
  auto& s = it->second;
  while (s.in_flight + static_cast<std::int64_t>(s.fifo.size() + s.reorder.size()) <
         prefetch_depth_) {
    std::uint64_t token = ++next_token_;
    prefetch_reads_[token] = QuorixPrefetchRead{key, s.next_issue_seq++};
    ++s.in_flight;
    cbs_.bulk(cbs_.ctx, token, static_cast<std::uint8_t>(key & 0xFF), true, nullptr, s.read_len);
  }
}

bool QuorixUsbController::serve_stream_head(const hci::Message& m, std::uint16_t key,
                                            const std::shared_ptr<hci::EndpointStateMachine>& ep) {
  top_up_prefetch(key);
  auto it = bulk_streams_.find(key);
  if (it == bulk_streams_.end()) return false;
  auto& s = it->second;
  if (s.pending_head == &m) return false;
  if (!s.fifo.empty()) return deliver_stream_data(s, &m, key, ep);
  s.pending_head = &m;
  s.pending_ep = ep;
  return false;
}

bool QuorixUsbController::deliver_stream_data(
    QuorixBulkStream& s, const hci::Message* msg, std::uint16_t key,
    const std::shared_ptr<hci::EndpointStateMachine>& expected) {
  auto ep = endpoints_.find(key);
  if (ep == endpoints_.end() || ep->second != expected || expected->state() != hci::kEndpointActive)
    return false;
  auto& chunk = s.fifo.front();
  std::uint32_t want = msg->transfer_length();
  std::uint32_t n = 0;
  int status = chunk.status;
  if (status == hci::kStatusSuccess && msg->data1 != 0) {
    size_t left = chunk.data.size() - chunk.offset;
    n = static_cast<std::uint32_t>(std::min<size_t>(left, want));
    if (n)
      std::memcpy(reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(msg->data1)),
                  chunk.data.data() + chunk.offset, n);
  }
  if (auto st = expected->enqueue_transfer_completion(msg, status, n); !st) {
    nslog(
        fmt::format("[usb2] stream enqueueTransferCompletion failed: {}", st.error().to_string()));
    return false;
  }
  chunk.offset += n;
  // A chunk longer than the transfer keeps its remainder for the next one.
  if (status != hci::kStatusSuccess || chunk.offset >= chunk.data.size()) s.fifo.pop_front();
  if (status != hci::kStatusSuccess) {
    // The endpoint halts on the error; the kernel resets it and starts over.
    tear_down_stream(key);
    return false;
  }
  return true;
}

void QuorixUsbController::handle_prefetch_completion(const QuorixPrefetchRead& read,
                                                     const base::Bytes* data, int status) {
  auto it = bulk_streams_.find(read.endpoint_key);
  if (it == bulk_streams_.end()) return;
  auto& s = it->second;
  --s.in_flight;
  StreamChunk chunk;
  chunk.status = status;
  if (status == hci::kStatusSuccess && data) chunk.data = *data;
  s.reorder[read.seq] = std::move(chunk);
  bool moved = false;
  for (auto r = s.reorder.find(s.next_deliver_seq); r != s.reorder.end();
       r = s.reorder.find(s.next_deliver_seq)) {
    s.fifo.push_back(std::move(r->second));
    s.reorder.erase(r);
    ++s.next_deliver_seq;
    moved = true;
  }
  if (moved) s.last_progress_ns = interface_->now_ns();
  if (s.pending_head && !s.fifo.empty()) {
    const hci::Message* head = s.pending_head;
    auto ep = s.pending_ep;
    s.pending_head = nullptr;
    s.pending_ep.reset();
    std::uint16_t key = read.endpoint_key;
    if (deliver_stream_data(s, head, key, ep)) {
      walk_endpoint(key);
      return;
    }
    if (!bulk_streams_.count(key)) return;
  }
  top_up_prefetch(read.endpoint_key);
}

void QuorixUsbController::tear_down_stream(std::uint16_t key) {
  if (!bulk_streams_.erase(key)) return;
  // Reads still out at the client are cancelled there, so no data the device sends later is
  // spent on a read nobody waits for.
  std::vector<std::uint64_t> given_up;
  for (auto it = prefetch_reads_.begin(); it != prefetch_reads_.end();) {
    if (it->second.endpoint_key == key) {
      given_up.push_back(it->first);
      it = prefetch_reads_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto token : given_up) cancel_token(token);
}

void QuorixUsbController::start_stream_watchdog() {
  if (stream_stall_ns_ == 0 || !interface_ || !interface_->has_queue()) return;
  std::weak_ptr<QuorixUsbController> weak = weak_from_this();
  watchdog_ = interface_->start_timer(1'000'000'000ull, 1'000'000'000ull, [weak] {
    if (auto self = weak.lock()) self->check_stream_stalls();
  });
}

void QuorixUsbController::check_stream_stalls() {
  if (bulk_streams_.empty() || !interface_) return;
  std::uint64_t now = interface_->now_ns();
  std::vector<std::uint16_t> stalled;
  for (auto& [key, s] : bulk_streams_)
    if (s.pending_head && now - s.last_progress_ns >= stream_stall_ns_) stalled.push_back(key);
  for (auto key : stalled) recover_stalled_stream(key, now);
}

void QuorixUsbController::recover_stalled_stream(std::uint16_t key, std::uint64_t now) {
  auto it = bulk_streams_.find(key);
  if (it == bulk_streams_.end()) return;
  auto& s = it->second;
  nslog(fmt::format(
      "[usb2] bulk-IN read-ahead STALL ep={:#04x} — no in-order data for {:.1f}s (inFlight={}); "
      "failing the waiting head + tearing down so the kernel resubmits",
      key & 0xFF, static_cast<double>(now - s.last_progress_ns) / 1e9, s.in_flight));
  const hci::Message* head = s.pending_head;
  auto ep = s.pending_ep;
  s.pending_head = nullptr;
  s.pending_ep.reset();
  // The waiting transfer got nothing: it fails (a time-out is no successful empty read).
  if (head && ep && ep->state() == hci::kEndpointActive) {
    if (auto st = ep->enqueue_transfer_completion(head, hci::kStatusStallError, 0); !st)
      nslog(fmt::format("[usb2] stream enqueueTransferCompletion failed: {}",
                        st.error().to_string()));
  }
  tear_down_stream(key);
}

}  // namespace quorix::usb_hc
