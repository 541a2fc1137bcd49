#include "server/rdp/server/rdpeusb.hpp"

#include <fmt/format.h>

#include "common/base/log.hpp"
#include "common/rdp/rdpeusb/pdu.hpp"

namespace tessel {

namespace {
constexpr std::string_view kTarget = "tessel_server::rdpeusb";
using namespace rdp::rdpeusb;
using base::log::kv;

std::string hex32(std::uint32_t v) { return fmt::format("{:#010x}", v); }

dvc::DvcMessages one(Pdu p) {
  dvc::DvcMessages out;
  out.push_back(std::make_unique<PduMessage>(std::move(p)));
  return out;
}
Pdu capability_request(std::uint32_t& next) {
  return CapabilityRequest{next++, RIM_CAPABILITY_VERSION_01};
}
Pdu channel_created(std::uint32_t& next) {
  ChannelCreated c;
  c.header.message_id = next++;
  return c;
}
Pdu rimcall_release(std::uint32_t& next) {
  RimcallRelease r;
  r.header.message_id = next++;
  return r;
}
// The request a completion answers: its RequestId, unless the header's MessageId (which echoes
// the request's, set to the request id) names another one — xfreerdp 2.11 completes transfers
// out with RequestId 0.
std::uint32_t completion_id(const UrbCompletion& u) {
  std::uint32_t m = u.header.message_id & 0x7FFFFFFF;
  return (m != 0 && m != u.request_id) ? m : u.request_id;
}
std::string direction(const ChannelCreated& c) {
  return fmt::format("v{}.{} caps {:#x}", c.major, c.minor, c.capabilities);
}
}  // namespace

base::Result<dvc::DvcMessages> UrbdrcServer::start(std::uint32_t channel_id) {
  KX_INFO(kTarget, "URBDRC DVC opened — sending capability request", kv("channel_id", channel_id));
  return one(capability_request(next_message_id_));
}

base::Result<dvc::DvcMessages> UrbdrcServer::process(std::uint32_t channel_id,
                                                     base::ByteView payload) {
  auto pdu = decode_client_control(payload);
  if (!pdu) {
    KX_WARN(kTarget, "URBDRC main-channel PDU decode failed (tolerated)",
            kv("channel_id", channel_id), kv("error", pdu.error().to_string()));
    return dvc::DvcMessages{};
  }
  if (auto* r = std::get_if<CapabilityResponse>(&*pdu)) {
    KX_INFO(kTarget, "URBDRC capability response received — client accepted the exchange",
            kv("channel_id", channel_id), kv("result", hex32(r->result)));
    KX_INFO(kTarget, "URBDRC sending CHANNEL_CREATED (triggers device announcement)",
            kv("channel_id", channel_id));
    return one(channel_created(next_message_id_));
  }
  if (auto* c = std::get_if<ChannelCreated>(&*pdu)) {
    KX_DEBUG(kTarget, "URBDRC CHANNEL_CREATED", kv("channel_id", channel_id),
             kv("direction", direction(*c)));
    KX_INFO(kTarget, "URBDRC sending RIMCALL_RELEASE (device-announce barrier)",
            kv("channel_id", channel_id));
    return one(rimcall_release(next_message_id_));
  }
  if (auto* a = std::get_if<AddVirtualChannel>(&*pdu)) {
    KX_INFO(kTarget, "URBDRC ADD_VIRTUAL_CHANNEL — requesting a per-device channel",
            kv("channel_id", channel_id), kv("msg_id", a->header.message_id));
    if (requested_ >= kMaxUsbDeviceChannels) {
      KX_WARN(kTarget,
              "URBDRC: per-connection device-channel cap reached, ignoring ADD_VIRTUAL_CHANNEL",
              kv("channel_id", channel_id), kv("opened", requested_));
      return dvc::DvcMessages{};
    }
    if (!sender_) {
      KX_DEBUG(kTarget, "URBDRC observe-only (no sender) — not opening a device channel",
               kv("channel_id", channel_id));
      return dvc::DvcMessages{};
    }
    event::Urbdrc ev;
    ev.open_device = true;
    if (!sender_->send(ServerEvent(std::move(ev)))) {
      KX_WARN(kTarget, "URBDRC: server event loop gone, cannot open device channel",
              kv("channel_id", channel_id));
      return dvc::DvcMessages{};
    }
    ++requested_;
    return dvc::DvcMessages{};
  }
  KX_DEBUG(kTarget, "URBDRC client PDU (unhandled)", kv("channel_id", channel_id));
  return dvc::DvcMessages{};
}

UrbdrcDeviceProcessor::UrbdrcDeviceProcessor(ServerEventSender sender, UsbDeviceCallback callback)
    : sender_(std::move(sender)), callback_(std::move(callback)) {}

UrbdrcDeviceProcessor::~UrbdrcDeviceProcessor() { mark_closed(); }

void UrbdrcDeviceProcessor::mark_closed() {
  closed_->value.store(true);
  router_->close();
}

base::Result<dvc::DvcMessages> UrbdrcDeviceProcessor::start(std::uint32_t channel_id) {
  KX_INFO(kTarget,
          "URBDRC device channel opened — sending capability request (per-channel handshake)",
          kv("channel_id", channel_id));
  return one(capability_request(next_message_id_));
}

void UrbdrcDeviceProcessor::close(std::uint32_t channel_id) {
  KX_INFO(kTarget,
          "URBDRC per-device channel closed by the client (device unplugged/reset) — releasing the "
          "presenting side",
          kv("channel_id", channel_id));
  mark_closed();
}

base::Result<dvc::DvcMessages> UrbdrcDeviceProcessor::process(std::uint32_t channel_id,
                                                              base::ByteView payload) {
  auto pdu = decode_client_device(payload);
  if (!pdu) {
    auto ctl = decode_client_control(payload);
    if (ctl) {
      if (auto* r = std::get_if<CapabilityResponse>(&*ctl)) {
        KX_INFO(kTarget, "URBDRC per-device capability response — sending CHANNEL_CREATED",
                kv("channel_id", channel_id), kv("result", hex32(r->result)));
        return one(channel_created(next_message_id_));
      }
    }
    auto h = decode_header(payload);
    if (h && h->interface_id == kDeviceSinkInterface && h->function_id == ADD_DEVICE) {
      KX_WARN(kTarget,
              "URBDRC ADD_DEVICE received — real device announced (GO); caps body not fully parsed",
              kv("channel_id", channel_id), kv("error", pdu.error().to_string()));
      return dvc::DvcMessages{};
    }
    KX_WARN(kTarget, "URBDRC device-channel PDU decode failed (tolerated)",
            kv("channel_id", channel_id), kv("error", pdu.error().to_string()));
    return dvc::DvcMessages{};
  }
  if (auto* c = std::get_if<ChannelCreated>(&*pdu)) {
    KX_DEBUG(kTarget, "URBDRC per-device CHANNEL_CREATED reply", kv("channel_id", channel_id),
             kv("direction", direction(*c)));
    KX_INFO(kTarget,
            "URBDRC per-device handshake complete — sending RIMCALL_RELEASE for ADD_DEVICE",
            kv("channel_id", channel_id));
    return one(rimcall_release(next_message_id_));
  }
  if (auto* d = std::get_if<AddDevice>(&*pdu)) {
    std::string instance = instance_id_text(*d);
    KX_INFO(kTarget, "URBDRC ADD_DEVICE — real device descriptors received (GO)",
            kv("channel_id", channel_id), kv("usb_device", d->usb_device),
            kv("device_instance_id", instance),
            kv("usb_version", hex32(d->caps.supported_usb_version)),
            kv("speed", d->caps.device_is_high_speed ? "high" : "full"));
    if (announced_) return dvc::DvcMessages{};
    announced_ = true;
    usb::UsbHandle h;
    h.sender = sender_;
    h.router = router_;
    h.channel_id = channel_id;
    h.device_iface = d->usb_device;
    h.instance_id = std::make_shared<const std::string>(std::move(instance));
    h.closed_flag = closed_;
    h.high_speed = d->caps.device_is_high_speed != 0;
    if (callback_ && *callback_)
      (*callback_)(std::move(h));
    else
      KX_DEBUG(kTarget, "URBDRC device announced but no presenting side is wired",
               kv("channel_id", channel_id));
    return dvc::DvcMessages{};
  }
  if (auto* u = std::get_if<UrbCompletion>(&*pdu)) {
    if (u->no_data())
      KX_DEBUG(kTarget, "URBDRC URB_COMPLETION_NO_DATA", kv("channel_id", channel_id),
               kv("hresult", hex32(u->hresult)));
    usb::UrbReply reply;
    if (!u->no_data()) reply.data = std::move(u->output_buffer);
    reply.result = std::move(u->ts_urb_result);
    reply.hresult = u->hresult;
    router_->complete(completion_id(*u), std::move(reply));
    return dvc::DvcMessages{};
  }
  if (std::holds_alternative<RimcallRelease>(*pdu)) {
    KX_DEBUG(kTarget, "URBDRC RIMCALL_RELEASE (per-request callback release) — ignored",
             kv("channel_id", channel_id));
    return dvc::DvcMessages{};
  }
  KX_DEBUG(kTarget, "URBDRC device-channel PDU (unhandled)", kv("channel_id", channel_id));
  return dvc::DvcMessages{};
}

}  // namespace tessel
