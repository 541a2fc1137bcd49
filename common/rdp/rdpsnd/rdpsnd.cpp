#include "common/rdp/rdpsnd/rdpsnd.hpp"

#include <algorithm>

#include "common/rdp/core/pdu_error.hpp"
#include "common/rdp/fields/field_io.hpp"

namespace rdp::rdpsnd {
namespace {

constexpr size_t kMaxBody = 0xFFFF;

template <class Io, class P>
void audio_format_fields(Io& io, P& f) {
  io.u16(f.format_tag, "wFormatTag");
  io.u16(f.channels, "nChannels");
  io.u32(f.samples_per_sec, "nSamplesPerSec");
  io.u32(f.avg_bytes_per_sec, "nAvgBytesPerSec");
  io.u16(f.block_align, "nBlockAlign");
  io.u16(f.bits_per_sample, "wBitsPerSample");
}

// The fixed part of both formats-and-version PDUs; wNumberOfFormats is written by the caller.
template <class Io, class P>
void formats_head_fields(Io& io, P& p, std::uint16_t& count) {
  io.u32(p.flags, "dwFlags");
  io.u32(p.volume, "dwVolume");
  io.u32(p.pitch, "dwPitch");
  io.u16(p.dgram_port, "wDGramPort");
  io.u16(count, "wNumberOfFormats");
  io.u8(p.last_block_confirmed, "cLastBlockConfirmed");
  io.u16(p.version, "wVersion");
  io.pad(1, "bPad");
}

template <class Io, class P>
void wave_head_fields(Io& io, P& p) {
  io.u16(p.timestamp, "wTimeStamp");
  io.u16(p.format_no, "wFormatNo");
  io.u8(p.block_no, "cBlockNo");
  io.pad(3, "bPad");
}

template <class Io, class P>
void wave_confirm_fields(Io& io, P& p) {
  io.u16(p.timestamp, "wTimeStamp");
  io.u8(p.confirmed_block_no, "cConfirmedBlockNo");
  io.pad(1, "bPad");
}

template <class Io, class P>
void training_fields(Io& io, P& p) {
  io.u16(p.timestamp, "wTimeStamp");
  io.u16(p.pack_size, "wPackSize");
}

base::Bytes with_header(std::uint8_t type, base::ByteView body) {
  base::ByteWriter w;
  w.reserve(kHeaderSize + body.size());
  w.u8(type);
  w.u8(0);
  w.u16le(static_cast<std::uint16_t>(body.size()));
  w.bytes(body);
  return w.take();
}

base::Result<base::Bytes> checked_with_header(std::uint8_t type, base::ByteView body,
                                              std::string_view what) {
  if (body.size() > kMaxBody)
    return invalid_field(what, "BodySize", fmt::format("body of {} bytes", body.size()));
  return with_header(type, body);
}

base::Result<base::ByteReader> body_of(const SndPdu& pdu, std::uint8_t type,
                                       std::string_view what) {
  if (pdu.msg_type != type)
    return invalid_field(what, "msgType", fmt::format("unexpected type {}", pdu.msg_type));
  return base::ByteReader(pdu.body, what);
}

base::Bytes u32_pdu(std::uint8_t type, std::uint32_t v) {
  base::ByteWriter w;
  w.u32le(v);
  return with_header(type, w.buffer());
}

base::Result<std::uint32_t> read_u32_pdu(const SndPdu& pdu, std::uint8_t type,
                                         std::string_view what, std::string_view field) {
  auto r = KX_TRY(body_of(pdu, type, what));
  std::uint32_t v = r.u32le(field);
  KX_TRY(r.status());
  return v;
}

}  // namespace

// ---- AUDIO_FORMAT
// ----------------------------------------------------------------------------------

base::Status write_audio_format(base::ByteWriter& w, const AudioFormat& f) {
  if (f.extra_data.size() > 0xFFFF)
    return invalid_field("AUDIO_FORMAT", "cbSize", "extra data too long");
  fields::write_fields(w, f, [](auto& io, auto& x) { audio_format_fields(io, x); });
  w.u16le(static_cast<std::uint16_t>(f.extra_data.size()));
  w.bytes(f.extra_data);
  return {};
}

base::Result<size_t> encode_audio_format(const AudioFormat& f, std::span<std::uint8_t> out) {
  if (out.size() < f.encoded_size())
    return not_enough_bytes("AUDIO_FORMAT", out.size(), f.encoded_size());
  base::ByteWriter w;
  KX_TRY(write_audio_format(w, f));
  std::copy(w.buffer().begin(), w.buffer().end(), out.begin());
  return w.size();
}

base::Result<AudioFormat> read_audio_format(base::ByteReader& r) {
  auto f =
      fields::read_fields<AudioFormat>(r, [](auto& io, auto& x) { audio_format_fields(io, x); });
  std::uint16_t cb = r.u16le("cbSize");
  auto extra = r.bytes(cb, "data");
  KX_TRY(r.status());
  f.extra_data.assign(extra.begin(), extra.end());
  return f;
}

// ---- header
// ------------------------------------------------------------------------------------------

base::Result<SndPdu> decode_header(base::ByteView pdu) {
  constexpr std::string_view what = "SNDPROLOG";
  base::ByteReader r(pdu, what);
  SndPdu out;
  out.msg_type = r.u8("msgType");
  r.skip(1, "bPad");
  out.body_size = r.u16le("BodySize");
  KX_TRY(r.status());
  // A WaveInfo's BodySize also counts the audio of the Wave PDU that follows it.
  size_t len = out.msg_type == SNDC_WAVE ? kWaveInfoSize - kHeaderSize : out.body_size;
  if (len > r.remaining())
    return not_enough_bytes(fmt::format("{}: BodySize", what), r.remaining(), len);
  out.body = pdu.subspan(kHeaderSize, len);
  return out;
}

// ---- formats and version
// -------------------------------------------------------------------------------

base::Result<base::Bytes> encode_audio_formats(const AudioFormatsPdu& p) {
  constexpr std::string_view what = "SNDC_FORMATS";
  if (p.formats.size() > 0xFFFF) return invalid_field(what, "wNumberOfFormats", "too many formats");
  base::ByteWriter w;
  std::uint16_t count = static_cast<std::uint16_t>(p.formats.size());
  fields::FieldWriter io(w);
  formats_head_fields(io, p, count);
  for (const auto& f : p.formats) KX_TRY(write_audio_format(w, f));
  return checked_with_header(SNDC_FORMATS, w.buffer(), what);
}

base::Result<AudioFormatsPdu> decode_audio_formats(const SndPdu& pdu) {
  constexpr std::string_view what = "SNDC_FORMATS";
  auto r = KX_TRY(body_of(pdu, SNDC_FORMATS, what));
  AudioFormatsPdu p;
  std::uint16_t count = 0;
  fields::FieldReader io(r);
  formats_head_fields(io, p, count);
  KX_TRY(r.status());
  // Each entry takes at least 18 bytes: a count the body cannot hold is refused before reserving.
  if (size_t{count} * kAudioFormatFixedSize > r.remaining())
    return not_enough_bytes(fmt::format("{}: sndFormats", what), r.remaining(),
                            size_t{count} * kAudioFormatFixedSize);
  p.formats.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) p.formats.push_back(KX_TRY(read_audio_format(r)));
  return p;
}

