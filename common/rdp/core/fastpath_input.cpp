#include "common/rdp/core/fastpath_input.hpp"

#include <algorithm>

#include "common/rdp/core/fastpath_header.hpp"

namespace rdp::core {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

constexpr std::uint8_t event_header(FastPathInputEventCode code, std::uint8_t flags) {
  return static_cast<std::uint8_t>((static_cast<std::uint8_t>(code) << 5) | (flags & 0x1F));
}

size_t event_size(const FastPathInputEvent& e) {
  return std::visit(Overload{
                        [](const FastPathScancodeEvent&) -> size_t { return 2; },
                        [](const FastPathUnicodeEvent&) -> size_t { return 3; },
                        [](const FastPathMouseEvent&) -> size_t { return 7; },
                        [](const FastPathExtendedMouseEvent&) -> size_t { return 7; },
                        [](const FastPathRelativeMouseEvent&) -> size_t { return 7; },
                        [](const FastPathSyncEvent&) -> size_t { return 1; },
                        [](const FastPathQoeTimestampEvent&) -> size_t { return 5; },
                    },
                    e);
}

void write_event(const FastPathInputEvent& ev, base::ByteWriter& w) {
  std::visit(Overload{
                 [&](const FastPathScancodeEvent& e) {
                   w.u8(event_header(FastPathInputEventCode::Scancode, e.flags));
                   w.u8(e.key_code);
                 },
                 [&](const FastPathUnicodeEvent& e) {
                   w.u8(event_header(FastPathInputEventCode::Unicode, e.flags));
                   w.u16le(e.unicode_code);
                 },
                 [&](const FastPathMouseEvent& e) {
                   w.u8(event_header(FastPathInputEventCode::Mouse, 0));
                   w.u16le(e.pointer_flags);
                   w.u16le(e.x);
                   w.u16le(e.y);
                 },
                 [&](const FastPathExtendedMouseEvent& e) {
                   w.u8(event_header(FastPathInputEventCode::MouseX, 0));
                   w.u16le(e.pointer_flags);
                   w.u16le(e.x);
                   w.u16le(e.y);
                 },
                 [&](const FastPathRelativeMouseEvent& e) {
                   w.u8(event_header(FastPathInputEventCode::RelMouse, 0));
                   w.u16le(e.pointer_flags);
                   w.i16le(e.x_delta);
                   w.i16le(e.y_delta);
                 },
                 [&](const FastPathSyncEvent& e) {
                   w.u8(event_header(FastPathInputEventCode::Sync, e.flags));
                 },
                 [&](const FastPathQoeTimestampEvent& e) {
                   w.u8(event_header(FastPathInputEventCode::QoeTimestamp, 0));
                   w.u32le(e.timestamp);
                 },
             },
             ev);
}

}  // namespace

base::Status encode_fastpath_input(std::span<const FastPathInputEvent> events,
                                   base::ByteWriter& w) {
  if (events.size() > 255)
    return base::Error::msg("Fast-Path Input PDU: numEvents: {} events exceed 255", events.size());
  const bool count_in_header = !events.empty() && events.size() <= 15;
  size_t body = count_in_header ? 0 : 1;
  for (const auto& e : events) body += event_size(e);
  auto total = fastpath_total_length(body);
  if (!total)
    return base::Error::msg("Fast-Path Input PDU: length: {} body bytes do not fit", body);
  FastPathHeaderByte h;
  h.action = kFastPathActionFastPath;
  h.num_events = count_in_header ? static_cast<std::uint8_t>(events.size()) : 0;
  w.reserve(*total);
  w.u8(join_fastpath_header(h));
  KX_TRY(write_fastpath_length(w, *total));
  if (!count_in_header) w.u8(static_cast<std::uint8_t>(events.size()));
  for (const auto& e : events) write_event(e, w);
  return {};
}

base::Result<base::Bytes> encode_fastpath_input(std::span<const FastPathInputEvent> events) {
  base::ByteWriter w;
  KX_TRY(encode_fastpath_input(events, w));
  return w.take();
}

base::Status decode_fastpath_input_into(base::ByteView pdu, std::vector<FastPathInputEvent>& out) {
  out.clear();
  base::ByteReader hr(pdu, "Fast-Path Input PDU");
  auto header = split_fastpath_header(hr.u8("fpInputHeader"));
  std::uint16_t length = read_fastpath_length(hr);
  if (!hr.ok()) return hr.error();
  if (header.action != kFastPathActionFastPath)
    return base::Error::msg("Fast-Path Input PDU: action: {} is not fast-path", header.action);
  if (header.flags & kFastPathEncrypted)
    return base::Error("Fast-Path Input PDU: fpInputHeader: encrypted input is not supported");
  if (length < hr.position() || length > pdu.size())
    return base::Error::msg("Fast-Path Input PDU: length: {} does not match the {} bytes received",
                            length, pdu.size());

  base::ByteReader r(pdu.subspan(hr.position(), length - hr.position()), "Fast-Path Input PDU");
  size_t count = header.num_events;
  if (count == 0) count = r.u8("numEvents");
  if (!r.ok()) return r.error();
  // Every event takes at least one byte, so the input bounds the count.
  if (count > r.remaining())
    return base::Error::msg("Fast-Path Input PDU: numEvents: {} events do not fit in {} bytes",
                            count, r.remaining());
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::uint8_t eh = r.u8("eventHeader");
    std::uint8_t flags = eh & 0x1F;
    switch (static_cast<FastPathInputEventCode>(eh >> 5)) {
      case FastPathInputEventCode::Scancode:
        out.emplace_back(FastPathScancodeEvent{flags, r.u8("keyCode")});
        break;
      case FastPathInputEventCode::Unicode:
        out.emplace_back(FastPathUnicodeEvent{flags, r.u16le("unicodeCode")});
        break;
      case FastPathInputEventCode::Mouse: {
        FastPathMouseEvent e{r.u16le("pointerFlags"), r.u16le("xPos"), r.u16le("yPos")};
        out.emplace_back(e);
        break;
      }
      case FastPathInputEventCode::MouseX: {
        FastPathExtendedMouseEvent e{r.u16le("pointerFlags"), r.u16le("xPos"), r.u16le("yPos")};
        out.emplace_back(e);
        break;
      }
      case FastPathInputEventCode::RelMouse: {
        FastPathRelativeMouseEvent e{r.u16le("pointerFlags"), r.i16le("xDelta"), r.i16le("yDelta")};
        out.emplace_back(e);
        break;
      }
      case FastPathInputEventCode::Sync:
        out.emplace_back(FastPathSyncEvent{flags});
        break;
      case FastPathInputEventCode::QoeTimestamp:
        out.emplace_back(FastPathQoeTimestampEvent{r.u32le("timestamp")});
        break;
      default:
        r.fail("eventHeader", fmt::format("unknown eventCode {}", eh >> 5));
    }
    if (!r.ok()) {
      out.clear();
      return r.error().context(fmt::format("event {} of {}", i + 1, count));
    }
  }
  return {};
}

base::Result<FastPathInputPdu> decode_fastpath_input(base::ByteView pdu) {
  FastPathInputPdu p;
  KX_TRY(decode_fastpath_input_into(pdu, p.events));
  return p;
}

}  // namespace rdp::core
