#include "common/rdp/rdpdr/esc.hpp"

#include <algorithm>
#include <cstring>

#include "common/base/utf16.hpp"
#include "common/rdp/core/pdu_error.hpp"
#include "common/rdp/rdpdr/io.hpp"

namespace rdp::rdpdr::esc {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

constexpr std::uint32_t kFirstReferent = 0x00020000;
constexpr size_t kHeadersSize = 16;
constexpr size_t kReaderStateSize = 48;

// ---- encoding ----

// Writes one call stream, numbering the non-NULL unique pointers in the order written.
class NdrWriter {
 public:
  base::ByteWriter w;
  void u32(std::uint32_t v) { w.u32le(v); }
  void referent() { u32(kFirstReferent + 4 * next_++); }
  void context_inline(const ScardContext& c) {
    u32(len(c.length));
    if (c.length)
      referent();
    else
      u32(0);
  }
  void context_deferred(const ScardContext& c) {
    if (!c.length) return;
    u32(len(c.length));
    w.bytes(base::ByteView(c.value.data(), len(c.length)));
  }
  void handle_inline(const ScardHandle& h) {
    context_inline(h.context);
    u32(len(h.length));
    referent();
  }
  void handle_deferred(const ScardHandle& h) {
    context_deferred(h.context);
    u32(len(h.length));
    w.bytes(base::ByteView(h.value.data(), len(h.length)));
  }
  // A conformant varying Unicode string with its NUL, padded to 4 bytes of the stream.
  void string(std::string_view text) {
    std::u16string units = base::utf8_to_utf16(text);
    units.push_back(u'\0');
    u32(static_cast<std::uint32_t>(units.size()));
    u32(0);
    u32(static_cast<std::uint32_t>(units.size()));
    for (char16_t c : units) w.u16le(static_cast<std::uint16_t>(c));
    w.zeros((4 - (w.size() & 3)) & 3);
  }
  void multi_string(std::uint32_t count, const std::vector<std::string>& parts) {
    u32(count);
    for (const auto& p : parts) w.utf16le(p, true);
    w.u16le(0);
  }

 private:
  static std::uint32_t len(std::uint32_t l) { return std::min<std::uint32_t>(l, 8); }
  std::uint32_t next_ = 0;
};

void write_body(NdrWriter& n, const ScardCall& call) {
  std::visit(Overload{
                 [&](const EstablishContextCall& c) { n.u32(c.scope); },
                 [&](const ListReadersCall& c) {
                   n.context_inline(c.context);
                   n.u32(c.groups_bytes);
                   if (c.groups.empty())
                     n.u32(0);
                   else
                     n.referent();
                   n.u32(c.readers_is_null ? 1 : 0);
                   n.u32(c.readers_count);
                   n.context_deferred(c.context);
                   if (!c.groups.empty()) n.multi_string(c.groups_count, c.groups);
                 },
                 [&](const GetStatusChangeCall& c) {
                   n.context_inline(c.context);
                   n.u32(c.timeout);
                   n.u32(c.readers_count);
                   n.referent();
                   n.context_deferred(c.context);
                   n.u32(c.array_count);
                   for (const auto& s : c.states) {
                     n.referent();
                     n.u32(s.common.current_state);
                     n.u32(s.common.event_state);
                     n.u32(s.common.atr_length);
                     n.w.bytes(s.common.atr);
                   }
                   for (const auto& s : c.states) n.string(s.reader);
                 },
                 [&](const ConnectCall& c) {
                   n.referent();
                   n.context_inline(c.context);
                   n.u32(c.share_mode);
                   n.u32(c.preferred_protocols);
                   n.string(c.reader);
                   n.context_deferred(c.context);
                 },
                 [&](const HCardAndDispositionCall& c) {
                   n.handle_inline(c.handle);
                   n.u32(c.disposition);
                   n.handle_deferred(c.handle);
                 },
                 [&](const TransmitCall& c) {
                   n.handle_inline(c.handle);
                   n.u32(c.send_pci.protocol);
                   n.u32(static_cast<std::uint32_t>(c.send_pci.extra_bytes.size()));
                   if (c.send_pci.extra_bytes.empty())
                     n.u32(0);
                   else
                     n.referent();
                   n.u32(c.send_length);
                   n.referent();
                   n.u32(0);  // no receive PCI asked for
                   n.u32(c.recv_buffer_is_null);
                   n.u32(c.recv_length);
                   n.handle_deferred(c.handle);
                   if (!c.send_pci.extra_bytes.empty()) {
                     n.u32(static_cast<std::uint32_t>(c.send_pci.extra_bytes.size()));
                     n.w.bytes(c.send_pci.extra_bytes);
                     n.w.zeros((4 - (n.w.size() & 3)) & 3);
                   }
                   n.u32(c.send_length);
                   n.w.bytes(c.send_buffer);
                 },
                 [&](const StatusCall& c) {
                   n.handle_inline(c.handle);
                   n.u32(c.reader_names_is_null);
                   n.u32(c.reader_length);
                   n.u32(c.atr_length);
                   n.handle_deferred(c.handle);
                 },
                 [&](const ContextCall& c) {
                   n.context_inline(c.context);
                   n.context_deferred(c.context);
                 },
             },
             call);
}

// ---- decoding ----

class NdrReader {
 public:
  explicit NdrReader(base::ByteView b) : r(b, "ScardReturn") {}
  base::ByteReader r;
  base::Status status;

