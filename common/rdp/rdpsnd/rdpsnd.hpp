// Sound output static channel (MS-RDPEA): the PDUs behind the 4-byte SNDPROLOG header, the
// WaveInfo + Wave pair, and the AUDIO_FORMAT (WAVEFORMATEX) entry that the audio-input channel
// shares. No playback or capture behaviour lives here.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace rdp::rdpsnd {

inline constexpr std::string_view kChannelName = "rdpsnd";

// SNDPROLOG msgType.
inline constexpr std::uint8_t SNDC_CLOSE = 0x01;
inline constexpr std::uint8_t SNDC_WAVE = 0x02;
inline constexpr std::uint8_t SNDC_SETVOLUME = 0x03;
inline constexpr std::uint8_t SNDC_SETPITCH = 0x04;
inline constexpr std::uint8_t SNDC_WAVECONFIRM = 0x05;
inline constexpr std::uint8_t SNDC_TRAINING = 0x06;
inline constexpr std::uint8_t SNDC_FORMATS = 0x07;
inline constexpr std::uint8_t SNDC_CRYPTKEY = 0x08;
inline constexpr std::uint8_t SNDC_WAVEENCRYPT = 0x09;
inline constexpr std::uint8_t SNDC_UDPWAVE = 0x0A;
inline constexpr std::uint8_t SNDC_UDPWAVELAST = 0x0B;
inline constexpr std::uint8_t SNDC_QUALITYMODE = 0x0C;
inline constexpr std::uint8_t SNDC_WAVE2 = 0x0D;

// Client capability flags (dwFlags of the client's formats PDU).
inline constexpr std::uint32_t TSSNDCAPS_ALIVE = 0x00000001;
inline constexpr std::uint32_t TSSNDCAPS_VOLUME = 0x00000002;
inline constexpr std::uint32_t TSSNDCAPS_PITCH = 0x00000004;

// Quality Mode PDU wQualityMode.
inline constexpr std::uint16_t DYNAMIC_QUALITY = 0x0000;
inline constexpr std::uint16_t MEDIUM_QUALITY = 0x0001;
inline constexpr std::uint16_t HIGH_QUALITY = 0x0002;

// wFormatTag values the channels use.
inline constexpr std::uint16_t WAVE_FORMAT_PCM = 0x0001;
inline constexpr std::uint16_t WAVE_FORMAT_ADPCM = 0x0002;
inline constexpr std::uint16_t WAVE_FORMAT_ALAW = 0x0006;
inline constexpr std::uint16_t WAVE_FORMAT_MULAW = 0x0007;
inline constexpr std::uint16_t WAVE_FORMAT_AAC_MS = 0xA106;
inline constexpr std::uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

inline constexpr size_t kHeaderSize = 4;
inline constexpr size_t kAudioFormatFixedSize = 18;
// The WaveInfo PDU: header, 8 bytes of fields and the first 4 bytes of the audio.
inline constexpr size_t kWaveInfoSize = 16;

// AUDIO_FORMAT (a WAVEFORMATEX): the fixed fields and cbSize bytes of extra data.
struct AudioFormat {
  std::uint16_t format_tag = WAVE_FORMAT_PCM;
  std::uint16_t channels = 2;
  std::uint32_t samples_per_sec = 44100;
  std::uint32_t avg_bytes_per_sec = 176400;
  std::uint16_t block_align = 4;
  std::uint16_t bits_per_sample = 16;
  base::Bytes extra_data;
  size_t encoded_size() const { return kAudioFormatFixedSize + extra_data.size(); }
  bool operator==(const AudioFormat&) const = default;
};

// Appends one AUDIO_FORMAT. Extra data past 65,535 bytes cannot be described and is an error.
base::Status write_audio_format(base::ByteWriter& w, const AudioFormat& f);
// Writes one AUDIO_FORMAT into `out`; a buffer shorter than encoded_size() is a not-enough-bytes
// error and nothing is written. Returns the bytes written.
base::Result<size_t> encode_audio_format(const AudioFormat& f, std::span<std::uint8_t> out);
// Reads one AUDIO_FORMAT; cbSize past the input is an error.
base::Result<AudioFormat> read_audio_format(base::ByteReader& r);

