// Audio-input dynamic channel (MS-RDPEAI): every PDU starts with a one-byte MessageId. The
// formats use the sound channel's AUDIO_FORMAT codec. No capture behaviour lives here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/rdpsnd/rdpsnd.hpp"

namespace rdp::audin {

inline constexpr std::string_view kChannelName = "AUDIO_INPUT";

inline constexpr std::uint8_t MSG_SNDIN_VERSION = 0x01;
inline constexpr std::uint8_t MSG_SNDIN_FORMATS = 0x02;
inline constexpr std::uint8_t MSG_SNDIN_OPEN = 0x03;
inline constexpr std::uint8_t MSG_SNDIN_OPEN_REPLY = 0x04;
inline constexpr std::uint8_t MSG_SNDIN_DATA_INCOMING = 0x05;
inline constexpr std::uint8_t MSG_SNDIN_DATA = 0x06;
inline constexpr std::uint8_t MSG_SNDIN_FORMATCHANGE = 0x07;

inline constexpr std::uint32_t SNDIN_VERSION_Version_1 = 0x00000001;
inline constexpr std::uint32_t SNDIN_VERSION_Version_2 = 0x00000002;

using rdpsnd::AudioFormat;

// The MessageId of a PDU; an empty PDU is an error.
base::Result<std::uint8_t> message_id(base::ByteView pdu);

base::Bytes encode_version(std::uint32_t version);
base::Result<std::uint32_t> decode_version(base::ByteView pdu);

struct FormatsPdu {
  std::vector<AudioFormat> formats;
  // As read; on encode, absent means the size of the PDU without its ExtraData (what the client
  // must send; the server's value is arbitrary).
  std::optional<std::uint32_t> cb_size_formats_packet;
  bool operator==(const FormatsPdu&) const = default;
};
// The most formats a Sound Formats PDU may carry.
inline constexpr std::uint32_t kMaxFormats = 1'024;
base::Result<base::Bytes> encode_formats(const FormatsPdu& p);
// NumFormats past kMaxFormats, or more entries than the PDU holds, is an error; ExtraData after
// the entries is ignored.
base::Result<FormatsPdu> decode_formats(base::ByteView pdu);

struct OpenPdu {
  std::uint32_t frames_per_packet = 0;
  std::uint32_t initial_format = 0;
  AudioFormat format;  // its extra data is the ExtraFormatData (e.g. WAVEFORMATEXTENSIBLE)
  bool operator==(const OpenPdu&) const = default;
};
base::Result<base::Bytes> encode_open(const OpenPdu& p);
base::Result<OpenPdu> decode_open(base::ByteView pdu);

base::Bytes encode_open_reply(std::uint32_t result);
base::Result<std::uint32_t> decode_open_reply(base::ByteView pdu);

base::Bytes encode_incoming_data();
base::Status decode_incoming_data(base::ByteView pdu);

base::Bytes encode_data(base::ByteView samples);
// The samples: a view into `pdu` after the MessageId.
base::Result<base::ByteView> decode_data(base::ByteView pdu);

base::Bytes encode_format_change(std::uint32_t new_format);
base::Result<std::uint32_t> decode_format_change(base::ByteView pdu);

}  // namespace rdp::audin
