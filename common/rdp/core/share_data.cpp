#include "common/rdp/core/share_data.hpp"

#include <algorithm>

#include "common/base/utf16.hpp"

namespace rdp::core {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

constexpr size_t kLogonDomainSize = 52;
constexpr size_t kLogonUserSize = 512;
constexpr size_t kLogonPlainPad = 576;
constexpr size_t kLogonExtendedPad = 570;
constexpr size_t kLogonV2Pad = 558;
constexpr std::uint16_t kSlowPathSync = 0x0000;
constexpr std::uint16_t kSlowPathScancode = 0x0004;
constexpr std::uint16_t kSlowPathUnicode = 0x0005;
constexpr std::uint16_t kSlowPathMouse = 0x8001;
constexpr std::uint16_t kSlowPathMouseX = 0x8002;
constexpr std::uint16_t kSlowPathMouseRel = 0x8004;

// A fixed-size UTF-16LE field: `cb` bytes of text including the terminator, padded to `size`.
void write_fixed_text(base::ByteWriter& w, std::string_view text, size_t size) {
  base::Bytes u = base::utf8_to_utf16le(text);
  if (u.size() > size - 2) u.resize(size - 2);
  u.push_back(0);
  u.push_back(0);
  w.u32le(static_cast<std::uint32_t>(u.size()));
  const size_t at = w.size();
  w.bytes(u);
  w.zeros(size - (w.size() - at));
}

std::string read_fixed_text(base::ByteReader& r, std::uint32_t cb, size_t size,
                            std::string_view field) {
  auto raw = r.bytes(size, field);
  if (!r.ok()) return {};
  if (cb > size) {
    r.fail(field, fmt::format("length {} exceeds the {}-byte field", cb, size));
    return {};
  }
  return base::utf16le_to_utf8_lossy(raw.first(cb), true);
}

void write_logon_info(const LogonInfo& l, bool long_form, base::ByteWriter& w) {
  if (!long_form) {
    write_fixed_text(w, l.domain, kLogonDomainSize);
    write_fixed_text(w, l.user_name, kLogonUserSize);
    w.u32le(l.session_id);
    return;
  }
  base::Bytes domain = base::utf8_to_utf16le(l.domain);
  base::Bytes user = base::utf8_to_utf16le(l.user_name);
  domain.insert(domain.end(), {0, 0});
  user.insert(user.end(), {0, 0});
  w.u16le(0x0001);  // SAVE_SESSION_PDU_VERSION_ONE
  w.u32le(18);      // the fixed fields before Pad
  w.u32le(l.session_id);
  w.u32le(static_cast<std::uint32_t>(domain.size()));
  w.u32le(static_cast<std::uint32_t>(user.size()));
  w.zeros(kLogonV2Pad);
  w.bytes(domain);
  w.bytes(user);
}

LogonInfo read_logon_v1(base::ByteReader& r) {
  LogonInfo l;
  std::uint32_t cb_domain = r.u32le("cbDomain");
  l.domain = read_fixed_text(r, cb_domain, kLogonDomainSize, "Domain");
  std::uint32_t cb_user = r.u32le("cbUserName");
  l.user_name = read_fixed_text(r, cb_user, kLogonUserSize, "UserName");
  l.session_id = r.u32le("SessionId");
  return l;
}

LogonInfo read_logon_v2(base::ByteReader& r) {
  LogonInfo l;
  r.u16le("Version");
  r.u32le("Size");
  l.session_id = r.u32le("SessionId");
  std::uint32_t cb_domain = r.u32le("cbDomain");
  std::uint32_t cb_user = r.u32le("cbUserName");
  r.skip(kLogonV2Pad, "Pad");
  if (r.ok() && cb_domain > kLogonDomainSize)
    r.fail("cbDomain", fmt::format("{} exceeds 52", cb_domain));
  if (r.ok() && cb_user > kLogonUserSize)
    r.fail("cbUserName", fmt::format("{} exceeds 512", cb_user));
  if (cb_domain % 2 == 0)
    l.domain = r.utf16le(cb_domain, "Domain");
  else
    r.fail("cbDomain", "odd length");
  if (cb_user % 2 == 0)
    l.user_name = r.utf16le(cb_user, "UserName");
  else
    r.fail("cbUserName", "odd length");
  return l;
}

void write_logon_extended(const LogonInfoExtended& e, base::ByteWriter& w) {
  std::uint32_t present = 0;
  std::uint16_t length = 2 + 4;
  if (e.auto_reconnect) {
    present |= kLogonExAutoReconnectCookie;
    length += 4 + 28;
  }
  if (e.logon_errors) {
    present |= kLogonExLogonErrors;
    length += 4 + 8;
  }
  w.u16le(length);
  w.u32le(present);
  if (e.auto_reconnect) {
    w.u32le(28);    // cbFieldData
    w.u32le(0x1C);  // ARC_SC_PRIVATE_PACKET cbLen
    w.u32le(1);     // Version
    w.u32le(e.auto_reconnect->logon_id);
    w.bytes(e.auto_reconnect->random_bits);
  }
  if (e.logon_errors) {
    w.u32le(8);
    w.u32le(e.logon_errors->error_notification_type);
    w.u32le(e.logon_errors->error_notification_data);
  }
  w.zeros(kLogonExtendedPad);
}

LogonInfoExtended read_logon_extended(base::ByteReader& r) {
  LogonInfoExtended e;
  r.u16le("Length");
  std::uint32_t present = r.u32le("FieldsPresent");
  if (present & kLogonExAutoReconnectCookie) {
    std::uint32_t cb = r.u32le("cbFieldData");
    auto f = r.sub(cb, "AutoReconnectCookie");
    std::uint32_t cb_len = f.u32le("cbLen");
    if (f.ok() && cb_len != 0x1C) f.fail("cbLen", fmt::format("{} (expected 28)", cb_len));
    f.u32le("Version");
    ServerAutoReconnect arc;
    arc.logon_id = f.u32le("LogonId");
    auto bits = f.bytes(16, "ArcRandomBits");
    if (!f.ok()) {
      r.fail("AutoReconnectCookie", f.error().message());
      return e;
    }
    std::copy(bits.begin(), bits.end(), arc.random_bits.begin());
    e.auto_reconnect = arc;
  }
  if (present & kLogonExLogonErrors) {
    std::uint32_t cb = r.u32le("cbFieldData");
    auto f = r.sub(cb, "LogonErrors");
    LogonErrorsInfo le;
    le.error_notification_type = f.u32le("ErrorNotificationType");
    le.error_notification_data = f.u32le("ErrorNotificationData");
    if (!f.ok()) {
      r.fail("LogonErrors", f.error().message());
      return e;
    }
    e.logon_errors = le;
  }
  // The 570 pad bytes are not needed to understand the PDU; accept senders that leave them out.
  return e;
}

void write_rect(const Rectangle16& rc, base::ByteWriter& w) {
  w.u16le(rc.left);
  w.u16le(rc.top);
  w.u16le(rc.right);
  w.u16le(rc.bottom);
}
Rectangle16 read_rect(base::ByteReader& r) {
  Rectangle16 rc;
  rc.left = r.u16le("left");
  rc.top = r.u16le("top");
  rc.right = r.u16le("right");
  rc.bottom = r.u16le("bottom");
  return rc;
}

void write_input_event(const InputEvent& ev, base::ByteWriter& w) {
  std::visit(Overload{
                 [&](const SyncEvent& e) {
                   w.u32le(e.event_time);
                   w.u16le(kSlowPathSync);
                   w.u16le(0);
                   w.u32le(e.toggle_flags);
                 },
                 [&](const KeyboardEvent& e) {
                   w.u32le(e.event_time);
                   w.u16le(kSlowPathScancode);
                   w.u16le(e.keyboard_flags);
                   w.u16le(e.key_code);
                   w.u16le(0);
                 },
                 [&](const UnicodeKeyboardEvent& e) {
                   w.u32le(e.event_time);
                   w.u16le(kSlowPathUnicode);
                   w.u16le(e.keyboard_flags);
                   w.u16le(e.unicode_code);
                   w.u16le(0);
                 },
                 [&](const MouseEvent& e) {
                   w.u32le(e.event_time);
                   w.u16le(kSlowPathMouse);
                   w.u16le(e.pointer_flags);
                   w.u16le(e.x);
                   w.u16le(e.y);
                 },
                 [&](const ExtendedMouseEvent& e) {
                   w.u32le(e.event_time);
                   w.u16le(kSlowPathMouseX);
                   w.u16le(e.pointer_flags);
                   w.u16le(e.x);
                   w.u16le(e.y);
                 },
                 [&](const RelativeMouseEvent& e) {
                   w.u32le(e.event_time);
                   w.u16le(kSlowPathMouseRel);
                   w.u16le(e.pointer_flags);
                   w.i16le(e.x_delta);
                   w.i16le(e.y_delta);
                 },
                 [&](const UnusedEvent& e) {
                   w.u32le(e.event_time);
                   w.u16le(e.message_type);
                   w.bytes(e.data);
                 },
             },
             ev);
}

InputEvent read_input_event(base::ByteReader& r) {
  std::uint32_t time = r.u32le("eventTime");
  std::uint16_t type = r.u16le("messageType");
  auto d = r.sub(6, "slowPathInputData");
  switch (type) {
    case kSlowPathSync: {
      d.skip(2, "pad2Octets");
      return SyncEvent{time, d.u32le("toggleFlags")};
    }
    case kSlowPathScancode: {
      KeyboardEvent e{time, d.u16le("keyboardFlags"), d.u16le("keyCode")};
      return e;
    }
    case kSlowPathUnicode: {
      UnicodeKeyboardEvent e{time, d.u16le("keyboardFlags"), d.u16le("unicodeCode")};
      return e;
    }
    case kSlowPathMouse: {
      MouseEvent e{time, d.u16le("pointerFlags"), d.u16le("xPos"), d.u16le("yPos")};
      return e;
    }
    case kSlowPathMouseX: {
      ExtendedMouseEvent e{time, d.u16le("pointerFlags"), d.u16le("xPos"), d.u16le("yPos")};
      return e;
    }
    case kSlowPathMouseRel: {
      RelativeMouseEvent e{time, d.u16le("pointerFlags"), d.i16le("xDelta"), d.i16le("yDelta")};
      return e;
    }
    default: {
      UnusedEvent e{time, type, {}};
      auto raw = d.bytes(6, "slowPathInputData");
      if (raw.size() == 6) std::copy(raw.begin(), raw.end(), e.data.begin());
      return e;
    }
  }
}

template <class T>
struct Info;
#define KX_SD(T, TYPE, NAME)                                         \
  template <>                                                        \
  struct Info<T> {                                                   \
    static constexpr ShareDataPduType type = ShareDataPduType::TYPE; \
    static constexpr std::string_view name = NAME;                   \
  };
KX_SD(SynchronizePdu, Synchronize, "Synchronize PDU")
KX_SD(ControlPdu, Control, "Control PDU")
KX_SD(FontListPdu, FontList, "Font List PDU")
KX_SD(FontMapPdu, FontMap, "Font Map PDU")
KX_SD(SetErrorInfoPdu, SetErrorInfo, "Set Error Info PDU")
KX_SD(SaveSessionInfoPdu, SaveSessionInfo, "Save Session Info PDU")
KX_SD(MonitorLayoutPdu, MonitorLayout, "Monitor Layout PDU")
KX_SD(SuppressOutputPdu, SuppressOutput, "Suppress Output PDU")
KX_SD(RefreshRectPdu, RefreshRect, "Refresh Rect PDU")
KX_SD(ShutdownRequestPdu, ShutdownRequest, "Shutdown Request PDU")
KX_SD(ShutdownDeniedPdu, ShutdownDenied, "Shutdown Denied PDU")
KX_SD(InputPdu, Input, "Input PDU")
KX_SD(FrameAcknowledgePdu, FrameAcknowledge, "Frame Acknowledge PDU")
#undef KX_SD

}  // namespace

