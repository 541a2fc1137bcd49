// A connection's graphics pipeline without a network: the real factory, handler and graphics
// server, a fake encoder (or the real one), and helpers that play the client's side of the
// graphics channel and read what the server sent back.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/rdp/drdynvc/pdu.hpp"
#include "server/rdp/server/bridges.hpp"
#include "server/rdp/server/egfx_server.hpp"
#include "common/rdp/egfx/egfx.hpp"
#include "common/rdp/egfx/segmented.hpp"
#include "server/src/h264/gfx_factory.hpp"

namespace h264test {

using namespace std::chrono_literals;
namespace h = quorix::h264;

// Encodes nothing: every submitted frame comes back at once (or when released) as a small
// access unit; records the key-frame flags it was given.
struct FakeEncoderLog {
  std::mutex mutex;
  std::vector<bool> forced;
  std::vector<std::uint32_t> bitrates;
  std::vector<std::uint32_t> keyframe_intervals;
  bool hold = false;  // keep outputs until release()
  bool drop_next = false;  // report the next frame as dropped
  std::deque<h::EncodedFrame> held;
  std::optional<h::EncodedSender> tx;  // the newest encoder's, for release()
  const void* owner = nullptr;          // the encoder tx belongs to
  int created = 0;
  bool fail_hevc = false;
  std::vector<bool> hevc;
  void release() {
    std::deque<h::EncodedFrame> out;
    std::optional<h::EncodedSender> t;
    {
      std::lock_guard l(mutex);
      out.swap(held);
      t = tx;
    }
    if (!t) return;
    for (auto& f : out) t->blocking_send(std::move(f));
  }
};

class FakeEncoder final : public h::PipelineEncoder {
 public:
  FakeEncoder(std::shared_ptr<FakeEncoderLog> log, h::EncodedSender tx) : log_(std::move(log)), tx_(tx) {
    std::lock_guard l(log_->mutex);
    log_->tx = std::move(tx);
    log_->owner = this;
  }
  ~FakeEncoder() override {
    std::lock_guard l(log_->mutex);
    // A replacement encoder may already be in place (it is created before this one goes):
    // its sender stays.
    if (log_->owner == this) {
      log_->tx.reset();
      log_->owner = nullptr;
    }
    log_->held.clear();
  }
  base::Status encode_nv12(const h::Nv12View&, bool force) override {
    h::EncodedFrame f;
    f.pts = pts_++;
    f.keyframe = force || f.pts == 0;
    f.data = {0, 0, 0, 2, f.keyframe ? std::uint8_t(0x65) : std::uint8_t(0x41), 0x88};
    if (f.keyframe) f.parameter_sets = {{0x67, 0x42}, {0x68, 0xCE}};
    {
      std::lock_guard l(log_->mutex);
      log_->forced.push_back(force);
      if (log_->drop_next) {
        log_->drop_next = false;
        f = h::EncodedFrame{};
        f.dropped = true;
      }
      if (log_->hold) {
        log_->held.push_back(std::move(f));
        return {};
      }
    }
    tx_.blocking_send(std::move(f));
    return {};
  }
  base::Status set_bitrate(std::uint32_t bps) override {
    std::lock_guard l(log_->mutex);
    log_->bitrates.push_back(bps);
    return {};
  }
  base::Status set_keyframe_interval(std::uint32_t frames) override {
    std::lock_guard l(log_->mutex);
    log_->keyframe_intervals.push_back(frames);
    return {};
  }
  std::string description() const override { return "fake"; }