  bool need(size_t n, std::string_view context) {
    if (!status) return false;
    if (r.remaining() >= n) return true;
    status = not_enough_bytes(context, r.remaining(), n);
    return false;
  }
  std::uint32_t u32(std::string_view context) { return need(4, context) ? r.u32le("u32") : 0; }
  // A unique pointer: NULL, or exactly the next referent id.
  bool ptr() {
    std::uint32_t v = u32("ndr::decode_ptr");
    if (!status || v == 0) return false;
    if (v != kFirstReferent + 4 * next_) {
      status = invalid_field("ndr::decode_ptr", "ptr", "ptr != expect_ptr");
      return false;
    }
    ++next_;
    return true;
  }
  void fail(base::Error e) {
    if (status) status = std::move(e);
  }
  std::uint32_t length8(std::string_view context) {
    std::uint32_t n = u32(context);
    if (status && n > 8)
      fail(invalid_field(context, "cbContext", "context/handle length > 8 unsupported"));
    return n;
  }
  bool context_inline(ScardContext& c) {
    c.length = length8("ScardContext::decode_ptr");
    return ptr();
  }
  void context_deferred(ScardContext& c, bool present) {
    c = present ? c : ScardContext{};
    if (!present) return;
    c.length = length8("ScardContext::decode_value");
    bytes_into(c.value.data(), c.length, "ScardContext::decode_value");
  }
  void bytes_into(std::uint8_t* out, size_t n, std::string_view context) {
    if (!need(n, context)) return;
    auto v = r.bytes(n, "bytes");
    std::memcpy(out, v.data(), n);
  }
  void headers() {
    if (!need(8, "RpceCommonTypeHeader::decode")) return;
    r.skip(1, "version");
    std::uint8_t endianness = r.u8("endianness");
    r.skip(6, "rest");
    if (endianness == 0x00) {
      fail(invalid_field("RpceCommonTypeHeader::decode", "StreamHeader",
                         "server returned big-endian data, parsing not implemented"));
      return;
    }
    if (endianness != 0x10) {
      fail(invalid_field("RpceCommonTypeHeader::decode", "RpceEndianness", "unsupported value"));
      return;
    }
    if (need(8, "RpcePrivateHeader::decode")) r.skip(8, "private header");
  }
  std::uint32_t return_code() {
    std::uint32_t c = u32("ReturnCode");
    if (status && !is_known_return_code(c))
      fail(invalid_field("ReturnCode", "ReturnCode", "unsupported value"));
    return c;
  }

 private:
  std::uint32_t next_ = 0;
};

template <class T>
base::Result<T> finish(NdrReader& n, T value) {
  if (!n.status) return std::move(n.status).take_error();
  return value;
}

}  // namespace

std::string ioctl_name(std::uint32_t code) {
  switch (code) {
    case SCARD_IOCTL_ESTABLISHCONTEXT:
      return "EstablishContext";
    case SCARD_IOCTL_RELEASECONTEXT:
      return "ReleaseContext";
    case SCARD_IOCTL_LISTREADERSW:
      return "ListReadersW";
    case SCARD_IOCTL_GETSTATUSCHANGEW:
      return "GetStatusChangeW";
    case SCARD_IOCTL_CONNECTW:
      return "ConnectW";
    case SCARD_IOCTL_DISCONNECT:
      return "Disconnect";
    case SCARD_IOCTL_TRANSMIT:
      return "Transmit";
    default:
      return fmt::format("ScardIoCtlCode(0x{:08X})", code);
  }
}

