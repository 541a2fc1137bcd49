// The bodies of the share-data PDUs (after TS_SHAREDATAHEADER) used in connection finalization
// and in a running session: Synchronize, Control, Font List/Map, Set Error Info, Save Session
// Info, Monitor Layout, Suppress Output, Refresh Rect, Shutdown Request/Denied, slow-path Input.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/core/gcc_blocks.hpp"

namespace rdp::core {

// pduType2 values of TS_SHAREDATAHEADER.
enum class ShareDataPduType : std::uint8_t {
  Update = 0x02,
  Control = 0x14,
  Pointer = 0x1B,
  Input = 0x1C,
  Synchronize = 0x1F,
  RefreshRect = 0x21,
  PlaySound = 0x22,
  SuppressOutput = 0x23,
  ShutdownRequest = 0x24,
  ShutdownDenied = 0x25,
  SaveSessionInfo = 0x26,
  FontList = 0x27,
  FontMap = 0x28,
  SetKeyboardIndicators = 0x29,
  BitmapCachePersistentList = 0x2B,
  BitmapCacheError = 0x2C,
  SetKeyboardImeStatus = 0x2D,
  OffscreenCacheError = 0x2E,
  SetErrorInfo = 0x2F,
  DrawNineGridError = 0x30,
  DrawGdiPlusError = 0x31,
  ArcStatus = 0x32,
  StatusInfo = 0x36,
  MonitorLayout = 0x37,
  FrameAcknowledge = 0x38,
};

// TS_SYNCHRONIZE_PDU.
struct SynchronizePdu {
  std::uint16_t message_type = 1;  // SYNCMSGTYPE_SYNC
  std::uint16_t target_user = 0;
  bool operator==(const SynchronizePdu&) const = default;
};

enum class ControlAction : std::uint16_t {
  RequestControl = 0x0001,
  GrantedControl = 0x0002,
  Detach = 0x0003,
  Cooperate = 0x0004,
};

// TS_CONTROL_PDU.
struct ControlPdu {
  ControlAction action = ControlAction::Cooperate;
  std::uint16_t grant_id = 0;
  std::uint32_t control_id = 0;
  bool operator==(const ControlPdu&) const = default;
};

constexpr std::uint16_t kFontListFirst = 0x0001;
constexpr std::uint16_t kFontListLast = 0x0002;

// TS_FONT_LIST_PDU.
struct FontListPdu {
  std::uint16_t number_fonts = 0;
  std::uint16_t total_num_fonts = 0;
  std::uint16_t list_flags = kFontListFirst | kFontListLast;
  std::uint16_t entry_size = 0x0032;
  bool operator==(const FontListPdu&) const = default;
};

// TS_FONT_MAP_PDU.
struct FontMapPdu {
  std::uint16_t number_entries = 0;
  std::uint16_t total_num_entries = 0;
  std::uint16_t map_flags = 0x0003;  // FONTMAP_FIRST | FONTMAP_LAST
  std::uint16_t entry_size = 0x0004;
  bool operator==(const FontMapPdu&) const = default;
};

// errorInfo values used by this system.
constexpr std::uint32_t kErrInfoNone = 0x00000000;
constexpr std::uint32_t kErrInfoRpcInitiatedDisconnect = 0x00000001;
constexpr std::uint32_t kErrInfoDisconnectedByOtherConnection = 0x00000005;
constexpr std::uint32_t kErrInfoServerDeniedConnection = 0x00000007;

// TS_SET_ERROR_INFO_PDU.
struct SetErrorInfoPdu {
  std::uint32_t error_info = kErrInfoNone;
  bool operator==(const SetErrorInfoPdu&) const = default;
};

// Save Session Info: infoType values and the logon structures.
enum class SaveSessionInfoType : std::uint32_t {
  Logon = 0,
  LogonLong = 1,
  LogonPlainNotify = 2,
  LogonExtendedInfo = 3,
};

// TS_LOGON_INFO (INFOTYPE_LOGON) and TS_LOGON_INFO_VERSION_2 (INFOTYPE_LOGON_LONG), decoded to
// text.
struct LogonInfo {
  std::string domain;
  std::string user_name;
  std::uint32_t session_id = 0;
  bool operator==(const LogonInfo&) const = default;
};

// ARC_SC_PRIVATE_PACKET: the server auto-reconnect cookie (cbLen 0x1C, version 1). The random
// bits are a secret: never log them.
struct ServerAutoReconnect {
  std::uint32_t logon_id = 0;
  std::array<std::uint8_t, 16> random_bits{};
  bool operator==(const ServerAutoReconnect&) const = default;
};

// TS_LOGON_ERRORS_INFO.
struct LogonErrorsInfo {
  std::uint32_t error_notification_type = 0;
  std::uint32_t error_notification_data = 0;
  bool operator==(const LogonErrorsInfo&) const = default;
};

constexpr std::uint32_t kLogonExAutoReconnectCookie = 0x00000001;
constexpr std::uint32_t kLogonExLogonErrors = 0x00000002;

// TS_LOGON_INFO_EXTENDED: FieldsPresent follows from which fields are set.
struct LogonInfoExtended {
  std::optional<ServerAutoReconnect> auto_reconnect;
  std::optional<LogonErrorsInfo> logon_errors;
  bool operator==(const LogonInfoExtended&) const = default;
};

struct LogonPlainNotify {
  bool operator==(const LogonPlainNotify&) const = default;
};

// TS_SAVE_SESSION_INFO_PDU_DATA. `long_form` chooses INFOTYPE_LOGON_LONG for LogonInfo.
struct SaveSessionInfoPdu {
  std::variant<LogonInfo, LogonPlainNotify, LogonInfoExtended> info;
  bool long_form = false;
  bool operator==(const SaveSessionInfoPdu&) const = default;
};

constexpr std::uint32_t kMonitorPrimary = 0x00000001;  // TS_MONITOR_PRIMARY

// TS_MONITOR_LAYOUT_PDU.
struct MonitorLayoutPdu {
  std::vector<MonitorDef> monitors;
  bool operator==(const MonitorLayoutPdu&) const = default;
};

// TS_RECTANGLE16: inclusive bounds.
struct Rectangle16 {
  std::uint16_t left = 0;
  std::uint16_t top = 0;
  std::uint16_t right = 0;
  std::uint16_t bottom = 0;
  bool operator==(const Rectangle16&) const = default;
};

// TS_SUPPRESS_OUTPUT_PDU: a rectangle is present exactly when display updates are allowed.
struct SuppressOutputPdu {
  std::optional<Rectangle16> desktop_rect;  // absent: SUPPRESS_DISPLAY_UPDATES
  bool allow_display_updates() const { return desktop_rect.has_value(); }
  bool operator==(const SuppressOutputPdu&) const = default;
};

// TS_REFRESH_RECT_PDU.
struct RefreshRectPdu {
  std::vector<Rectangle16> areas;
  bool operator==(const RefreshRectPdu&) const = default;
};

struct ShutdownRequestPdu {
  bool operator==(const ShutdownRequestPdu&) const = default;
};
struct ShutdownDeniedPdu {
  bool operator==(const ShutdownDeniedPdu&) const = default;
};

// Slow-path input (TS_INPUT_PDU_DATA): every event is eventTime, messageType and 6 bytes.
constexpr std::uint16_t kKbdFlagsExtended = 0x0100;
constexpr std::uint16_t kKbdFlagsExtended1 = 0x0200;
constexpr std::uint16_t kKbdFlagsDown = 0x4000;
constexpr std::uint16_t kKbdFlagsRelease = 0x8000;

struct SyncEvent {  // TS_SYNC_EVENT
  std::uint32_t event_time = 0;
  std::uint32_t toggle_flags = 0;
  bool operator==(const SyncEvent&) const = default;
};
struct KeyboardEvent {  // TS_KEYBOARD_EVENT
  std::uint32_t event_time = 0;
  std::uint16_t keyboard_flags = 0;
  std::uint16_t key_code = 0;
  bool operator==(const KeyboardEvent&) const = default;
};
struct UnicodeKeyboardEvent {  // TS_UNICODE_KEYBOARD_EVENT
  std::uint32_t event_time = 0;
  std::uint16_t keyboard_flags = 0;
  std::uint16_t unicode_code = 0;
  bool operator==(const UnicodeKeyboardEvent&) const = default;
};
struct MouseEvent {  // TS_POINTER_EVENT
  std::uint32_t event_time = 0;
  std::uint16_t pointer_flags = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const MouseEvent&) const = default;
};
struct ExtendedMouseEvent {  // TS_POINTERX_EVENT
  std::uint32_t event_time = 0;
  std::uint16_t pointer_flags = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const ExtendedMouseEvent&) const = default;
};
struct RelativeMouseEvent {  // TS_POINTERREL_EVENT
  std::uint32_t event_time = 0;
  std::uint16_t pointer_flags = 0;
  std::int16_t x_delta = 0;
  std::int16_t y_delta = 0;
  bool operator==(const RelativeMouseEvent&) const = default;
};
struct UnusedEvent {  // TS_UNUSED_EVENT, or an event type we do not know (data kept)
  std::uint32_t event_time = 0;
  std::uint16_t message_type = 0x0002;
  std::array<std::uint8_t, 6> data{};
  bool operator==(const UnusedEvent&) const = default;
};