// One PDU split at its header. `body` is what BodySize covers; for SNDC_WAVE it is the 12 bytes
// after the header and `body_size` is the WaveInfo's own meaning of the field.
struct SndPdu {
  std::uint8_t msg_type = 0;
  std::uint16_t body_size = 0;
  base::ByteView body;
};
// Reads SNDPROLOG; a body shorter than BodySize is an error, bytes beyond it are ignored.
base::Result<SndPdu> decode_header(base::ByteView pdu);

// Server Audio Formats and Version PDU and Client Audio Formats and Version PDU (one layout).
struct AudioFormatsPdu {
  std::uint32_t flags = 0;  // TSSNDCAPS_* from the client; unused from the server
  std::uint32_t volume = 0;
  std::uint32_t pitch = 0;
  std::uint16_t dgram_port = 0;
  std::uint8_t last_block_confirmed = 0;
  std::uint16_t version = 0;
  std::vector<AudioFormat> formats;
  bool operator==(const AudioFormatsPdu&) const = default;
};
base::Result<base::Bytes> encode_audio_formats(const AudioFormatsPdu& p);
base::Result<AudioFormatsPdu> decode_audio_formats(const SndPdu& pdu);

struct QualityModePdu {
  std::uint16_t quality_mode = HIGH_QUALITY;
  bool operator==(const QualityModePdu&) const = default;
};
base::Bytes encode_quality_mode(const QualityModePdu& p);
base::Result<QualityModePdu> decode_quality_mode(const SndPdu& pdu);

// Training PDU (server) and Training Confirm PDU (client) share msgType SNDC_TRAINING.
struct TrainingPdu {
  std::uint16_t timestamp = 0;
  std::uint16_t pack_size = 0;
  base::Bytes data;  // the server's optional padding; never in a confirm
  bool operator==(const TrainingPdu&) const = default;
};
base::Bytes encode_training(const TrainingPdu& p);
base::Result<TrainingPdu> decode_training(const SndPdu& pdu);

// WaveInfo PDU fields; the audio is `first_bytes` followed by the next Wave PDU's data.
struct WaveInfoPdu {
  std::uint16_t timestamp = 0;
  std::uint16_t format_no = 0;
  std::uint8_t block_no = 0;
  std::array<std::uint8_t, 4> first_bytes{};
  size_t audio_size = 0;  // the whole sample's size, from BodySize
};
// The WaveInfo PDU and the Wave PDU carrying `audio`. The audio must be at least 4 bytes and
// at most 65,527 (BodySize is 16 bits and counts 8 more).
base::Result<std::pair<base::Bytes, base::Bytes>> encode_wave(std::uint16_t timestamp,
                                                              std::uint16_t format_no,
                                                              std::uint8_t block_no,
                                                              base::ByteView audio);
base::Result<WaveInfoPdu> decode_wave_info(const SndPdu& pdu);
// The Wave PDU has no header: it is recognised only as the PDU after a WaveInfo. Returns the
// whole sample (the 4 bytes from the WaveInfo, then the Wave PDU's data).
base::Result<base::Bytes> decode_wave(const WaveInfoPdu& info, base::ByteView wave_pdu);

struct Wave2Pdu {
  std::uint16_t timestamp = 0;
  std::uint16_t format_no = 0;
  std::uint8_t block_no = 0;
  std::uint32_t audio_timestamp = 0;
  base::Bytes data;
  bool operator==(const Wave2Pdu&) const = default;
};
base::Result<base::Bytes> encode_wave2(const Wave2Pdu& p);
base::Result<Wave2Pdu> decode_wave2(const SndPdu& pdu);

struct WaveConfirmPdu {
  std::uint16_t timestamp = 0;
  std::uint8_t confirmed_block_no = 0;
  bool operator==(const WaveConfirmPdu&) const = default;
};
base::Bytes encode_wave_confirm(const WaveConfirmPdu& p);
base::Result<WaveConfirmPdu> decode_wave_confirm(const SndPdu& pdu);

base::Bytes encode_close();

// Volume PDU: the low word is the left channel, the high word the right one.
base::Bytes encode_volume(std::uint32_t volume);
base::Result<std::uint32_t> decode_volume(const SndPdu& pdu);
base::Bytes encode_pitch(std::uint32_t pitch);
base::Result<std::uint32_t> decode_pitch(const SndPdu& pdu);

}  // namespace rdp::rdpsnd
