// The server's command line: the Args record, the table of its 67 options, the parser that
// fills the record (usage errors, help output) and the value parsers shared with the helper mode.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/utf16.hpp"
#include "common/base/result.hpp"

namespace quorix {

// A numeric IPv4 or IPv6 address with a port ("127.0.0.1:3390", "[::1]:3390").
struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 uses the first four bytes
  std::uint16_t port = 0;

  std::string ip_string() const;
  std::string to_string() const;
  // 127.0.0.0/8 or ::1.
  bool is_loopback() const;
  bool operator==(const SocketAddress&) const = default;
};

// The client-size cap of --max-client-size.
struct ClientSize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const ClientSize&) const = default;
};

// The parsed server options, one field per option, in the order help lists them.
struct Args {
  SocketAddress bind{false, {127, 0, 0, 1}, 3390};
  std::optional<std::uint16_t> width;
  std::optional<std::uint16_t> height;
  bool hidpi = false;
  std::optional<std::uint32_t> fps;
  double cursor_scale = 1.0;
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool skip_auth = false;
  bool token_only = false;
  bool exit_on_stdin_close = false;
  std::optional<std::string> x11_display;
  std::optional<std::filesystem::path> openh264_lib;
  bool keychain = false;
  std::optional<std::filesystem::path> cert_dir;
  std::optional<std::filesystem::path> cert;
  std::optional<std::filesystem::path> key;
  std::optional<std::filesystem::path> log_dir;
  std::optional<std::filesystem::path> audit_file;
  bool verbose = false;
  bool allow_sleep = false;
  bool virtual_display = false;
  bool make_primary = false;
  bool detach_primary = false;
  bool capture_primary = false;
  bool shield_primary = false;
  bool restore_windows_on_disconnect = false;
  bool lock_on_disconnect = false;
  bool auto_unlock = false;
  bool stats_endpoint = false;
  bool enable_h264 = false;
  std::uint32_t bitrate = 6;
  float keyframe_interval = 2.0f;
  bool keyframe_on_change = false;
  bool no_keyframe_on_change_compat = false;
  std::uint64_t keyframe_change_pct = 20;
  std::uint64_t keyframe_click_pct = 5;
  std::uint64_t keyframe_click_window_ms = 400;
  std::uint32_t h264_frames_in_flight = 2;
  std::uint32_t flush_frames = 4;
  bool no_lazy_paste = false;
  bool no_rich_clipboard = false;
  bool lazy_paste_compat = false;
  bool no_mute_on_minimize = false;
  bool enable_aac = false;
  std::uint32_t aac_bitrate = 128000;
  bool enable_drive_redirection = false;
  bool enable_smartcard_redirection = false;
  bool enable_usb_redirection = false;
  bool enable_camera_redirection = false;
  bool enable_microphone_redirection = false;
  bool enable_udp_multitransport = false;
  bool udp_migrate_egfx = false;
  bool adaptive_bitrate = false;
  bool enable_lossy_audio = false;
  bool no_client_resolution = false;
  bool stretch = false;
  std::optional<ClientSize> max_client_size;
  bool unminimize_on_switch = false;
  bool alt_tab_switch = false;
  bool alt_backtick_switch = false;
  bool app_switcher_hud = false;
  bool map_ctrl_to_cmd = false;
  std::vector<std::string> no_remap_apps;
  std::optional<std::string> keyboard_layout;
  std::optional<std::filesystem::path> config;
  bool usb_spike = false;

  bool operator==(const Args&) const = default;
};

enum class OptionKind : std::uint8_t {
  Flag,   // no value; false unless given
  Value,  // exactly one value, as the next argument or after "="
  List,   // a value per occurrence, split at commas, appended
};

// One option of the command line.
struct OptionDef {
  std::string_view id;          // the Args field
  std::string_view long_name;   // without the leading "--"
  char short_name = 0;          // 0 when it has none
  std::string_view value_name;  // empty for flags
  OptionKind kind = OptionKind::Flag;
  std::string_view default_text;  // passed through the value parser when the option is absent
  bool hidden = false;            // accepted, not listed in help

  // "--bind <BIND>", "--hidpi".
  std::string display() const;
};

// All 67 options in declaration order.
std::span<const OptionDef> option_table();

enum class ParseStatus : std::uint8_t { Ok, Help, UsageError };

struct ParseOutcome {
  ParseStatus status = ParseStatus::Ok;
  Args args;           // the record, when status is Ok
  std::string output;  // help (for standard output) or the full usage error (standard error)
  std::string reason;  // a usage error's one-line reason, without the "error: " prefix

  // 0 for Ok and Help, 2 for a usage error.
  int exit_code() const { return status == ParseStatus::UsageError ? 2 : 0; }
};

// Parses a whole argument list, program path first. The program path's last component names
// the program in usage lines (falling back to "quorix").
ParseOutcome parse_args(std::span<const std::string> argv);

// The value parser of --max-client-size: "WxH", case-insensitive, blanks allowed around it and
// its parts. The error is the reason text.
base::Result<ClientSize> parse_client_size(std::string_view text);
// One side of a client size, in the RDP desktop band 200..=8192; `name` is "width" or "height".
base::Result<std::uint16_t> parse_desktop_dimension(std::string_view text, std::string_view name);
// The helper mode's --width/--height: a decimal unsigned number in 200..=8192, text unchanged.
base::Result<std::uint32_t> parse_pixel_count(std::string_view text);

// Numeric IPv4 "a.b.c.d:port" or bracketed IPv6 "[addr]:port"; no host names.
base::Result<SocketAddress> parse_socket_address(std::string_view text);

// Unsigned decimal with an optional leading "+"; errors carry the integer parser's reasons
// ("cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type").
base::Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// Unicode white space as the settings file and the size parser trim it.
using base::is_unicode_space;
using base::trim_unicode_space;
// Splits at runs of Unicode white space, dropping empty pieces.
std::vector<std::string> split_unicode_space(std::string_view text);

}  // namespace quorix
