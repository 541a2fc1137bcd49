// The "egfx-ship" thread: takes encoded frames off the encoder's channel in batches, queues
// them as AVC420 frames on the connection's graphics server and sends the resulting PDUs to
// the session as one server event per batch.
#include <fmt/format.h>

#include "common/base/log.hpp"
#include "common/rdp/drdynvc/pdu.hpp"
#include "server/rdp/server/egfx_server.hpp"
#include "server/src/h264/pipeline.hpp"

namespace quorix::h264 {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

tessel::EgfxServer* gfx_of(const tessel::GfxServerHandle& h) {
  return h && h->server ? dynamic_cast<tessel::EgfxServer*>(h->server.get()) : nullptr;
}

}  // namespace

base::Bytes to_annex_b(const EncodedFrame& f) {
  base::Bytes out;
  std::size_t total = f.data.size();
  for (const auto& ps : f.parameter_sets) total += ps.size() + 4;
  out.reserve(total);
  if (f.keyframe)
    for (const auto& ps : f.parameter_sets) {
      out.insert(out.end(), kStartCode, kStartCode + 4);
      out.insert(out.end(), ps.begin(), ps.end());
    }
  std::size_t off = 0;
  const auto& d = f.data;
  while (off + 4 <= d.size()) {
    std::size_t n = be32(d.data() + off);
    if (off + 4 + n > d.size()) {
      KX_WARN(kTarget, "AVCC NAL length overflows buffer; truncating", kv("avcc_len", d.size()),
              kv("offset", off), kv("nal_len", n));
      break;
    }
    out.insert(out.end(), kStartCode, kStartCode + 4);
    out.insert(out.end(), d.begin() + std::ptrdiff_t(off + 4), d.begin() + std::ptrdiff_t(off + 4 + n));
    off += 4 + n;
  }
  return out;
}

base::Bytes to_length_prefixed(const EncodedFrame& f) {
  base::Bytes out;
  if (f.keyframe)
    for (const auto& ps : f.parameter_sets) {
      std::uint32_t n = static_cast<std::uint32_t>(ps.size());
      std::uint8_t len[4] = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
      out.insert(out.end(), len, len + 4);
      out.insert(out.end(), ps.begin(), ps.end());
    }
  out.insert(out.end(), f.data.begin(), f.data.end());
  return out;
}

std::uint32_t frame_timestamp(Instant since, Instant now) {
  if (now <= since) return 0;
  auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
  return static_cast<std::uint32_t>(ms % 0xFFFFFFFFull);
}

// Owned by one shipping thread: each frame's PDUs are encoded into a list the session gave
// back, so after the first frames the encoding step allocates nothing.
struct EgfxPipeline::ShipBuffers {
  rdp::drdynvc::DvcEncoder encoder;
  std::shared_ptr<tessel::SvcMessagePool> pool = std::make_shared<tessel::SvcMessagePool>();
};

void EgfxPipeline::ship_frames(EncodedReceiver rx, std::uint64_t epoch,
                               std::shared_ptr<std::atomic<std::uint64_t>> shipped) {
  std::vector<EncodedFrame> batch;
  ShipBuffers bufs;
  // After a failed batch the reference chain is broken: frames encoded before the recovery
  // IDR are useless to the client and only counted.
  bool need_key = false;
  for (;;) {
    batch.clear();
    auto first = rx.blocking_recv();
    if (!first) {
      KX_DEBUG(kTarget, "EGFX ship loop exiting (output channel closed)");
      return;
    }
    batch.push_back(std::move(*first));
    while (auto more = rx.try_recv()) batch.push_back(std::move(*more));
    const std::size_t n = batch.size();
    // Drop markers only count: the encoder skipped those frames, nothing is sent for them.
    std::erase_if(batch, [&need_key](const EncodedFrame& f) {
      if (f.dropped) return true;
      if (need_key && !f.keyframe) return true;
      need_key = false;
      return false;
    });
    if (!batch.empty()) {
      auto st = ship_batch(batch, epoch, bufs);
      if (!st) {
        KX_WARN(kTarget, "EGFX ship_frames failed", kv("error", st.error().to_string()));
        // The client never saw these frames, and perhaps not the surface set-up they carried:
        // set the surface up again and start the next frame from an IDR, so the client never
        // decodes against a missing reference.
        std::lock_guard l(state_->mutex);
        auto& s = state_->s;
        if (s.phase != EgfxPhase::Inactive && s.encoder_epoch == epoch) {
          s.force_idr = true;
          s.surface_id.reset();
        }
        need_key = true;
      }
    }
    shipped->fetch_add(n);
  }
}

