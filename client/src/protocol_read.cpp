// Reading the connection line and command lines: the JSON reader plus the typed rules of each
// message (required keys, integer widths, defaults, duplicates) with the protocol's error texts.
#include <fmt/format.h>

#include <array>
#include <limits>
#include <type_traits>

#include "client/src/json_reader.hpp"
#include "client/src/protocol.hpp"
#include "client/src/text.hpp"

namespace kx_rdp::protocol {
namespace {

using json::Kind;
using json::Member;
using json::Problem;
using json::Reader;
using json::Value;

// Type errors on arrays and objects point at their first byte, on scalars past their end.
std::size_t type_error_offset(const Value& v) {
  return (v.kind == Kind::Array || v.kind == Kind::Object) ? v.start : v.end;
}

bool invalid_type(const Value& v, std::string_view expected, Problem& p) {
  p.message = fmt::format("invalid type: {}, expected {}", json::unexpected(v), expected);
  p.offset = type_error_offset(v);
  return false;
}

bool invalid_value(const Value& v, std::string_view expected, Problem& p) {
  p.message = fmt::format("invalid value: {}, expected {}", json::unexpected(v), expected);
  p.offset = v.end;
  return false;
}

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else
    return "i16";
}

template <class T>
bool get_int(const Value& v, T& out, Problem& p) {
  constexpr auto name = int_name<T>();
  if (v.kind == Kind::UInt) {
    if (v.uint > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return invalid_value(v, name, p);
    out = static_cast<T>(v.uint);
    return true;
  }
  if (v.kind == Kind::NegInt) {
    if constexpr (std::is_signed_v<T>) {
      if (v.neg >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
        out = static_cast<T>(v.neg);
        return true;
      }
    }
    return invalid_value(v, name, p);
  }
  return invalid_type(v, name, p);
}

bool get_bool(const Value& v, bool& out, Problem& p) {
  if (v.kind != Kind::Bool) return invalid_type(v, "a boolean", p);
  out = v.boolean;
  return true;
}

bool get_string(Value& v, std::string& out, Problem& p) {
  if (v.kind != Kind::String) return invalid_type(v, "a string", p);
  out = std::move(v.str);
  return true;
}

bool get_string_list(Value& v, std::vector<std::string>& out, Problem& p) {
  if (v.kind != Kind::Array) return invalid_type(v, "a sequence", p);
  out.clear();
  out.reserve(v.items.size());
  for (auto& item : v.items) {
    out.emplace_back();
    if (!get_string(item, out.back(), p)) return false;
  }
  return true;
}

// Which keys of a message have been seen; a defined key given twice is an error.
template <std::size_t N>
struct Fields {
  const std::array<std::string_view, N>& names;
  std::uint32_t seen = 0;

  // Index of `key` among the names, or -1 for a key the message does not define.
  int find(std::string_view key) const {
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == key) return static_cast<int>(i);
    return -1;
  }
  // Marks field `i` seen; false (with the problem set) when it was seen before.
  bool mark(int i, std::size_t offset, Problem& p) {
    std::uint32_t bit = std::uint32_t{1} << i;
    if (seen & bit) {
      p.message = fmt::format("duplicate field `{}`", names[static_cast<std::size_t>(i)]);
      p.offset = offset;
      return false;
    }
    seen |= bit;
    return true;
  }
  // The first required field (bit set in `required`) not seen, in declaration order.
  bool check_required(std::uint32_t required, std::size_t offset, Problem& p) const {
    for (std::size_t i = 0; i < N; ++i) {
      if ((required >> i & 1) && !(seen >> i & 1)) {
        p.message = fmt::format("missing field `{}`", names[i]);
        p.offset = offset;
        return false;
      }
    }
    return true;
  }
};

template <std::size_t N, class Set>
bool read_members(std::vector<Member>& members, const std::array<std::string_view, N>& names,
                  std::uint32_t required, std::size_t end_offset, Problem& p, Set&& set) {
  Fields<N> f{names};
  for (auto& m : members) {
    int i = f.find(m.key);
    if (i < 0) continue;
    if (!f.mark(i, m.key_end, p)) return false;
    if (!set(i, m.value)) return false;
  }
  return f.check_required(required, end_offset, p);
}

constexpr std::array<std::string_view, 2> kDriveFields = {"name", "path"};

bool get_drive(Value& v, std::optional<drive::Drive>& out, Problem& p) {
  if (v.kind == Kind::Null) {
    out.reset();
    return true;
  }
  if (v.kind != Kind::Object) return invalid_type(v, "struct Drive", p);
  drive::Drive d;
  bool ok = read_members(v.members, kDriveFields, 0b11, v.end, p, [&](int i, Value& fv) {
    return get_string(fv, i == 0 ? d.name : d.path, p);
  });
  if (!ok) return false;
  out = std::move(d);
  return true;
}

constexpr std::array<std::string_view, 4> kPeerEntryFields = {"path", "dir", "size", "mtime"};

bool get_peer_entries(Value& v, std::vector<clipboard_files::PeerEntry>& out, Problem& p) {
  if (v.kind != Kind::Array) return invalid_type(v, "a sequence", p);
  out.clear();
  out.reserve(v.items.size());
  for (auto& item : v.items) {
    if (item.kind != Kind::Object) return invalid_type(item, "struct PeerEntry", p);
    clipboard_files::PeerEntry e;
    bool ok =
        read_members(item.members, kPeerEntryFields, 0b0001, item.end, p, [&](int i, Value& fv) {
          switch (i) {
            case 0:
              return get_string_list(fv, e.path, p);
            case 1:
              return get_bool(fv, e.dir, p);
            case 2:
              return get_int(fv, e.size, p);
            default:
              if (fv.kind == Kind::Null) {
                e.mtime.reset();
                return true;
              }
              e.mtime.emplace();
              return get_int(fv, *e.mtime, p);
          }
        });
    if (!ok) return false;
    out.push_back(std::move(e));
  }
  return true;
}

constexpr std::array<std::string_view, 12> kTags = {"key",
                                                    "mouse",
                                                    "resize",
                                                    "ack",
                                                    "clipboard",
                                                    "clipboardimage",
                                                    "clipboardfiles",
                                                    "clipboardpeerfiles",
                                                    "filedata",
                                                    "h264ack",
                                                    "mic",
                                                    "quit"};

std::string unknown_variant(std::string_view tag) {
  std::string out = fmt::format("unknown variant `{}`, expected one of ", tag);
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (i) out += ", ";
    out += "`";
    out += kTags[i];
    out += "`";
  }
  return out;
}

