#include "client/src/config.hpp"

#include <cstdio>
#include <cstdlib>

#include "client/src/text.hpp"
#include "common/base/env.hpp"

namespace kx_rdp {
namespace {

bool env_is_zero(std::string_view name) {
  auto v = base::env::get(name);
  return v && *v == "0";
}

}  // namespace

std::string client_name(const std::optional<std::string>& env_value) {
  std::string name = "Velmora";
  if (env_value) {
    std::string_view t = text::trim(*env_value);
    if (!t.empty()) name = "KX " + std::string(t);
  }
  // clientName holds 15 UTF-16 code units.
  return text::truncate_utf16_units(name, 15);
}

base::Result<BitmapCodecs> bitmap_codecs_from_names(std::string_view names) {
  BitmapCodecs codecs;
  while (!names.empty()) {
    std::size_t comma = names.find(',');
    std::string_view name = names.substr(0, comma);
    names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
    if (name == "remotefx")
      codecs.remotefx = true;
    else
      return base::Error::msg("unknown bitmap codec {}", name);
  }
  return codecs;
}

bool audio_enabled() { return !env_is_zero("KX_RDP_AUDIO"); }
bool clipboard_enabled() { return !env_is_zero("KX_RDP_CLIPBOARD"); }

ConnectorConfig config(const protocol::Connect& c) {
  ConnectorConfig cfg;
  cfg.desktop_width = c.width;
  cfg.desktop_height = c.height;
  cfg.credentials.username = c.username;
  cfg.credentials.password = c.password;
  if (!c.domain.empty()) cfg.credentials.domain = c.domain;
  cfg.client_name = client_name(base::env::get("KX_RDP_CLIENT"));
  auto codecs = bitmap_codecs_from_names("remotefx");
  if (!codecs) {
    std::fputs("remotefx 编解码能力\n", stderr);
    std::abort();
  }
  cfg.bitmap_codecs = *codecs;
  cfg.audio_playback = audio_enabled();
  cfg.audio_capture = c.mic;
  cfg.software_pointer = !c.h264;
  cfg.gfx_support = c.h264;
  cfg.webp_frames = c.webp;
  return cfg;
}

}  // namespace kx_rdp
