#include "common/rdp/audin/audin.hpp"

#include "common/rdp/core/pdu_error.hpp"
#include "common/rdp/fields/field_io.hpp"

namespace rdp::audin {
namespace {

template <class Io, class P>
void open_fields(Io& io, P& p) {
  io.u32(p.frames_per_packet, "FramesPerPacket");
  io.u32(p.initial_format, "initialFormat");
}

base::Result<base::ByteReader> open_pdu(base::ByteView pdu, std::uint8_t id,
                                        std::string_view what) {
  base::ByteReader r(pdu, what);
  std::uint8_t got = r.u8("MessageId");
  KX_TRY(r.status());
  if (got != id)
    return invalid_field(what, "MessageId", fmt::format("unexpected message id {}", got));
  return r;
}

base::Bytes u32_pdu(std::uint8_t id, std::uint32_t v) {
  base::ByteWriter w;
  w.u8(id);
  w.u32le(v);
  return w.take();
}

base::Result<std::uint32_t> read_u32_pdu(base::ByteView pdu, std::uint8_t id, std::string_view what,
                                         std::string_view field) {
  auto r = KX_TRY(open_pdu(pdu, id, what));
  std::uint32_t v = r.u32le(field);
  KX_TRY(r.status());
  return v;
}

}  // namespace

base::Result<std::uint8_t> message_id(base::ByteView pdu) {
  if (pdu.empty()) return not_enough_bytes("SNDIN_PDU", 0, 1);
  return pdu[0];
}

base::Bytes encode_version(std::uint32_t version) { return u32_pdu(MSG_SNDIN_VERSION, version); }
base::Result<std::uint32_t> decode_version(base::ByteView pdu) {
  return read_u32_pdu(pdu, MSG_SNDIN_VERSION, "MSG_SNDIN_VERSION", "Version");
}

base::Result<base::Bytes> encode_formats(const FormatsPdu& p) {
  constexpr std::string_view what = "MSG_SNDIN_FORMATS";
  if (p.formats.size() > kMaxFormats) return invalid_field(what, "NumFormats", "too many formats");
  base::ByteWriter w;
  w.u8(MSG_SNDIN_FORMATS);
  w.u32le(static_cast<std::uint32_t>(p.formats.size()));
  w.u32le(0);  // cbSizeFormatsPacket, patched below
  for (const auto& f : p.formats) KX_TRY(rdpsnd::write_audio_format(w, f));
  w.patch_u32le(5, p.cb_size_formats_packet.value_or(static_cast<std::uint32_t>(w.size())));
  return w.take();
}

base::Result<FormatsPdu> decode_formats(base::ByteView pdu) {
  constexpr std::string_view what = "MSG_SNDIN_FORMATS";
  auto r = KX_TRY(open_pdu(pdu, MSG_SNDIN_FORMATS, what));
  std::uint32_t count = r.u32le("NumFormats");
  FormatsPdu p;
  p.cb_size_formats_packet = r.u32le("cbSizeFormatsPacket");
  KX_TRY(r.status());
  if (count > kMaxFormats)
    return invalid_field(what, "NumFormats", fmt::format("too many formats ({})", count));
  if (size_t{count} * rdpsnd::kAudioFormatFixedSize > r.remaining())
    return not_enough_bytes(fmt::format("{}: SoundFormats", what), r.remaining(),
                            size_t{count} * rdpsnd::kAudioFormatFixedSize);
  p.formats.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i)
    p.formats.push_back(KX_TRY(rdpsnd::read_audio_format(r)));
  return p;
}

base::Result<base::Bytes> encode_open(const OpenPdu& p) {
  base::ByteWriter w;
  w.u8(MSG_SNDIN_OPEN);
  fields::write_fields(w, p, [](auto& io, auto& x) { open_fields(io, x); });
  KX_TRY(rdpsnd::write_audio_format(w, p.format));
  return w.take();
}

base::Result<OpenPdu> decode_open(base::ByteView pdu) {
  auto r = KX_TRY(open_pdu(pdu, MSG_SNDIN_OPEN, "MSG_SNDIN_OPEN"));
  auto p = fields::read_fields<OpenPdu>(r, [](auto& io, auto& x) { open_fields(io, x); });
  KX_TRY(r.status());
  p.format = KX_TRY(rdpsnd::read_audio_format(r));
  return p;
}

base::Bytes encode_open_reply(std::uint32_t result) {
  return u32_pdu(MSG_SNDIN_OPEN_REPLY, result);
}
base::Result<std::uint32_t> decode_open_reply(base::ByteView pdu) {
  return read_u32_pdu(pdu, MSG_SNDIN_OPEN_REPLY, "MSG_SNDIN_OPEN_REPLY", "Result");
}

base::Bytes encode_incoming_data() { return base::Bytes{MSG_SNDIN_DATA_INCOMING}; }
base::Status decode_incoming_data(base::ByteView pdu) {
  KX_TRY(open_pdu(pdu, MSG_SNDIN_DATA_INCOMING, "MSG_SNDIN_DATA_INCOMING"));
  return {};
}

base::Bytes encode_data(base::ByteView samples) {
  base::Bytes out;
  out.reserve(1 + samples.size());
  out.push_back(MSG_SNDIN_DATA);
  out.insert(out.end(), samples.begin(), samples.end());
  return out;
}

base::Result<base::ByteView> decode_data(base::ByteView pdu) {
  auto r = KX_TRY(open_pdu(pdu, MSG_SNDIN_DATA, "MSG_SNDIN_DATA"));
  return r.rest();
}

base::Bytes encode_format_change(std::uint32_t new_format) {
  return u32_pdu(MSG_SNDIN_FORMATCHANGE, new_format);
}
base::Result<std::uint32_t> decode_format_change(base::ByteView pdu) {
  return read_u32_pdu(pdu, MSG_SNDIN_FORMATCHANGE, "MSG_SNDIN_FORMATCHANGE", "NewFormat");
}

}  // namespace rdp::audin