using InputEvent = std::variant<SyncEvent, KeyboardEvent, UnicodeKeyboardEvent, MouseEvent,
                                ExtendedMouseEvent, RelativeMouseEvent, UnusedEvent>;

struct InputPdu {
  std::vector<InputEvent> events;
  bool operator==(const InputPdu&) const = default;
};

// TS_FRAME_ACKNOWLEDGE_PDU: the client acknowledges a frame marked with frame-marker commands.
struct FrameAcknowledgePdu {
  std::uint32_t frame_id = 0;
  bool operator==(const FrameAcknowledgePdu&) const = default;
};

// A share-data PDU we do not model: its pduType2 and body, kept raw.
struct UnknownShareDataPdu {
  std::uint8_t pdu_type2 = 0;
  base::Bytes data;
  bool operator==(const UnknownShareDataPdu&) const = default;
};

using ShareDataPdu =
    std::variant<SynchronizePdu, ControlPdu, FontListPdu, FontMapPdu, SetErrorInfoPdu,
                 SaveSessionInfoPdu, MonitorLayoutPdu, SuppressOutputPdu, RefreshRectPdu,
                 ShutdownRequestPdu, ShutdownDeniedPdu, InputPdu, FrameAcknowledgePdu,
                 UnknownShareDataPdu>;