MonitorDef MonitorDef::from_size(std::int32_t left, std::int32_t top, std::uint32_t width,
                                 std::uint32_t height, bool primary) {
  MonitorDef m;
  m.left = left;
  m.top = top;
  m.right = left + static_cast<std::int32_t>(width) - 1;
  m.bottom = top + static_cast<std::int32_t>(height) - 1;
  m.flags = primary ? kMonitorPrimary : 0;
  return m;
}

std::uint8_t share_data_pdu_type(const ShareDataPdu& pdu) {
  return std::visit(Overload{
                        [](const UnknownShareDataPdu& p) { return p.pdu_type2; },
                        [](const auto& p) {
                          return static_cast<std::uint8_t>(Info<std::decay_t<decltype(p)>>::type);
                        },
                    },
                    pdu);
}

std::string share_data_pdu_name(const ShareDataPdu& pdu) {
  return std::visit(
      Overload{
          [](const UnknownShareDataPdu& p) {
            return fmt::format("Share Data PDU 0x{:02X}", p.pdu_type2);
          },
          [](const auto& p) { return std::string(Info<std::decay_t<decltype(p)>>::name); },
      },
      pdu);
}

std::string describe(const ShareDataPdu& pdu) {
  static constexpr std::string_view actions[] = {"?", "RequestControl", "GrantedControl", "Detach",
                                                 "Cooperate"};
  return std::visit(
      Overload{
          [](const SynchronizePdu& p) {
            return fmt::format("Synchronize PDU {{ target_user: {} }}", p.target_user);
          },
          [](const ControlPdu& p) {
            const auto a = static_cast<unsigned>(p.action);
            return fmt::format("Control PDU {{ action: {}, grant_id: {}, control_id: {} }}",
                               a < std::size(actions) ? actions[a] : "?", p.grant_id, p.control_id);
          },
          [](const FontListPdu& p) {
            return fmt::format("Font List PDU {{ list_flags: {:#x} }}", p.list_flags);
          },
          [](const FontMapPdu& p) {
            return fmt::format("Font Map PDU {{ map_flags: {:#x} }}", p.map_flags);
          },
          [](const SetErrorInfoPdu& p) {
            return fmt::format("Set Error Info PDU {{ error_info: {:#x} }}", p.error_info);
          },
          [](const SaveSessionInfoPdu& p) {
            std::string_view kind = std::holds_alternative<LogonInfo>(p.info) ? "logon"
                                    : std::holds_alternative<LogonPlainNotify>(p.info)
                                        ? "plain notify"
                                        : "extended";
            return fmt::format("Save Session Info PDU {{ {} }}", kind);
          },
          [](const MonitorLayoutPdu& p) {
            return fmt::format("Monitor Layout PDU {{ {} monitors }}", p.monitors.size());
          },
          [](const SuppressOutputPdu& p) {
            return fmt::format("Suppress Output PDU {{ allow_display_updates: {} }}",
                               p.allow_display_updates());
          },
          [](const RefreshRectPdu& p) {
            return fmt::format("Refresh Rect PDU {{ {} areas }}", p.areas.size());
          },
          [](const InputPdu& p) {
            return fmt::format("Input PDU {{ {} events }}", p.events.size());
          },
          [](const FrameAcknowledgePdu& p) {
            return fmt::format("Frame Acknowledge PDU {{ frame_id: {} }}", p.frame_id);
          },
          [](const UnknownShareDataPdu& p) {
            return fmt::format("Share Data PDU 0x{:02X} {{ {} bytes }}", p.pdu_type2,
                               p.data.size());
          },
          [&](const auto&) { return share_data_pdu_name(pdu); },
      },
      pdu);
}

