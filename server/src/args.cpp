#include "server/src/args.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/base/utf16.hpp"
#include "server/src/help_text.hpp"

namespace quorix {
namespace {

// ---------------------------------------------------------------------------------------------
// Text helpers

// Decodes the code point starting at s[i]; returns its length (0 for a malformed sequence).
size_t decode_at(std::string_view s, size_t i, char32_t& out) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3F);
  }
  out = c;
  return n;
}


// ---------------------------------------------------------------------------------------------
// Integer and float parsing with the reasons the integer parser reports.

enum class IntError : std::uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow };

std::string_view int_error_text(IntError e) {
  switch (e) {
    case IntError::Empty:
      return "cannot parse integer from empty string";
    case IntError::InvalidDigit:
      return "invalid digit found in string";
    case IntError::PosOverflow:
      return "number too large to fit in target type";
    case IntError::NegOverflow:
      return "number too small to fit in target type";
  }
  return "invalid digit found in string";
}

// Signed 64-bit decimal with an optional "+" or "-".
std::optional<IntError> parse_i64(std::string_view s, std::int64_t& out) {
  if (s.empty()) return IntError::Empty;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return IntError::InvalidDigit;
  }
  std::uint64_t mag = 0;
  const std::uint64_t limit = neg ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
  bool overflow = false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return IntError::InvalidDigit;
    auto d = static_cast<std::uint64_t>(ch - '0');
    if (!overflow && (mag > (limit - d) / 10)) overflow = true;
    if (!overflow) mag = mag * 10 + d;
  }
  if (overflow) return neg ? IntError::NegOverflow : IntError::PosOverflow;
  out = neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
  return std::nullopt;
}

