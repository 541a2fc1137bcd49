#include "common/rdp/cliprdr/cliprdr.hpp"

#include "common/base/utf16.hpp"
#include "common/rdp/core/pdu_error.hpp"
#include "common/rdp/fields/field_io.hpp"

namespace rdp::cliprdr {
namespace {

using fields::FieldReader;
using fields::FieldWriter;

constexpr size_t kShortNameBytes = 32;

template <class Io, class P>
void general_capability_fields(Io& io, P& c) {
  io.u32(c.version, "version");
  io.u32(c.general_flags, "generalFlags");
}

template <class Io, class P>
void file_contents_request_fields(Io& io, P& r) {
  io.u32(r.stream_id, "streamId");
  io.i32(r.lindex, "lindex");
  io.u32(r.dw_flags, "dwFlags");
  io.u64_low_high(r.position, "nPositionLow/nPositionHigh");
  io.u32(r.cb_requested, "cbRequested");
}

// FILEDESCRIPTORW up to cFileName: flags, clsid/sizel/pointl, attributes, creation and access
// times (unused), lastWriteTime, nFileSizeHigh/nFileSizeLow.
struct RawDescriptor {
  std::uint32_t flags = 0;
  std::uint32_t file_attributes = 0;
  std::uint64_t last_write_time = 0;
  std::uint64_t file_size = 0;
};

template <class Io, class P>
void file_descriptor_fields(Io& io, P& d) {
  io.u32(d.flags, "flags");
  io.pad(32, "reserved1");
  io.u32(d.file_attributes, "fileAttributes");
  io.pad(16, "reserved2");
  io.u64(d.last_write_time, "lastWriteTime");
  io.u64_high_low(d.file_size, "fileSizeHigh/fileSizeLow");
}

base::Error wrong_type(std::string_view what, const ClipPdu& pdu) {
  return invalid_field(what, "msgType", fmt::format("unexpected type {}", pdu.msg_type));
}

// The body reader of a PDU of the expected type.
base::Result<base::ByteReader> body_of(const ClipPdu& pdu, std::uint16_t type,
                                       std::string_view what) {
  if (pdu.msg_type != type) return wrong_type(what, pdu);
  return base::ByteReader(pdu.body, what);
}

size_t utf16_units(std::string_view utf8) { return base::utf8_to_utf16(utf8).size(); }

}  // namespace

base::Result<ClipPdu> decode_header(base::ByteView pdu) {
  constexpr std::string_view what = "CLIPRDR_HEADER";
  base::ByteReader r(pdu, what);
  ClipPdu out;
  out.msg_type = r.u16le("msgType");
  out.msg_flags = r.u16le("msgFlags");
  std::uint32_t len = r.u32le("dataLen");
  KX_TRY(r.status());
  if (len > r.remaining())
    return not_enough_bytes(fmt::format("{}: dataLen", what), r.remaining(), len);
  out.body = pdu.subspan(kHeaderSize, len);
  return out;
}

base::Bytes encode_pdu(std::uint16_t msg_type, std::uint16_t msg_flags, base::ByteView body) {
  base::ByteWriter w;
  w.reserve(kHeaderSize + body.size());
  w.u16le(msg_type);
  w.u16le(msg_flags);
  w.u32le(static_cast<std::uint32_t>(body.size()));
  w.bytes(body);
  return w.take();
}

// ---- capabilities ------------------------------------------------------------------------------

base::Bytes encode_capabilities(const GeneralCapability& general) {
  base::ByteWriter w;
  w.u16le(1);  // cCapabilitiesSets
  w.u16le(0);  // pad1
  w.u16le(CB_CAPSTYPE_GENERAL);
  w.u16le(12);  // lengthCapability
  fields::write_fields(w, general, [](auto& io, auto& c) { general_capability_fields(io, c); });
  return encode_pdu(CB_CLIP_CAPS, 0, w.buffer());
}

base::Result<GeneralCapability> decode_capabilities(const ClipPdu& pdu) {
  constexpr std::string_view what = "CLIPRDR_CAPS";
  auto r = KX_TRY(body_of(pdu, CB_CLIP_CAPS, what));
  std::uint16_t count = r.u16le("cCapabilitiesSets");
  r.skip(2, "pad1");
  KX_TRY(r.status());
  GeneralCapability general{CB_CAPS_VERSION_1, 0};
  for (std::uint16_t i = 0; i < count; ++i) {
    std::uint16_t type = r.u16le("capabilitySetType");
    std::uint16_t len = r.u16le("lengthCapability");
    KX_TRY(r.status());
    if (len < 4)
      return invalid_field(what, "lengthCapability", fmt::format("invalid length {}", len));
    auto set = r.sub(len - 4, "capabilitySet");
    KX_TRY(r.status());
    if (type == CB_CAPSTYPE_GENERAL) {
      general = fields::read_fields<GeneralCapability>(
          set, [](auto& io, auto& c) { general_capability_fields(io, c); });
      if (!set.ok()) return set.error();
    }
  }
  return general;
}

base::Bytes encode_monitor_ready() { return encode_pdu(CB_MONITOR_READY, 0, {}); }

// ---- format list
// -----------------------------------------------------------------------------------

base::Bytes encode_format_list(std::span<const ClipboardFormat> formats, FormatNameMode mode) {
  base::ByteWriter w;
  for (const auto& f : formats) {
    w.u32le(f.id);
    if (mode.long_names) {
      w.utf16le(f.name, true);
    } else if (mode.ascii) {
      std::string_view name = std::string_view(f.name).substr(0, kShortNameBytes - 1);
      w.bytes(name);
      w.zeros(kShortNameBytes - name.size());
    } else {
      auto units = base::utf8_to_utf16(f.name);
      size_t n = std::min(units.size(), kShortNameBytes / 2 - 1);
      // Never split a surrogate pair at the cut.
      if (n > 0 && n < units.size() && units[n - 1] >= 0xD800 && units[n - 1] <= 0xDBFF) --n;
      for (size_t i = 0; i < n; ++i) w.u16le(units[i]);
      w.zeros(kShortNameBytes - 2 * n);
    }
  }
  std::uint16_t flags = (!mode.long_names && mode.ascii) ? CB_ASCII_NAMES : 0;
  return encode_pdu(CB_FORMAT_LIST, flags, w.buffer());
}

base::Result<std::vector<ClipboardFormat>> decode_format_list(const ClipPdu& pdu, bool long_names) {
  constexpr std::string_view what = "CLIPRDR_FORMAT_LIST";
  auto r = KX_TRY(body_of(pdu, CB_FORMAT_LIST, what));
  std::vector<ClipboardFormat> out;
  if (!long_names) {
    if (pdu.body.size() % (4 + kShortNameBytes) != 0)
      return invalid_field(what, "formatListData",
                           fmt::format("length {} is not a multiple of 36", pdu.body.size()));
    size_t count = pdu.body.size() / (4 + kShortNameBytes);
    if (count > kMaxFormats)
      return invalid_field(what, "formatListData", fmt::format("too many formats ({})", count));
    out.reserve(count);
    bool ascii = pdu.msg_flags & CB_ASCII_NAMES;
    for (size_t i = 0; i < count; ++i) {
      ClipboardFormat f;
      f.id = r.u32le("formatId");
      auto raw = r.bytes(kShortNameBytes, "formatName");
      if (ascii) {
        size_t n = 0;
        while (n < raw.size() && raw[n] != 0) ++n;
        f.name.assign(reinterpret_cast<const char*>(raw.data()), n);
      } else {
        f.name = base::utf16le_to_utf8_lossy(raw, true);
      }
      out.push_back(std::move(f));
    }
    KX_TRY(r.status());
    return out;
  }
  while (!r.empty()) {
    if (out.size() == kMaxFormats) return invalid_field(what, "formatListData", "too many formats");
    ClipboardFormat f;
    f.id = r.u32le("formatId");
    KX_TRY(r.status());
    auto rest = r.rest();
    size_t end = 0;
    while (end + 1 < rest.size() && (rest[end] | rest[end + 1]) != 0) end += 2;
    if (end + 1 >= rest.size())
      return invalid_field(what, "wszFormatName", "missing NUL terminator");
    f.name = base::utf16le_to_utf8_lossy(rest.subspan(0, end), false);
    r = base::ByteReader(rest.subspan(end + 2), what);
    out.push_back(std::move(f));
  }
  return out;
}

base::Bytes encode_format_list_response(bool ok) {
  return encode_pdu(CB_FORMAT_LIST_RESPONSE, ok ? CB_RESPONSE_OK : CB_RESPONSE_FAIL, {});
}

// ---- format data
// -------------------------------------------------------------------------------------

base::Bytes encode_format_data_request(std::uint32_t requested_format_id) {
  base::ByteWriter w;
  w.u32le(requested_format_id);
  return encode_pdu(CB_FORMAT_DATA_REQUEST, 0, w.buffer());
}

base::Result<std::uint32_t> decode_format_data_request(const ClipPdu& pdu) {
  auto r = KX_TRY(body_of(pdu, CB_FORMAT_DATA_REQUEST, "CLIPRDR_FORMAT_DATA_REQUEST"));
  std::uint32_t id = r.u32le("requestedFormatId");
  KX_TRY(r.status());
  return id;
}

base::Bytes encode_format_data_response(const FormatDataResponse& resp) {
  if (!resp.ok) return encode_pdu(CB_FORMAT_DATA_RESPONSE, CB_RESPONSE_FAIL, {});
  return encode_pdu(CB_FORMAT_DATA_RESPONSE, CB_RESPONSE_OK, resp.data);
}

base::Result<FormatDataResponse> decode_format_data_response(const ClipPdu& pdu) {
  if (pdu.msg_type != CB_FORMAT_DATA_RESPONSE)
    return wrong_type("CLIPRDR_FORMAT_DATA_RESPONSE", pdu);
  FormatDataResponse out;
  out.ok = !pdu.failed();
  if (out.ok) out.data.assign(pdu.body.begin(), pdu.body.end());
  return out;
}

// ---- temporary directory, locks
// ------------------------------------------------------------------------

base::Result<base::Bytes> encode_temp_directory(std::string_view path) {
  if (utf16_units(path) >= kTempDirBytes / 2)
    return invalid_field("CLIPRDR_TEMP_DIRECTORY", "wszTempDir", "path too long");
  base::ByteWriter w;
  size_t n = w.utf16le(path, true);
  w.zeros(kTempDirBytes - n);
  return encode_pdu(CB_TEMP_DIRECTORY, 0, w.buffer());
}

base::Result<std::string> decode_temp_directory(const ClipPdu& pdu) {
  auto r = KX_TRY(body_of(pdu, CB_TEMP_DIRECTORY, "CLIPRDR_TEMP_DIRECTORY"));
  std::string path = r.utf16le(kTempDirBytes, "wszTempDir");
  KX_TRY(r.status());
  return path;
}

base::Bytes encode_lock_clipdata(std::uint32_t clip_data_id) {
  base::ByteWriter w;
  w.u32le(clip_data_id);
  return encode_pdu(CB_LOCK_CLIPDATA, 0, w.buffer());
}

base::Bytes encode_unlock_clipdata(std::uint32_t clip_data_id) {
  base::ByteWriter w;
  w.u32le(clip_data_id);
  return encode_pdu(CB_UNLOCK_CLIPDATA, 0, w.buffer());
}

base::Result<std::uint32_t> decode_clipdata_id(const ClipPdu& pdu) {
  constexpr std::string_view what = "CLIPRDR_LOCK_CLIPDATA";
  if (pdu.msg_type != CB_LOCK_CLIPDATA && pdu.msg_type != CB_UNLOCK_CLIPDATA)
    return wrong_type(what, pdu);
  base::ByteReader r(pdu.body, what);
  std::uint32_t id = r.u32le("clipDataId");
  KX_TRY(r.status());
  return id;
}

// ---- file contents
// ---------------------------------------------------------------------------------------

base::Bytes encode_file_contents_request(const FileContentsRequest& req) {
  base::ByteWriter w;
  fields::write_fields(w, req, [](auto& io, auto& r) { file_contents_request_fields(io, r); });
  if (req.clip_data_id) w.u32le(*req.clip_data_id);
  return encode_pdu(CB_FILECONTENTS_REQUEST, 0, w.buffer());
}

base::Result<FileContentsRequest> read_file_contents_request(const ClipPdu& pdu) {
  constexpr std::string_view what = "CLIPRDR_FILECONTENTS_REQUEST";
  auto r = KX_TRY(body_of(pdu, CB_FILECONTENTS_REQUEST, what));
  auto req = fields::read_fields<FileContentsRequest>(
      r, [](auto& io, auto& x) { file_contents_request_fields(io, x); });
  KX_TRY(r.status());
  if (r.remaining() >= 4) req.clip_data_id = r.u32le("clipDataId");
  return req;
}

base::Result<FileContentsRequest> decode_file_contents_request(const ClipPdu& pdu) {
  constexpr std::string_view what = "CLIPRDR_FILECONTENTS_REQUEST";
  auto req = KX_TRY(read_file_contents_request(pdu));
  std::uint32_t kind = req.dw_flags & (FILECONTENTS_SIZE | FILECONTENTS_RANGE);
  if (kind != FILECONTENTS_SIZE && kind != FILECONTENTS_RANGE)
    return invalid_field(what, "dwFlags", fmt::format("invalid flags {:#x}", req.dw_flags));
  if (kind == FILECONTENTS_SIZE && req.cb_requested != 8)
    return invalid_field(what, "cbRequested",
                         fmt::format("size request for {} bytes", req.cb_requested));
  return req;
}

base::Bytes encode_file_contents_response(const FileContentsResponse& resp) {
  base::ByteWriter w;
  w.reserve(4 + resp.data.size());
  w.u32le(resp.stream_id);
  if (resp.ok) w.bytes(resp.data);
  return encode_pdu(CB_FILECONTENTS_RESPONSE, resp.ok ? CB_RESPONSE_OK : CB_RESPONSE_FAIL,
                    w.buffer());
}

base::Bytes encode_file_size_response(std::uint32_t stream_id, std::uint64_t size) {
  FileContentsResponse resp;
  resp.stream_id = stream_id;
  base::ByteWriter w(resp.data);
  w.u64le(size);
  return encode_file_contents_response(resp);
}

base::Result<FileContentsResponse> decode_file_contents_response(const ClipPdu& pdu) {
  constexpr std::string_view what = "CLIPRDR_FILECONTENTS_RESPONSE";
  auto r = KX_TRY(body_of(pdu, CB_FILECONTENTS_RESPONSE, what));
  FileContentsResponse out;
  out.ok = !pdu.failed();
  if (!out.ok && r.remaining() < 4) return out;
  out.stream_id = r.u32le("streamId");
  KX_TRY(r.status());
  if (out.ok) {
    auto rest = r.rest();
    out.data.assign(rest.begin(), rest.end());
  }
  return out;
}

base::Result<std::uint64_t> decode_file_size(base::ByteView data) {
  base::ByteReader r(data, "CLIPRDR_FILECONTENTS_RESPONSE");
  std::uint64_t size = r.u64le("requestedFileContentsData");
  KX_TRY(r.status());
  return size;
}

// ---- file list
// ------------------------------------------------------------------------------------------

std::string FileDescriptor::wire_name() const {
  if (relative_path && !relative_path->empty()) return *relative_path + "\\" + name;
  return name;
}

base::Result<base::Bytes> encode_file_list(std::span<const FileDescriptor> files) {
  constexpr std::string_view what = "CLIPRDR_FILELIST";
  if (files.size() > kMaxFileListItems)
    return invalid_field(what, "cItems", fmt::format("too many files ({})", files.size()));
  base::ByteWriter w;
  w.reserve(4 + kFileDescriptorSize * files.size());
  w.u32le(static_cast<std::uint32_t>(files.size()));
  for (const auto& f : files) {
    auto units = base::utf8_to_utf16(f.wire_name());
    if (units.size() > kMaxFileNameUnits)
      return invalid_field(what, "cFileName",
                           fmt::format("name of {} UTF-16 units is too long", units.size()));
    RawDescriptor raw;
    raw.flags = FD_SHOWPROGRESSUI | (f.attributes ? FD_ATTRIBUTES : 0) |
                (f.last_write_time ? FD_WRITESTIME : 0) | (f.size ? FD_FILESIZE : 0);
    raw.file_attributes = f.attributes.value_or(0);
    raw.last_write_time = f.last_write_time.value_or(0);
    raw.file_size = f.size.value_or(0);
    fields::write_fields(w, raw, [](auto& io, auto& d) { file_descriptor_fields(io, d); });
    for (char16_t u : units) w.u16le(u);
    w.zeros(2 * (kMaxFileNameUnits + 1 - units.size()));
  }
  return w.take();
}

base::Result<std::vector<FileDescriptor>> decode_file_list(base::ByteView data) {
  constexpr std::string_view what = "CLIPRDR_FILELIST";
  base::ByteReader r(data, what);
  std::uint32_t count = r.u32le("cItems");
  KX_TRY(r.status());
  if (count > kMaxFileListItems)
    return invalid_field(what, "cItems", fmt::format("too many files ({})", count));
  if (r.remaining() < size_t{count} * kFileDescriptorSize)
    return not_enough_bytes(fmt::format("{}: fileDescriptorArray", what), r.remaining(),
                            size_t{count} * kFileDescriptorSize);
  std::vector<FileDescriptor> out;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto raw = fields::read_fields<RawDescriptor>(
        r, [](auto& io, auto& x) { file_descriptor_fields(io, x); });
    std::string wire = r.utf16le(2 * (kMaxFileNameUnits + 1), "cFileName");
    KX_TRY(r.status());
    FileDescriptor d;
    if (raw.flags & FD_ATTRIBUTES) d.attributes = raw.file_attributes;
    if (raw.flags & FD_WRITESTIME) d.last_write_time = raw.last_write_time;
    if (raw.flags & FD_FILESIZE) d.size = raw.file_size;
    size_t cut = wire.rfind('\\');
    if (cut == std::string::npos) {
      d.name = std::move(wire);
    } else {
      // A leading backslash names no folder.
      if (cut > 0) d.relative_path = wire.substr(0, cut);
      d.name = wire.substr(cut + 1);
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace rdp::cliprdr