base::Status encode_share_data_body(const ShareDataPdu& pdu, base::ByteWriter& w) {
  return std::visit(
      Overload{
          [&](const SynchronizePdu& p) -> base::Status {
            w.u16le(p.message_type);
            w.u16le(p.target_user);
            return {};
          },
          [&](const ControlPdu& p) -> base::Status {
            w.u16le(static_cast<std::uint16_t>(p.action));
            w.u16le(p.grant_id);
            w.u32le(p.control_id);
            return {};
          },
          [&](const FontListPdu& p) -> base::Status {
            w.u16le(p.number_fonts);
            w.u16le(p.total_num_fonts);
            w.u16le(p.list_flags);
            w.u16le(p.entry_size);
            return {};
          },
          [&](const FontMapPdu& p) -> base::Status {
            w.u16le(p.number_entries);
            w.u16le(p.total_num_entries);
            w.u16le(p.map_flags);
            w.u16le(p.entry_size);
            return {};
          },
          [&](const SetErrorInfoPdu& p) -> base::Status {
            w.u32le(p.error_info);
            return {};
          },
          [&](const SaveSessionInfoPdu& p) -> base::Status {
            std::visit(
                Overload{
                    [&](const LogonInfo& l) {
                      w.u32le(static_cast<std::uint32_t>(p.long_form
                                                             ? SaveSessionInfoType::LogonLong
                                                             : SaveSessionInfoType::Logon));
                      write_logon_info(l, p.long_form, w);
                    },
                    [&](const LogonPlainNotify&) {
                      w.u32le(static_cast<std::uint32_t>(SaveSessionInfoType::LogonPlainNotify));
                      w.zeros(kLogonPlainPad);
                    },
                    [&](const LogonInfoExtended& e) {
                      w.u32le(static_cast<std::uint32_t>(SaveSessionInfoType::LogonExtendedInfo));
                      write_logon_extended(e, w);
                    },
                },
                p.info);
            return {};
          },
          [&](const MonitorLayoutPdu& p) -> base::Status {
            w.u32le(static_cast<std::uint32_t>(p.monitors.size()));
            for (const auto& m : p.monitors) {
              w.i32le(m.left);
              w.i32le(m.top);
              w.i32le(m.right);
              w.i32le(m.bottom);
              w.u32le(m.flags);
            }
            return {};
          },
          [&](const SuppressOutputPdu& p) -> base::Status {
            w.u8(p.desktop_rect ? 1 : 0);  // ALLOW_DISPLAY_UPDATES / SUPPRESS_DISPLAY_UPDATES
            w.zeros(3);
            if (p.desktop_rect) write_rect(*p.desktop_rect, w);
            return {};
          },
          [&](const RefreshRectPdu& p) -> base::Status {
            if (p.areas.size() > 255)
              return base::Error::msg("Refresh Rect PDU: numberOfAreas: {} areas exceed 255",
                                      p.areas.size());
            w.u8(static_cast<std::uint8_t>(p.areas.size()));
            w.zeros(3);
            for (const auto& a : p.areas) write_rect(a, w);
            return {};
          },
          [&](const ShutdownRequestPdu&) -> base::Status { return {}; },
          [&](const ShutdownDeniedPdu&) -> base::Status { return {}; },
          [&](const InputPdu& p) -> base::Status {
            if (p.events.size() > 0xFFFF)
              return base::Error::msg("Input PDU: numEvents: {} events exceed 65535",
                                      p.events.size());
            w.u16le(static_cast<std::uint16_t>(p.events.size()));
            w.u16le(0);
            for (const auto& e : p.events) write_input_event(e, w);
            return {};
          },
          [&](const FrameAcknowledgePdu& p) -> base::Status {
            w.u32le(p.frame_id);
            return {};
          },
          [&](const UnknownShareDataPdu& p) -> base::Status {
            w.bytes(p.data);
            return {};
          },
      },
      pdu);
}

