#include "server/rdp/server/usb_router.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <future>

#include "common/base/log.hpp"

namespace tessel::usb {

namespace {
constexpr std::string_view kTarget = "tessel_server::rdpeusb";
using namespace rdp::rdpeusb;
using base::log::kv;

std::string closed_text(const std::string& label) {
  return fmt::format("URBDRC: device channel closed while awaiting {} completion", label);
}
}  // namespace

std::uint32_t UsbRouter::register_waiter(UrbWaiter waiter, std::string label,
                                         Clock::time_point deadline) {
  std::uint32_t id = counter_.fetch_add(1) & 0x7FFFFFFF;
  if (closed_.load()) {
    waiter(base::Error(closed_text(label)));
    return id;
  }
  std::optional<Entry> old;
  {
    std::lock_guard lk(mu_);
    auto it = waiters_.find(id);
    if (it != waiters_.end()) old = std::move(it->second);
    waiters_[id] = Entry{std::move(waiter), std::move(label), deadline};
  }
  if (old)
    old->waiter(
        base::Error(fmt::format("URBDRC: connection closed before {} completion", old->label)));
  // A close that raced with the insertion must still reach this waiter.
  if (closed_.load()) close();
  return id;
}

void UsbRouter::complete(std::uint32_t id, UrbReply reply) {
  std::optional<Entry> e;
  {
    std::lock_guard lk(mu_);
    auto it = waiters_.find(id);
    if (it != waiters_.end()) {
      e = std::move(it->second);
      waiters_.erase(it);
    }
  }
  if (!e) {
    KX_DEBUG(kTarget, "URBDRC: URB completion with no waiter (dropped)", kv("req_id", id));
    return;
  }
  e->waiter(std::move(reply));
}

void UsbRouter::fail(std::uint32_t id, base::Error error) {
  std::optional<Entry> e;
  {
    std::lock_guard lk(mu_);
    auto it = waiters_.find(id);
    if (it != waiters_.end()) {
      e = std::move(it->second);
      waiters_.erase(it);
    }
  }
  if (e) e->waiter(std::move(error));
}

bool UsbRouter::withdraw(std::uint32_t id) {
  std::optional<Entry> e;
  {
    std::lock_guard lk(mu_);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return false;
    e = std::move(it->second);
    waiters_.erase(it);
  }
  return true;  // the waiter (and what it holds) goes here, outside the lock
}

void UsbRouter::expire(Clock::time_point now) {
  std::vector<Entry> due;
  {
    std::lock_guard lk(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->second.deadline <= now) {
        due.push_back(std::move(it->second));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& e : due)
    e.waiter(base::Error(fmt::format("URBDRC: client did not complete {} in time", e.label)));
}

void UsbRouter::close() {
  closed_.store(true);
  std::map<std::uint32_t, Entry> all;
  {
    std::lock_guard lk(mu_);
    all.swap(waiters_);
  }
  for (auto& [id, e] : all) e.waiter(base::Error(closed_text(e.label)));
}

size_t UsbRouter::pending() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

// ---- configuration ------------------------------------------------------------------------

base::Result<ParsedConfiguration> parse_configuration(base::ByteView b) {
  const size_t n = b.size();
  if (n < 9 || b[1] != 2)
    return base::Error::msg("URBDRC: not a configuration descriptor ({} bytes)", n);
  ParsedConfiguration c;
  c.b_length = b[0];
  c.b_descriptor_type = b[1];
  c.w_total_length = static_cast<std::uint16_t>(b[2] | (b[3] << 8));
  c.b_num_interfaces = b[4];
  c.b_configuration_value = b[5];
  c.i_configuration = b[6];
  c.bm_attributes = b[7];
  c.max_power = b[8];
  size_t total = std::min<size_t>(n, c.w_total_length);
  if (total > 9) c.tail.assign(b.begin() + 9, b.begin() + static_cast<std::ptrdiff_t>(total));
  if (n < 11) return c;
  bool collecting = false;
  for (size_t off = 9; off + 2 <= n;) {
    std::uint8_t len = b[off];
    if (len == 0 || off + len > n) break;
    std::uint8_t type = b[off + 1];
    if (type == 4 && len >= 9) {
      if (b[off + 3] == 0) {
        c.interfaces.push_back(InterfaceInfo{b[off + 2], 0, {}});
        collecting = true;
      } else {
        collecting = false;
      }
    } else if (type == 5 && len >= 7 && collecting) {
      c.interfaces.back().pipes.push_back(
          PipeInfo{static_cast<std::uint16_t>(b[off + 4] | (b[off + 5] << 8)), 65536, 0});
    }
    off += len;
  }
  return c;
}

// ---- builders -----------------------------------------------------------------------------

namespace {

Header hdr(std::uint32_t iface, std::uint32_t function) {
  return Header{iface, STREAM_ID_PROXY, 0, function};
}

UrbHeader urb(std::uint16_t function, std::uint32_t id) {
  return UrbHeader{0, function, id & 0x7FFFFFFF, false};
}

dvc::DvcMessages pair(std::uint32_t iface, Pdu transfer) {
  dvc::DvcMessages out;
  out.push_back(std::make_unique<PduMessage>(
      RegisterRequestCallback{hdr(iface, REGISTER_REQUEST_CALLBACK), 1, iface}));
  out.push_back(std::make_unique<PduMessage>(std::move(transfer)));
  return out;
}

std::uint32_t request_id_of(const TsUrb& u);

// A TS_URB that cannot be encoded fails its request: an empty one is never sent.
base::Result<dvc::DvcMessages> in_request(std::uint32_t iface, const TsUrb& u,
                                          std::uint32_t out_size) {
  auto bytes = encode_ts_urb(u);
  if (!bytes) return std::move(bytes).take_error().context("URBDRC: TS_URB encoding");
  Header h = hdr(iface, TRANSFER_IN_REQUEST);
  h.message_id = request_id_of(u);
  return pair(iface, TransferInRequest{h, std::move(*bytes), out_size});
}

// The transfer PDU's MessageId carries the request id too: a client echoes the MessageId in its
// completion, and some clients (xfreerdp 2.11 for transfers out) leave the RequestId 0.
std::uint32_t request_id_of(const TsUrb& u) {
  return std::visit([](const auto& x) { return x.header.request_id; }, u);
}

base::Result<dvc::DvcMessages> out_request(std::uint32_t iface, const TsUrb& u,
                                           base::ByteView data) {
  auto bytes = encode_ts_urb(u);
  if (!bytes) return std::move(bytes).take_error().context("URBDRC: TS_URB encoding");
  Header h = hdr(iface, TRANSFER_OUT_REQUEST);
  h.message_id = request_id_of(u);
  return pair(iface,
              TransferOutRequest{h, std::move(*bytes), base::Bytes(data.begin(), data.end())});
}

}  // namespace

base::Result<dvc::DvcMessages> get_descriptor_request(std::uint32_t iface, std::uint32_t id,
                                                      std::uint8_t type, std::uint8_t index,
                                                      std::uint16_t lang, std::uint32_t length) {
  return in_request(
      iface, DescriptorRequest{urb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, id), index, type, lang},
      length);
}

base::Result<dvc::DvcMessages> bulk_transfer_request(std::uint32_t iface, std::uint32_t id,
                                                     std::uint32_t pipe, bool in,
                                                     std::uint32_t length, base::ByteView data) {
  BulkOrInterruptTransfer u{urb(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, id), pipe,
                            in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0u};
  if (in) return in_request(iface, u, length);
  return out_request(iface, u, data);
}

base::Result<dvc::DvcMessages> select_config_request(std::uint32_t iface, std::uint32_t id,
                                                     const ParsedConfiguration& c) {
  SelectConfiguration u;
  u.header = urb(URB_FUNCTION_SELECT_CONFIGURATION, id);
  u.descriptor_is_valid = 1;
  u.interfaces = c.interfaces;
  u.configuration = {c.b_length,
                     c.b_descriptor_type,
                     static_cast<std::uint8_t>(c.w_total_length),
                     static_cast<std::uint8_t>(c.w_total_length >> 8),
                     c.b_num_interfaces,
                     c.b_configuration_value,
                     c.i_configuration,
                     c.bm_attributes,
                     c.max_power};
  u.configuration.insert(u.configuration.end(), c.tail.begin(), c.tail.end());
  return in_request(iface, u, 0);
}

base::Result<dvc::DvcMessages> control_transfer_request(std::uint32_t iface, std::uint32_t id,
                                                        const std::array<std::uint8_t, 8>& s,
                                                        bool in, std::uint32_t in_length,
                                                        base::ByteView out_data) {
  const std::uint8_t bm = s[0], req = s[1];
  const std::uint16_t value = static_cast<std::uint16_t>(s[2] | (s[3] << 8));
  const std::uint16_t index = static_cast<std::uint16_t>(s[4] | (s[5] << 8));
  const int type = (bm >> 5) & 3;
  const int recipient = bm & 0x1F;
  const std::uint32_t flags = in ? USBD_TRANSFER_DIRECTION_IN : 0u;
  auto ex = [&] {
    ControlTransferEx u{urb(URB_FUNCTION_CONTROL_TRANSFER_EX, id), 0, flags, 0, s};
    return TsUrb(u);
  };
  TsUrb u = ex();
  enum Kind { Other, Feature, Outable } kind = Outable;
  if (type == 0) {
    const bool r3 = recipient <= 2;
    if (req == 0 && r3) {
      u = GetStatusRequest{urb(static_cast<std::uint16_t>(0x0013 + recipient), id), index};
      kind = Other;
    } else if (req == 1 && r3) {
      u = FeatureRequest{urb(static_cast<std::uint16_t>(0x0010 + recipient), id), value, index};
      kind = Feature;
    } else if (req == 3 && r3) {
      u = FeatureRequest{urb(static_cast<std::uint16_t>(0x000D + recipient), id), value, index};
      kind = Feature;
    } else if ((req == 6 || req == 7) && r3) {
      static constexpr std::uint16_t kGet[3] = {0x000B, 0x0028, 0x0024};
      static constexpr std::uint16_t kSet[3] = {0x000C, 0x0029, 0x0025};
      u = DescriptorRequest{urb(req == 6 ? kGet[recipient] : kSet[recipient], id),
                            static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                            index};
    } else if (req == 8) {
      u = GetConfigurationRequest{urb(0x0026, id)};
      kind = Other;
    } else if (req == 10) {
      u = GetInterfaceRequest{urb(0x0027, id), index};
      kind = Other;
    }
  } else if (type == 1 || type == 2) {
    std::uint16_t f = recipient <= 2
                          ? static_cast<std::uint16_t>((type == 1 ? 0x001A : 0x0017) + recipient)
                          : static_cast<std::uint16_t>(type == 1 ? 0x001F : 0x0020);
    u = VendorOrClassRequest{urb(f, id), flags, 0, req, value, index};
  }
  if (kind == Feature) return in_request(iface, u, 0);
  if (in) return in_request(iface, u, in_length);
  if (kind == Outable) return out_request(iface, u, out_data);
  return in_request(iface, u, in_length);
}

std::vector<Pdu> pdus_of(const dvc::DvcMessages& msgs) {
  std::vector<Pdu> out;
  for (const auto& m : msgs)
    if (auto* p = dynamic_cast<const PduMessage*>(m.get())) out.push_back(p->pdu());
  return out;
}

// ---- handle -------------------------------------------------------------------------------

std::uint32_t UsbHandle::request(std::string label, std::string hresult_text, Builder build,
                                 std::chrono::milliseconds timeout, UrbWaiter done) const {
  auto wrapped = [done = std::move(done),
                  hresult_text = std::move(hresult_text)](base::Result<UrbReply> r) {
    if (r && r->hresult != 0) {
      done(base::Error::msg("{} (hresult {:#010x})", hresult_text, r->hresult));
      return;
    }
    done(std::move(r));
  };
  const Clock::time_point deadline =
      timeout == kNoTimeout ? Clock::time_point::max() : router->now() + timeout;
  std::uint32_t id = router->register_waiter(std::move(wrapped), std::move(label), deadline);
  if (router->closed()) return id;
  event::Urbdrc ev;
  ev.channel_id = channel_id;
  auto built = build(device_iface, id);
  if (!built) {
    router->fail(id, std::move(built).take_error());
    return id;
  }
  ev.messages = std::move(*built);
  auto s = sender;
  if (!s.send(ServerEvent(std::move(ev))))
    router->fail(id, base::Error("URBDRC: server event loop gone"));
  return id;
}

bool UsbHandle::cancel(std::uint32_t id) const {
  if (!router->withdraw(id)) return false;
  CancelRequest c{hdr(device_iface, CANCEL_REQUEST), id & 0x7FFFFFFF};
  c.header.message_id = id & 0x7FFFFFFF;
  event::Urbdrc ev;
  ev.channel_id = channel_id;
  ev.messages.push_back(std::make_unique<PduMessage>(std::move(c)));
  auto s = sender;
  (void)s.send(ServerEvent(std::move(ev)));  // a session already gone has nothing to cancel
  return true;
}

base::Result<UrbReply> UsbHandle::request_sync(std::string label, std::string hresult_text,
                                               Builder build,
                                               std::chrono::milliseconds timeout) const {
  auto promise = std::make_shared<std::promise<base::Result<UrbReply>>>();
  auto fut = promise->get_future();
  request(std::move(label), std::move(hresult_text), std::move(build), timeout,
          [promise](base::Result<UrbReply> r) { promise->set_value(std::move(r)); });
  // The channel's close fails the wait at once; past the deadline this thread expires it.
  if (fut.wait_for(timeout) != std::future_status::ready) {
    router->expire(router->now());
    fut.wait();
  }
  return fut.get();
}

base::Result<base::Bytes> UsbHandle::get_descriptor(std::uint8_t type, std::uint8_t index,
                                                    std::uint16_t lang, std::uint32_t length,
                                                    std::chrono::milliseconds timeout) const {
  auto r = KX_TRY(request_sync(
      "GET_DESCRIPTOR", "URBDRC: GET_DESCRIPTOR failed",
      [=](std::uint32_t iface, std::uint32_t id) {
        return get_descriptor_request(iface, id, type, index, lang, length);
      },
      timeout));
  return std::move(r.data);
}

base::Result<std::vector<PipeEntry>> UsbHandle::select_configuration(
    base::ByteView config, std::chrono::milliseconds timeout) const {
  auto parsed = KX_TRY(parse_configuration(config));
  KX_DEBUG(kTarget, "URBDRC SelectConfiguration", kv("device_iface", device_iface),
           kv("total_len", parsed.w_total_length), kv("interfaces", parsed.interfaces.size()));
  auto r = KX_TRY(request_sync(
      "SelectConfiguration", "URBDRC: SelectConfiguration failed",
      [parsed](std::uint32_t iface, std::uint32_t id) {
        return select_config_request(iface, id, parsed);
      },
      timeout));
  auto res = decode_select_configuration_result(r.result);
  if (!res)
    return base::Error::msg("URBDRC: malformed SelectConfiguration result: {}",
                            res.error().to_string());
  std::vector<PipeEntry> pipes;
  for (const auto& i : res->interfaces)
    for (const auto& p : i.pipes)
      pipes.push_back(PipeEntry{p.pipe_handle, p.endpoint_address, p.pipe_type == 2});
  return pipes;
}

}  // namespace tessel::usb