base::Status EgfxPipeline::ship_batch(std::vector<EncodedFrame>& batch, std::uint64_t epoch,
                                      ShipBuffers& bufs) {
  std::uint16_t surface = 0, w = 0, h = 0;
  Instant connected{};
  tessel::GfxServerHandle server;
  std::shared_ptr<std::atomic<std::uint64_t>> last_sent;
  std::shared_ptr<SendRing> ring;
  {
    std::lock_guard l(state_->mutex);
    auto& s = state_->s;
    if (s.phase == EgfxPhase::Inactive || s.encoder_epoch != epoch)
      return base::Error("EGFX: ctx vanished mid-submit");
    if (!s.surface_id) return base::Error("EGFX: no surface_id");
    surface = *s.surface_id;
    w = s.surface_width;
    h = s.surface_height;
    connected = s.connected_at;
    s.last_ship_at = clock_->now();
    server = s.gfx_server;
    last_sent = s.last_sent_id;
    ring = s.send_ring;
  }
  std::uint32_t channel = 0;
  tessel::dvc::DvcMessages pdus;
  {
    std::lock_guard g(server->mutex);
    auto* srv = gfx_of(server);
    if (!srv || !srv->channel_id()) return base::Error("EGFX: channel_id not assigned");
    channel = *srv->channel_id();
    const std::vector<tessel::GfxRegion> regions{
        {0, 0, static_cast<std::uint16_t>(w ? w - 1 : 0), static_cast<std::uint16_t>(h ? h - 1 : 0), 22, 100}};
    const bool annex_b = cfg_.h264.wire_format == WireFormat::AnnexB;
    for (const auto& f : batch) {
      base::Bytes bits = annex_b ? to_annex_b(f) : to_length_prefixed(f);
      auto id = srv->queue_avc420_frame(surface, bits, regions, frame_timestamp(connected, clock_->now()));
      if (!id) {
        KX_DEBUG(kTarget, "EGFX server did not queue the frame", kv("keyframe", f.keyframe),
                 kv("param_sets", f.parameter_sets.size()), kv("bytes", bits.size()));
        continue;
      }
      last_sent->store(*id);
      {
        std::lock_guard r(ring->mutex);
        ring->slots[*id & 0x7F] = SendStamp{*id, clock_->now()};
      }
      if (f.keyframe) {
        std::size_t param_bytes = 0;
        for (const auto& p : f.parameter_sets) param_bytes += p.size();
        KX_DEBUG(kTarget, "EGFX shipped keyframe (IDR)", kv("frame_id", *id),
                 kv("wire_format", annex_b ? "AnnexB" : "LengthPrefixed"),
                 kv("param_sets", f.parameter_sets.size()), kv("param_bytes", param_bytes),
                 kv("payload_bytes", bits.size()));
      } else {
        KX_TRACE(kTarget, "EGFX shipped frame", kv("frame_id", *id), kv("keyframe", f.keyframe),
                 kv("payload_bytes", bits.size()));
      }
    }
    pdus = srv->take_queued_pdus();
  }
  if (pdus.empty()) return {};
  auto msgs = bufs.pool->take();
  auto enc = bufs.encoder.encode_into(channel, pdus, tessel::dvc::kDrdynvcFlags, msgs);
  if (!enc)
    return base::Error(fmt::format("encode_dvc_messages failed: {}", enc.error().to_string()));
  std::lock_guard l(sender_->mutex);
  if (!sender_->sender) return base::Error("EGFX: server-event sender not set");
  if (!sender_->sender->send(tessel::ServerEvent(tessel::event::Egfx{std::move(msgs), bufs.pool})))
    return base::Error("EGFX: ServerEvent send failed (event loop closed)");
  return {};
}

}  // namespace quorix::h264
