#include "client/src/gfx_client.hpp"

#include <fmt/format.h>

#include "common/base/log.hpp"
#include "common/rdp/egfx/avc.hpp"

namespace kx_rdp::gfx {
namespace {

namespace egfx = rdp::egfx;
constexpr std::string_view kTarget = "kx_rdp::gfx";

base::Status push(const egfx::Pdu& pdu, std::vector<base::Bytes>& out) {
  out.push_back(KX_TRY(egfx::encode_pdu(pdu)));
  return {};
}

}  // namespace

base::Result<std::vector<base::Bytes>> GfxClient::start() {
  std::vector<base::Bytes> out;
  KX_TRY(push(egfx::CapsAdvertise{events_.capabilities()}, out));
  return out;
}

base::Result<std::vector<base::Bytes>> GfxClient::process(base::ByteView message) {
  base::Bytes plain =
      KX_TRY_CTX(segmented_ ? segmented_->unwrap(message) : egfx::unwrap_segmented(message),
                 "graphics pipeline message");
  auto pdus = KX_TRY_CTX(egfx::decode_pdus(plain), "graphics pipeline message");
  std::vector<base::Bytes> replies;
  for (const auto& pdu : pdus) KX_TRY(handle(pdu, replies));
  return replies;
}

base::Status GfxClient::handle(const egfx::Pdu& pdu, std::vector<base::Bytes>& replies) {
  if (auto* c = std::get_if<egfx::CapsConfirm>(&pdu)) {
    KX_DEBUG(kTarget, "graphics pipeline confirmed",
             kv("version", egfx::version_name(c->set.version)), kv("flags", c->set.flags));
    events_.on_caps_confirm(c->set);
  } else if (auto* r = std::get_if<egfx::ResetGraphics>(&pdu)) {
    events_.on_reset_graphics(r->width, r->height);
  } else if (auto* s = std::get_if<egfx::CreateSurface>(&pdu)) {
    surfaces_[s->surface_id] = *s;
    events_.on_surface_created(*s);
  } else if (auto* d = std::get_if<egfx::DeleteSurface>(&pdu)) {
    surfaces_.erase(d->surface_id);
    events_.on_surface_deleted(d->surface_id);
  } else if (auto* w = std::get_if<egfx::WireToSurface1>(&pdu)) {
    if (!surfaces_.count(w->surface_id))
      return base::Error::msg("{}1: surface {}", kUnknownSurface, w->surface_id);
    // Only AVC420 reaches the decoder; the other codecs have no use in the pass-through.
    if (w->codec_id == egfx::RDPGFX_CODECID_AVC420) {
      auto stream = KX_TRY(egfx::decode_avc420_stream(w->bitmap_data));
      auto frame = KX_TRY(decoder_.decode(stream.bitstream));
      output_.push_back(SurfaceUpdate{w->surface_id, w->dest_rect, std::move(frame)});
    }
  } else if (auto* w2 = std::get_if<egfx::WireToSurface2>(&pdu)) {
    if (!surfaces_.count(w2->surface_id))
      return base::Error::msg("{}2: surface {}", kUnknownSurface, w2->surface_id);
  } else if (auto* e = std::get_if<egfx::EndFrame>(&pdu)) {
    ++frames_decoded_;
    events_.on_frame_complete(e->frame_id);
    KX_TRY(push(egfx::FrameAcknowledge{egfx::QUEUE_DEPTH_UNAVAILABLE, e->frame_id, frames_decoded_},
                replies));
  }
  // Start Frame, fills, copies, caches and mappings draw nothing the pass-through shows.
  return {};
}

}  // namespace kx_rdp::gfx