// The pduType2 of a body and its readable name ("Synchronize", "Control" …).
std::uint8_t share_data_pdu_type(const ShareDataPdu& pdu);
std::string share_data_pdu_name(const ShareDataPdu& pdu);
// The name with the PDU's main fields, for logs. It never shows secrets, user names or what was
// typed: Save Session Info shows only its kind, Input only its event count.
std::string describe(const ShareDataPdu& pdu);

// The body alone. Encoding fails only where a count does not fit its field.
base::Status encode_share_data_body(const ShareDataPdu& pdu, base::ByteWriter& w);
base::Result<ShareDataPdu> decode_share_data_body(std::uint8_t pdu_type2, base::ByteView body);

// The signed wheel rotation carried in the low 9 bits of pointer flags (PTRFLAGS_WHEEL_NEGATIVE
// is the sign bit), and the flags for a rotation.
constexpr std::uint16_t kPtrFlagsHWheel = 0x0400;
constexpr std::uint16_t kPtrFlagsWheel = 0x0200;
constexpr std::uint16_t kPtrFlagsWheelNegative = 0x0100;
constexpr std::uint16_t kPtrFlagsMove = 0x0800;
constexpr std::uint16_t kPtrFlagsDown = 0x8000;
constexpr std::uint16_t kPtrFlagsButton1 = 0x1000;
constexpr std::uint16_t kPtrFlagsButton2 = 0x2000;
constexpr std::uint16_t kPtrFlagsButton3 = 0x4000;
constexpr std::uint16_t kPtrXFlagsDown = 0x8000;
constexpr std::uint16_t kPtrXFlagsButton1 = 0x0001;
constexpr std::uint16_t kPtrXFlagsButton2 = 0x0002;

constexpr std::int16_t wheel_rotation(std::uint16_t pointer_flags) {
  const int magnitude = pointer_flags & 0xFF;
  return static_cast<std::int16_t>((pointer_flags & kPtrFlagsWheelNegative) ? magnitude - 256
                                                                            : magnitude);
}
constexpr std::uint16_t wheel_flags(std::int16_t rotation, bool horizontal = false) {
  std::uint16_t f = horizontal ? kPtrFlagsHWheel : kPtrFlagsWheel;
  if (rotation < 0) f |= kPtrFlagsWheelNegative;
  return static_cast<std::uint16_t>(f | (static_cast<std::uint16_t>(rotation) & 0xFF));
}

}  // namespace rdp::core
