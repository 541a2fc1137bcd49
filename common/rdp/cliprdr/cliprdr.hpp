// Clipboard static channel (MS-RDPECLIP): every PDU behind the 8-byte CLIPRDR_HEADER, and the
// CLIPRDR_FILELIST of FILEDESCRIPTORW entries carried in a format data response. Shared by the
// server's and the client's clipboard channels; no clipboard behaviour lives here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace rdp::cliprdr {

inline constexpr std::string_view kChannelName = "cliprdr";

// CLIPRDR_HEADER msgType.
inline constexpr std::uint16_t CB_MONITOR_READY = 0x0001;
inline constexpr std::uint16_t CB_FORMAT_LIST = 0x0002;
inline constexpr std::uint16_t CB_FORMAT_LIST_RESPONSE = 0x0003;
inline constexpr std::uint16_t CB_FORMAT_DATA_REQUEST = 0x0004;
inline constexpr std::uint16_t CB_FORMAT_DATA_RESPONSE = 0x0005;
inline constexpr std::uint16_t CB_TEMP_DIRECTORY = 0x0006;
inline constexpr std::uint16_t CB_CLIP_CAPS = 0x0007;
inline constexpr std::uint16_t CB_FILECONTENTS_REQUEST = 0x0008;
inline constexpr std::uint16_t CB_FILECONTENTS_RESPONSE = 0x0009;
inline constexpr std::uint16_t CB_LOCK_CLIPDATA = 0x000A;
inline constexpr std::uint16_t CB_UNLOCK_CLIPDATA = 0x000B;

// CLIPRDR_HEADER msgFlags.
inline constexpr std::uint16_t CB_RESPONSE_OK = 0x0001;
inline constexpr std::uint16_t CB_RESPONSE_FAIL = 0x0002;
inline constexpr std::uint16_t CB_ASCII_NAMES = 0x0004;

// General capability set.
inline constexpr std::uint16_t CB_CAPSTYPE_GENERAL = 0x0001;
inline constexpr std::uint32_t CB_CAPS_VERSION_1 = 0x00000001;
inline constexpr std::uint32_t CB_CAPS_VERSION_2 = 0x00000002;
inline constexpr std::uint32_t CB_USE_LONG_FORMAT_NAMES = 0x00000002;
inline constexpr std::uint32_t CB_STREAM_FILECLIP_ENABLED = 0x00000004;
inline constexpr std::uint32_t CB_FILECLIP_NO_FILE_PATHS = 0x00000008;
inline constexpr std::uint32_t CB_CAN_LOCK_CLIPDATA = 0x00000010;
inline constexpr std::uint32_t CB_HUGE_FILE_SUPPORT_ENABLED = 0x00000020;

// CLIPRDR_FILECONTENTS_REQUEST dwFlags.
inline constexpr std::uint32_t FILECONTENTS_SIZE = 0x00000001;
inline constexpr std::uint32_t FILECONTENTS_RANGE = 0x00000002;

// FILEDESCRIPTORW flags and the file attributes used with them.
inline constexpr std::uint32_t FD_ATTRIBUTES = 0x00000004;
inline constexpr std::uint32_t FD_WRITESTIME = 0x00000020;
inline constexpr std::uint32_t FD_FILESIZE = 0x00000040;
inline constexpr std::uint32_t FD_SHOWPROGRESSUI = 0x00004000;
inline constexpr std::uint32_t FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr std::uint32_t FILE_ATTRIBUTE_HIDDEN = 0x00000002;
inline constexpr std::uint32_t FILE_ATTRIBUTE_SYSTEM = 0x00000004;
inline constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr std::uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
inline constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x00000080;