// ---- quality mode, training
// -------------------------------------------------------------------------------

base::Bytes encode_quality_mode(const QualityModePdu& p) {
  base::ByteWriter w;
  w.u16le(p.quality_mode);
  w.u16le(0);  // Reserved
  return with_header(SNDC_QUALITYMODE, w.buffer());
}

base::Result<QualityModePdu> decode_quality_mode(const SndPdu& pdu) {
  auto r = KX_TRY(body_of(pdu, SNDC_QUALITYMODE, "SNDC_QUALITYMODE"));
  QualityModePdu p;
  p.quality_mode = r.u16le("wQualityMode");
  r.skip(2, "Reserved");
  KX_TRY(r.status());
  return p;
}

base::Bytes encode_training(const TrainingPdu& p) {
  base::ByteWriter w;
  fields::write_fields(w, p, [](auto& io, auto& x) { training_fields(io, x); });
  w.bytes(base::ByteView(p.data).first(std::min(p.data.size(), kMaxBody - 4)));
  return with_header(SNDC_TRAINING, w.buffer());
}

base::Result<TrainingPdu> decode_training(const SndPdu& pdu) {
  auto r = KX_TRY(body_of(pdu, SNDC_TRAINING, "SNDC_TRAINING"));
  auto p = fields::read_fields<TrainingPdu>(r, [](auto& io, auto& x) { training_fields(io, x); });
  KX_TRY(r.status());
  auto rest = r.rest();
  p.data.assign(rest.begin(), rest.end());
  return p;
}

// ---- waves
// ------------------------------------------------------------------------------------------------