std::string_view call_name(const ScardCall& call) {
  static constexpr std::string_view names[] = {
      "EstablishContext_Call",    "ListReaders_Call", "GetStatusChange_Call", "Connect_Call",
      "HCardAndDisposition_Call", "Transmit_Call",    "Status_Call",          "Context_Call"};
  return names[call.index()];
}

base::Result<base::Bytes> encode_call(const ScardCall& call) {
  NdrWriter n;
  n.w.u8(0x01);
  n.w.u8(0x10);
  n.w.u16le(0x0008);
  n.w.u32le(0xCCCCCCCC);
  n.w.u32le(0);  // ObjectBufferLength: the body with its padding (MS-RPCE 2.2.6.2), patched below
  n.w.u32le(0);
  write_body(n, call);
  size_t body = n.w.size() - kHeadersSize;
  n.w.zeros((8 - (body & 7)) & 7);
  if (n.w.size() > 0xFFFFFFFFu) return other_error(call_name(call), "call too long");
  n.w.patch_u32le(8, static_cast<std::uint32_t>(n.w.size() - kHeadersSize));
  return n.w.take();
}

size_t call_size(const ScardCall& call) {
  auto b = encode_call(call);
  return b ? b->size() : 0;
}

bool is_known_return_code(std::uint32_t code) {
  return code == 0 || (code >= 0x80100001 && code <= 0x80100034) ||
         (code >= 0x80100065 && code <= 0x80100072);
}

std::string_view return_code_name(std::uint32_t code) {
  static constexpr std::string_view first[] = {"InternalError",
                                               "Cancelled",
                                               "InvalidHandle",
                                               "InvalidParameter",
                                               "InvalidTarget",
                                               "NoMemory",
                                               "WaitedTooLong",
                                               "InsufficientBuffer",
                                               "UnknownReader",
                                               "Timeout",
                                               "SharingViolation",
                                               "NoSmartcard",
                                               "UnknownCard",
                                               "CantDispose",
                                               "ProtoMismatch",
                                               "NotReady",
                                               "InvalidValue",
                                               "SystemCancelled",
                                               "CommError",
                                               "UnknownError",
                                               "InvalidAtr",
                                               "NotTransacted",
                                               "ReaderUnavailable",
                                               "Shutdown",
                                               "PciTooSmall",
                                               "ReaderUnsupported",
                                               "DuplicateReader",
                                               "CardUnsupported",
                                               "NoService",
                                               "ServiceStopped",
                                               "Unexpected",
                                               "IccInstallation",
                                               "IccCreateorder",
                                               "UnsupportedFeature",
                                               "DirNotFound",
                                               "FileNotFound",
                                               "NoDir",
                                               "NoFile",
                                               "NoAccess",
                                               "WriteTooMany",
                                               "BadSeek",
                                               "InvalidChv",
                                               "UnknownResMsg",
                                               "NoSuchCertificate",
                                               "CertificateUnavailable",
                                               "NoReadersAvailable",
                                               "CommDataLost",
                                               "NoKeyContainer",
                                               "ServerTooBusy",
                                               "PinCacheExpired",
                                               "NoPinCache",
                                               "ReadOnlyCard"};
  static constexpr std::string_view second[] = {
      "UnsupportedCard", "UnresponsiveCard",     "UnpoweredCard",
      "ResetCard",       "RemovedCard",          "SecurityViolation",
      "WrongChv",        "ChvBlocked",           "Eof",
      "CancelledByUser", "CardNotAuthenticated", "CacheItemNotFound",
      "CacheItemStale",  "CacheItemTooBig"};
  static_assert(std::size(first) == 0x34 && std::size(second) == 0x72 - 0x65 + 1);
  if (code == 0) return "Success";
  if (code >= 0x80100001 && code <= 0x80100034) return first[code - 0x80100001];
  if (code >= 0x80100065 && code <= 0x80100072) return second[code - 0x80100065];
  return "Unknown";
}

base::Result<LongReturn> LongReturn::decode(base::ByteView buffer) {
  NdrReader n(buffer);
  n.headers();
  LongReturn out{n.return_code()};
  return finish(n, out);
}

base::Result<EstablishContextReturn> EstablishContextReturn::decode(base::ByteView buffer) {
  NdrReader n(buffer);
  n.headers();
  EstablishContextReturn out;
  out.return_code = n.return_code();
  bool present = n.context_inline(out.context);
  n.context_deferred(out.context, present);
  return finish(n, out);
}

