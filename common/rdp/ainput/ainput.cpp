#include "common/rdp/ainput/ainput.hpp"

namespace rdp::ainput {

base::Bytes encode_version(const VersionPdu& v) {
  base::ByteWriter w;
  w.u16le(kPduVersion);
  w.u32le(v.major);
  w.u32le(v.minor);
  return w.take();
}

base::Result<VersionPdu> decode_version(base::ByteView pdu) {
  base::ByteReader r(pdu, "AInputVersionPdu");
  std::uint16_t type = r.u16le("pduType");
  VersionPdu v;
  v.major = r.u32le("major");
  v.minor = r.u32le("minor");
  if (!r.ok()) return r.error();
  if (type != kPduVersion) return base::Error::msg("AInputVersionPdu: pduType: unexpected value {}", type);
  return v;
}

base::Bytes encode_mouse_event(const MouseEventPdu& e) {
  base::ByteWriter w;
  w.u16le(kPduMouse);
  w.u64le(e.time);
  w.u64le(e.flags);
  w.i32le(e.x);
  w.i32le(e.y);
  return w.take();
}

base::Result<MouseEventPdu> decode_mouse_event(base::ByteView pdu) {
  base::ByteReader r(pdu, "AInputMousePdu");
  std::uint16_t type = r.u16le("pduType");
  if (!r.ok()) return r.error();
  if (type != kPduMouse) return base::Error::msg("AInputMousePdu: pduType: unexpected value {}", type);
  MouseEventPdu e;
  e.time = r.u64le("time");
  e.flags = r.u64le("flags");
  e.x = r.i32le("x");
  e.y = r.i32le("y");
  if (!r.ok()) return r.error();
  return e;
}

}  // namespace rdp::ainput
