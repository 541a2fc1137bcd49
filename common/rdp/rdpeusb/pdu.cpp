#include "common/rdp/rdpeusb/pdu.hpp"

#include <cstring>

#include "common/base/utf16.hpp"

namespace rdp::rdpeusb {
namespace {

using base::ByteReader;
using base::ByteWriter;
using base::Error;

constexpr std::uint32_t kMaxUnits = 65'536;

void write_units(ByteWriter& w, const std::vector<std::uint16_t>& units) {
  w.u32le(static_cast<std::uint32_t>(units.size()));
  for (auto u : units) w.u16le(u);
}

std::vector<std::uint16_t> read_units(ByteReader& r, std::string_view field) {
  std::uint32_t n = r.u32le(field);
  if (!r.ok()) return {};
  if (n > kMaxUnits) {
    r.fail(field, "too many characters");
    return {};
  }
  if (!r.need(static_cast<size_t>(n) * 2, field)) return {};
  std::vector<std::uint16_t> out(n);
  for (auto& u : out) u = r.u16le(field);
  return out;
}

base::Bytes read_sized(ByteReader& r, std::uint32_t n, std::string_view field) {
  if (n > kMaxBuffer) {
    r.fail(field, "larger than the channel allows");
    return {};
  }
  auto v = r.bytes(n, field);
  return base::Bytes(v.begin(), v.end());
}

void write_urb_header(ByteWriter& w, const UrbHeader& h, std::uint16_t size) {
  w.u16le(size);
  w.u16le(h.function);
  w.u32le((h.request_id & 0x7FFFFFFF) | (h.no_ack ? 0x80000000u : 0));
}

UrbHeader read_urb_header(ByteReader& r) {
  UrbHeader h;
  h.size = r.u16le("TS_URB_HEADER.Size");
  h.function = r.u16le("TS_URB_HEADER.URB_Function");
  std::uint32_t v = r.u32le("TS_URB_HEADER.RequestId");
  h.request_id = v & 0x7FFFFFFF;
  h.no_ack = (v & 0x80000000u) != 0;
  return h;
}

template <class F>
base::Result<base::Bytes> with_size(const UrbHeader& h, F body) {
  base::Bytes out;
  ByteWriter w(out);
  write_urb_header(w, h, 0);
  body(w);
  if (out.size() > 0xFFFF) return Error("TS_URB: larger than 65535 bytes");
  w.patch_u16le(0, static_cast<std::uint16_t>(out.size()));
  return out;
}

base::Result<base::Bytes> encode_urb_one(const SelectConfiguration& u) {
  if (u.interfaces.size() > kMaxInterfaces)
    return Error("TS_URB_SELECT_CONFIGURATION: too many interfaces");
  for (const auto& i : u.interfaces)
    if (i.pipes.size() > kMaxPipes) return Error("TS_USBD_INTERFACE_INFORMATION: too many pipes");
  if (u.configuration.size() < 9)
    return Error("TS_URB_SELECT_CONFIGURATION: configuration shorter than 9 bytes");
  return with_size(u.header, [&](ByteWriter& w) {
    w.u8(u.descriptor_is_valid);
    w.zeros(3);
    w.u32le(static_cast<std::uint32_t>(u.interfaces.size()));
    for (const auto& i : u.interfaces) {
      w.u16le(static_cast<std::uint16_t>(12 + 12 * i.pipes.size()));
      w.u16le(static_cast<std::uint16_t>(i.pipes.size()));
      w.u8(i.interface_number);
      w.u8(i.alternate_setting);
      w.u16le(0);
      w.u32le(static_cast<std::uint32_t>(i.pipes.size()));
      for (const auto& p : i.pipes) {
        w.u16le(p.maximum_packet_size);
        w.u16le(0);
        w.u32le(p.maximum_transfer_size);
        w.u32le(p.pipe_flags);
      }
    }
    w.bytes(u.configuration);
  });
}
base::Result<base::Bytes> encode_urb_one(const DescriptorRequest& u) {
  return with_size(u.header, [&](ByteWriter& w) {
    w.u8(u.index);
    w.u8(u.descriptor_type);
    w.u16le(u.language_id);
  });
}
base::Result<base::Bytes> encode_urb_one(const BulkOrInterruptTransfer& u) {
  return with_size(u.header, [&](ByteWriter& w) {
    w.u32le(u.pipe_handle);
    w.u32le(u.transfer_flags);
  });
}
base::Result<base::Bytes> encode_urb_one(const VendorOrClassRequest& u) {
  return with_size(u.header, [&](ByteWriter& w) {
    w.u32le(u.transfer_flags);
    w.u8(u.reserved_bits);
    w.u8(u.request);
    w.u16le(u.value);
    w.u16le(u.index);
    w.u16le(0);
  });
}
base::Result<base::Bytes> encode_urb_one(const ControlTransferEx& u) {
  return with_size(u.header, [&](ByteWriter& w) {
    w.u32le(u.pipe_handle);
    w.u32le(u.transfer_flags);
    w.u32le(u.timeout);
    w.bytes(base::ByteView(u.setup.data(), u.setup.size()));
  });
}
base::Result<base::Bytes> encode_urb_one(const GetStatusRequest& u) {
  return with_size(u.header, [&](ByteWriter& w) {
    w.u16le(u.index);
    w.u16le(0);
  });
}
base::Result<base::Bytes> encode_urb_one(const FeatureRequest& u) {
  return with_size(u.header, [&](ByteWriter& w) {
    w.u16le(u.feature_selector);
    w.u16le(u.index);
  });
}
base::Result<base::Bytes> encode_urb_one(const GetConfigurationRequest& u) {
  return with_size(u.header, [](ByteWriter&) {});
}
base::Result<base::Bytes> encode_urb_one(const GetInterfaceRequest& u) {
  return with_size(u.header, [&](ByteWriter& w) {
    w.u16le(u.interface);
    w.u16le(0);
  });
}

bool in(std::uint16_t f, std::uint16_t lo, std::uint16_t hi) { return f >= lo && f <= hi; }
bool is_notification(std::uint32_t iface) {
  return iface == kChannelNotificationInterface || iface == kClientChannelNotificationInterface;
}

void write_body(ByteWriter& w, const CapabilityRequest& p) {
  write_header(
      w, {kCapabilityInterface, STREAM_ID_NONE, p.message_id, RIM_EXCHANGE_CAPABILITY_REQUEST});
  w.u32le(p.capability);
}
void write_body(ByteWriter& w, const CapabilityResponse& p) {
  write_header(w, {kCapabilityInterface, STREAM_ID_STUB, p.message_id, 0});
  w.u32le(p.capability);
  w.u32le(p.result);
}
void write_body(ByteWriter& w, const ChannelCreated& p) {
  write_header(w, p.header);
  w.u32le(p.major);
  w.u32le(p.minor);
  w.u32le(p.capabilities);
}
void write_body(ByteWriter& w, const RimcallRelease& p) { write_header(w, p.header); }
void write_body(ByteWriter& w, const AddVirtualChannel& p) { write_header(w, p.header); }
void write_body(ByteWriter& w, const AddDevice& p) {
  write_header(w, p.header);
  w.u32le(p.num_usb_device);
  w.u32le(p.usb_device);
  write_units(w, p.device_instance_id);
  write_units(w, p.hardware_ids);
  write_units(w, p.compatibility_ids);
  write_units(w, p.container_id);
  w.u32le(p.caps.cb_size);
  w.u32le(p.caps.usb_bus_interface_version);
  w.u32le(p.caps.usbdi_version);
  w.u32le(p.caps.supported_usb_version);
  w.u32le(p.caps.hcd_capabilities);
  w.u32le(p.caps.device_is_high_speed);
  w.u32le(p.caps.no_ack_isoch_write_jitter_ms);
}
void write_body(ByteWriter& w, const UrbCompletion& p) {
  write_header(w, p.header);
  w.u32le(p.request_id);
  w.u32le(static_cast<std::uint32_t>(p.ts_urb_result.size()));
  w.bytes(p.ts_urb_result);
  w.u32le(p.hresult);
  w.u32le(p.output_buffer_size);
  if (!p.no_data()) w.bytes(p.output_buffer);
}
void write_body(ByteWriter& w, const IoControlCompletion& p) {
  write_header(w, p.header);
  w.u32le(p.request_id);
  w.u32le(p.hresult);
  w.u32le(p.information);
  w.u32le(p.output_buffer_size);
  w.bytes(p.output_buffer);
}
void write_body(ByteWriter& w, const RegisterRequestCallback& p) {
  write_header(w, p.header);
  w.u32le(p.num_request_completion);
  if (p.num_request_completion > 0) w.u32le(p.request_completion);
}
void write_body(ByteWriter& w, const TransferInRequest& p) {
  write_header(w, p.header);
  w.u32le(static_cast<std::uint32_t>(p.ts_urb.size()));
  w.bytes(p.ts_urb);
  w.u32le(p.output_buffer_size);
}
void write_body(ByteWriter& w, const TransferOutRequest& p) {
  write_header(w, p.header);
  w.u32le(static_cast<std::uint32_t>(p.ts_urb.size()));
  w.bytes(p.ts_urb);
  w.u32le(static_cast<std::uint32_t>(p.output_buffer.size()));
  w.bytes(p.output_buffer);
}
void write_body(ByteWriter& w, const CancelRequest& p) {
  write_header(w, p.header);
  w.u32le(p.request_id);
}

template <class T>
base::Result<Pdu> finish(ByteReader& r, T value) {
  if (!r.ok()) return r.error();
  return Pdu(std::move(value));
}

base::Result<Pdu> read_capability_response(ByteReader& r, const Header& h) {
  CapabilityResponse p;
  p.message_id = h.message_id;
  p.capability = r.u32le("CapabilityValue");
  p.result = r.u32le("Result");
  return finish(r, p);
}

base::Result<Pdu> read_channel_created(ByteReader& r, const Header& h) {
  ChannelCreated p;
  p.header = h;
  p.major = r.u32le("MajorVersion");
  p.minor = r.u32le("MinorVersion");
  p.capabilities = r.u32le("Capabilities");
  return finish(r, p);
}

base::Result<Pdu> read_add_device(ByteReader& r, const Header& h) {
  AddDevice p;
  p.header = h;
  p.num_usb_device = r.u32le("NumUsbDevice");
  p.usb_device = r.u32le("UsbDevice");
  p.device_instance_id = read_units(r, "DeviceInstanceId");
  p.hardware_ids = read_units(r, "HardwareIds");
  p.compatibility_ids = read_units(r, "CompatibilityIds");
  p.container_id = read_units(r, "ContainerId");
  p.caps.cb_size = r.u32le("UsbDeviceCapabilities.CbSize");
  if (r.ok() && p.caps.cb_size != 28) r.fail("UsbDeviceCapabilities.CbSize", "not 28");
  p.caps.usb_bus_interface_version = r.u32le("UsbBusInterfaceVersion");
  p.caps.usbdi_version = r.u32le("USBDI_Version");
  p.caps.supported_usb_version = r.u32le("Supported_USB_Version");
  p.caps.hcd_capabilities = r.u32le("HcdCapabilities");
  p.caps.device_is_high_speed = r.u32le("DeviceIsHighSpeed");
  p.caps.no_ack_isoch_write_jitter_ms = r.u32le("NoAckIsochWriteJitterBufferSizeInMs");
  if (r.ok() && p.num_usb_device != 1) r.fail("NumUsbDevice", "not 1");
  return finish(r, std::move(p));
}

base::Result<Pdu> read_urb_completion(ByteReader& r, const Header& h) {
  UrbCompletion p;
  p.header = h;
  p.request_id = r.u32le("RequestId");
  std::uint32_t cb = r.u32le("CbTsUrbResult");
  p.ts_urb_result = read_sized(r, cb, "TsUrbResult");
  p.hresult = r.u32le("HResult");
  p.output_buffer_size = r.u32le("OutputBufferSize");
  if (!p.no_data()) {
    if (r.ok() && p.output_buffer_size > r.remaining())
      r.fail("OutputBuffer", "shorter than OutputBufferSize");
    p.output_buffer = read_sized(r, p.output_buffer_size, "OutputBuffer");
  }
  return finish(r, std::move(p));
}

base::Result<Pdu> read_io_completion(ByteReader& r, const Header& h) {
  IoControlCompletion p;
  p.header = h;
  p.request_id = r.u32le("RequestId");
  p.hresult = r.u32le("HResult");
  p.information = r.u32le("Information");
  p.output_buffer_size = r.u32le("OutputBufferSize");
  p.output_buffer = read_sized(r, p.output_buffer_size, "OutputBuffer");
  return finish(r, std::move(p));
}

}  // namespace

void write_header(ByteWriter& w, const Header& h) {
  w.u32le(h.first_word());
  w.u32le(h.message_id);
  if (h.mask != STREAM_ID_STUB) w.u32le(h.function_id);
}

base::Result<Header> read_header(ByteReader& r) {
  Header h;
  std::uint32_t v = r.u32le("SHARED_MSG_HEADER.InterfaceId");
  h.interface_id = v & 0x3FFFFFFF;
  h.mask = v >> 30;
  h.message_id = r.u32le("SHARED_MSG_HEADER.MessageId");
  if (h.mask != STREAM_ID_STUB) h.function_id = r.u32le("SHARED_MSG_HEADER.FunctionId");
  if (!r.ok()) return r.error();
  return h;
}

base::Result<Header> decode_header(base::ByteView pdu) {
  ByteReader r(pdu, "URBDRC");
  return read_header(r);
}

std::string instance_id_text(const AddDevice& d) {
  std::u16string s;
  for (auto u : d.device_instance_id) {
    if (u == 0) break;
    s.push_back(static_cast<char16_t>(u));
  }
  return base::utf16_to_utf8_lossy(s);
}

std::vector<std::uint16_t> to_units(std::string_view s, bool multi) {
  std::vector<std::uint16_t> out;
  for (char16_t c : base::utf8_to_utf16(s)) out.push_back(static_cast<std::uint16_t>(c));
  out.push_back(0);
  if (multi) out.push_back(0);
  return out;
}

base::Result<base::Bytes> encode_ts_urb(const TsUrb& urb) {
  return std::visit([](const auto& u) { return encode_urb_one(u); }, urb);
}

base::Result<TsUrb> decode_ts_urb(base::ByteView bytes) {
  ByteReader r(bytes, "TS_URB");
  UrbHeader h = read_urb_header(r);
  if (!r.ok()) return r.error();
  if (h.size != bytes.size())
    return Error::msg("TS_URB: Size {} does not match {} bytes", h.size, bytes.size());
  auto done = [&](auto v) -> base::Result<TsUrb> {
    if (!r.ok()) return r.error();
    if (!r.empty()) return Error::msg("TS_URB: {} bytes after the structure", r.remaining());
    return TsUrb(std::move(v));
  };
  const std::uint16_t f = h.function;
  if (f == URB_FUNCTION_SELECT_CONFIGURATION) {
    SelectConfiguration u;
    u.header = h;
    u.descriptor_is_valid = r.u8("ConfigurationDescriptorIsValid");
    r.skip(3, "Padding");
    std::uint32_t n = r.u32le("NumInterfaces");
    if (r.ok() && n > kMaxInterfaces) r.fail("NumInterfaces", "too many interfaces");
    for (std::uint32_t i = 0; r.ok() && i < n; ++i) {
      InterfaceInfo info;
      std::uint16_t len = r.u16le("TS_USBD_INTERFACE_INFORMATION.Length");
      r.u16le("NumberOfPipesExpected");
      info.interface_number = r.u8("InterfaceNumber");
      info.alternate_setting = r.u8("AlternateSetting");
      r.skip(2, "Padding");
      std::uint32_t np = r.u32le("NumberOfPipes");
      if (r.ok() && np > kMaxPipes) r.fail("NumberOfPipes", "too many pipes");
      if (r.ok() && len != 12 + 12 * np)
        r.fail("TS_USBD_INTERFACE_INFORMATION.Length", "does not match its pipes");
      for (std::uint32_t k = 0; r.ok() && k < np; ++k) {
        PipeInfo p;
        p.maximum_packet_size = r.u16le("MaximumPacketSize");
        r.skip(2, "Padding");
        p.maximum_transfer_size = r.u32le("MaximumTransferSize");
        p.pipe_flags = r.u32le("PipeFlags");
        info.pipes.push_back(p);
      }
      u.interfaces.push_back(std::move(info));
    }
    auto rest = r.rest();
    u.configuration.assign(rest.begin(), rest.end());
    if (r.ok() && u.configuration.size() < 9)
      r.fail("ConfigurationDescriptor", "shorter than 9 bytes");
    return done(std::move(u));
  }
  if (f == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE || f == 0x000C || in(f, 0x0024, 0x0025) ||
      in(f, 0x0028, 0x0029)) {
    DescriptorRequest u;
    u.header = h;
    u.index = r.u8("Index");
    u.descriptor_type = r.u8("DescriptorType");
    u.language_id = r.u16le("LanguageId");
    return done(u);
  }
  if (f == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
    BulkOrInterruptTransfer u;
    u.header = h;
    u.pipe_handle = r.u32le("PipeHandle");
    u.transfer_flags = r.u32le("TransferFlags");
    return done(u);
  }
  if (in(f, 0x0017, 0x001C) || in(f, 0x001F, 0x0020)) {
    VendorOrClassRequest u;
    u.header = h;
    u.transfer_flags = r.u32le("TransferFlags");
    u.reserved_bits = r.u8("RequestReservedBits");
    u.request = r.u8("Request");
    u.value = r.u16le("Value");
    u.index = r.u16le("Index");
    r.skip(2, "Padding");
    return done(u);
  }
  if (f == URB_FUNCTION_CONTROL_TRANSFER_EX) {
    ControlTransferEx u;
    u.header = h;
    u.pipe_handle = r.u32le("PipeHandle");
    u.transfer_flags = r.u32le("TransferFlags");
    u.timeout = r.u32le("Timeout");
    auto s = r.bytes(8, "SetupPacket");
    if (r.ok()) std::memcpy(u.setup.data(), s.data(), 8);
    return done(u);
  }
  if (in(f, 0x0013, 0x0015)) {
    GetStatusRequest u;
    u.header = h;
    u.index = r.u16le("Index");
    r.skip(2, "Padding");
    return done(u);
  }
  if (in(f, 0x000D, 0x0012)) {
    FeatureRequest u;
    u.header = h;
    u.feature_selector = r.u16le("FeatureSelector");
    u.index = r.u16le("Index");
    return done(u);
  }
  if (f == 0x0026) {
    GetConfigurationRequest u;
    u.header = h;
    return done(u);
  }
  if (f == 0x0027) {
    GetInterfaceRequest u;
    u.header = h;
    u.interface = r.u16le("Interface");
    r.skip(2, "Padding");
    return done(u);
  }
  return Error::msg("TS_URB: unsupported URB_Function {:#06x}", f);
}

base::Bytes encode_select_configuration_result(const SelectConfigurationResult& res) {
  base::Bytes out;
  ByteWriter w(out);
  w.u16le(0);
  w.u16le(0);
  w.u32le(res.usbd_status);
  w.u32le(res.configuration_handle);
  w.u32le(static_cast<std::uint32_t>(res.interfaces.size()));
  for (const auto& i : res.interfaces) {
    w.u16le(static_cast<std::uint16_t>(16 + 20 * i.pipes.size()));
    w.u8(i.interface_number);
    w.u8(i.alternate_setting);
    w.u8(i.klass);
    w.u8(i.subclass);
    w.u8(i.protocol);
    w.u8(0);
    w.u32le(i.interface_handle);
    w.u32le(static_cast<std::uint32_t>(i.pipes.size()));
    for (const auto& p : i.pipes) {
      w.u16le(p.maximum_packet_size);
      w.u8(p.endpoint_address);
      w.u8(p.interval);
      w.u32le(p.pipe_type);
      w.u32le(p.pipe_handle);
      w.u32le(p.maximum_transfer_size);
      w.u32le(p.pipe_flags);
    }
  }
  w.patch_u16le(0, static_cast<std::uint16_t>(std::min<size_t>(out.size(), 0xFFFF)));
  return out;
}

base::Result<SelectConfigurationResult> decode_select_configuration_result(base::ByteView bytes) {
  ByteReader r(bytes, "TS_URB_SELECT_CONFIGURATION_RESULT");
  SelectConfigurationResult res;
  res.size = r.u16le("Size");
  r.skip(2, "Padding");
  res.usbd_status = r.u32le("UsbdStatus");
  res.configuration_handle = r.u32le("ConfigurationHandle");
  std::uint32_t n = r.u32le("NumInterfaces");
  if (r.ok() && n > kMaxInterfaces) r.fail("NumInterfaces", "too many interfaces");
  for (std::uint32_t i = 0; r.ok() && i < n; ++i) {
    InterfaceResult ir;
    std::uint16_t len = r.u16le("TS_USBD_INTERFACE_INFORMATION_RESULT.Length");
    ir.interface_number = r.u8("InterfaceNumber");
    ir.alternate_setting = r.u8("AlternateSetting");
    ir.klass = r.u8("Class");
    ir.subclass = r.u8("SubClass");
    ir.protocol = r.u8("Protocol");
    r.skip(1, "Padding");
    ir.interface_handle = r.u32le("InterfaceHandle");
    std::uint32_t np = r.u32le("NumberOfPipes");
    if (r.ok() && np > kMaxPipes) r.fail("NumberOfPipes", "too many pipes");
    if (r.ok() && len < 16 + 20 * np)
      r.fail("TS_USBD_INTERFACE_INFORMATION_RESULT.Length", "shorter than its pipes");
    for (std::uint32_t k = 0; r.ok() && k < np; ++k) {
      PipeResult p;
      p.maximum_packet_size = r.u16le("MaximumPacketSize");
      p.endpoint_address = r.u8("EndpointAddress");
      p.interval = r.u8("Interval");
      p.pipe_type = r.u32le("PipeType");
      p.pipe_handle = r.u32le("PipeHandle");
      p.maximum_transfer_size = r.u32le("MaximumTransferSize");
      p.pipe_flags = r.u32le("PipeFlags");
      ir.pipes.push_back(p);
    }
    res.interfaces.push_back(std::move(ir));
  }
  if (!r.ok()) return r.error();
  return res;
}

base::Result<std::pair<std::uint16_t, std::uint32_t>> decode_urb_result_header(
    base::ByteView bytes) {
  ByteReader r(bytes, "TS_URB_RESULT_HEADER");
  std::uint16_t size = r.u16le("Size");
  r.skip(2, "Padding");
  std::uint32_t status = r.u32le("UsbdStatus");
  if (!r.ok()) return r.error();
  return std::pair{size, status};
}

base::Result<base::Bytes> encode(const Pdu& pdu) {
  if (auto* p = std::get_if<TransferOutRequest>(&pdu); p && p->output_buffer.size() > kMaxBuffer)
    return Error("TRANSFER_OUT_REQUEST: OutputBuffer larger than the channel allows");
  if (auto* p = std::get_if<RegisterRequestCallback>(&pdu); p && p->num_request_completion > 1)
    return Error("REGISTER_REQUEST_CALLBACK: NumRequestCompletion above 1");
  base::Bytes out;
  ByteWriter w(out);
  std::visit([&](const auto& p) { write_body(w, p); }, pdu);
  return out;
}

std::string_view pdu_name(const Pdu& pdu) {
  static constexpr std::string_view kNames[] = {"RIM_EXCHANGE_CAPABILITY_REQUEST",
                                                "RIM_EXCHANGE_CAPABILITY_RESPONSE",
                                                "CHANNEL_CREATED",
                                                "RIMCALL_RELEASE",
                                                "ADD_VIRTUAL_CHANNEL",
                                                "ADD_DEVICE",
                                                "URB_COMPLETION",
                                                "IOCONTROL_COMPLETION",
                                                "REGISTER_REQUEST_CALLBACK",
                                                "TRANSFER_IN_REQUEST",
                                                "TRANSFER_OUT_REQUEST",
                                                "CANCEL_REQUEST"};
  if (auto* c = std::get_if<UrbCompletion>(&pdu); c && c->no_data())
    return "URB_COMPLETION_NO_DATA";
  return kNames[pdu.index()];
}

base::Result<Pdu> decode_client_control(base::ByteView pdu) {
  ByteReader r(pdu, "URBDRC");
  // On the capability interface a client only answers; some clients mark the answer with
  // STREAM_ID_NONE instead of STREAM_ID_STUB, and neither form carries a FunctionId.
  if (pdu.size() >= 4 && (pdu[0] | pdu[1] << 8 | pdu[2] << 16 | (pdu[3] & 0x3F) << 24) == 0 &&
      (pdu[3] >> 6) != STREAM_ID_PROXY) {
    Header h;
    h.mask = static_cast<std::uint32_t>(pdu[3] >> 6);
    r.u32le("SHARED_MSG_HEADER.InterfaceId");
    h.message_id = r.u32le("SHARED_MSG_HEADER.MessageId");
    return read_capability_response(r, h);
  }
  Header h = KX_TRY(read_header(r));
  if (h.mask == STREAM_ID_STUB)
    return Error::msg("URBDRC: unexpected response on interface {:#x}", h.interface_id);
  if (h.function_id == RIMCALL_RELEASE) return Pdu(RimcallRelease{h});
  if (is_notification(h.interface_id) && h.function_id == CHANNEL_CREATED)
    return read_channel_created(r, h);
  if (h.interface_id == kDeviceSinkInterface && h.function_id == ADD_VIRTUAL_CHANNEL)
    return Pdu(AddVirtualChannel{h});
  return Error::msg("URBDRC: unknown control-channel PDU (interface {:#x}, function {:#x})",
                    h.interface_id, h.function_id);
}

base::Result<Pdu> decode_client_device(base::ByteView pdu) {
  ByteReader r(pdu, "URBDRC");
  Header h = KX_TRY(read_header(r));
  if (h.mask == STREAM_ID_STUB || h.interface_id == kCapabilityInterface)
    return Error::msg("URBDRC: unexpected capability message on a device channel");
  if (h.function_id == RIMCALL_RELEASE) return Pdu(RimcallRelease{h});
  if (is_notification(h.interface_id) && h.function_id == CHANNEL_CREATED)
    return read_channel_created(r, h);
  if (h.interface_id == kDeviceSinkInterface && h.function_id == ADD_DEVICE)
    return read_add_device(r, h);
  if (h.interface_id > kClientChannelNotificationInterface) {
    if (h.function_id == URB_COMPLETION || h.function_id == URB_COMPLETION_NO_DATA)
      return read_urb_completion(r, h);
    if (h.function_id == IOCONTROL_COMPLETION) return read_io_completion(r, h);
  }
  return Error::msg("URBDRC: unknown device-channel PDU (interface {:#x}, function {:#x})",
                    h.interface_id, h.function_id);
}

base::Result<Pdu> decode_server(base::ByteView pdu) {
  ByteReader r(pdu, "URBDRC");
  Header h = KX_TRY(read_header(r));
  if (h.mask == STREAM_ID_STUB) return Error("URBDRC: a server sends no responses");
  if (h.interface_id == kCapabilityInterface && h.function_id == RIM_EXCHANGE_CAPABILITY_REQUEST) {
    CapabilityRequest p;
    p.message_id = h.message_id;
    p.capability = r.u32le("CapabilityValue");
    return finish(r, p);
  }
  if (h.function_id == RIMCALL_RELEASE) return Pdu(RimcallRelease{h});
  if (h.interface_id == kChannelNotificationInterface && h.function_id == CHANNEL_CREATED)
    return read_channel_created(r, h);
  if (h.interface_id > kClientChannelNotificationInterface) {
    if (h.function_id == REGISTER_REQUEST_CALLBACK) {
      RegisterRequestCallback p;
      p.header = h;
      p.num_request_completion = r.u32le("NumRequestCompletion");
      if (r.ok() && p.num_request_completion > 1) r.fail("NumRequestCompletion", "above 1");
      if (r.ok() && p.num_request_completion == 1)
        p.request_completion = r.u32le("RequestCompletion");
      return finish(r, p);
    }
    if (h.function_id == TRANSFER_IN_REQUEST) {
      TransferInRequest p;
      p.header = h;
      p.ts_urb = read_sized(r, r.u32le("CbTsUrb"), "TsUrb");
      p.output_buffer_size = r.u32le("OutputBufferSize");
      if (r.ok() && p.output_buffer_size > kMaxBuffer)
        r.fail("OutputBufferSize", "larger than the channel allows");
      return finish(r, std::move(p));
    }
    if (h.function_id == TRANSFER_OUT_REQUEST) {
      TransferOutRequest p;
      p.header = h;
      p.ts_urb = read_sized(r, r.u32le("CbTsUrb"), "TsUrb");
      p.output_buffer = read_sized(r, r.u32le("OutputBufferSize"), "OutputBuffer");
      return finish(r, std::move(p));
    }
    if (h.function_id == CANCEL_REQUEST) {
      CancelRequest p;
      p.header = h;
      p.request_id = r.u32le("RequestId");
      return finish(r, p);
    }
  }
  return Error::msg("URBDRC: unknown server PDU (interface {:#x}, function {:#x})", h.interface_id,
                    h.function_id);
}

size_t PduMessage::size() const {
  auto b = rdpeusb::encode(pdu_);
  return b ? b->size() : 0;
}

base::Status PduMessage::encode(std::span<std::uint8_t> out) const {
  base::Bytes b = KX_TRY(rdpeusb::encode(pdu_));
  if (out.size() < b.size()) return Error::msg("{}: not enough bytes", name());
  if (!b.empty()) std::memcpy(out.data(), b.data(), b.size());
  return {};
}

}  // namespace rdp::rdpeusb