constexpr std::array<std::string_view, 3> kKeyFields = {"scancode", "ext", "down"};
constexpr std::array<std::string_view, 4> kMouseFields = {"x", "y", "buttons", "wheel"};
constexpr std::array<std::string_view, 2> kResizeFields = {"width", "height"};
constexpr std::array<std::string_view, 1> kTextFields = {"text"};
constexpr std::array<std::string_view, 1> kPngFields = {"png"};
constexpr std::array<std::string_view, 1> kPathsFields = {"paths"};
constexpr std::array<std::string_view, 1> kEntriesFields = {"entries"};
constexpr std::array<std::string_view, 2> kFileDataFields = {"stream", "data"};
constexpr std::array<std::string_view, 1> kDataFields = {"data"};

// Builds the command of tag `tag` from the keys collected beside the tag.
bool build_command(std::size_t tag, std::vector<Member>& m, std::size_t end, Command& out,
                   Problem& p) {
  switch (tag) {
    case 0: {
      Command::Key k;
      bool ok = read_members(m, kKeyFields, 0b101, end, p, [&](int i, Value& v) {
        return i == 0 ? get_int(v, k.scancode, p) : get_bool(v, i == 1 ? k.ext : k.down, p);
      });
      out.v = k;
      return ok;
    }
    case 1: {
      Command::Mouse c;
      bool ok = read_members(m, kMouseFields, 0b0111, end, p, [&](int i, Value& v) {
        switch (i) {
          case 0:
            return get_int(v, c.x, p);
          case 1:
            return get_int(v, c.y, p);
          case 2:
            return get_int(v, c.buttons, p);
          default:
            return get_int(v, c.wheel, p);
        }
      });
      out.v = c;
      return ok;
    }
    case 2: {
      Command::Resize c;
      bool ok = read_members(m, kResizeFields, 0b11, end, p, [&](int i, Value& v) {
        return get_int(v, i == 0 ? c.width : c.height, p);
      });
      out.v = c;
      return ok;
    }
    case 3:
      out.v = Command::Ack{};
      return true;
    case 4: {
      Command::Clipboard c;
      bool ok = read_members(m, kTextFields, 0b1, end, p,
                             [&](int, Value& v) { return get_string(v, c.text, p); });
      out.v = std::move(c);
      return ok;
    }
    case 5: {
      Command::ClipboardImage c;
      bool ok = read_members(m, kPngFields, 0b1, end, p,
                             [&](int, Value& v) { return get_string(v, c.png, p); });
      out.v = std::move(c);
      return ok;
    }
    case 6: {
      Command::ClipboardFiles c;
      bool ok = read_members(m, kPathsFields, 0b1, end, p,
                             [&](int, Value& v) { return get_string_list(v, c.paths, p); });
      out.v = std::move(c);
      return ok;
    }
    case 7: {
      Command::ClipboardPeerFiles c;
      bool ok = read_members(m, kEntriesFields, 0b1, end, p,
                             [&](int, Value& v) { return get_peer_entries(v, c.entries, p); });
      out.v = std::move(c);
      return ok;
    }
    case 8: {
      Command::FileData c;
      bool ok = read_members(m, kFileDataFields, 0b01, end, p, [&](int i, Value& v) {
        if (i == 0) return get_int(v, c.stream, p);
        if (v.kind == Kind::Null) {
          c.data.reset();
          return true;
        }
        c.data.emplace();
        return get_string(v, *c.data, p);
      });
      out.v = std::move(c);
      return ok;
    }
    case 9:
      out.v = Command::H264Ack{};
      return true;
    case 10: {
      Command::Mic c;
      bool ok = read_members(m, kDataFields, 0b1, end, p,
                             [&](int, Value& v) { return get_string(v, c.data, p); });
      out.v = std::move(c);
      return ok;
    }
    default:
      out.v = Command::Quit{};
      return true;
  }
}