// Well-known clipboard format ids and the registered names the channels exchange.
inline constexpr std::uint32_t CF_TEXT = 1;
inline constexpr std::uint32_t CF_DIB = 8;
inline constexpr std::uint32_t CF_UNICODETEXT = 13;
inline constexpr std::uint32_t CF_DIBV5 = 17;
inline constexpr std::string_view kFileGroupDescriptorW = "FileGroupDescriptorW";
inline constexpr std::string_view kHtmlFormat = "HTML Format";
inline constexpr std::string_view kRichTextFormat = "Rich Text Format";
inline constexpr std::string_view kPreferredDropEffect = "Preferred DropEffect";

inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kFileDescriptorSize = 592;
// cFileName holds 260 UTF-16 code units, the terminating NUL included.
inline constexpr size_t kMaxFileNameUnits = 259;
// The most descriptors a file list may carry; larger lists are refused, never allocated.
inline constexpr std::uint32_t kMaxFileListItems = 10'000;
// The most entries a format list may carry.
inline constexpr size_t kMaxFormats = 1'024;
// wszTempDir: 260 UTF-16 code units.
inline constexpr size_t kTempDirBytes = 520;

// One PDU split at its header. `body` views the dataLen bytes after the header.
struct ClipPdu {
  std::uint16_t msg_type = 0;
  std::uint16_t msg_flags = 0;
  base::ByteView body;
  bool ok() const { return (msg_flags & CB_RESPONSE_OK) != 0; }
  bool failed() const { return (msg_flags & CB_RESPONSE_FAIL) != 0; }
};

// Reads CLIPRDR_HEADER; dataLen past the input is an error, bytes beyond dataLen are ignored.
base::Result<ClipPdu> decode_header(base::ByteView pdu);
// Header (with dataLen = body size) followed by the body.
base::Bytes encode_pdu(std::uint16_t msg_type, std::uint16_t msg_flags, base::ByteView body);

// ---- capabilities -----------------------------------------------------------------------------

struct GeneralCapability {
  std::uint32_t version = CB_CAPS_VERSION_2;
  std::uint32_t general_flags = 0;
  bool operator==(const GeneralCapability&) const = default;
};

// CLIPRDR_CAPS with the one general set.
base::Bytes encode_capabilities(const GeneralCapability& general);
// The general set of a CB_CLIP_CAPS PDU; sets of other types are skipped. A PDU without a
// general set yields the defaults the document gives for an absent one (version 1, no flags).
base::Result<GeneralCapability> decode_capabilities(const ClipPdu& pdu);

base::Bytes encode_monitor_ready();

// ---- format list ------------------------------------------------------------------------------

struct ClipboardFormat {
  std::uint32_t id = 0;
  std::string name;  // UTF-8; empty for the predefined formats
  bool operator==(const ClipboardFormat&) const = default;
};

// How format names travel: long (CB_USE_LONG_FORMAT_NAMES negotiated by both sides) or short
// 32-byte fields, UTF-16LE unless `ascii` (the CB_ASCII_NAMES message flag).
struct FormatNameMode {
  bool long_names = true;
  bool ascii = false;
};

// CB_FORMAT_LIST. Short names are cut to fit their field (15 UTF-16 units or 31 ASCII bytes).
base::Bytes encode_format_list(std::span<const ClipboardFormat> formats, FormatNameMode mode);
// `long_names` is the negotiated mode; ASCII short names are taken from the message flag.
base::Result<std::vector<ClipboardFormat>> decode_format_list(const ClipPdu& pdu, bool long_names);
base::Bytes encode_format_list_response(bool ok);

// ---- format data ------------------------------------------------------------------------------

base::Bytes encode_format_data_request(std::uint32_t requested_format_id);
base::Result<std::uint32_t> decode_format_data_request(const ClipPdu& pdu);

struct FormatDataResponse {
  bool ok = true;
  base::Bytes data;  // empty on failure
};
base::Bytes encode_format_data_response(const FormatDataResponse& r);
base::Result<FormatDataResponse> decode_format_data_response(const ClipPdu& pdu);

// ---- temporary directory, locks ----------------------------------------------------------------