std::optional<IntError> parse_u64_checked(std::string_view s, std::uint64_t max,
                                          std::uint64_t& out) {
  if (s.empty()) return IntError::Empty;
  if (s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty()) return IntError::InvalidDigit;
  }
  std::uint64_t v = 0;
  bool overflow = false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return IntError::InvalidDigit;
    auto d = static_cast<std::uint64_t>(ch - '0');
    if (!overflow && v > (max - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return IntError::PosOverflow;
  out = v;
  return std::nullopt;
}

// Decimal floating-point text: optional sign, digits with an optional fraction and exponent,
// or inf/infinity/nan. Out-of-range magnitudes become infinity or zero.
template <class F>
std::optional<std::string> parse_float(std::string_view s, F& out) {
  if (s.empty()) return std::string("cannot parse float from empty string");
  std::string_view body = s;
  if (body[0] == '+') body.remove_prefix(1);
  if (body.empty() || body[0] == '+' || body.find('(') != std::string_view::npos ||
      body.find_first_of("xXpP") != std::string_view::npos) {
    return std::string("invalid float literal");
  }
  F v{};
  auto [ptr, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ptr != body.data() + body.size()) return std::string("invalid float literal");
  if (ec == std::errc::result_out_of_range) {
    std::string copy(body);
    v = static_cast<F>(std::strtod(copy.c_str(), nullptr));
  } else if (ec != std::errc()) {
    return std::string("invalid float literal");
  }
  out = v;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Value parsers of the option table. They write into the field and report a reason on failure.

struct ValueError {
  bool not_utf8 = false;
  std::string reason;
};
using ApplyResult = std::optional<ValueError>;

ApplyResult invalid(std::string reason) { return ValueError{false, std::move(reason)}; }
ApplyResult not_utf8() { return ValueError{true, {}}; }

ApplyResult parse_value(std::string_view v, SocketAddress& out) {
  if (!base::is_valid_utf8(v)) return not_utf8();
  auto r = parse_socket_address(v);
  if (!r) return invalid(r.error().message());
  out = *r;
  return std::nullopt;
}

template <class T>
requires(std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t>) ApplyResult
    parse_value(std::string_view v, T& out) {
  if (!base::is_valid_utf8(v)) return not_utf8();
  std::int64_t n = 0;
  if (auto e = parse_i64(v, n)) return invalid(std::string(int_error_text(*e)));
  constexpr auto max = static_cast<std::int64_t>(std::numeric_limits<T>::max());
  if (n < 0 || n > max) return invalid(fmt::format("{} is not in 0..={}", n, max));
  out = static_cast<T>(n);
  return std::nullopt;
}

ApplyResult parse_value(std::string_view v, std::uint64_t& out) {
  if (!base::is_valid_utf8(v)) return not_utf8();
  if (auto e = parse_u64_checked(v, std::numeric_limits<std::uint64_t>::max(), out)) {
    return invalid(std::string(int_error_text(*e)));
  }
  return std::nullopt;
}

template <class F>
requires std::is_floating_point_v<F> ApplyResult parse_value(std::string_view v, F& out) {
  if (!base::is_valid_utf8(v)) return not_utf8();
  if (auto e = parse_float(v, out)) return invalid(std::move(*e));
  return std::nullopt;
}

ApplyResult parse_value(std::string_view v, std::string& out) {
  if (!base::is_valid_utf8(v)) return not_utf8();
  out = std::string(v);
  return std::nullopt;
}

ApplyResult parse_value(std::string_view v, std::filesystem::path& out) {
  out = std::filesystem::path(std::string(v));
  return std::nullopt;
}

ApplyResult parse_value(std::string_view v, ClientSize& out) {
  if (!base::is_valid_utf8(v)) return not_utf8();
  auto r = parse_client_size(v);
  if (!r) return invalid(r.error().message());
  out = *r;
  return std::nullopt;
}

template <class T>
ApplyResult parse_value(std::string_view v, std::optional<T>& out) {
  T tmp{};
  if (auto e = parse_value(v, tmp)) return e;
  out = std::move(tmp);
  return std::nullopt;
}

ApplyResult append_list(std::string_view v, std::vector<std::string>& out) {
  if (!base::is_valid_utf8(v)) return not_utf8();
  size_t start = 0;
  while (true) {
    size_t comma = v.find(',', start);
    out.emplace_back(
        v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The option table

using Apply = ApplyResult (*)(Args&, std::string_view);

struct Entry {
  OptionDef def;
  Apply apply;
};

#define KX_FLAG(field, lname)                            \
  Entry {                                                \
    {#field, lname, 0, {}, OptionKind::Flag, {}, false}, \
        [](Args& a, std::string_view) -> ApplyResult {   \
          a.field = true;                                \
          return std::nullopt;                           \
        }                                                \
  }
#define KX_HIDDEN_FLAG(field, lname)                    \
  Entry {                                               \
    {#field, lname, 0, {}, OptionKind::Flag, {}, true}, \
        [](Args& a, std::string_view) -> ApplyResult {  \
          a.field = true;                               \
          return std::nullopt;                          \
        }                                               \
  }
#define KX_VALUE(field, lname, vname, dflt)                                                \
  Entry {                                                                                  \
    {#field, lname, 0, vname, OptionKind::Value, dflt, false},                             \
        [](Args& a, std::string_view v) -> ApplyResult { return parse_value(v, a.field); } \
  }

const std::vector<Entry>& entries() {
  static const std::vector<Entry> table = {
      KX_VALUE(bind, "bind", "BIND", "127.0.0.1:3390"),
      KX_VALUE(width, "width", "WIDTH", {}),
      KX_VALUE(height, "height", "HEIGHT", {}),
      KX_FLAG(hidpi, "hidpi"),
      KX_VALUE(fps, "fps", "FPS", {}),
      KX_VALUE(cursor_scale, "cursor-scale", "CURSOR_SCALE", "1"),
      KX_VALUE(username, "username", "USERNAME", {}),
      KX_VALUE(password, "password", "PASSWORD", {}),
      KX_FLAG(skip_auth, "skip-auth"),
      KX_FLAG(token_only, "token-only"),
      KX_FLAG(exit_on_stdin_close, "exit-on-stdin-close"),
      KX_VALUE(x11_display, "x11-display", "X11_DISPLAY", {}),
      KX_VALUE(openh264_lib, "openh264-lib", "OPENH264_LIB", {}),
      KX_FLAG(keychain, "keychain"),
      KX_VALUE(cert_dir, "cert-dir", "CERT_DIR", {}),
      KX_VALUE(cert, "cert", "CERT", {}),
      KX_VALUE(key, "key", "KEY", {}),
      KX_VALUE(log_dir, "log-dir", "LOG_DIR", {}),
      KX_VALUE(audit_file, "audit-file", "AUDIT_FILE", {}),
      Entry{{"verbose", "verbose", 'v', {}, OptionKind::Flag, {}, false},
            [](Args& a, std::string_view) -> ApplyResult {
              a.verbose = true;
              return std::nullopt;
            }},
      KX_FLAG(allow_sleep, "allow-sleep"),
      KX_FLAG(virtual_display, "virtual-display"),
      KX_FLAG(make_primary, "make-primary"),
      KX_FLAG(detach_primary, "detach-primary"),
      KX_FLAG(capture_primary, "capture-primary"),
      KX_FLAG(shield_primary, "shield-primary"),
      KX_FLAG(restore_windows_on_disconnect, "restore-windows-on-disconnect"),
      KX_FLAG(lock_on_disconnect, "lock-on-disconnect"),
      KX_FLAG(auto_unlock, "auto-unlock"),
      KX_FLAG(stats_endpoint, "stats-endpoint"),
      KX_FLAG(enable_h264, "enable-h264"),
      KX_VALUE(bitrate, "bitrate", "BITRATE", "6"),
      KX_VALUE(keyframe_interval, "keyframe-interval", "KEYFRAME_INTERVAL", "2"),
      KX_FLAG(keyframe_on_change, "keyframe-on-change"),
      KX_HIDDEN_FLAG(no_keyframe_on_change_compat, "no-keyframe-on-change"),
      KX_VALUE(keyframe_change_pct, "keyframe-change-pct", "KEYFRAME_CHANGE_PCT", "20"),
      KX_VALUE(keyframe_click_pct, "keyframe-click-pct", "KEYFRAME_CLICK_PCT", "5"),
      KX_VALUE(keyframe_click_window_ms, "keyframe-click-window-ms", "KEYFRAME_CLICK_WINDOW_MS",
               "400"),
      KX_VALUE(h264_frames_in_flight, "h264-frames-in-flight", "H264_FRAMES_IN_FLIGHT", "2"),
      KX_VALUE(flush_frames, "flush-frames", "FLUSH_FRAMES", "4"),
      KX_FLAG(no_lazy_paste, "no-lazy-paste"),
      KX_FLAG(no_rich_clipboard, "no-rich-clipboard"),
      KX_HIDDEN_FLAG(lazy_paste_compat, "lazy-paste"),
      KX_FLAG(no_mute_on_minimize, "no-mute-on-minimize"),
      KX_FLAG(enable_aac, "enable-aac"),
      KX_VALUE(aac_bitrate, "aac-bitrate", "AAC_BITRATE", "128000"),
      KX_FLAG(enable_drive_redirection, "enable-drive-redirection"),
      KX_FLAG(enable_smartcard_redirection, "enable-smartcard-redirection"),
      KX_FLAG(enable_usb_redirection, "enable-usb-redirection"),
      KX_FLAG(enable_camera_redirection, "enable-camera-redirection"),
      KX_FLAG(enable_microphone_redirection, "enable-microphone-redirection"),
      KX_FLAG(enable_udp_multitransport, "enable-udp-multitransport"),
      KX_FLAG(udp_migrate_egfx, "udp-migrate-egfx"),
      KX_FLAG(adaptive_bitrate, "adaptive-bitrate"),
      KX_FLAG(enable_lossy_audio, "enable-lossy-audio"),
      KX_FLAG(no_client_resolution, "no-client-resolution"),
      KX_FLAG(stretch, "stretch"),
      KX_VALUE(max_client_size, "max-client-size", "WxH", {}),
      KX_FLAG(unminimize_on_switch, "unminimize-on-switch"),
      KX_FLAG(alt_tab_switch, "alt-tab-switch"),
      KX_FLAG(alt_backtick_switch, "alt-backtick-switch"),
      KX_FLAG(app_switcher_hud, "app-switcher-hud"),
      KX_FLAG(map_ctrl_to_cmd, "map-ctrl-to-cmd"),
      Entry{{"no_remap_apps", "no-remap-apps", 0, "NO_REMAP_APPS", OptionKind::List, {}, false},
            [](Args& a, std::string_view v) -> ApplyResult {
              return append_list(v, a.no_remap_apps);
            }},
      KX_VALUE(keyboard_layout, "keyboard-layout", "KEYBOARD_LAYOUT", {}),
      KX_VALUE(config, "config", "CONFIG", {}),
      KX_FLAG(usb_spike, "usb-spike"),
  };
  return table;
}

#undef KX_FLAG
#undef KX_HIDDEN_FLAG
#undef KX_VALUE

std::vector<OptionDef> make_defs() {
  std::vector<OptionDef> defs;
  for (const auto& e : entries()) defs.push_back(e.def);
  return defs;
}

// ---------------------------------------------------------------------------------------------
// The parser

std::string program_name(std::span<const std::string> argv) {
  if (argv.empty()) return "quorix";
  std::string_view p = argv[0];
  if (auto slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  if (p.empty() || !base::is_valid_utf8(p)) return "quorix";
  return std::string(p);
}

ParseOutcome usage_error(std::string_view program, std::string reason) {
  ParseOutcome out;
  out.status = ParseStatus::UsageError;
  out.output = fmt::format(
      "error: {}\n\nUsage: {} [OPTIONS]\n\nFor more information, try '--help'.\n", reason, program);
  out.reason = std::move(reason);
  return out;
}

ParseOutcome help(std::string_view program, HelpForm form) {
  ParseOutcome out;
  out.status = ParseStatus::Help;
  out.output = render_help(program, form);
  return out;
}

// A word that the parser reads as an option rather than as a value: "--x", "-x" (but not a
// negative number, so "--width -1" reports the value).
bool looks_like_option(std::string_view w) {
  if (w.size() < 2 || w[0] != '-') return false;
  if (w[1] == '-') return true;
  return !(w[1] >= '0' && w[1] <= '9') && w[1] != '.';
}

}  // namespace

std::string OptionDef::display() const {
  std::string s = "--" + std::string(long_name);
  if (kind != OptionKind::Flag) s += " <" + std::string(value_name) + ">";
  return s;
}

std::span<const OptionDef> option_table() {
  static const std::vector<OptionDef> defs = make_defs();
  return defs;
}

ParseOutcome parse_args(std::span<const std::string> argv) {
  const std::string program = program_name(argv);
  const auto& table = entries();
  std::vector<int> seen(table.size(), 0);
  ParseOutcome out;

  // Defaults go through the option's own parser, exactly like a given value.
  for (const auto& e : table) {
    if (e.def.default_text.empty()) continue;
    if (auto err = e.apply(out.args, e.def.default_text)) {
      return usage_error(program, fmt::format("invalid default for '{}'", e.def.display()));
    }
  }

  // Records one occurrence of option `i` with an optional value.
  auto take = [&](size_t i, std::optional<std::string_view> value) -> std::optional<ParseOutcome> {
    const auto& e = table[i];
    if (seen[i] && e.def.kind != OptionKind::List) {
      return usage_error(
          program, fmt::format("the argument '{}' cannot be used multiple times", e.def.display()));
    }
    ++seen[i];
    if (e.def.kind == OptionKind::Flag) {
      if (value) {
        return usage_error(
            program, fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                 *value, e.def.display()));
      }
      (void)e.apply(out.args, {});
      return std::nullopt;
    }
    if (auto err = e.apply(out.args, *value)) {
      if (err->not_utf8)
        return usage_error(program, "invalid UTF-8 was detected in one or more arguments");
      return usage_error(program, fmt::format("invalid value '{}' for '{}': {}", *value,
                                              e.def.display(), err->reason));
    }
    return std::nullopt;
  };

  for (size_t ai = 1; ai < argv.size(); ++ai) {
    std::string_view arg = argv[ai];
    if (arg == "--") {
      if (ai + 1 < argv.size()) {
        return usage_error(program, fmt::format("unexpected argument '{}' found", argv[ai + 1]));
      }
      break;
    }
    if (arg.size() > 2 && arg.starts_with("--")) {
      std::string_view body = arg.substr(2);
      std::optional<std::string_view> inline_value;
      if (auto eq = body.find('='); eq != std::string_view::npos) {
        inline_value = body.substr(eq + 1);
        body = body.substr(0, eq);
      }
      if (body == "help") {
        if (inline_value) {
          return usage_error(
              program,
              fmt::format("unexpected value '{}' for '--help' found; no more were expected",
                          *inline_value));
        }
        return help(program, HelpForm::Long);
      }
      size_t idx = table.size();
      for (size_t i = 0; i < table.size(); ++i) {
        if (table[i].def.long_name == body) {
          idx = i;
          break;
        }
      }
      if (idx == table.size()) {
        return usage_error(program, fmt::format("unexpected argument '--{}' found", body));
      }
      std::optional<std::string_view> value = inline_value;
      if (table[idx].def.kind != OptionKind::Flag && !value) {
        if (ai + 1 >= argv.size() || looks_like_option(argv[ai + 1])) {
          return usage_error(program,
                             fmt::format("a value is required for '{}' but none was supplied",
                                         table[idx].def.display()));
        }
        value = std::string_view(argv[++ai]);
      }
      if (auto err = take(idx, value)) return std::move(*err);
      continue;
    }
    if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
      // A cluster of short flags: only -v and -h exist.
      for (size_t k = 1; k < arg.size(); ++k) {
        char c = arg[k];
        if (c == 'h') {
          if (k + 1 < arg.size() && arg[k + 1] == '=') {
            return usage_error(
                program,
                fmt::format("unexpected value '{}' for '--help' found; no more were expected",
                            arg.substr(k + 2)));
          }
          return help(program, HelpForm::Short);
        }
        size_t idx = table.size();
        for (size_t i = 0; i < table.size(); ++i) {
          if (table[i].def.short_name != 0 && table[i].def.short_name == c) {
            idx = i;
            break;
          }
        }
        if (idx == table.size()) {
          // Report the character as typed (a whole UTF-8 sequence when it is one).
          char32_t cp = 0;
          size_t n = decode_at(arg, k, cp);
          return usage_error(
              program, fmt::format("unexpected argument '-{}' found", arg.substr(k, n ? n : 1)));
        }
        std::optional<std::string_view> value;
        if (k + 1 < arg.size() && arg[k + 1] == '=') value = arg.substr(k + 2);
        if (auto err = take(idx, value)) return std::move(*err);
        if (value) break;
      }
      continue;
    }
    return usage_error(program, fmt::format("unexpected argument '{}' found", arg));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Value parsers with their own texts

base::Result<std::uint16_t> parse_desktop_dimension(std::string_view text, std::string_view name) {
  std::string_view t = trim_unicode_space(text);
  std::uint64_t v = 0;
  if (parse_u64_checked(t, 65535, v)) {
    return base::Error::msg("{} '{}' is not a number in 0..=65535", name, t);
  }
  if (v < 200 || v > 8192) {
    return base::Error::msg("{} {} is outside the RDP desktop band 200..=8192 (MS-RDPBCGR)", name,
                            v);
  }
  return static_cast<std::uint16_t>(v);
}

base::Result<ClientSize> parse_client_size(std::string_view text) {
  if (!base::is_valid_utf8(text))
    return base::Error("invalid UTF-8 was detected in one or more arguments");
  std::string folded(trim_unicode_space(text));
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto x = folded.find('x');
  if (x == std::string::npos) {
    return base::Error::msg("expected WxH (e.g. 2560x1440), got '{}'", text);
  }
  auto w = KX_TRY(parse_desktop_dimension(std::string_view(folded).substr(0, x), "width"));
  auto h = KX_TRY(parse_desktop_dimension(std::string_view(folded).substr(x + 1), "height"));
  return ClientSize{w, h};
}

base::Result<std::uint32_t> parse_pixel_count(std::string_view text) {
  std::uint64_t v = 0;
  if (auto e = parse_u64_checked(text, std::numeric_limits<std::uint32_t>::max(), v)) {
    return base::Error(std::string(int_error_text(*e)))
        .context(fmt::format("`{}` is not a pixel count", text));
  }
  if (v < 200 || v > 8192) return base::Error::msg("{} is outside 200..=8192", v);
  return static_cast<std::uint32_t>(v);
}

base::Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  std::uint64_t v = 0;
  if (auto e = parse_u64_checked(text, max, v)) return base::Error(std::string(int_error_text(*e)));
  return v;
}

base::Result<SocketAddress> parse_socket_address(std::string_view text) {
  const base::Error bad("invalid socket address syntax");
  SocketAddress out;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return bad;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return bad;
  std::uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad;
    p = p * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (p > 65535) return bad;
  out.port = static_cast<std::uint16_t>(p);
  std::string h(host);
  if (h.empty() || h.find('\0') != std::string::npos) return bad;
  if (inet_pton(out.v6 ? AF_INET6 : AF_INET, h.c_str(), out.ip.data()) != 1) return bad;
  return out;
}

std::string SocketAddress::ip_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddress::to_string() const {
  return v6 ? fmt::format("[{}]:{}", ip_string(), port) : fmt::format("{}:{}", ip_string(), port);
}

bool SocketAddress::is_loopback() const {
  if (!v6) return ip[0] == 127;
  for (size_t i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}



std::vector<std::string> split_unicode_space(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    size_t n = decode_at(text, i, c);
    if (n != 0 && is_unicode_space(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(i, n ? n : 1));
    }
    i += n ? n : 1;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

}  // namespace quorix