base::Result<ListReadersReturn> ListReadersReturn::decode(base::ByteView buffer) {
  NdrReader n(buffer);
  n.headers();
  ListReadersReturn out;
  out.return_code = n.return_code();
  (void)n.u32("ListReaders_Return");  // cBytes
  bool present = n.ptr();
  if (present && n.status) {
    (void)n.u32("ListReaders_Return");  // array count
    while (n.status && n.r.remaining() >= 2) {
      std::u16string units;
      while (n.r.remaining() >= 2) {
        char16_t c = static_cast<char16_t>(n.r.u16le("unit"));
        if (c == u'\0') break;
        units.push_back(c);
      }
      if (units.empty()) break;
      auto text = base::utf16_to_utf8(units);
      if (!text) {
        n.fail(invalid_field("ListReaders_Return", "msz", "invalid UTF-16"));
        break;
      }
      out.readers.push_back(std::move(*text));
    }
  }
  return finish(n, std::move(out));
}

base::Result<GetStatusChangeReturn> GetStatusChangeReturn::decode(base::ByteView buffer) {
  NdrReader n(buffer);
  n.headers();
  GetStatusChangeReturn out;
  out.return_code = n.return_code();
  (void)n.u32("GetStatusChange_Return");  // cReaders
  bool present = n.ptr();
  if (present && n.status) {
    std::uint32_t count = n.u32("GetStatusChange_Return");
    for (std::uint32_t i = 0; i < count && n.status; ++i) {
      if (!n.need(kReaderStateSize, "ReaderStateCommonCall::decode")) break;
      ReaderStateCommonCall s;
      s.current_state = n.r.u32le("dwCurrentState");
      s.event_state = n.r.u32le("dwEventState");
      s.atr_length = n.r.u32le("cbAtr");
      auto atr = n.r.bytes(36, "rgbAtr");
      std::copy(atr.begin(), atr.end(), s.atr.begin());
      out.states.push_back(s);
    }
  }
  return finish(n, std::move(out));
}

base::Result<ConnectReturn> ConnectReturn::decode(base::ByteView buffer) {
  NdrReader n(buffer);
  n.headers();
  ConnectReturn out;
  out.return_code = n.return_code();
  bool ctx = n.context_inline(out.handle.context);
  out.handle.length = n.length8("ScardHandle::decode_ptr");
  bool handle = n.ptr();
  out.active_protocol = n.u32("Connect_Return");
  n.context_deferred(out.handle.context, ctx);
  if (handle) {
    out.handle.length = n.length8("ScardHandle::decode_value");
    n.bytes_into(out.handle.value.data(), out.handle.length, "ScardHandle::decode_value");
  } else {
    out.handle.length = 0;
  }
  return finish(n, out);
}

base::Result<TransmitReturn> TransmitReturn::decode(base::ByteView buffer) {
  NdrReader n(buffer);
  n.headers();
  TransmitReturn out;
  out.return_code = n.return_code();
  bool pci = n.ptr();
  (void)n.u32("Transmit_Return");  // cbRecvLength
  bool recv = n.ptr();
  if (pci && n.status) {
    (void)n.u32("SCardIO_Request");  // dwProtocol
    std::uint32_t extra = n.u32("SCardIO_Request");
    bool extra_present = n.ptr();
    if (extra_present && n.status) {
      std::uint32_t count = n.u32("SCardIO_Request");
      (void)extra;
      if (n.need(count, "SCardIO_Request")) n.r.skip(count, "pbExtraBytes");
    }
  }
  if (recv && n.status) {
    std::uint32_t count = n.u32("Transmit_Return");
    if (n.need(count, "Transmit_Return")) {
      auto b = n.r.bytes(count, "pbRecvBuffer");
      out.recv_buffer.assign(b.begin(), b.end());
    }
  }
  return finish(n, std::move(out));
}

base::Status ScardControlRequest::encode(std::span<std::uint8_t> out) const {
  auto stream = KX_TRY(encode_call(call_));
  size_t total = 56 + stream.size();
  if (out.size() < total) return not_enough_bytes(name(), out.size(), total);
  base::ByteWriter w;
  w.u16le(RDPDR_CTYP_CORE);
  w.u16le(static_cast<std::uint16_t>(PacketId::CoreDeviceIoRequest));
  w.u32le(device_id_);
  w.u32le(0);
  w.u32le(completion_id_);
  w.u32le(IRP_MJ_DEVICE_CONTROL);
  w.u32le(0);
  w.u32le(output_buffer_length_);
  w.u32le(static_cast<std::uint32_t>(stream.size()));
  w.u32le(ioctl_);
  w.zeros(20);
  w.bytes(stream);
  std::memcpy(out.data(), w.buffer().data(), total);
  return {};
}

}  // namespace rdp::rdpdr::esc