base::Result<std::pair<base::Bytes, base::Bytes>> encode_wave(std::uint16_t timestamp,
                                                              std::uint16_t format_no,
                                                              std::uint8_t block_no,
                                                              base::ByteView audio) {
  constexpr std::string_view what = "SNDC_WAVE";
  if (audio.size() < 4)
    return invalid_field(what, "Data", fmt::format("audio of {} bytes is under 4", audio.size()));
  if (audio.size() + 8 > kMaxBody)
    return invalid_field(what, "BodySize", fmt::format("audio of {} bytes", audio.size()));
  base::ByteWriter info;
  info.u8(SNDC_WAVE);
  info.u8(0);
  info.u16le(static_cast<std::uint16_t>(audio.size() + 8));
  WaveInfoPdu head{timestamp, format_no, block_no, {}, audio.size()};
  fields::write_fields(info, head, [](auto& io, auto& x) { wave_head_fields(io, x); });
  info.bytes(audio.first(4));
  base::ByteWriter wave;
  wave.reserve(audio.size());
  wave.u32le(0);  // bPad, where the header would be
  wave.bytes(audio.subspan(4));
  return std::pair{info.take(), wave.take()};
}

base::Result<WaveInfoPdu> decode_wave_info(const SndPdu& pdu) {
  constexpr std::string_view what = "SNDC_WAVE";
  auto r = KX_TRY(body_of(pdu, SNDC_WAVE, what));
  auto info =
      fields::read_fields<WaveInfoPdu>(r, [](auto& io, auto& x) { wave_head_fields(io, x); });
  fields::FieldReader io(r);
  io.bytes(info.first_bytes, "Data");
  KX_TRY(r.status());
  if (pdu.body_size < 12)
    return invalid_field(
        what, "BodySize",
        fmt::format("BodySize {} is under the WaveInfo's 12 bytes", pdu.body_size));
  info.audio_size = size_t{pdu.body_size} - 8;
  return info;
}

base::Result<base::Bytes> decode_wave(const WaveInfoPdu& info, base::ByteView wave_pdu) {
  constexpr std::string_view what = "SNDWAV";
  base::ByteReader r(wave_pdu, what);
  r.skip(4, "bPad");
  auto rest = r.bytes(info.audio_size - 4, "data");
  KX_TRY(r.status());
  base::Bytes audio;
  audio.reserve(info.audio_size);
  audio.insert(audio.end(), info.first_bytes.begin(), info.first_bytes.end());
  audio.insert(audio.end(), rest.begin(), rest.end());
  return audio;
}

base::Result<base::Bytes> encode_wave2(const Wave2Pdu& p) {
  base::ByteWriter w;
  w.reserve(12 + p.data.size());
  fields::write_fields(w, p, [](auto& io, auto& x) { wave_head_fields(io, x); });
  w.u32le(p.audio_timestamp);
  w.bytes(p.data);
  return checked_with_header(SNDC_WAVE2, w.buffer(), "SNDC_WAVE2");
}

base::Result<Wave2Pdu> decode_wave2(const SndPdu& pdu) {
  auto r = KX_TRY(body_of(pdu, SNDC_WAVE2, "SNDC_WAVE2"));
  auto p = fields::read_fields<Wave2Pdu>(r, [](auto& io, auto& x) { wave_head_fields(io, x); });
  p.audio_timestamp = r.u32le("dwAudioTimeStamp");
  KX_TRY(r.status());
  auto rest = r.rest();
  p.data.assign(rest.begin(), rest.end());
  return p;
}

base::Bytes encode_wave_confirm(const WaveConfirmPdu& p) {
  base::ByteWriter w;
  fields::write_fields(w, p, [](auto& io, auto& x) { wave_confirm_fields(io, x); });
  return with_header(SNDC_WAVECONFIRM, w.buffer());
}

base::Result<WaveConfirmPdu> decode_wave_confirm(const SndPdu& pdu) {
  auto r = KX_TRY(body_of(pdu, SNDC_WAVECONFIRM, "SNDC_WAVECONFIRM"));
  auto p =
      fields::read_fields<WaveConfirmPdu>(r, [](auto& io, auto& x) { wave_confirm_fields(io, x); });
  KX_TRY(r.status());
  return p;
}

// ---- close, volume, pitch
// ------------------------------------------------------------------------------------

base::Bytes encode_close() { return with_header(SNDC_CLOSE, {}); }

base::Bytes encode_volume(std::uint32_t volume) { return u32_pdu(SNDC_SETVOLUME, volume); }
base::Result<std::uint32_t> decode_volume(const SndPdu& pdu) {
  return read_u32_pdu(pdu, SNDC_SETVOLUME, "SNDC_SETVOLUME", "Volume");
}
base::Bytes encode_pitch(std::uint32_t pitch) { return u32_pdu(SNDC_SETPITCH, pitch); }
base::Result<std::uint32_t> decode_pitch(const SndPdu& pdu) {
  return read_u32_pdu(pdu, SNDC_SETPITCH, "SNDC_SETPITCH", "Pitch");
}

}  // namespace rdp::rdpsnd
