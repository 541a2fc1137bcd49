// USB redirection dynamic channel (MS-RDPEUSB, "URBDRC"): the shared message header, the
// capability exchange, channel notification, device sink, request completion and the request
// PDUs that carry TS_URB structures. Every PDU here encodes and decodes; the server and the
// client share this code.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/core/encodable.hpp"

namespace rdp::rdpeusb {

inline constexpr std::string_view kChannelName = "URBDRC";

// SHARED_MSG_HEADER Mask values (the top two bits of the first word).
inline constexpr std::uint32_t STREAM_ID_NONE = 0;
inline constexpr std::uint32_t STREAM_ID_PROXY = 1;
inline constexpr std::uint32_t STREAM_ID_STUB = 2;

// Well-known interface ids.
inline constexpr std::uint32_t kCapabilityInterface = 0x00000000;
inline constexpr std::uint32_t kDeviceSinkInterface = 0x00000001;
// Channel notification: 2 for what the server sends, 3 for what the client sends.
inline constexpr std::uint32_t kChannelNotificationInterface = 0x00000002;
inline constexpr std::uint32_t kClientChannelNotificationInterface = 0x00000003;

// FunctionIds.
inline constexpr std::uint32_t RIMCALL_RELEASE = 0x00000001;
inline constexpr std::uint32_t RIMCALL_QUERYINTERFACE = 0x00000002;
inline constexpr std::uint32_t RIM_EXCHANGE_CAPABILITY_REQUEST = 0x00000100;
inline constexpr std::uint32_t CHANNEL_CREATED = 0x00000100;
inline constexpr std::uint32_t ADD_VIRTUAL_CHANNEL = 0x00000100;
inline constexpr std::uint32_t ADD_DEVICE = 0x00000101;
inline constexpr std::uint32_t CANCEL_REQUEST = 0x00000100;
inline constexpr std::uint32_t REGISTER_REQUEST_CALLBACK = 0x00000101;
inline constexpr std::uint32_t IO_CONTROL = 0x00000102;
inline constexpr std::uint32_t INTERNAL_IO_CONTROL = 0x00000103;
inline constexpr std::uint32_t QUERY_DEVICE_TEXT = 0x00000104;
inline constexpr std::uint32_t TRANSFER_IN_REQUEST = 0x00000105;
inline constexpr std::uint32_t TRANSFER_OUT_REQUEST = 0x00000106;
inline constexpr std::uint32_t RETRACT_DEVICE = 0x00000107;
inline constexpr std::uint32_t IOCONTROL_COMPLETION = 0x00000100;
inline constexpr std::uint32_t URB_COMPLETION = 0x00000101;
inline constexpr std::uint32_t URB_COMPLETION_NO_DATA = 0x00000102;

inline constexpr std::uint32_t RIM_CAPABILITY_VERSION_01 = 0x00000001;

// URB functions used by the TS_URB structures.
inline constexpr std::uint16_t URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
inline constexpr std::uint16_t URB_FUNCTION_SELECT_INTERFACE = 0x0001;
inline constexpr std::uint16_t URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
inline constexpr std::uint16_t URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
inline constexpr std::uint16_t URB_FUNCTION_CONTROL_TRANSFER_EX = 0x0032;

inline constexpr std::uint32_t USBD_TRANSFER_DIRECTION_IN = 1;
inline constexpr std::uint32_t USBD_SHORT_TRANSFER_OK = 2;
inline constexpr std::uint32_t UsbdPipeTypeBulk = 2;

// The largest OutputBuffer or TS_URB a PDU may declare (a dynamic-channel message is capped
// at 8 MiB anyway).
inline constexpr std::uint32_t kMaxBuffer = 8'388'608;
// The most interfaces or pipes a select-configuration structure may list.
inline constexpr std::uint32_t kMaxInterfaces = 32;
inline constexpr std::uint32_t kMaxPipes = 32;

struct Header {
  std::uint32_t interface_id = 0;  // 30 bits
  std::uint32_t mask = 0;          // 2 bits
  std::uint32_t message_id = 0;
  std::uint32_t function_id = 0;  // absent on the wire for STREAM_ID_STUB (responses)
  bool operator==(const Header&) const = default;
  std::uint32_t first_word() const { return (interface_id & 0x3FFFFFFF) | (mask << 30); }
};
void write_header(base::ByteWriter& w, const Header& h);
base::Result<Header> read_header(base::ByteReader& r);
// The header of a PDU alone.
base::Result<Header> decode_header(base::ByteView pdu);

// ---- capability exchange, channel notification, release ---------------------------------

struct CapabilityRequest {
  std::uint32_t message_id = 0;
  std::uint32_t capability = RIM_CAPABILITY_VERSION_01;
  bool operator==(const CapabilityRequest&) const = default;
};
struct CapabilityResponse {
  std::uint32_t message_id = 0;
  std::uint32_t capability = RIM_CAPABILITY_VERSION_01;
  std::uint32_t result = 0;  // HRESULT
  bool operator==(const CapabilityResponse&) const = default;
};
struct ChannelCreated {
  Header header{kChannelNotificationInterface, STREAM_ID_PROXY, 0, CHANNEL_CREATED};
  std::uint32_t major = 1;
  std::uint32_t minor = 0;
  std::uint32_t capabilities = 0;
  bool operator==(const ChannelCreated&) const = default;
};
struct RimcallRelease {
  Header header{kChannelNotificationInterface, STREAM_ID_PROXY, 0, RIMCALL_RELEASE};
  bool operator==(const RimcallRelease&) const = default;
};
struct AddVirtualChannel {
  Header header{kDeviceSinkInterface, STREAM_ID_PROXY, 0, ADD_VIRTUAL_CHANNEL};
  bool operator==(const AddVirtualChannel&) const = default;
};

struct UsbDeviceCapabilities {
  std::uint32_t cb_size = 28;
  std::uint32_t usb_bus_interface_version = 0;
  std::uint32_t usbdi_version = 0;
  std::uint32_t supported_usb_version = 0;
  std::uint32_t hcd_capabilities = 0;
  std::uint32_t device_is_high_speed = 0;
  std::uint32_t no_ack_isoch_write_jitter_ms = 0;
  bool operator==(const UsbDeviceCapabilities&) const = default;
};
struct AddDevice {
  Header header{kDeviceSinkInterface, STREAM_ID_PROXY, 0, ADD_DEVICE};
  std::uint32_t num_usb_device = 1;
  std::uint32_t usb_device = 0;  // the interface id of the device's requests
  // Multi-strings as UTF-16 code units including their NULs, as on the wire.
  std::vector<std::uint16_t> device_instance_id;
  std::vector<std::uint16_t> hardware_ids;
  std::vector<std::uint16_t> compatibility_ids;
  std::vector<std::uint16_t> container_id;
  UsbDeviceCapabilities caps;
  bool operator==(const AddDevice&) const = default;
};
// The device instance id as UTF-8 up to its first NUL; invalid units become U+FFFD.
std::string instance_id_text(const AddDevice& d);
// UTF-16 code units of `s` plus a terminating NUL (plus a second NUL when `multi`).
std::vector<std::uint16_t> to_units(std::string_view s, bool multi);

// ---- request completion -----------------------------------------------------------------

struct UrbCompletion {
  Header header;  // FunctionId URB_COMPLETION or URB_COMPLETION_NO_DATA
  std::uint32_t request_id = 0;
  base::Bytes ts_urb_result;
  std::uint32_t hresult = 0;
  std::uint32_t output_buffer_size = 0;
  base::Bytes output_buffer;  // empty for URB_COMPLETION_NO_DATA
  bool no_data() const { return header.function_id == URB_COMPLETION_NO_DATA; }
  bool operator==(const UrbCompletion&) const = default;
};
struct IoControlCompletion {
  Header header;
  std::uint32_t request_id = 0;
  std::uint32_t hresult = 0;
  std::uint32_t information = 0;
  std::uint32_t output_buffer_size = 0;
  base::Bytes output_buffer;
  bool operator==(const IoControlCompletion&) const = default;
};

// ---- requests -----------------------------------------------------------------------------

struct RegisterRequestCallback {
  Header header;  // FunctionId REGISTER_REQUEST_CALLBACK
  std::uint32_t num_request_completion = 1;
  std::uint32_t request_completion = 0;
  bool operator==(const RegisterRequestCallback&) const = default;
};
struct TransferInRequest {
  Header header;  // FunctionId TRANSFER_IN_REQUEST
  base::Bytes ts_urb;
  std::uint32_t output_buffer_size = 0;
  bool operator==(const TransferInRequest&) const = default;
};
struct TransferOutRequest {
  Header header;  // FunctionId TRANSFER_OUT_REQUEST
  base::Bytes ts_urb;
  base::Bytes output_buffer;
  bool operator==(const TransferOutRequest&) const = default;
};
// Asks the client to stop a request it has not completed yet (one it has completed ignores it).
struct CancelRequest {
  Header header;  // FunctionId CANCEL_REQUEST
  std::uint32_t request_id = 0;
  bool operator==(const CancelRequest&) const = default;
};

// ---- TS_URB structures --------------------------------------------------------------------

struct UrbHeader {
  std::uint16_t size = 0;
  std::uint16_t function = 0;
  std::uint32_t request_id = 0;  // 31 bits
  bool no_ack = false;
  bool operator==(const UrbHeader&) const = default;
};
struct PipeInfo {
  std::uint16_t maximum_packet_size = 0;
  std::uint32_t maximum_transfer_size = 65536;
  std::uint32_t pipe_flags = 0;
  bool operator==(const PipeInfo&) const = default;
};
struct InterfaceInfo {
  std::uint8_t interface_number = 0;
  std::uint8_t alternate_setting = 0;
  std::vector<PipeInfo> pipes;
  bool operator==(const InterfaceInfo&) const = default;
};
struct SelectConfiguration {
  UrbHeader header;
  std::uint8_t descriptor_is_valid = 1;
  std::vector<InterfaceInfo> interfaces;
  base::Bytes configuration;  // the 9-byte header and the bytes after it
  bool operator==(const SelectConfiguration&) const = default;
};
struct DescriptorRequest {
  UrbHeader header;
  std::uint8_t index = 0;
  std::uint8_t descriptor_type = 0;
  std::uint16_t language_id = 0;
  bool operator==(const DescriptorRequest&) const = default;
};
struct BulkOrInterruptTransfer {
  UrbHeader header;
  std::uint32_t pipe_handle = 0;
  std::uint32_t transfer_flags = 0;
  bool operator==(const BulkOrInterruptTransfer&) const = default;
};
struct VendorOrClassRequest {
  UrbHeader header;
  std::uint32_t transfer_flags = 0;
  std::uint8_t reserved_bits = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  bool operator==(const VendorOrClassRequest&) const = default;
};
struct ControlTransferEx {
  UrbHeader header;
  std::uint32_t pipe_handle = 0;
  std::uint32_t transfer_flags = 0;
  std::uint32_t timeout = 0;
  std::array<std::uint8_t, 8> setup{};
  bool operator==(const ControlTransferEx&) const = default;
};
struct GetStatusRequest {
  UrbHeader header;
  std::uint16_t index = 0;
  bool operator==(const GetStatusRequest&) const = default;
};
struct FeatureRequest {
  UrbHeader header;
  std::uint16_t feature_selector = 0;
  std::uint16_t index = 0;
  bool operator==(const FeatureRequest&) const = default;
};
struct GetConfigurationRequest {
  UrbHeader header;
  bool operator==(const GetConfigurationRequest&) const = default;
};
struct GetInterfaceRequest {
  UrbHeader header;
  std::uint16_t interface = 0;
  bool operator==(const GetInterfaceRequest&) const = default;
};
using TsUrb = std::variant<SelectConfiguration, DescriptorRequest, BulkOrInterruptTransfer,
                           VendorOrClassRequest, ControlTransferEx, GetStatusRequest,
                           FeatureRequest, GetConfigurationRequest, GetInterfaceRequest>;
// Encodes a TS_URB; its header's Size is computed here.
base::Result<base::Bytes> encode_ts_urb(const TsUrb& urb);
// Decodes a TS_URB by its URB_Function.
base::Result<TsUrb> decode_ts_urb(base::ByteView bytes);

struct PipeResult {
  std::uint16_t maximum_packet_size = 0;
  std::uint8_t endpoint_address = 0;
  std::uint8_t interval = 0;
  std::uint32_t pipe_type = 0;
  std::uint32_t pipe_handle = 0;
  std::uint32_t maximum_transfer_size = 0;
  std::uint32_t pipe_flags = 0;
  bool operator==(const PipeResult&) const = default;
};
struct InterfaceResult {
  std::uint8_t interface_number = 0;
  std::uint8_t alternate_setting = 0;
  std::uint8_t klass = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  std::uint32_t interface_handle = 0;
  std::vector<PipeResult> pipes;
  bool operator==(const InterfaceResult&) const = default;
};
struct SelectConfigurationResult {
  std::uint16_t size = 0;  // TS_URB_RESULT_HEADER.Size as read; computed on encode
  std::uint32_t usbd_status = 0;
  std::uint32_t configuration_handle = 0;
  std::vector<InterfaceResult> interfaces;
  bool operator==(const SelectConfigurationResult&) const = default;
};
base::Bytes encode_select_configuration_result(const SelectConfigurationResult& r);
base::Result<SelectConfigurationResult> decode_select_configuration_result(base::ByteView bytes);
// TS_URB_RESULT_HEADER alone: (Size, USBD_STATUS).
base::Result<std::pair<std::uint16_t, std::uint32_t>> decode_urb_result_header(
    base::ByteView bytes);

// ---- whole PDUs -----------------------------------------------------------------------------

using Pdu =
    std::variant<CapabilityRequest, CapabilityResponse, ChannelCreated, RimcallRelease,
                 AddVirtualChannel, AddDevice, UrbCompletion, IoControlCompletion,
                 RegisterRequestCallback, TransferInRequest, TransferOutRequest, CancelRequest>;
base::Result<base::Bytes> encode(const Pdu& pdu);
std::string_view pdu_name(const Pdu& pdu);

// What a client sends on the control channel: capability response, CHANNEL_CREATED,
// ADD_VIRTUAL_CHANNEL, RIMCALL_RELEASE.
base::Result<Pdu> decode_client_control(base::ByteView pdu);
// What a client sends on a device channel: CHANNEL_CREATED, ADD_DEVICE, URB_COMPLETION,
// URB_COMPLETION_NO_DATA, IOCONTROL_COMPLETION, RIMCALL_RELEASE.
base::Result<Pdu> decode_client_device(base::ByteView pdu);
// What a server sends on either channel: capability request, CHANNEL_CREATED, RIMCALL_RELEASE,
// REGISTER_REQUEST_CALLBACK, TRANSFER_IN_REQUEST, TRANSFER_OUT_REQUEST, CANCEL_REQUEST.
base::Result<Pdu> decode_server(base::ByteView pdu);

// A PDU as a dynamic-channel message.
class PduMessage final : public rdp::Encodable {
 public:
  explicit PduMessage(Pdu pdu) : pdu_(std::move(pdu)) {}
  std::string_view name() const override { return pdu_name(pdu_); }
  size_t size() const override;
  base::Status encode(std::span<std::uint8_t> out) const override;
  const Pdu& pdu() const { return pdu_; }

 private:
  Pdu pdu_;
};

}  // namespace rdp::rdpeusb
