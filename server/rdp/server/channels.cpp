#include "server/rdp/server/channels.hpp"

#include "common/base/log.hpp"
#include "common/rdp/core/share.hpp"
#include "server/rdp/server/bridges.hpp"

namespace tessel {
namespace core = rdp::core;

base::Result<std::vector<rdp::SvcMessage>> DrdynvcChannel::process(base::ByteView payload) {
  return server_.process(payload);
}

ConnectionChannels build_channels(const ChannelSources& src) {
  ConnectionChannels out;
  if (src.cliprdr) out.static_channels.push_back(std::make_unique<CliprdrServer>(src.cliprdr->build_cliprdr_backend()));
  if (src.sound) out.static_channels.push_back(std::make_unique<RdpsndServer>(src.sound->build_backend()));
  if (src.rdpdr) {
    ServerEventSender sender = src.sender;
    auto backend = src.rdpdr->build_backend();
    RdpdrHandle handle{std::move(sender), std::make_shared<IoRouter>(), std::make_shared<HandleCache>()};
    auto router = handle.router;
    backend->set_handle(std::move(handle));
    std::string name = src.rdpdr->computer_name();
    out.static_channels.push_back(std::make_unique<RdpdrServer>(std::move(name), std::move(backend), router));
  }

  dvc::DrdynvcServer dvc;
  dvc.with_dynamic_channel(std::make_unique<AInputHandler>(src.handler, src.pool));
  dvc.with_dynamic_channel(std::make_unique<DisplayControlServer>(DisplayControlBackend(src.display, src.pool)));
  dvc.with_dynamic_channel(std::make_unique<EchoDvcBridge>(src.echo));
  if (src.gfx) {
    if (auto triple = src.gfx->build_server_with_handle()) {
      dvc.with_dynamic_channel(std::make_unique<GfxDvcBridge>(triple->bridge_handle, triple->discard));
      out.gfx_handle = triple->server_handle;
    } else {
      dvc.with_dynamic_channel(src.gfx->build_backend());
    }
  }
  if (src.udp_audio_formats) {
    std::vector<rdp::rdpsnd::AudioFormat> formats;
    for (const auto& f : *src.udp_audio_formats)
      formats.push_back({f.format_tag, f.channels, f.samples_per_sec, f.avg_bytes_per_sec,
                         f.block_align, f.bits_per_sample, f.extra});
    dvc.with_dynamic_channel(std::make_unique<AudioLossyDvc>(
        "AUDIO_PLAYBACK_DVC", std::move(formats), src.udp_audio_format, false));
    dvc.with_dynamic_channel(std::make_unique<AudioLossyDvc>(
        "AUDIO_PLAYBACK_LOSSY_DVC", std::vector<rdp::rdpsnd::AudioFormat>{}, nullptr, true));
  }
  if (src.usb) dvc.with_dynamic_channel(src.usb->event_sender());
  if (src.camera) dvc.with_dynamic_channel(src.camera->event_sender());
  if (src.audin) dvc.with_dynamic_channel(src.audin->build_backend());
  out.static_channels.push_back(std::make_unique<DrdynvcChannel>(std::move(dvc)));
  return out;
}

GfxServerHandle attach_channels_impl(acceptor::Acceptor& acceptor, const ChannelSources& src) {
  auto channels = build_channels(src);
  for (auto& p : channels.static_channels) acceptor.attach_static_channel(std::move(p));
  return channels.gfx_handle;
}

void RdpServer::attach_channels(acceptor::Acceptor& acceptor) {
  ChannelSources src;
  src.cliprdr = cliprdr_factory_;
  src.sound = sound_factory_;
  src.rdpdr = rdpdr_factory_;
  src.usb = usb_factory_;
  src.camera = camera_factory_;
  src.audin = audin_factory_;
  src.gfx = gfx_factory_;
  src.udp_audio_formats = udp_audio_formats;
  // A new connection starts with no dynamic audio format chosen.
  udp_audio_format_->store(multitransport::kNoAudioFormat, std::memory_order_relaxed);
  src.udp_audio_format = udp_audio_format_;
  src.display = display_;
  src.handler = handler_;
  src.echo = echo_handle_;
  src.sender = ev_sender_;
  src.pool = pool_;
  gfx_handle = attach_channels_impl(acceptor, src);
}

std::vector<core::CapabilitySet> capabilities(const RdpServerOptions& opts, std::uint16_t width,
                                              std::uint16_t height) {
  core::GeneralCapability general;
  general.os_major_type = 0;
  general.os_minor_type = 0;
  general.protocol_version = 0x0200;
  general.extra_flags = core::kExtraFastPathOutputSupported;

  core::BitmapCapability bitmap;
  bitmap.preferred_bits_per_pixel = 32;
  bitmap.receive1_bit_per_pixel = 1;
  bitmap.receive4_bits_per_pixel = 1;
  bitmap.receive8_bits_per_pixel = 1;
  bitmap.desktop_width = width;
  bitmap.desktop_height = height;
  bitmap.desktop_resize_flag = 1;
  bitmap.bitmap_compression_flag = 1;
  bitmap.high_color_flags = 0;
  bitmap.drawing_flags = 0;
  bitmap.multiple_rectangle_support = 1;

  core::OrderCapability order;
  order.desktop_save_x_granularity = 1;
  order.desktop_save_y_granularity = 20;
  order.maximum_order_level = 1;
  order.number_fonts = 0;
  order.order_flags = 0;
  order.desktop_save_size = 2048;
  order.text_ansi_code_page = 0xE0;

  core::SurfaceCommandsCapability surface;
  surface.cmd_flags = 0xFFFFFFFFu;

  core::PointerCapability pointer;
  pointer.color_pointer_flag = 1;
  pointer.color_pointer_cache_size = 2048;
  pointer.pointer_cache_size = 2048;

  core::InputCapability input;
  input.input_flags = core::kInputFlagScancodes | core::kInputFlagMouseX | core::kInputFlagFastPathInput |
                      core::kInputFlagUnicode | core::kInputFlagFastPathInput2 | core::kInputFlagMouseRelative;
  input.keyboard_function_key = 128;

  core::VirtualChannelCapability vc;
  vc.flags = 0;

  core::MultifragmentUpdateCapability multifragment;
  multifragment.max_request_size = opts.max_request_size;

  return {general, bitmap, order, surface, pointer, input, vc, multifragment, opts.codecs};
}

base::Result<base::Bytes> encode_share_data_pdu(const core::ShareDataPdu& pdu, std::uint16_t io_channel_id,
                                                std::uint16_t user_channel_id) {
  auto msg = core::make_share_data(user_channel_id, 0, pdu, core::StreamPriority::Medium);
  return core::encode_share_control_frame(msg, user_channel_id, io_channel_id, true);
}

}  // namespace tessel