// A path longer than 259 UTF-16 units is an error.
base::Result<base::Bytes> encode_temp_directory(std::string_view path);
base::Result<std::string> decode_temp_directory(const ClipPdu& pdu);

base::Bytes encode_lock_clipdata(std::uint32_t clip_data_id);
base::Bytes encode_unlock_clipdata(std::uint32_t clip_data_id);
// The clipDataId of a CB_LOCK_CLIPDATA or CB_UNLOCK_CLIPDATA PDU.
base::Result<std::uint32_t> decode_clipdata_id(const ClipPdu& pdu);

// ---- file contents ------------------------------------------------------------------------------

struct FileContentsRequest {
  std::uint32_t stream_id = 0;
  std::int32_t lindex = 0;
  std::uint32_t dw_flags = FILECONTENTS_SIZE;
  std::uint64_t position = 0;  // nPositionLow / nPositionHigh
  std::uint32_t cb_requested = 8;
  std::optional<std::uint32_t> clip_data_id;  // present only when locking was negotiated
  bool is_size() const { return dw_flags & FILECONTENTS_SIZE; }
  bool is_range() const { return dw_flags & FILECONTENTS_RANGE; }
  bool operator==(const FileContentsRequest&) const = default;
};

base::Bytes encode_file_contents_request(const FileContentsRequest& r);
// Exactly one of FILECONTENTS_SIZE and FILECONTENTS_RANGE must be set; a size request must ask
// for 8 bytes. clipDataId is read when the body carries it.
base::Result<FileContentsRequest> decode_file_contents_request(const ClipPdu& pdu);
// The fields as sent, without the rules on dwFlags and cbRequested: for a peer that answers
// every request, unusual ones included.
base::Result<FileContentsRequest> read_file_contents_request(const ClipPdu& pdu);

struct FileContentsResponse {
  bool ok = true;
  std::uint32_t stream_id = 0;
  base::Bytes data;  // for a size request: the size as 8 little-endian bytes
};
base::Bytes encode_file_contents_response(const FileContentsResponse& r);
// The answer to a FILECONTENTS_SIZE request.
base::Bytes encode_file_size_response(std::uint32_t stream_id, std::uint64_t size);
// A failure without even a streamId decodes with stream id 0.
base::Result<FileContentsResponse> decode_file_contents_response(const ClipPdu& pdu);
// The size carried in the data of a successful FILECONTENTS_SIZE response.
base::Result<std::uint64_t> decode_file_size(base::ByteView data);

// ---- file list
// ------------------------------------------------------------------------------------

// One FILEDESCRIPTORW as the channels use it. On the wire dwFlags is FD_SHOWPROGRESSUI plus
// FD_ATTRIBUTES, FD_WRITESTIME and FD_FILESIZE for the fields present, and cFileName is
// `relative_path`, a backslash and `name` (the name alone when there is no relative path).
// Decoding splits cFileName at its last backslash; the parts are the peer's text, unchecked:
// whoever turns them into local paths must sanitise them.
struct FileDescriptor {
  std::string name;                              // UTF-8, the last path component
  std::optional<std::string> relative_path;      // folders above the entry, joined with '\'
  std::optional<std::uint32_t> attributes;       // FILE_ATTRIBUTE_*
  std::optional<std::uint64_t> size;             // bytes
  std::optional<std::uint64_t> last_write_time;  // FILETIME: 100 ns units since 1601-01-01 UTC
  bool is_directory() const { return attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY); }
  // cFileName as sent.
  std::string wire_name() const;
  bool operator==(const FileDescriptor&) const = default;
};

// CLIPRDR_FILELIST (the data of a FileGroupDescriptorW response). More than kMaxFileListItems
// entries, or a name longer than kMaxFileNameUnits, is an error.
base::Result<base::Bytes> encode_file_list(std::span<const FileDescriptor> files);
base::Result<std::vector<FileDescriptor>> decode_file_list(base::ByteView data);

}  // namespace rdp::cliprdr