base::Error positioned(const Reader& r, const Problem& p) {
  return base::Error(p.message + json::position_suffix(r.text(), p.offset));
}

// A top-level value that is not an object: syntax problems first, then the type error.
base::Error not_an_object(Reader& r, std::string_view expected) {
  Problem p;
  int c = r.peek_ws();
  if (c == '[') {
    p.message = fmt::format("invalid type: sequence, expected {}", expected);
    p.offset = r.pos();
    return positioned(r, p);
  }
  Value v;
  if (!r.parse_value(v)) return positioned(r, r.problem());
  invalid_type(v, expected, p);
  return positioned(r, p);
}

constexpr std::array<std::string_view, 12> kConnectFields = {
    "host",   "port",  "username", "password", "domain", "width",
    "height", "drive", "mic",      "h264",     "h265",   "webp"};
constexpr std::uint32_t kConnectRequired = 0b000001101111;

bool set_connect_field(Connect& c, int i, Value& v, Problem& p) {
  switch (i) {
    case 0:
      return get_string(v, c.host, p);
    case 1:
      return get_int(v, c.port, p);
    case 2:
      return get_string(v, c.username, p);
    case 3: {
      std::string s;
      if (!get_string(v, s, p)) return false;
      c.password = SecretString(std::move(s));
      return true;
    }
    case 4:
      return get_string(v, c.domain, p);
    case 5:
      return get_int(v, c.width, p);
    case 6:
      return get_int(v, c.height, p);
    case 7:
      return get_drive(v, c.drive, p);
    case 8:
      return get_bool(v, c.mic, p);
    case 9:
      return get_bool(v, c.h264, p);
    case 10:
      return get_bool(v, c.h265, p);
    default:
      return get_bool(v, c.webp, p);
  }
}

}  // namespace

std::string_view command_tag(const Command& c) { return kTags[c.v.index()]; }

base::Result<Connect> parse_connect(std::string_view text) {
  Reader r(text);
  if (r.peek_ws() != '{') return not_an_object(r, "struct Connect");
  r.advance();
  Connect c;
  Fields<12> f{kConnectFields};
  Problem p;
  bool first = true;
  std::string key;
  for (;;) {
    int k = r.next_key(first, key);
    if (k < 0) return positioned(r, r.problem());
    if (k == 0) break;
    int i = f.find(key);
    if (i >= 0 && !f.mark(i, r.pos(), p)) return positioned(r, p);
    if (!r.parse_colon()) return positioned(r, r.problem());
    Value v;
    if (!r.parse_value(v, 1)) return positioned(r, r.problem());
    if (i >= 0 && !set_connect_field(c, i, v, p)) return positioned(r, p);
  }
  if (!f.check_required(kConnectRequired, r.pos(), p)) return positioned(r, p);
  if (!r.expect_end()) return positioned(r, r.problem());
  return c;
}

