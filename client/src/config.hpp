// The connector configuration of one connection attempt, built fresh from the connection line
// and the environment (KX_RDP_CLIENT, KX_RDP_AUDIO) each time; and the channel switches read
// from the environment (KX_RDP_AUDIO, KX_RDP_CLIPBOARD).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/src/protocol.hpp"
#include "client/src/secret.hpp"

namespace kx_rdp {

// Security protocols requested in the X.224 Connection Request.
struct SecurityProtocols {
  bool tls = true;
  bool credssp = true;        // network-level authentication
  bool standard_rdp = false;  // standard RDP security
};

struct Credentials {
  std::string username;
  SecretString password;
  std::optional<std::string> domain;  // none for an empty "domain"
};

// TS_BITMAPCODECS_CAPABILITYSET content and colour settings.
struct BitmapCodecs {
  bool remotefx = false;
  std::uint32_t color_depth = 32;
  bool lossy_compression = true;
};

// A SYSTEMTIME-shaped transition date (all zero: no transition).
struct TransitionDate {
  std::uint16_t year = 0, month = 0, day_of_week = 0, day = 0, hour = 0, minute = 0, second = 0,
                milliseconds = 0;
};

// TS_TIME_ZONE_INFORMATION.
struct TimeZone {
  std::int32_t bias = 0;
  std::string standard_name;
  TransitionDate standard_date;
  std::int32_t standard_bias = 0;
  std::string daylight_name;
  TransitionDate daylight_date;
  std::int32_t daylight_bias = 0;
};

inline constexpr std::uint32_t kPerfDisableFullWindowDrag = 0x02;
inline constexpr std::uint32_t kPerfDisableMenuAnimations = 0x04;
inline constexpr std::uint32_t kPerfEnableFontSmoothing = 0x80;
inline constexpr std::uint8_t kConnectionTypeLan = 6;
inline constexpr std::uint32_t kKeyboardIbmEnhanced = 4;

struct ConnectorConfig {
  std::uint16_t desktop_width = 0;  // TS_UD_CS_CORE desktopWidth
  std::uint16_t desktop_height = 0;
  std::uint32_t desktop_scale_factor = 0;  // none
  bool monitor_layout = false;             // no TS_UD_CS_MONITOR
  SecurityProtocols security;
  std::optional<std::string> request_data;  // no routing token, no cookie
  Credentials credentials;
  std::uint32_t client_build = 1;
  std::string client_name;  // at most 15 UTF-16 code units
  std::uint32_t keyboard_type = kKeyboardIbmEnhanced;
  std::uint32_t keyboard_subtype = 0;
  std::uint32_t keyboard_function_keys = 12;
  std::uint32_t keyboard_layout = 0;
  std::uint8_t connection_type = kConnectionTypeLan;
  std::string ime_file_name;
  std::string client_product_id;
  std::string alternate_shell;
  std::string working_directory;
  BitmapCodecs bitmap_codecs;
  std::string client_dir = "C:\\Windows\\System32\\mstscax.dll";
  bool remote_app = false;
  std::uint16_t os_major_type = 0;  // unspecified
  std::optional<std::array<std::uint8_t, 16>> hardware_id;
  std::optional<std::string> license_cache;
  std::optional<std::uint32_t> multitransport_flags;
  bool autologon = false;  // INFO_AUTOLOGON
  bool audio_playback = true;
  bool audio_capture = false;  // INFO_AUDIOCAPTURE
  std::uint32_t performance_flags =
      kPerfDisableFullWindowDrag | kPerfDisableMenuAnimations | kPerfEnableFontSmoothing;
  TimeZone time_zone;
  bool bulk_compression = false;
  bool server_pointer = true;
  bool software_pointer = true;  // the pointer is drawn into the desktop image
  bool gfx_support = false;      // RNS_UD_CS_SUPPORT_DYNVC_GFX_PROTOCOL
  bool webp_frames = false;      // "frame" images as lossless WebP instead of PNG
};

// The connector configuration for `c` and the current environment.
ConnectorConfig config(const protocol::Connect& c);

// The client name for a KX_RDP_CLIENT value: "KX " and the value trimmed of White_Space, or
// "Velmora" when unset or blank; cut to 15 UTF-16 code units (clientName's limit).
std::string client_name(const std::optional<std::string>& env_value);

// Bitmap codecs from a list of codec names; only "remotefx" is known.
base::Result<BitmapCodecs> bitmap_codecs_from_names(std::string_view names);

// Sound playback and the sound channel: off only when KX_RDP_AUDIO is exactly "0".
bool audio_enabled();
// The clipboard channel: off only when KX_RDP_CLIPBOARD is exactly "0".
bool clipboard_enabled();

}  // namespace kx_rdp
