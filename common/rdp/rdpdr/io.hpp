// Device I/O requests (IRPs, server → client) and their completions (client → server) of
// MS-RDPEFS: create, close, read, write, device control, query/set information, query/set
// volume information, directory control and lock control, each encoded and decoded here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/core/encodable.hpp"
#include "common/rdp/rdpdr/pdu.hpp"

namespace rdp::rdpdr {

inline constexpr std::uint32_t IRP_MJ_CREATE = 0x00;
inline constexpr std::uint32_t IRP_MJ_CLOSE = 0x02;
inline constexpr std::uint32_t IRP_MJ_READ = 0x03;
inline constexpr std::uint32_t IRP_MJ_WRITE = 0x04;
inline constexpr std::uint32_t IRP_MJ_QUERY_INFORMATION = 0x05;
inline constexpr std::uint32_t IRP_MJ_SET_INFORMATION = 0x06;
inline constexpr std::uint32_t IRP_MJ_FLUSH_BUFFERS = 0x09;
inline constexpr std::uint32_t IRP_MJ_QUERY_VOLUME_INFORMATION = 0x0A;
inline constexpr std::uint32_t IRP_MJ_SET_VOLUME_INFORMATION = 0x0B;
inline constexpr std::uint32_t IRP_MJ_DIRECTORY_CONTROL = 0x0C;
inline constexpr std::uint32_t IRP_MJ_DEVICE_CONTROL = 0x0E;
inline constexpr std::uint32_t IRP_MJ_LOCK_CONTROL = 0x11;
inline constexpr std::uint32_t IRP_MJ_QUERY_SECURITY = 0x14;
inline constexpr std::uint32_t IRP_MJ_SET_SECURITY = 0x15;
inline constexpr std::uint32_t IRP_MN_QUERY_DIRECTORY = 0x01;
inline constexpr std::uint32_t IRP_MN_NOTIFY_CHANGE_DIRECTORY = 0x02;

// CreateDisposition.
inline constexpr std::uint32_t FILE_SUPERSEDE = 0;
inline constexpr std::uint32_t FILE_OPEN = 1;
inline constexpr std::uint32_t FILE_CREATE = 2;
inline constexpr std::uint32_t FILE_OPEN_IF = 3;
inline constexpr std::uint32_t FILE_OVERWRITE = 4;
inline constexpr std::uint32_t FILE_OVERWRITE_IF = 5;
// CreateOptions.
inline constexpr std::uint32_t FILE_DIRECTORY_FILE = 0x00000001;
inline constexpr std::uint32_t FILE_NON_DIRECTORY_FILE = 0x00000040;
inline constexpr std::uint32_t FILE_DELETE_ON_CLOSE = 0x00001000;
// DR_CREATE_RSP Information.
inline constexpr std::uint8_t FILE_SUPERSEDED = 0;
inline constexpr std::uint8_t FILE_OPENED = 1;
inline constexpr std::uint8_t FILE_OVERWRITTEN = 3;
// DesiredAccess bits that ask for writing.
inline constexpr std::uint32_t FILE_WRITE_DATA = 0x00000002;
inline constexpr std::uint32_t FILE_APPEND_DATA = 0x00000004;
inline constexpr std::uint32_t DELETE_ACCESS = 0x00010000;
inline constexpr std::uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr std::uint32_t GENERIC_ALL = 0x10000000;
inline constexpr std::uint32_t MAXIMUM_ALLOWED = 0x02000000;
// Lock operations.
inline constexpr std::uint32_t RDP_LOWIO_OP_SHAREDLOCK = 2;
inline constexpr std::uint32_t RDP_LOWIO_OP_EXCLUSIVELOCK = 3;
inline constexpr std::uint32_t RDP_LOWIO_OP_UNLOCK = 4;
inline constexpr std::uint32_t RDP_LOWIO_OP_UNLOCK_MULTIPLE = 5;

// DR_DEVICE_IOREQUEST after the shared header (20 bytes).
struct DeviceIoRequest {
  std::uint32_t device_id = 0;
  std::uint32_t file_id = 0;
  std::uint32_t completion_id = 0;
  std::uint32_t major_function = 0;
  std::uint32_t minor_function = 0;
  template <class Io, class Self>
  static void fields(Io& io, Self& s) {
    io.u32("DeviceId", s.device_id);
    io.u32("FileId", s.file_id);
    io.u32("CompletionId", s.completion_id);
    io.u32("MajorFunction", s.major_function);
    io.u32("MinorFunction", s.minor_function);
  }
  bool operator==(const DeviceIoRequest&) const = default;
};

struct DeviceCreateRequest {
  DeviceIoRequest io;
  std::uint32_t desired_access = 0;
  std::uint64_t allocation_size = 0;
  std::uint32_t file_attributes = 0;
  std::uint32_t shared_access = 0;
  std::uint32_t create_disposition = 0;
  std::uint32_t create_options = 0;
  std::string path;  // relative to the drive root, backslash-separated; may hold any text
  bool operator==(const DeviceCreateRequest&) const = default;
};
struct DeviceCloseRequest {
  DeviceIoRequest io;
  bool operator==(const DeviceCloseRequest&) const = default;
};
struct DeviceReadRequest {
  DeviceIoRequest io;
  std::uint32_t length = 0;
  std::uint64_t offset = 0;
  bool operator==(const DeviceReadRequest&) const = default;
};
struct DeviceWriteRequest {
  DeviceIoRequest io;
  std::uint64_t offset = 0;
  base::Bytes data;
  bool operator==(const DeviceWriteRequest&) const = default;
};
struct DeviceControlRequest {
  DeviceIoRequest io;
  std::uint32_t output_buffer_length = 0;
  std::uint32_t io_control_code = 0;
  base::Bytes input_buffer;
  bool operator==(const DeviceControlRequest&) const = default;
};
// DR_DRIVE_QUERY_INFORMATION_REQ, DR_DRIVE_SET_INFORMATION_REQ,
// DR_DRIVE_QUERY_VOLUME_INFORMATION_REQ and DR_DRIVE_SET_VOLUME_INFORMATION_REQ share this
// layout; the major function tells them apart.
struct InformationRequest {
  DeviceIoRequest io;
  std::uint32_t fs_information_class = 0;
  base::Bytes buffer;  // the set buffer; query requests may carry one, the client ignores it
  bool operator==(const InformationRequest&) const = default;
};
struct QueryDirectoryRequest {
  DeviceIoRequest io;
  std::uint32_t fs_information_class = 0;
  std::uint8_t initial_query = 0;
  std::string path;  // empty: PathLength 0 (a follow-up query)
  bool operator==(const QueryDirectoryRequest&) const = default;
};
struct NotifyChangeDirectoryRequest {
  DeviceIoRequest io;
  std::uint8_t watch_tree = 0;
  std::uint32_t completion_filter = 0;
  bool operator==(const NotifyChangeDirectoryRequest&) const = default;
};
struct LockInfo {
  std::uint64_t length = 0;
  std::uint64_t offset = 0;
  bool operator==(const LockInfo&) const = default;
};
struct LockControlRequest {
  DeviceIoRequest io;
  std::uint32_t operation = 0;
  bool fail_immediately = false;  // the F bit
  std::vector<LockInfo> locks;
  bool operator==(const LockControlRequest&) const = default;
};
// Any other major function: the header alone (and whatever followed it, ignored).
struct OtherIoRequest {
  DeviceIoRequest io;
  bool operator==(const OtherIoRequest&) const = default;
};

using DriveIoRequest =
    std::variant<DeviceCreateRequest, DeviceCloseRequest, DeviceReadRequest, DeviceWriteRequest,
                 DeviceControlRequest, InformationRequest, QueryDirectoryRequest,
                 NotifyChangeDirectoryRequest, LockControlRequest, OtherIoRequest>;

const DeviceIoRequest& io_header(const DriveIoRequest& r);

// Decodes a DR_DEVICE_IOREQUEST after the shared header, by its major (and for directory
// control, minor) function. Lengths from the wire are checked against the bytes present before
// anything is allocated.
base::Result<DriveIoRequest> decode_io_request(base::ByteReader& r);
// Encodes the request with its shared header. Fails on path or data lengths past 2^32 - 1.
base::Result<base::Bytes> encode_io_request(const DriveIoRequest& req);
// The encoded size (shared header included).
size_t io_request_size(const DriveIoRequest& req);

// A request as an Encodable named "DR_DRIVE_CORE_DEVICE_IOREQUEST".
class IoRequestMessage final : public Encodable {
 public:
  explicit IoRequestMessage(DriveIoRequest req) : req_(std::move(req)) {}
  std::string_view name() const override { return "DR_DRIVE_CORE_DEVICE_IOREQUEST"; }
  size_t size() const override { return io_request_size(req_); }
  base::Status encode(std::span<std::uint8_t> out) const override;