 private:
  std::shared_ptr<FakeEncoderLog> log_;
  h::EncodedSender tx_;
  std::int64_t pts_ = 0;
};

inline h::EncoderFactory fake_factory(std::shared_ptr<FakeEncoderLog> log) {
  return [log](const h::EncoderParams& p, h::EncodedSender tx) -> base::Result<std::unique_ptr<h::PipelineEncoder>> {
    {
      std::lock_guard l(log->mutex);
      ++log->created;
      log->hevc.push_back(p.hevc);
      if (p.hevc && log->fail_hevc) return base::Error("no HEVC here");
    }
    return std::unique_ptr<h::PipelineEncoder>(std::make_unique<FakeEncoder>(log, std::move(tx)));
  };
}

// One RDPGFX PDU the server sent.
struct GfxPdu {
  std::uint16_t cmd = 0;
  base::Bytes body;
};

// Undoes the DRDYNVC data PDUs, the segmented wrapping and the PDU framing.
inline std::vector<GfxPdu> decode_messages(const std::vector<rdp::SvcMessage>& msgs) {
  std::vector<GfxPdu> out;
  base::Bytes partial;
  std::size_t want = 0;
  auto unwrap = [&](const base::Bytes& m) {
    auto plain = rdp::egfx::unwrap_segmented(m);
    if (!plain) {
      ADD_FAILURE() << plain.error().to_string();
      return;
    }
    // Uncompressed on the server's send side.
    EXPECT_TRUE(m.size() >= 2 && ((m[0] == 0xE0 && m[1] == 0x04) || m[0] == 0xE1));
    base::ByteView rest(*plain);
    while (rest.size() >= 8) {
      auto hd = rdp::egfx::decode_header(rest);
      if (!hd) {
        ADD_FAILURE() << hd.error().to_string();
        return;
      }
      out.push_back({hd->cmd_id, base::Bytes(rest.begin() + 8, rest.begin() + hd->pdu_length)});
      rest = rest.subspan(hd->pdu_length);
    }
  };
  for (const auto& m : msgs) {
    auto pdu = rdp::drdynvc::decode_server_pdu(m.data);
    if (!pdu) {
      ADD_FAILURE() << pdu.error().to_string();
      continue;
    }
    auto* data = std::get_if<rdp::drdynvc::DrdynvcDataPdu>(&*pdu);
    if (!data) continue;
    if (auto* f = std::get_if<rdp::drdynvc::DataFirstPdu>(data)) {
      partial = f->data;
      want = f->length;
    } else if (auto* d = std::get_if<rdp::drdynvc::DataPdu>(data)) {
      if (want) {
        partial.insert(partial.end(), d->data.begin(), d->data.end());
        if (partial.size() >= want) {
          unwrap(partial);
          want = 0;
        }
      } else {
        unwrap(d->data);
      }
    }
  }
  return out;
}

inline base::Bytes caps_advertise(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& sets) {
  rdp::egfx::CapsAdvertise adv;
  for (auto [v, f] : sets) {
    rdp::egfx::CapabilitySet c;
    c.version = v;
    c.flags = f;
    if (!rdp::egfx::is_known_version(v)) c.raw = base::Bytes{std::uint8_t(f), std::uint8_t(f >> 8), 0, 0};
    adv.sets.push_back(c);
  }
  return *rdp::egfx::encode_pdu(adv);
}
inline base::Bytes frame_ack(std::uint32_t frame_id, std::uint32_t queue_depth = 0) {
  return *rdp::egfx::encode_pdu(rdp::egfx::FrameAcknowledge{queue_depth, frame_id, frame_id});
}
inline base::Bytes qoe(std::uint32_t frame_id, std::uint16_t edr) {
  return *rdp::egfx::encode_pdu(rdp::egfx::QoeFrameAcknowledge{frame_id, 0, 0, edr});
}

// One process's pipeline and one connection on it.
struct Rig {
  explicit Rig(quorix::DisplayPipelineConfig cfg = default_config(), const base::Clock* clock = &base::system_clock())
      : log(std::make_shared<FakeEncoderLog>()) {
    pipeline = std::make_shared<h::EgfxPipeline>(std::move(cfg), fake_factory(log), clock);
    factory = std::make_unique<h::MacGfxFactory>(pipeline);
    auto [tx, rx] = tessel::create_server_event_channel();
    events.emplace(std::move(rx));
    factory->set_sender(std::move(tx));
  }
  static quorix::DisplayPipelineConfig default_config() {
    quorix::DisplayPipelineConfig c;
    c.desktop_size = std::make_shared<std::atomic<std::uint32_t>>((64u << 16) | 48u);
    c.h264.fps = 60;
    c.blank.enabled = false;
    return c;
  }
  // A new connection whose client advertises `sets` on a channel that is open.
  std::vector<GfxPdu> connect(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& sets = {{tessel::kGfxCapV81,
                                                                                                  0x13}}) {
    auto triple = factory->build_server_with_handle();
    handle = triple->server_handle;
    bridge = std::make_unique<tessel::GfxDvcBridge>(triple->bridge_handle, triple->discard);
    discard = triple->discard;
    (void)bridge->start(7);
    return client_sends(caps_advertise(sets));
  }
  std::vector<GfxPdu> client_sends(const base::Bytes& pdu) {
    auto r = bridge->process(7, pdu);
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    std::vector<GfxPdu> out;
    if (!r) return out;
    auto msgs = rdp::drdynvc::encode_dvc_messages(7, *r, 0x10);
    EXPECT_TRUE(msgs);
    return decode_messages(*msgs);
  }
  base::Result<bool> submit(bool force = false) {
    std::uint32_t size = pipeline->config().desktop_size->load();
    frame.assign(std::size_t(size >> 16) * (size & 0xFFFF) * 4, 0x80);
    return pipeline->submit_bgra(frame, std::size_t(size >> 16) * 4, force);
  }
  // The PDUs of every graphics event that arrives within `limit`, waiting at least for one.
  std::vector<GfxPdu> sent(std::chrono::milliseconds limit = 2s) {
    std::vector<GfxPdu> out;
    auto end = std::chrono::steady_clock::now() + limit;
    bool first = true;
    while (std::chrono::steady_clock::now() < end) {
      auto ev = first ? events->blocking_recv_for(limit) : events->blocking_recv_for(std::min<std::chrono::milliseconds>(limit, 50ms));
      if (!ev) break;
      first = false;
      if (auto* g = std::get_if<tessel::event::Egfx>(&*ev)) {
        auto p = decode_messages(g->messages);
        out.insert(out.end(), p.begin(), p.end());
      } else {
        other.push_back(std::move(*ev));
      }
    }
    return out;
  }
  h::EgfxState& st() { return pipeline->state()->s; }
  std::uint64_t shipped() {
    std::lock_guard l(pipeline->state()->mutex);
    return st().frames_shipped ? st().frames_shipped->load() : 0;
  }
  // Waits until every submitted frame has been taken off the encoder's channel.
  bool drained(std::chrono::milliseconds limit = 2s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard l(pipeline->state()->mutex);
        if (st().frames_submitted && st().frames_submitted->load() == st().frames_shipped->load()) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  std::shared_ptr<FakeEncoderLog> log;
  std::shared_ptr<h::EgfxPipeline> pipeline;
  std::unique_ptr<h::MacGfxFactory> factory;
  std::optional<tessel::ServerEventReceiver> events;
  std::vector<tessel::ServerEvent> other;
  tessel::GfxServerHandle handle;
  std::unique_ptr<tessel::GfxDvcBridge> bridge;
  std::shared_ptr<std::atomic<bool>> discard;
  base::Bytes frame;
};

inline std::vector<std::uint16_t> cmds(const std::vector<GfxPdu>& p) {
  std::vector<std::uint16_t> out;
  for (const auto& x : p) out.push_back(x.cmd);
  return out;
}
inline std::uint32_t u32_at(const base::Bytes& b, std::size_t off) {
  return std::uint32_t(b[off]) | std::uint32_t(b[off + 1]) << 8 | std::uint32_t(b[off + 2]) << 16 |
         std::uint32_t(b[off + 3]) << 24;
}

}  // namespace h264test
