// Smart-card calls (MS-RDPESC) carried in device-control requests: the calls the server
// issues, encoded as MS-RPCE type-serialization version 1 streams with NDR bodies, the returns
// the client sends back, decoded, and the DR_CONTROL_REQ that carries one call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/core/encodable.hpp"

namespace rdp::rdpdr::esc {

inline constexpr std::uint32_t SCARD_IOCTL_ESTABLISHCONTEXT = 0x00090014;
inline constexpr std::uint32_t SCARD_IOCTL_RELEASECONTEXT = 0x00090018;
inline constexpr std::uint32_t SCARD_IOCTL_LISTREADERSW = 0x0009002C;
inline constexpr std::uint32_t SCARD_IOCTL_GETSTATUSCHANGEW = 0x000900A4;
inline constexpr std::uint32_t SCARD_IOCTL_CONNECTW = 0x000900B0;
inline constexpr std::uint32_t SCARD_IOCTL_DISCONNECT = 0x000900B8;
inline constexpr std::uint32_t SCARD_IOCTL_TRANSMIT = 0x000900D0;
// "EstablishContext" and the like; "ScardIoCtlCode(0x…)" for other codes.
std::string ioctl_name(std::uint32_t code);

// REDIR_SCARDCONTEXT and REDIR_SCARDHANDLE: at most 8 bytes each.
struct ScardContext {
  std::array<std::uint8_t, 8> value{};
  std::uint32_t length = 0;
  bool operator==(const ScardContext&) const = default;
};
struct ScardHandle {
  ScardContext context;
  std::array<std::uint8_t, 8> value{};
  std::uint32_t length = 0;
  bool operator==(const ScardHandle&) const = default;
};
struct SCardIORequest {
  std::uint32_t protocol = 0;
  base::Bytes extra_bytes;
};
struct ReaderStateCommonCall {
  std::uint32_t current_state = 0;
  std::uint32_t event_state = 0;
  std::uint32_t atr_length = 0;
  std::array<std::uint8_t, 36> atr{};
  bool operator==(const ReaderStateCommonCall&) const = default;
};
struct ReaderState {
  std::string reader;
  ReaderStateCommonCall common;
};

struct EstablishContextCall {
  std::uint32_t scope = 0;
};
struct ListReadersCall {
  ScardContext context;
  std::vector<std::string> groups;
  std::uint32_t groups_bytes = 0;
  std::uint32_t groups_count = 0;
  bool readers_is_null = false;
  std::uint32_t readers_count = 0;
};
struct GetStatusChangeCall {
  ScardContext context;
  std::vector<ReaderState> states;
  std::uint32_t timeout = 0;
  std::uint32_t readers_count = 0;
  std::uint32_t array_count = 0;
};
struct ConnectCall {
  std::string reader;
  ScardContext context;
  std::uint32_t share_mode = 0;
  std::uint32_t preferred_protocols = 0;
};
struct HCardAndDispositionCall {
  ScardHandle handle;
  std::uint32_t disposition = 0;
};
struct TransmitCall {
  ScardHandle handle;
  SCardIORequest send_pci;
  std::uint32_t send_length = 0;
  base::Bytes send_buffer;
  std::uint32_t recv_buffer_is_null = 0;
  std::uint32_t recv_length = 0;
};
struct StatusCall {
  ScardHandle handle;
  std::uint32_t reader_names_is_null = 0;
  std::uint32_t reader_length = 0;
  std::uint32_t atr_length = 0;
};
struct ContextCall {
  ScardContext context;
};

using ScardCall =
    std::variant<EstablishContextCall, ListReadersCall, GetStatusChangeCall, ConnectCall,
                 HCardAndDispositionCall, TransmitCall, StatusCall, ContextCall>;

std::string_view call_name(const ScardCall& call);
// The whole call stream: both headers, the body and its padding to 8 bytes.
base::Result<base::Bytes> encode_call(const ScardCall& call);
size_t call_size(const ScardCall& call);

// SCARD return codes: 0, 0x80100001 to 0x80100034 and 0x80100065 to 0x80100072.
bool is_known_return_code(std::uint32_t code);
// "Success", "NoReadersAvailable" and the like.
std::string_view return_code_name(std::uint32_t code);

struct LongReturn {
  std::uint32_t return_code = 0;
  static base::Result<LongReturn> decode(base::ByteView buffer);
};
struct EstablishContextReturn {
  std::uint32_t return_code = 0;
  ScardContext context;
  static base::Result<EstablishContextReturn> decode(base::ByteView buffer);
};
struct ListReadersReturn {
  std::uint32_t return_code = 0;
  std::vector<std::string> readers;
  static base::Result<ListReadersReturn> decode(base::ByteView buffer);
};
struct GetStatusChangeReturn {
  std::uint32_t return_code = 0;
  std::vector<ReaderStateCommonCall> states;
  static base::Result<GetStatusChangeReturn> decode(base::ByteView buffer);
};
struct ConnectReturn {
  std::uint32_t return_code = 0;
  ScardHandle handle;
  std::uint32_t active_protocol = 0;
  static base::Result<ConnectReturn> decode(base::ByteView buffer);
};
struct TransmitReturn {
  std::uint32_t return_code = 0;
  base::Bytes recv_buffer;
  static base::Result<TransmitReturn> decode(base::ByteView buffer);
};

// DR_CONTROL_REQ carrying one call (IRP_MJ_DEVICE_CONTROL, FileId 0).
class ScardControlRequest final : public Encodable {
 public:
  ScardControlRequest(ScardCall call, std::uint32_t ioctl, std::uint32_t device_id,
                      std::uint32_t completion_id, std::uint32_t output_buffer_length)
      : call_(std::move(call)),
        ioctl_(ioctl),
        device_id_(device_id),
        completion_id_(completion_id),
        output_buffer_length_(output_buffer_length) {}
  std::string_view name() const override { return "DR_CONTROL_REQ(Scard)"; }
  size_t size() const override { return call_size(call_) + 56; }
  base::Status encode(std::span<std::uint8_t> out) const override;

 private:
  ScardCall call_;
  std::uint32_t ioctl_, device_id_, completion_id_, output_buffer_length_;
};

}  // namespace rdp::rdpdr::esc