base::Result<Command> parse_command(std::string_view text) {
  Reader r(text);
  if (r.peek_ws() != '{') return not_an_object(r, "internally tagged enum Command");
  r.advance();
  std::vector<Member> rest;
  rest.reserve(4);
  bool have_tag = false;
  std::size_t tag = 0;
  bool first = true;
  std::string key;
  Problem p;
  for (;;) {
    int k = r.next_key(first, key);
    if (k < 0) return positioned(r, r.problem());
    if (k == 0) break;
    if (key == "cmd") {
      if (have_tag) return positioned(r, Problem{"duplicate field `cmd`", r.pos()});
      if (!r.parse_colon()) return positioned(r, r.problem());
      int c = r.peek_ws();
      if (c == '"') {
        std::string name;
        if (!r.parse_string(name)) return positioned(r, r.problem());
        std::size_t i = 0;
        while (i < kTags.size() && kTags[i] != name) ++i;
        if (i == kTags.size()) return positioned(r, Problem{unknown_variant(name), r.pos()});
        tag = i;
        have_tag = true;
        continue;
      }
      if (c == '[' || c == '{') {
        return positioned(r, Problem{fmt::format("invalid type: {}, expected variant identifier",
                                                 c == '[' ? "sequence" : "map"),
                                     r.pos()});
      }
      Value v;
      if (!r.parse_value(v, 1)) return positioned(r, r.problem());
      invalid_type(v, "variant identifier", p);
      return positioned(r, p);
    }
    Member m;
    m.key = std::move(key);
    m.key_end = r.pos();
    if (!r.parse_colon()) return positioned(r, r.problem());
    if (!r.parse_value(m.value, 1)) return positioned(r, r.problem());
    rest.push_back(std::move(m));
  }
  if (!have_tag) return positioned(r, Problem{"missing field `cmd`", r.pos()});
  Command cmd;
  if (!build_command(tag, rest, r.pos(), cmd, p)) return base::Error(std::move(p.message));
  if (!r.expect_end()) return positioned(r, r.problem());
  return cmd;
}

constexpr std::string_view kCommandRefused = "命令不合法: ";

std::optional<base::Result<Command>> read_command_line(std::string_view raw) {
  if (std::size_t bad = text::first_invalid_utf8(raw); bad != std::string_view::npos) {
    return base::Result<Command>(base::Error(
        fmt::format("{}invalid UTF-8{}", kCommandRefused, json::position_suffix(raw, bad + 1))));
  }
  std::string_view line = text::trim(raw);
  if (line.empty()) return std::nullopt;
  auto r = parse_command(line);
  if (!r)
    return base::Result<Command>(base::Error(std::string(kCommandRefused) + r.error().message()));
  return r;
}

std::string line_too_long_message() {
  return fmt::format("{}line longer than {} bytes", kCommandRefused, kMaxLineBytes);
}

std::string describe_command(const Command& c) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        std::string_view tag = command_tag(c);
        if constexpr (std::is_same_v<T, Command::Mouse>) {
          return fmt::format("mouse x={} y={} buttons={} wheel={}", v.x, v.y, v.buttons, v.wheel);
        } else if constexpr (std::is_same_v<T, Command::Resize>) {
          return fmt::format("resize {}x{}", v.width, v.height);
        } else if constexpr (std::is_same_v<T, Command::Clipboard>) {
          return fmt::format("clipboard {} bytes", v.text.size());
        } else if constexpr (std::is_same_v<T, Command::ClipboardImage>) {
          return fmt::format("clipboardimage {} bytes", v.png.size());
        } else if constexpr (std::is_same_v<T, Command::ClipboardFiles>) {
          return fmt::format("clipboardfiles {} paths", v.paths.size());
        } else if constexpr (std::is_same_v<T, Command::ClipboardPeerFiles>) {
          return fmt::format("clipboardpeerfiles {} entries", v.entries.size());
        } else if constexpr (std::is_same_v<T, Command::FileData>) {
          return fmt::format(
              "filedata stream={} data={}", v.stream,
              v.data ? fmt::format("{} bytes", v.data->size()) : std::string("none"));
        } else if constexpr (std::is_same_v<T, Command::Mic>) {
          return fmt::format("mic {} bytes", v.data.size());
        } else {
          return std::string(tag);
        }
      },
      c.v);
}

}  // namespace kx_rdp::protocol