base::Result<ShareDataPdu> decode_share_data_body(std::uint8_t pdu_type2, base::ByteView body) {
  auto finish = [](base::ByteReader& r, ShareDataPdu pdu) -> base::Result<ShareDataPdu> {
    if (!r.ok()) return r.error();
    return pdu;
  };
  switch (static_cast<ShareDataPduType>(pdu_type2)) {
    case ShareDataPduType::Synchronize: {
      base::ByteReader r(body, "Synchronize PDU");
      SynchronizePdu p;
      p.message_type = r.u16le("messageType");
      p.target_user = r.u16le("targetUser");
      return finish(r, p);
    }
    case ShareDataPduType::Control: {
      base::ByteReader r(body, "Control PDU");
      ControlPdu p;
      std::uint16_t action = r.u16le("action");
      if (r.ok() && (action < 1 || action > 4))
        r.fail("action", fmt::format("unknown action {}", action));
      p.action = static_cast<ControlAction>(action);
      p.grant_id = r.u16le("grantId");
      p.control_id = r.u32le("controlId");
      return finish(r, p);
    }
    case ShareDataPduType::FontList: {
      base::ByteReader r(body, "Font List PDU");
      FontListPdu p;
      p.number_fonts = r.u16le("numberFonts");
      p.total_num_fonts = r.u16le("totalNumFonts");
      p.list_flags = r.u16le("listFlags");
      p.entry_size = r.u16le("entrySize");
      return finish(r, p);
    }
    case ShareDataPduType::FontMap: {
      base::ByteReader r(body, "Font Map PDU");
      FontMapPdu p;
      p.number_entries = r.u16le("numberEntries");
      p.total_num_entries = r.u16le("totalNumEntries");
      p.map_flags = r.u16le("mapFlags");
      p.entry_size = r.u16le("entrySize");
      return finish(r, p);
    }
    case ShareDataPduType::SetErrorInfo: {
      base::ByteReader r(body, "Set Error Info PDU");
      SetErrorInfoPdu p;
      p.error_info = r.u32le("errorInfo");
      return finish(r, p);
    }
    case ShareDataPduType::SaveSessionInfo: {
      base::ByteReader r(body, "Save Session Info PDU");
      SaveSessionInfoPdu p;
      std::uint32_t type = r.u32le("infoType");
      switch (static_cast<SaveSessionInfoType>(type)) {
        case SaveSessionInfoType::Logon:
          p.info = read_logon_v1(r);
          break;
        case SaveSessionInfoType::LogonLong:
          p.info = read_logon_v2(r);
          p.long_form = true;
          break;
        case SaveSessionInfoType::LogonPlainNotify:
          p.info = LogonPlainNotify{};
          break;
        case SaveSessionInfoType::LogonExtendedInfo:
          p.info = read_logon_extended(r);
          break;
        default:
          if (r.ok()) r.fail("infoType", fmt::format("unknown type {}", type));
      }
      return finish(r, std::move(p));
    }
    case ShareDataPduType::MonitorLayout: {
      base::ByteReader r(body, "Monitor Layout PDU");
      MonitorLayoutPdu p;
      std::uint32_t count = r.u32le("monitorCount");
      if (r.ok() && count > r.remaining() / 20)
        r.fail("monitorCount", fmt::format("{} monitors do not fit", count));
      for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
        MonitorDef m;
        m.left = r.i32le("left");
        m.top = r.i32le("top");
        m.right = r.i32le("right");
        m.bottom = r.i32le("bottom");
        m.flags = r.u32le("flags");
        p.monitors.push_back(m);
      }
      return finish(r, std::move(p));
    }
    case ShareDataPduType::SuppressOutput: {
      base::ByteReader r(body, "Suppress Output PDU");
      SuppressOutputPdu p;
      std::uint8_t allow = r.u8("allowDisplayUpdates");
      r.skip(3, "pad3Octets");
      if (allow == 1)
        p.desktop_rect = read_rect(r);
      else if (r.ok() && allow != 0)
        r.fail("allowDisplayUpdates", fmt::format("invalid value {}", allow));
      return finish(r, p);
    }
    case ShareDataPduType::RefreshRect: {
      base::ByteReader r(body, "Refresh Rect PDU");
      RefreshRectPdu p;
      std::uint8_t count = r.u8("numberOfAreas");
      r.skip(3, "pad3Octets");
      for (unsigned i = 0; i < count && r.ok(); ++i) p.areas.push_back(read_rect(r));
      return finish(r, std::move(p));
    }
    case ShareDataPduType::ShutdownRequest:
      return ShareDataPdu{ShutdownRequestPdu{}};
    case ShareDataPduType::ShutdownDenied:
      return ShareDataPdu{ShutdownDeniedPdu{}};
    case ShareDataPduType::Input: {
      base::ByteReader r(body, "Input PDU");
      InputPdu p;
      std::uint16_t count = r.u16le("numEvents");
      r.skip(2, "pad2Octets");
      if (r.ok() && count > r.remaining() / 12)
        r.fail("numEvents", fmt::format("{} events do not fit", count));
      p.events.reserve(r.ok() ? count : 0);
      for (unsigned i = 0; i < count && r.ok(); ++i) p.events.push_back(read_input_event(r));
      return finish(r, std::move(p));
    }
    case ShareDataPduType::FrameAcknowledge: {
      base::ByteReader r(body, "Frame Acknowledge PDU");
      FrameAcknowledgePdu p;
      p.frame_id = r.u32le("frameID");
      return finish(r, p);
    }
    default:
      return ShareDataPdu{UnknownShareDataPdu{pdu_type2, base::Bytes(body.begin(), body.end())}};
  }
}

}  // namespace rdp::core
