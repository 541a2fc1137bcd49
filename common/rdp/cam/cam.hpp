// Video-capture redirection (MS-RDPECAM): every PDU starts with Version u8 and MessageId u8.
// The messages the camera channels use, both directions, and MEDIA_TYPE_DESCRIPTION. No
// capture or decoding behaviour lives here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace rdp::cam {

inline constexpr std::string_view kEnumeratorChannel = "RDCamera_Device_Enumerator";

inline constexpr std::uint8_t SuccessResponse = 1;
inline constexpr std::uint8_t ErrorResponse = 2;
inline constexpr std::uint8_t SelectVersionRequest = 3;
inline constexpr std::uint8_t SelectVersionResponse = 4;
inline constexpr std::uint8_t DeviceAddedNotification = 5;
inline constexpr std::uint8_t DeviceRemovedNotification = 6;
inline constexpr std::uint8_t ActivateDeviceRequest = 7;
inline constexpr std::uint8_t DeactivateDeviceRequest = 8;
inline constexpr std::uint8_t StreamListRequest = 9;
inline constexpr std::uint8_t StreamListResponse = 10;
inline constexpr std::uint8_t MediaTypeListRequest = 11;
inline constexpr std::uint8_t MediaTypeListResponse = 12;
inline constexpr std::uint8_t StartStreamsRequest = 15;
inline constexpr std::uint8_t SampleRequest = 17;
inline constexpr std::uint8_t SampleResponse = 18;
inline constexpr std::uint8_t SampleErrorResponse = 19;

// MEDIA_TYPE_DESCRIPTION Format values.
inline constexpr std::uint8_t FormatH264 = 1;
inline constexpr std::uint8_t FormatMjpg = 2;
inline constexpr std::uint8_t FormatYuy2 = 3;
inline constexpr std::uint8_t FormatNv12 = 4;
inline constexpr std::uint8_t FormatI420 = 5;
inline constexpr std::uint8_t FormatRgb24 = 6;
inline constexpr std::uint8_t FormatRgb32 = 7;
// MEDIA_TYPE_DESCRIPTION Flags.
inline constexpr std::uint8_t DecodingRequired = 0x01;

inline constexpr size_t kHeaderSize = 2;
inline constexpr size_t kMediaTypeSize = 26;

struct MediaType {
  std::uint8_t format = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate_numerator = 0;
  std::uint32_t frame_rate_denominator = 0;
  std::uint32_t pixel_aspect_ratio_numerator = 0;
  std::uint32_t pixel_aspect_ratio_denominator = 0;
  std::uint8_t flags = 0;
  bool operator==(const MediaType&) const = default;
};

struct Header {
  std::uint8_t version = 0;
  std::uint8_t message_id = 0;
};
// The two header bytes; a shorter PDU is an error.
base::Result<Header> decode_header(base::ByteView pdu);

// A PDU of only a header (SuccessResponse, SelectVersionRequest/Response, ActivateDevice,
// StreamListRequest, SampleErrorResponse).
base::Bytes encode_bare(std::uint8_t version, std::uint8_t message_id);

void write_media_type(base::ByteWriter& w, const MediaType& m);
base::Result<MediaType> read_media_type(base::ByteReader& r);

base::Bytes encode_error_response(std::uint8_t version, std::uint32_t error_code);
// ErrorCode, 0 when the PDU is too short to carry one.
std::uint32_t decode_error_response(base::ByteView pdu);

// DeviceName as UTF-16LE with its NUL unit, then VirtualChannelName as 8-bit with its NUL.
base::Bytes encode_device_added(std::uint8_t version, std::string_view device_name,
                                std::string_view channel);
struct DeviceAdded {
  std::string device_name;
  std::string virtual_channel;  // empty without a terminated DeviceName
};
// Never fails: missing terminators end the fields, invalid text is replaced.
DeviceAdded decode_device_added(base::ByteView pdu);
base::Bytes encode_device_removed(std::uint8_t version, std::string_view channel);
std::string decode_device_removed(base::ByteView pdu);

base::Bytes encode_stream_index(std::uint8_t version, std::uint8_t message_id,
                                std::uint8_t stream_index);

base::Bytes encode_media_type_list(std::uint8_t version, const std::vector<MediaType>& types);
// The complete descriptions from offset 2; a trailing partial one is ignored.
std::vector<MediaType> decode_media_type_list(base::ByteView pdu);

base::Bytes encode_start_streams(std::uint8_t version, std::uint8_t stream_index,
                                 const MediaType& m);
struct StartStreams {
  std::uint8_t stream_index = 0;
  MediaType media_type;
};
base::Result<StartStreams> decode_start_streams(base::ByteView pdu);

base::Bytes encode_sample_response(std::uint8_t version, std::uint8_t stream_index,
                                   base::ByteView sample);
// The sample bytes from offset 3 (empty for a PDU of 3 bytes or fewer).
base::ByteView sample_of(base::ByteView pdu);

}  // namespace rdp::cam
