#include "common/rdp/cam/cam.hpp"

#include "common/base/utf16.hpp"
#include "common/rdp/core/pdu_error.hpp"

namespace rdp::cam {

namespace {
// Starts a PDU: its two header bytes.
base::Bytes head(std::uint8_t version, std::uint8_t id) { return base::Bytes{version, id}; }

std::string lossy_utf8(base::ByteView bytes) {
  std::string s(bytes.begin(), bytes.end());
  if (base::is_valid_utf8(s)) return s;
  // Each invalid byte becomes U+FFFD; valid sequences are kept.
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    if (c >= 0x80 &&
        (i + len > s.size() || !base::is_valid_utf8(std::string_view(s).substr(i, len)))) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s, i, len);
    i += len;
  }
  return out;
}

std::string c_string(base::ByteView bytes) {
  size_t n = 0;
  while (n < bytes.size() && bytes[n] != 0) ++n;
  return lossy_utf8(bytes.first(n));
}
}  // namespace

base::Result<Header> decode_header(base::ByteView pdu) {
  if (pdu.size() < kHeaderSize)
    return rdp::not_enough_bytes("SHARED_MSG_HEADER", pdu.size(), kHeaderSize);
  return Header{pdu[0], pdu[1]};
}

base::Bytes encode_bare(std::uint8_t version, std::uint8_t message_id) {
  return head(version, message_id);
}

void write_media_type(base::ByteWriter& w, const MediaType& m) {
  w.u8(m.format);
  w.u32le(m.width);
  w.u32le(m.height);
  w.u32le(m.frame_rate_numerator);
  w.u32le(m.frame_rate_denominator);
  w.u32le(m.pixel_aspect_ratio_numerator);
  w.u32le(m.pixel_aspect_ratio_denominator);
  w.u8(m.flags);
}

base::Result<MediaType> read_media_type(base::ByteReader& r) {
  MediaType m;
  m.format = r.u8("Format");
  m.width = r.u32le("Width");
  m.height = r.u32le("Height");
  m.frame_rate_numerator = r.u32le("FrameRateNumerator");
  m.frame_rate_denominator = r.u32le("FrameRateDenominator");
  m.pixel_aspect_ratio_numerator = r.u32le("PixelAspectRatioNumerator");
  m.pixel_aspect_ratio_denominator = r.u32le("PixelAspectRatioDenominator");
  m.flags = r.u8("Flags");
  KX_TRY(r.status());
  return m;
}

base::Bytes encode_error_response(std::uint8_t version, std::uint32_t error_code) {
  base::Bytes out = head(version, ErrorResponse);
  base::ByteWriter w(out);
  w.u32le(error_code);
  return out;
}

std::uint32_t decode_error_response(base::ByteView pdu) {
  if (pdu.size() < 6) return 0;
  return static_cast<std::uint32_t>(pdu[2]) | (static_cast<std::uint32_t>(pdu[3]) << 8) |
         (static_cast<std::uint32_t>(pdu[4]) << 16) | (static_cast<std::uint32_t>(pdu[5]) << 24);
}

base::Bytes encode_device_added(std::uint8_t version, std::string_view device_name,
                                std::string_view channel) {
  base::Bytes out = head(version, DeviceAddedNotification);
  base::append_utf16le(out, device_name);
  out.push_back(0);
  out.push_back(0);
  out.insert(out.end(), channel.begin(), channel.end());
  out.push_back(0);
  return out;
}

DeviceAdded decode_device_added(base::ByteView pdu) {
  DeviceAdded d;
  if (pdu.size() < 4) return d;
  std::u16string units;
  size_t i = 2;
  bool terminated = false;
  for (; i + 2 <= pdu.size(); i += 2) {
    const char16_t u = static_cast<char16_t>(pdu[i] | (pdu[i + 1] << 8));
    if (u == 0) {
      terminated = true;
      i += 2;
      break;
    }
    units.push_back(u);
  }
  d.device_name = base::utf16_to_utf8_lossy(units);
  if (terminated) d.virtual_channel = c_string(pdu.subspan(i));
  return d;
}

base::Bytes encode_device_removed(std::uint8_t version, std::string_view channel) {
  auto out = head(version, DeviceRemovedNotification);
  out.insert(out.end(), channel.begin(), channel.end());
  out.push_back(0);
  return out;
}

std::string decode_device_removed(base::ByteView pdu) {
  return pdu.size() <= 2 ? std::string() : c_string(pdu.subspan(2));
}

base::Bytes encode_stream_index(std::uint8_t version, std::uint8_t message_id,
                                std::uint8_t stream_index) {
  base::Bytes out = head(version, message_id);
  out.push_back(stream_index);
  return out;
}

base::Bytes encode_media_type_list(std::uint8_t version, const std::vector<MediaType>& types) {
  base::Bytes out = head(version, MediaTypeListResponse);
  base::ByteWriter w(out);
  for (const auto& m : types) write_media_type(w, m);
  return out;
}

std::vector<MediaType> decode_media_type_list(base::ByteView pdu) {
  std::vector<MediaType> out;
  if (pdu.size() < kHeaderSize) return out;
  const size_t n = (pdu.size() - kHeaderSize) / kMediaTypeSize;
  base::ByteReader r(pdu.subspan(kHeaderSize, n * kMediaTypeSize), "MediaTypeListResponse");
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(*read_media_type(r));
  return out;
}

base::Bytes encode_start_streams(std::uint8_t version, std::uint8_t stream_index,
                                 const MediaType& m) {
  base::Bytes out = head(version, StartStreamsRequest);
  base::ByteWriter w(out);
  w.u8(stream_index);
  write_media_type(w, m);
  return out;
}

base::Result<StartStreams> decode_start_streams(base::ByteView pdu) {
  base::ByteReader r(pdu, "StartStreamsRequest");
  r.skip(2, "header");
  StartStreams s;
  s.stream_index = r.u8("StreamIndex");
  KX_TRY(r.status());
  s.media_type = KX_TRY(read_media_type(r));
  return s;
}

base::Bytes encode_sample_response(std::uint8_t version, std::uint8_t stream_index,
                                   base::ByteView sample) {
  base::Bytes out = head(version, SampleResponse);
  out.push_back(stream_index);
  out.insert(out.end(), sample.begin(), sample.end());
  return out;
}

base::ByteView sample_of(base::ByteView pdu) {
  return pdu.size() <= 3 ? base::ByteView{} : pdu.subspan(3);
}

}  // namespace rdp::cam
