// Fast-path input (TS_FP_INPUT_PDU): the client's keyboard, Unicode, mouse, extended mouse,
// relative mouse, synchronize and QoE timestamp events in one compact PDU.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace rdp::core {

// eventFlags of keyboard events.
constexpr std::uint8_t kFpKbdFlagsRelease = 0x01;
constexpr std::uint8_t kFpKbdFlagsExtended = 0x02;
constexpr std::uint8_t kFpKbdFlagsExtended1 = 0x04;
// eventFlags of the synchronize event (toggle keys).
constexpr std::uint8_t kFpSyncScrollLock = 0x01;
constexpr std::uint8_t kFpSyncNumLock = 0x02;
constexpr std::uint8_t kFpSyncCapsLock = 0x04;
constexpr std::uint8_t kFpSyncKanaLock = 0x08;

struct FastPathScancodeEvent {  // TS_FP_KEYBOARD_EVENT
  std::uint8_t flags = 0;
  std::uint8_t key_code = 0;
  bool operator==(const FastPathScancodeEvent&) const = default;
};
struct FastPathUnicodeEvent {  // TS_FP_UNICODE_KEYBOARD_EVENT
  std::uint8_t flags = 0;
  std::uint16_t unicode_code = 0;
  bool operator==(const FastPathUnicodeEvent&) const = default;
};
struct FastPathMouseEvent {  // TS_FP_POINTER_EVENT
  std::uint16_t pointer_flags = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const FastPathMouseEvent&) const = default;
};
struct FastPathExtendedMouseEvent {  // TS_FP_POINTERX_EVENT
  std::uint16_t pointer_flags = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const FastPathExtendedMouseEvent&) const = default;
};
struct FastPathRelativeMouseEvent {  // TS_FP_RELPOINTER_EVENT
  std::uint16_t pointer_flags = 0;
  std::int16_t x_delta = 0;
  std::int16_t y_delta = 0;
  bool operator==(const FastPathRelativeMouseEvent&) const = default;
};
struct FastPathSyncEvent {  // TS_FP_SYNC_EVENT
  std::uint8_t flags = 0;
  bool operator==(const FastPathSyncEvent&) const = default;
};
struct FastPathQoeTimestampEvent {  // TS_FP_QOETIMESTAMP_EVENT
  std::uint32_t timestamp = 0;
  bool operator==(const FastPathQoeTimestampEvent&) const = default;
};

using FastPathInputEvent =
    std::variant<FastPathScancodeEvent, FastPathUnicodeEvent, FastPathMouseEvent,
                 FastPathExtendedMouseEvent, FastPathRelativeMouseEvent, FastPathSyncEvent,
                 FastPathQoeTimestampEvent>;

// eventCode values (the high three bits of the event header).
enum class FastPathInputEventCode : std::uint8_t {
  Scancode = 0x0,
  Mouse = 0x1,
  MouseX = 0x2,
  Sync = 0x3,
  Unicode = 0x4,
  RelMouse = 0x5,
  QoeTimestamp = 0x6,
};

struct FastPathInputPdu {
  std::vector<FastPathInputEvent> events;
  bool operator==(const FastPathInputPdu&) const = default;
};

// Appends one PDU. Up to 15 events the count travels in the header byte, above that in the
// numEvents byte; more than 255 events, or a PDU longer than 0x7FFF bytes, is an error.
base::Status encode_fastpath_input(std::span<const FastPathInputEvent> events, base::ByteWriter& w);
base::Result<base::Bytes> encode_fastpath_input(std::span<const FastPathInputEvent> events);

// Decodes one whole PDU (header byte first). Encrypted or FIPS PDUs are refused: this system
// only speaks enhanced (TLS) security. The events are appended to `out` after clearing it, so a
// caller can reuse one vector without allocating.
base::Status decode_fastpath_input_into(base::ByteView pdu, std::vector<FastPathInputEvent>& out);
base::Result<FastPathInputPdu> decode_fastpath_input(base::ByteView pdu);

}  // namespace rdp::core
