#include "common/rdp/rdpdr/io.hpp"

#include <cstring>
#include <limits>

#include "common/base/utf16.hpp"
#include "common/rdp/core/pdu_error.hpp"
#include "common/rdp/rdpdr/fields.hpp"

namespace rdp::rdpdr {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

constexpr std::string_view kRequest = "DR_DEVICE_IOREQUEST";
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// The fixed fields after DR_DEVICE_IOREQUEST, one list per request layout.
struct CreateFields {
  std::uint32_t desired_access = 0;
  std::uint64_t allocation_size = 0;
  std::uint32_t file_attributes = 0;
  std::uint32_t shared_access = 0;
  std::uint32_t create_disposition = 0;
  std::uint32_t create_options = 0;
  std::uint32_t path_length = 0;
  template <class Io, class Self>
  static void fields(Io& io, Self& s) {
    io.u32("DesiredAccess", s.desired_access);
    io.u64("AllocationSize", s.allocation_size);
    io.u32("FileAttributes", s.file_attributes);
    io.u32("SharedAccess", s.shared_access);
    io.u32("CreateDisposition", s.create_disposition);
    io.u32("CreateOptions", s.create_options);
    io.u32("PathLength", s.path_length);
  }
};
struct CloseFields {
  template <class Io, class Self>
  static void fields(Io& io, Self&) {
    io.pad("Padding", 32);
  }
};
struct ReadWriteFields {
  std::uint32_t length = 0;
  std::uint64_t offset = 0;
  template <class Io, class Self>
  static void fields(Io& io, Self& s) {
    io.u32("Length", s.length);
    io.u64("Offset", s.offset);
    io.pad("Padding", 20);
  }
};
struct ControlFields {
  std::uint32_t output_buffer_length = 0;
  std::uint32_t input_buffer_length = 0;
  std::uint32_t io_control_code = 0;
  template <class Io, class Self>
  static void fields(Io& io, Self& s) {
    io.u32("OutputBufferLength", s.output_buffer_length);
    io.u32("InputBufferLength", s.input_buffer_length);
    io.u32("IoControlCode", s.io_control_code);
    io.pad("Padding", 20);
  }
};
struct InformationFields {
  std::uint32_t fs_information_class = 0;
  std::uint32_t length = 0;
  template <class Io, class Self>
  static void fields(Io& io, Self& s) {
    io.u32("FsInformationClass", s.fs_information_class);
    io.u32("Length", s.length);
    io.pad("Padding", 24);
  }
};
struct QueryDirectoryFields {
  std::uint32_t fs_information_class = 0;
  std::uint8_t initial_query = 0;
  std::uint32_t path_length = 0;
  template <class Io, class Self>
  static void fields(Io& io, Self& s) {
    io.u32("FsInformationClass", s.fs_information_class);
    io.u8("InitialQuery", s.initial_query);
    io.u32("PathLength", s.path_length);
    io.pad("Padding", 23);
  }
};
struct NotifyFields {
  std::uint8_t watch_tree = 0;
  std::uint32_t completion_filter = 0;
  template <class Io, class Self>
  static void fields(Io& io, Self& s) {
    io.u8("WatchTree", s.watch_tree);
    io.u32("CompletionFilter", s.completion_filter);
    io.pad("Padding", 27);
  }
};
struct LockFields {
  std::uint32_t operation = 0;
  std::uint32_t flags = 0;  // bit 0: F
  std::uint32_t num_locks = 0;
  template <class Io, class Self>
  static void fields(Io& io, Self& s) {
    io.u32("Operation", s.operation);
    io.u32("F", s.flags);
    io.u32("NumLocks", s.num_locks);
    io.pad("Padding2", 20);
  }
};
struct LockInfoFields {
  std::uint64_t length = 0;
  std::uint64_t offset = 0;
  template <class Io, class Self>
  static void fields(Io& io, Self& s) {
    io.u64("Length", s.length);
    io.u64("Offset", s.offset);
  }
};

// A path of `nbytes` UTF-16LE bytes: one terminating NUL is dropped; NULs inside stay in the
// text (U+0000) so that the user of the path can refuse it.
base::Result<std::string> read_path(base::ByteReader& r, std::uint32_t nbytes,
                                    std::string_view what) {
  if (r.remaining() < nbytes) return not_enough_bytes(what, r.remaining(), nbytes);
  if (nbytes % 2) return invalid_field(what, "PathLength", "odd length");
  auto raw = r.bytes(nbytes, "Path");
  std::u16string units(nbytes / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
  if (!units.empty() && units.back() == u'\0') units.pop_back();
  return base::utf16_to_utf8_lossy(units);
}

base::Result<base::Bytes> read_buffer(base::ByteReader& r, std::uint32_t n, std::string_view what) {
  if (r.remaining() < n) return not_enough_bytes(what, r.remaining(), n);
  auto b = r.bytes(n, "Buffer");
  return base::Bytes(b.begin(), b.end());
}

// UTF-16LE with a NUL, or nothing for the empty text when `empty_is_none`.
base::Result<base::Bytes> path_bytes(const std::string& path, bool empty_is_none) {
  base::Bytes b;
  if (path.empty() && empty_is_none) return b;
  base::append_utf16le(b, path);
  b.push_back(0);
  b.push_back(0);
  if (b.size() > kMaxU32) return invalid_field(kRequest, "PathLength", "too long");
  return b;
}

base::Status check_length(size_t n, std::string_view field) {
  if (n > kMaxU32) return invalid_field(kRequest, field, "too long");
  return {};
}

void write_io(base::ByteWriter& w, PacketId id, const DeviceIoRequest& io) {
  fields::write(SharedHeader{RDPDR_CTYP_CORE, static_cast<std::uint16_t>(id)}, w);
  fields::write(io, w);
}

base::Status encode_request(const DriveIoRequest& req, base::ByteWriter& w) {
  write_io(w, PacketId::CoreDeviceIoRequest, io_header(req));
  return std::visit(
      Overload{
          [&](const DeviceCreateRequest& c) -> base::Status {
            auto p = KX_TRY(path_bytes(c.path, false));
            fields::write(CreateFields{c.desired_access, c.allocation_size, c.file_attributes,
                                       c.shared_access, c.create_disposition, c.create_options,
                                       static_cast<std::uint32_t>(p.size())},
                          w);
            w.bytes(p);
            return {};
          },
          [&](const DeviceCloseRequest&) -> base::Status {
            fields::write(CloseFields{}, w);
            return {};
          },
          [&](const DeviceReadRequest& rd) -> base::Status {
            fields::write(ReadWriteFields{rd.length, rd.offset}, w);
            return {};
          },
          [&](const DeviceWriteRequest& wr) -> base::Status {
            KX_TRY(check_length(wr.data.size(), "Length"));
            fields::write(ReadWriteFields{static_cast<std::uint32_t>(wr.data.size()), wr.offset},
                          w);
            w.bytes(wr.data);
            return {};
          },
          [&](const DeviceControlRequest& c) -> base::Status {
            KX_TRY(check_length(c.input_buffer.size(), "InputBufferLength"));
            fields::write(
                ControlFields{c.output_buffer_length,
                              static_cast<std::uint32_t>(c.input_buffer.size()), c.io_control_code},
                w);
            w.bytes(c.input_buffer);
            return {};
          },
          [&](const InformationRequest& i) -> base::Status {
            KX_TRY(check_length(i.buffer.size(), "Length"));
            fields::write(InformationFields{i.fs_information_class,
                                            static_cast<std::uint32_t>(i.buffer.size())},
                          w);
            w.bytes(i.buffer);
            return {};
          },
          [&](const QueryDirectoryRequest& q) -> base::Status {
            auto p = KX_TRY(path_bytes(q.path, true));
            fields::write(QueryDirectoryFields{q.fs_information_class, q.initial_query,
                                               static_cast<std::uint32_t>(p.size())},
                          w);
            w.bytes(p);
            return {};
          },
          [&](const NotifyChangeDirectoryRequest& n) -> base::Status {
            fields::write(NotifyFields{n.watch_tree, n.completion_filter}, w);
            return {};
          },
          [&](const LockControlRequest& l) -> base::Status {
            KX_TRY(check_length(l.locks.size(), "NumLocks"));
            fields::write(LockFields{l.operation, l.fail_immediately ? 1u : 0u,
                                     static_cast<std::uint32_t>(l.locks.size())},
                          w);
            for (const auto& k : l.locks) fields::write(LockInfoFields{k.length, k.offset}, w);
            return {};
          },
          [&](const OtherIoRequest&) -> base::Status { return {}; },
      },
      req);
}

}  // namespace

const DeviceIoRequest& io_header(const DriveIoRequest& r) {
  return std::visit([](const auto& v) -> const DeviceIoRequest& { return v.io; }, r);
}

base::Result<DriveIoRequest> decode_io_request(base::ByteReader& r) {
  auto io = KX_TRY(fields::read<DeviceIoRequest>(r, kRequest));
  switch (io.major_function) {
    case IRP_MJ_CREATE: {
      constexpr std::string_view what = "DR_CREATE_REQ";
      auto f = KX_TRY(fields::read<CreateFields>(r, what));
      DeviceCreateRequest c{io,
                            f.desired_access,
                            f.allocation_size,
                            f.file_attributes,
                            f.shared_access,
                            f.create_disposition,
                            f.create_options,
                            KX_TRY(read_path(r, f.path_length, what))};
      return DriveIoRequest(std::move(c));
    }
    case IRP_MJ_CLOSE:
      KX_TRY(fields::read<CloseFields>(r, "DR_CLOSE_REQ"));
      return DriveIoRequest(DeviceCloseRequest{io});
    case IRP_MJ_READ: {
      auto f = KX_TRY(fields::read<ReadWriteFields>(r, "DR_READ_REQ"));
      return DriveIoRequest(DeviceReadRequest{io, f.length, f.offset});
    }
    case IRP_MJ_WRITE: {
      constexpr std::string_view what = "DR_WRITE_REQ";
      auto f = KX_TRY(fields::read<ReadWriteFields>(r, what));
      return DriveIoRequest(
          DeviceWriteRequest{io, f.offset, KX_TRY(read_buffer(r, f.length, what))});
    }
    case IRP_MJ_DEVICE_CONTROL: {
      constexpr std::string_view what = "DR_CONTROL_REQ";
      auto f = KX_TRY(fields::read<ControlFields>(r, what));
      return DriveIoRequest(
          DeviceControlRequest{io, f.output_buffer_length, f.io_control_code,
                               KX_TRY(read_buffer(r, f.input_buffer_length, what))});
    }
    case IRP_MJ_QUERY_INFORMATION:
    case IRP_MJ_SET_INFORMATION:
    case IRP_MJ_QUERY_VOLUME_INFORMATION:
    case IRP_MJ_SET_VOLUME_INFORMATION: {
      constexpr std::string_view what = "DR_DRIVE_INFORMATION_REQ";
      auto f = KX_TRY(fields::read<InformationFields>(r, what));
      // A query may announce a buffer it does not carry; only the set requests need theirs.
      bool is_set = io.major_function == IRP_MJ_SET_INFORMATION ||
                    io.major_function == IRP_MJ_SET_VOLUME_INFORMATION;
      base::Bytes buf;
      if (is_set || r.remaining() >= f.length) buf = KX_TRY(read_buffer(r, f.length, what));
      return DriveIoRequest(InformationRequest{io, f.fs_information_class, std::move(buf)});
    }
    case IRP_MJ_DIRECTORY_CONTROL:
      if (io.minor_function == IRP_MN_QUERY_DIRECTORY) {
        constexpr std::string_view what = "DR_DRIVE_QUERY_DIRECTORY_REQ";
        auto f = KX_TRY(fields::read<QueryDirectoryFields>(r, what));
        return DriveIoRequest(QueryDirectoryRequest{io, f.fs_information_class, f.initial_query,
                                                    KX_TRY(read_path(r, f.path_length, what))});
      }
      if (io.minor_function == IRP_MN_NOTIFY_CHANGE_DIRECTORY) {
        auto f = KX_TRY(fields::read<NotifyFields>(r, "DR_DRIVE_NOTIFY_CHANGE_DIRECTORY_REQ"));
        return DriveIoRequest(NotifyChangeDirectoryRequest{io, f.watch_tree, f.completion_filter});
      }
      return DriveIoRequest(OtherIoRequest{io});
    case IRP_MJ_LOCK_CONTROL: {
      constexpr std::string_view what = "DR_DRIVE_LOCK_REQ";
      auto f = KX_TRY(fields::read<LockFields>(r, what));
      if (r.remaining() / 16 < f.num_locks)
        return not_enough_bytes(what, r.remaining(), 16ull * f.num_locks);
      LockControlRequest l{io, f.operation, (f.flags & 1) != 0, {}};
      l.locks.reserve(f.num_locks);
      for (std::uint32_t i = 0; i < f.num_locks; ++i) {
        auto k = KX_TRY(fields::read<LockInfoFields>(r, what));
        l.locks.push_back(LockInfo{k.length, k.offset});
      }
      return DriveIoRequest(std::move(l));
    }
    default:
      return DriveIoRequest(OtherIoRequest{io});
  }
}

base::Result<base::Bytes> encode_io_request(const DriveIoRequest& req) {
  base::ByteWriter w;
  w.reserve(io_request_size(req));
  KX_TRY(encode_request(req, w));
  return w.take();
}

size_t io_request_size(const DriveIoRequest& req) {
  constexpr size_t base = kSharedHeaderSize + 20;
  auto path_size = [](const std::string& p, bool empty_is_none) -> size_t {
    if (p.empty() && empty_is_none) return 0;
    return 2 * base::utf8_to_utf16(p).size() + 2;
  };
  return base +
         std::visit(
             Overload{
                 [&](const DeviceCreateRequest& c) {
                   return fields::fixed_size<CreateFields>() + path_size(c.path, false);
                 },
                 [](const DeviceCloseRequest&) { return fields::fixed_size<CloseFields>(); },
                 [](const DeviceReadRequest&) { return fields::fixed_size<ReadWriteFields>(); },
                 [](const DeviceWriteRequest& w) {
                   return fields::fixed_size<ReadWriteFields>() + w.data.size();
                 },
                 [](const DeviceControlRequest& c) {
                   return fields::fixed_size<ControlFields>() + c.input_buffer.size();
                 },
                 [](const InformationRequest& i) {
                   return fields::fixed_size<InformationFields>() + i.buffer.size();
                 },
                 [&](const QueryDirectoryRequest& q) {
                   return fields::fixed_size<QueryDirectoryFields>() + path_size(q.path, true);
                 },
                 [](const NotifyChangeDirectoryRequest&) {
                   return fields::fixed_size<NotifyFields>();
                 },
                 [](const LockControlRequest& l) {
                   return fields::fixed_size<LockFields>() + 16 * l.locks.size();
                 },
                 [](const OtherIoRequest&) { return size_t{0}; },
             },
             req);
}

base::Status IoRequestMessage::encode(std::span<std::uint8_t> out) const {
  size_t n = size();
  if (out.size() < n) return not_enough_bytes(name(), out.size(), n);
  base::ByteWriter w;
  w.reserve(n);
  KX_TRY(encode_request(req_, w));
  std::memcpy(out.data(), w.buffer().data(), w.size());
  return {};
}

// ---- completions ----

base::Result<DeviceIoResponse> DeviceIoResponse::decode(base::ByteReader& r) {
  return fields::read<DeviceIoResponse>(r, "DR_DEVICE_IOCOMPLETION");
}

base::Result<DeviceCreateResponse> DeviceCreateResponse::decode(base::ByteReader& r) {
  auto io = KX_TRY(DeviceIoResponse::decode(r));
  if (r.remaining() < 5) return not_enough_bytes("DR_CREATE_RSP", r.remaining(), 5);
  DeviceCreateResponse c{io, r.u32le("FileId"), 0};
  c.information = r.u8("Information");
  return c;
}

base::Result<DeviceReadResponse> DeviceReadResponse::decode(base::ByteReader& r) {
  constexpr std::string_view what = "DR_READ_RSP";
  auto io = KX_TRY(DeviceIoResponse::decode(r));
  if (r.remaining() < 4) return not_enough_bytes(what, r.remaining(), 4);
  std::uint32_t n = r.u32le("Length");
  return DeviceReadResponse{io, KX_TRY(read_buffer(r, n, what))};
}

base::Result<DeviceWriteResponse> DeviceWriteResponse::decode(base::ByteReader& r) {
  auto io = KX_TRY(DeviceIoResponse::decode(r));
  if (r.remaining() < 4) return not_enough_bytes("DR_WRITE_RSP", r.remaining(), 4);
  return DeviceWriteResponse{io, r.u32le("Length")};
}

base::Result<DeviceControlResponse> DeviceControlResponse::decode(base::ByteReader& r) {
  constexpr std::string_view what = "DR_CONTROL_RSP";
  auto io = KX_TRY(DeviceIoResponse::decode(r));
  if (r.remaining() < 4) return not_enough_bytes(what, r.remaining(), 4);
  std::uint32_t n = r.u32le("OutputBufferLength");
  return DeviceControlResponse{io, KX_TRY(read_buffer(r, n, what))};
}

namespace {
std::string_view buffer_reply_name(BufferReplyKind k) {
  switch (k) {
    case BufferReplyKind::QueryInformation:
      return "DR_DRIVE_QUERY_INFORMATION_RSP";
    case BufferReplyKind::QueryVolumeInformation:
      return "DR_DRIVE_QUERY_VOLUME_INFORMATION_RSP";
    case BufferReplyKind::QueryDirectory:
      return "DR_DRIVE_QUERY_DIRECTORY_RSP";
    case BufferReplyKind::NotifyChangeDirectory:
      return "DR_DRIVE_NOTIFY_CHANGE_DIRECTORY_RSP";
    case BufferReplyKind::SetInformation:
      return "DR_DRIVE_SET_INFORMATION_RSP";
    case BufferReplyKind::SetVolumeInformation:
      return "DR_DRIVE_SET_VOLUME_INFORMATION_RSP";
  }
  return "DR_DEVICE_IOCOMPLETION";
}
bool is_set_reply(BufferReplyKind k) {
  return k == BufferReplyKind::SetInformation || k == BufferReplyKind::SetVolumeInformation;
}
}  // namespace

base::Result<BufferResponse> BufferResponse::decode(base::ByteReader& r, BufferReplyKind kind) {
  std::string_view what = buffer_reply_name(kind);
  auto io = KX_TRY(DeviceIoResponse::decode(r));
  if (r.remaining() < 4) return not_enough_bytes(what, r.remaining(), 4);
  BufferResponse b{io, kind, r.u32le("Length"), {}};
  if (!is_set_reply(kind)) b.buffer = KX_TRY(read_buffer(r, b.length, what));
  return b;
}

const DeviceIoResponse& io_header(const IoCompletion& c) {
  return std::visit([](const auto& v) -> const DeviceIoResponse& { return v.io; }, c);
}

std::string_view io_completion_name(const IoCompletion& c) {
  return std::visit(
      Overload{
          [](const DeviceCreateResponse&) -> std::string_view { return "DR_CREATE_RSP"; },
          [](const DeviceCloseResponse&) -> std::string_view { return "DR_CLOSE_RSP"; },
          [](const DeviceReadResponse&) -> std::string_view { return "DR_READ_RSP"; },
          [](const DeviceWriteResponse&) -> std::string_view { return "DR_WRITE_RSP"; },
          [](const DeviceControlResponse&) -> std::string_view { return "DR_CONTROL_RSP"; },
          [](const BufferResponse& b) { return buffer_reply_name(b.kind); },
          [](const DeviceLockResponse&) -> std::string_view { return "DR_DRIVE_LOCK_RSP"; },
          [](const EmptyResponse&) -> std::string_view { return "EmptyResponse"; },
      },
      c);
}

base::Result<base::Bytes> encode_io_completion(const IoCompletion& c) {
  base::ByteWriter w;
  fields::write(
      SharedHeader{RDPDR_CTYP_CORE, static_cast<std::uint16_t>(PacketId::CoreDeviceIoCompletion)},
      w);
  fields::write(io_header(c), w);
  base::Status st =
      std::visit(Overload{
                     [&](const DeviceCreateResponse& v) -> base::Status {
                       w.u32le(v.file_id);
                       w.u8(v.information);
                       return {};
                     },
                     [&](const DeviceCloseResponse&) -> base::Status {
                       w.zeros(4);
                       return {};
                     },
                     [&](const DeviceReadResponse& v) -> base::Status {
                       KX_TRY(check_length(v.data.size(), "Length"));
                       w.reserve(4 + v.data.size());
                       w.u32le(static_cast<std::uint32_t>(v.data.size()));
                       w.bytes(v.data);
                       return {};
                     },
                     [&](const DeviceWriteResponse& v) -> base::Status {
                       w.u32le(v.length);
                       w.u8(0);
                       return {};
                     },
                     [&](const DeviceControlResponse& v) -> base::Status {
                       KX_TRY(check_length(v.output_buffer.size(), "OutputBufferLength"));
                       w.u32le(static_cast<std::uint32_t>(v.output_buffer.size()));
                       w.bytes(v.output_buffer);
                       return {};
                     },
                     [&](const BufferResponse& v) -> base::Status {
                       if (is_set_reply(v.kind)) {
                         w.u32le(v.length);
                         if (v.kind == BufferReplyKind::SetInformation) w.u8(0);
                         return {};
                       }
                       KX_TRY(check_length(v.buffer.size(), "Length"));
                       w.u32le(static_cast<std::uint32_t>(v.buffer.size()));
                       w.bytes(v.buffer);
                       // MS-RDPEFS allows one padding byte after the buffer; it is written after an
                       // empty one, so an empty reply is never just the bare header and Length.
                       if (v.buffer.empty() && v.kind != BufferReplyKind::QueryInformation) w.u8(0);
                       return {};
                     },
                     [&](const DeviceLockResponse&) -> base::Status {
                       w.zeros(5);
                       return {};
                     },
                     [&](const EmptyResponse&) -> base::Status { return {}; },
                 },
                 c);
  KX_TRY(std::move(st));
  return w.take();
}

}  // namespace rdp::rdpdr