 private:
  DriveIoRequest req_;
};

// ---- completions ----

// DR_DEVICE_IOCOMPLETION after the shared header (12 bytes).
struct DeviceIoResponse {
  std::uint32_t device_id = 0;
  std::uint32_t completion_id = 0;
  NtStatus io_status = STATUS_SUCCESS;
  template <class Io, class Self>
  static void fields(Io& io, Self& s) {
    io.u32("DeviceId", s.device_id);
    io.u32("CompletionId", s.completion_id);
    io.u32("IoStatus", s.io_status);
  }
  static base::Result<DeviceIoResponse> decode(base::ByteReader& r);
  bool operator==(const DeviceIoResponse&) const = default;
};

struct DeviceCreateResponse {
  DeviceIoResponse io;
  std::uint32_t file_id = 0;
  std::uint8_t information = 0;
  static base::Result<DeviceCreateResponse> decode(base::ByteReader& r);
  bool operator==(const DeviceCreateResponse&) const = default;
};
struct DeviceCloseResponse {
  DeviceIoResponse io;
  bool operator==(const DeviceCloseResponse&) const = default;
};
struct DeviceReadResponse {
  DeviceIoResponse io;
  base::Bytes data;
  static base::Result<DeviceReadResponse> decode(base::ByteReader& r);
  bool operator==(const DeviceReadResponse&) const = default;
};
struct DeviceWriteResponse {
  DeviceIoResponse io;
  std::uint32_t length = 0;
  static base::Result<DeviceWriteResponse> decode(base::ByteReader& r);
  bool operator==(const DeviceWriteResponse&) const = default;
};
struct DeviceControlResponse {
  DeviceIoResponse io;
  base::Bytes output_buffer;
  static base::Result<DeviceControlResponse> decode(base::ByteReader& r);
  bool operator==(const DeviceControlResponse&) const = default;
};

// The replies that carry Length and a buffer: query information, query volume information,
// query directory and notify change (the buffer is an MS-FSCC structure, fscc.hpp), and set
// information / set volume information (Length only). `kind` picks the reported name and
// whether the optional padding byte is written.
enum class BufferReplyKind {
  QueryInformation,
  QueryVolumeInformation,
  QueryDirectory,
  NotifyChangeDirectory,
  SetInformation,
  SetVolumeInformation,
};
struct BufferResponse {
  DeviceIoResponse io;
  BufferReplyKind kind = BufferReplyKind::QueryInformation;
  std::uint32_t length = 0;  // for set replies: the size of the request's buffer
  base::Bytes buffer;        // for query replies: Length is buffer.size()
  static base::Result<BufferResponse> decode(base::ByteReader& r, BufferReplyKind kind);
  bool operator==(const BufferResponse&) const = default;
};
// DR_DRIVE_LOCK_RSP and any reply made of the header alone (DR_FLUSH and the like).
struct DeviceLockResponse {
  DeviceIoResponse io;
  bool operator==(const DeviceLockResponse&) const = default;
};
struct EmptyResponse {
  DeviceIoResponse io;
  bool operator==(const EmptyResponse&) const = default;
};

using IoCompletion =
    std::variant<DeviceCreateResponse, DeviceCloseResponse, DeviceReadResponse, DeviceWriteResponse,
                 DeviceControlResponse, BufferResponse, DeviceLockResponse, EmptyResponse>;

const DeviceIoResponse& io_header(const IoCompletion& c);
std::string_view io_completion_name(const IoCompletion& c);
// Encodes the completion with its shared header.
base::Result<base::Bytes> encode_io_completion(const IoCompletion& c);

}  // namespace rdp::rdpdr
