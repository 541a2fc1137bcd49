#include "server/src/usb_redirect/usb_redirect.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "common/base/log.hpp"
#include "server/src/usb_redirect/forwarding.hpp"
#include "server/usb-hc/quorix_usb.h"

namespace quorix::usb_redirect {

namespace {
constexpr std::string_view kTarget = "quorix::usb_redirect";
constexpr std::string_view kImp = "quorix::usb_redirect::imp";
using base::log::kv;
using tessel::usb::UrbReply;
using tessel::usb::UsbHandle;

using detail::kSetupTimeout;
// Control transfers and bulk-OUT: a client that never answers fails the transfer, never wedges
// it. IN transfers have none (detail::kInTransferTimeout).
constexpr std::chrono::milliseconds kTransferTimeout{30000};

struct ControlIn {
  std::uint64_t token;
  std::array<std::uint8_t, 8> setup;
  std::uint32_t length;
};
struct ControlOut {
  std::uint64_t token;
  std::array<std::uint8_t, 8> setup;
  base::Bytes data;
};
struct Bulk {
  std::uint64_t token;
  std::uint8_t endpoint;
  bool in;
  std::uint32_t length;
  base::Bytes data;
};
// The host gave a raised token up.
struct Cancel {
  std::uint64_t token;
};
using HostRequest = std::variant<ControlIn, ControlOut, Bulk, Cancel>;

// The request channel from the controller's callbacks to the device thread.
struct RequestQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<HostRequest> items;
  bool receiver_gone = false;
  void push(HostRequest r) {
    {
      std::lock_guard lk(mu);
      if (receiver_gone) return;  // presentation over: the token is never completed here
      items.push_back(std::move(r));
    }
    cv.notify_one();
  }
};

void control_in_cb(void* ctx, std::uint64_t token, const std::uint8_t* setup, std::uint32_t len) {
  ControlIn r{token, {}, len};
  std::memcpy(r.setup.data(), setup, 8);
  static_cast<std::shared_ptr<RequestQueue>*>(ctx)->get()->push(r);
}
void control_out_cb(void* ctx, std::uint64_t token, const std::uint8_t* setup,
                    const std::uint8_t* data, std::uint32_t len) {
  ControlOut r{token, {}, {}};
  std::memcpy(r.setup.data(), setup, 8);
  if (data && len) r.data.assign(data, data + len);
  static_cast<std::shared_ptr<RequestQueue>*>(ctx)->get()->push(std::move(r));
}
void bulk_cb(void* ctx, std::uint64_t token, std::uint8_t ep, bool in, const std::uint8_t* data,
             std::uint32_t len) {
  Bulk r{token, ep, in, len, {}};
  if (!in && data && len) r.data.assign(data, data + len);
  static_cast<std::shared_ptr<RequestQueue>*>(ctx)->get()->push(std::move(r));
}
void cancel_cb(void* ctx, std::uint64_t token) {
  static_cast<std::shared_ptr<RequestQueue>*>(ctx)->get()->push(Cancel{token});
}

// The client's request id of every forwarded transfer still waiting, by token, so that a
// transfer the host gives up is withdrawn and cancelled at the client.
class InFlight {
 public:
  // Before the request is sent: its answer may come before its id is known here.
  void begin(std::uint64_t token) {
    std::lock_guard lk(mu_);
    ids_[token] = std::nullopt;
  }
  void sent(std::uint64_t token, std::uint32_t id) {
    std::lock_guard lk(mu_);
    if (auto it = ids_.find(token); it != ids_.end()) it->second = id;
  }
  void end(std::uint64_t token) {
    std::lock_guard lk(mu_);
    ids_.erase(token);
  }
  // The id of a transfer still waiting, taken out.
  std::optional<std::uint32_t> take(std::uint64_t token) {
    std::lock_guard lk(mu_);
    auto it = ids_.find(token);
    if (it == ids_.end() || !it->second) return std::nullopt;
    auto id = it->second;
    ids_.erase(it);
    return id;
  }

 private:
  std::mutex mu_;
  std::map<std::uint64_t, std::optional<std::uint32_t>> ids_;
};

// The request procedure for one token, tracked in `inflight` until its answer.
void send_tracked(const UsbHandle& h, const std::shared_ptr<InFlight>& inflight,
                  std::uint64_t token, std::string label, std::string hresult_text,
                  UsbHandle::Builder build, std::chrono::milliseconds timeout,
                  tessel::usb::UrbWaiter done) {
  inflight->begin(token);
  std::uint32_t id =
      h.request(std::move(label), std::move(hresult_text), std::move(build), timeout,
                [inflight, token, done = std::move(done)](base::Result<UrbReply> reply) {
                  inflight->end(token);
                  done(std::move(reply));
                });
  inflight->sent(token, id);
}

// The controller, shared by the device thread and every transfer in flight; the last
// reference destroys it, then frees the callbacks' context (no callback runs after destroy).
struct ControllerHolder final : detail::Completer {
  QuorixUsbControllerRef* controller = nullptr;
  std::shared_ptr<RequestQueue>* ctx = nullptr;
  ControllerHolder() = default;
  ControllerHolder(const ControllerHolder&) = delete;
  ControllerHolder& operator=(const ControllerHolder&) = delete;
  ~ControllerHolder() override {
    quorix_usb_controller_destroy(controller);
    delete ctx;
  }
  void ok(std::uint64_t token, const base::Bytes& data) const override {
    quorix_usb_complete_transfer(controller, token, data.data(),
                                 static_cast<std::uint32_t>(data.size()), false);
  }
  void ok_len(std::uint64_t token, std::uint32_t n) const override {
    quorix_usb_complete_transfer(controller, token, nullptr, n, false);
  }
  void stall(std::uint64_t token) const override {
    quorix_usb_complete_transfer(controller, token, nullptr, 0, true);
  }
};

std::mutex g_presented_mutex;
std::set<std::string> g_presented;

std::string h2(std::uint8_t v) { return fmt::format("{:#04x}", v); }
std::string h4(std::uint16_t v) { return fmt::format("{:#06x}", v); }
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

void forward_control_in(const UsbHandle& h, const std::shared_ptr<InFlight>& inflight,
                        std::shared_ptr<ControllerHolder> c, ControlIn r) {
  auto done = [c, r](base::Result<UrbReply> reply) {
    if (reply) {
      c->ok(r.token, reply->data);
      return;
    }
    KX_WARN(kImp, "USB redirection: control-IN forward failed — stalling",
            kv("error", reply.error().to_string()), kv("token", r.token),
            kv("bmreq", h2(r.setup[0])), kv("breq", h2(r.setup[1])),
            kv("wvalue", h4(le16(&r.setup[2]))), kv("windex", h4(le16(&r.setup[4]))));
    c->stall(r.token);
  };
  if (r.setup[0] == 0x80 && r.setup[1] == 6) {
    std::uint8_t type = r.setup[3], index = r.setup[2];
    std::uint16_t lang = le16(&r.setup[4]);
    std::uint32_t len = r.length;
    send_tracked(
        h, inflight, r.token, "GET_DESCRIPTOR", "URBDRC: GET_DESCRIPTOR failed",
        [=](std::uint32_t iface, std::uint32_t id) {
          return tessel::usb::get_descriptor_request(iface, id, type, index, lang, len);
        },
        kTransferTimeout, done);
    return;
  }
  auto setup = r.setup;
  std::uint32_t len = r.length;
  send_tracked(
      h, inflight, r.token, "control-IN", "URBDRC: control IN failed",
      [=](std::uint32_t iface, std::uint32_t id) {
        return tessel::usb::control_transfer_request(iface, id, setup, true, len, {});
      },
      kTransferTimeout, done);
}

void forward_control_out(const UsbHandle& h, const std::shared_ptr<InFlight>& inflight,
                         std::shared_ptr<ControllerHolder> c, ControlOut r) {
  auto setup = r.setup;
  auto data = std::make_shared<base::Bytes>(std::move(r.data));
  std::uint64_t token = r.token;
  send_tracked(
      h, inflight, token, "control-OUT", "URBDRC: control OUT failed",
      [=](std::uint32_t iface, std::uint32_t id) {
        return tessel::usb::control_transfer_request(iface, id, setup, false, 0, *data);
      },
      kTransferTimeout,
      [c, token, setup](base::Result<UrbReply> reply) {
        if (reply) {
          c->ok_len(token, 0);
          return;
        }
        KX_WARN(kImp, "USB redirection: control-OUT forward failed — stalling",
                kv("error", reply.error().to_string()), kv("token", token),
                kv("bmreq", h2(setup[0])), kv("breq", h2(setup[1])),
                kv("wvalue", h4(le16(&setup[2]))), kv("windex", h4(le16(&setup[4]))));
        c->stall(token);
      });
}

void forward_transfer(const UsbHandle& h, const std::shared_ptr<InFlight>& inflight,
                      std::shared_ptr<ControllerHolder> c, Bulk r, std::uint32_t pipe,
                      bool interrupt) {
  std::uint64_t token = r.token;
  std::uint8_t ep = r.endpoint;
  if (r.in) {
    std::uint32_t len = r.length;
    send_tracked(
        h, inflight, token, "bulk-IN", "URBDRC: bulk IN failed",
        [=](std::uint32_t iface, std::uint32_t id) {
          return tessel::usb::bulk_transfer_request(iface, id, pipe, true, len, {});
        },
        detail::kInTransferTimeout,
        [c, token, ep, len, interrupt](base::Result<UrbReply> reply) {
          detail::finish_in(*c, token, ep, len, interrupt, reply);
        });
    return;
  }
  auto data = std::make_shared<base::Bytes>(std::move(r.data));
  std::uint32_t sent = static_cast<std::uint32_t>(data->size());
  send_tracked(
      h, inflight, token, "bulk-OUT", "URBDRC: bulk OUT failed",
      [=](std::uint32_t iface, std::uint32_t id) {
        return tessel::usb::bulk_transfer_request(iface, id, pipe, false, 0, *data);
      },
      kTransferTimeout,
      [c, token, ep, sent](base::Result<UrbReply> reply) {
        if (reply) {
          c->ok_len(token, sent);
          return;
        }
        KX_WARN(kImp, "USB redirection: bulk OUT failed — stalling",
                kv("error", reply.error().to_string()), kv("endpoint", h2(ep)));
        c->stall(token);
      });
}

void present_device(const UsbHandle& h) {
  auto queue = std::make_shared<RequestQueue>();
  auto* ctx = new std::shared_ptr<RequestQueue>(queue);
  int err = 0;
  auto* raw = quorix_usb_controller_create_with_cancel(
      control_in_cb, control_out_cb, bulk_cb, cancel_cb, ctx,
      h.high_speed ? QUORIX_USB_SPEED_HIGH : QUORIX_USB_SPEED_FULL, &err);
  if (!raw) {
    KX_WARN(kImp,
            "USB redirection: UserHCI controller unavailable (needs the entitled build) — not "
            "presenting",
            kv("err", err));
    delete ctx;
    return;
  }
  auto controller = std::make_shared<ControllerHolder>();
  controller->controller = raw;
  controller->ctx = ctx;
  KX_INFO(kImp, "USB redirection: UserHCI controller created — presenting the client's device");

  auto inflight = std::make_shared<InFlight>();
  detail::Pipes pipes;
  if (auto configured = detail::configure(h, kSetupTimeout, kSetupTimeout); configured) {
    pipes = std::move(*configured);
  } else {
    KX_WARN(kImp, "USB redirection: SelectConfiguration failed (bulk transfers unavailable)",
            kv("error", configured.error().to_string()));
  }

  for (;;) {
    std::optional<HostRequest> req;
    {
      std::unique_lock lk(queue->mu);
      queue->cv.wait_for(lk, std::chrono::milliseconds(100),
                         [&] { return !queue->items.empty() || h.closed(); });
      if (!queue->items.empty()) {
        req = std::move(queue->items.front());
        queue->items.pop_front();
      }
    }
    if (h.closed()) {
      KX_INFO(
          kImp,
          "USB redirection: device channel closed (disconnect) — destroying UserHCI controller");
      break;
    }
    h.router->expire(h.router->now());
    if (!req) continue;
    if (auto* ci = std::get_if<ControlIn>(&*req)) {
      forward_control_in(h, inflight, controller, *ci);
    } else if (auto* co = std::get_if<ControlOut>(&*req)) {
      forward_control_out(h, inflight, controller, std::move(*co));
    } else if (auto* b = std::get_if<Bulk>(&*req)) {
      auto pipe = detail::pipe_for(*controller, pipes, b->token, b->endpoint);
      if (!pipe) continue;
      bool interrupt = pipes.non_bulk.count(b->endpoint) > 0;
      forward_transfer(h, inflight, controller, std::move(*b), *pipe, interrupt);
    } else if (auto* x = std::get_if<Cancel>(&*req)) {
      // Requests are forwarded in the order the controller raised them, so a token given up
      // here was sent already; one answered meanwhile needs nothing.
      if (auto id = inflight->take(x->token); id && h.cancel(*id))
        KX_DEBUG(kImp, "USB redirection: transfer given up by the host — CANCEL_REQUEST sent",
                 kv("token", x->token), kv("req_id", *id));
    }
  }
  {
    std::lock_guard lk(queue->mu);
    queue->receiver_gone = true;
    queue->items.clear();
  }
  // Waiters have all been failed by the close, so this is normally the last reference.
  controller.reset();
}

}  // namespace

namespace detail {

base::Result<base::Bytes> checked_device_descriptor(base::Result<base::Bytes> d) {
  if (d && (d->size() < 18 || (*d)[1] != 1))
    return base::Error("URBDRC: malformed device descriptor");
  return d;
}

base::Result<Pipes> configure(const UsbHandle& h, std::chrono::milliseconds fetch_timeout,
                              std::chrono::milliseconds select_timeout) {
  KX_INFO(kImp, "USB redirection: fetching configuration-descriptor header");
  auto head = KX_TRY(h.get_descriptor(2, 0, 0, 9, fetch_timeout));
  if (head.size() < 4)
    return base::Error::msg("short configuration-descriptor header ({} bytes)", head.size());
  std::uint16_t total = le16(&head[2]);
  KX_INFO(kImp, "USB redirection: fetching full configuration descriptor", kv("total_len", total));
  auto full = KX_TRY(h.get_descriptor(2, 0, 0, total, fetch_timeout));
  KX_INFO(kImp, "USB redirection: sending SelectConfiguration", kv("bytes", full.size()));
  auto list = h.select_configuration(full, select_timeout);
  if (!list) {
    if (list.error().to_string().find("in time") != std::string::npos)
      return base::Error(
          "SelectConfiguration timed out — client did not complete it (interface claimable?)");
    return std::move(list).take_error();
  }
  Pipes pipes;
  for (const auto& p : *list) {
    KX_INFO(kImp, "USB redirection: endpoint pipe opened", kv("endpoint", h2(p.endpoint)),
            kv("pipe_handle", p.pipe_handle), kv("bulk", p.bulk));
    pipes.by_endpoint[p.endpoint] = p.pipe_handle;
    if (!p.bulk) pipes.non_bulk.insert(p.endpoint);
  }
  KX_INFO(kImp, "USB redirection: SelectConfiguration succeeded — pipes ready for bulk",
          kv("count", list->size()));
  return pipes;
}

std::optional<std::uint32_t> pipe_for(const Completer& c, const Pipes& pipes, std::uint64_t token,
                                      std::uint8_t endpoint) {
  auto it = pipes.by_endpoint.find(endpoint);
  if (it != pipes.by_endpoint.end()) return it->second;
  KX_WARN(kImp, "USB redirection: bulk transfer on an unmapped endpoint — stalling",
          kv("endpoint", h2(endpoint)));
  c.stall(token);
  return std::nullopt;
}

void finish_in(const Completer& c, std::uint64_t token, std::uint8_t endpoint,
               std::uint32_t requested, bool interrupt, const base::Result<UrbReply>& reply) {
  if (reply) {
    c.ok(token, reply->data);
    return;
  }
  // A failed or timed-out transfer is reported as failed, interrupt-IN included: an empty
  // success would tell the device's driver that a poll found nothing.
  KX_WARN(kImp,
          interrupt ? "USB redirection: interrupt IN failed — stalling"
                    : "USB redirection: bulk IN failed — stalling",
          kv("error", reply.error().to_string()), kv("endpoint", h2(endpoint)),
          kv("requested", requested));
  c.stall(token);
}

}  // namespace detail

std::set<std::string> presented_devices() {
  std::lock_guard lk(g_presented_mutex);
  return g_presented;
}

void announce_device(UsbHandle h) {
  auto d = detail::checked_device_descriptor(h.get_descriptor(1, 0, 0, 18, kSetupTimeout));
  if (!d) {
    KX_WARN(kTarget, "USB redirection: device-descriptor fetch failed",
            kv("error", d.error().to_string()));
    return;
  }
  const auto& dd = *d;
  // Identical hardware (same ids and release) can be plugged twice: the client's instance id
  // tells the two apart, so both are presented; a repeated announce of one device is not.
  std::string identity = fmt::format("{:04x}:{:04x}:{:04x}/{}", le16(&dd[8]), le16(&dd[10]),
                                     le16(&dd[12]), h.instance_id ? *h.instance_id : std::string());
  {
    std::lock_guard lk(g_presented_mutex);
    if (!g_presented.insert(identity).second) {
      KX_INFO(kTarget,
              "USB redirection: device already presented (another announce of the same hardware) — "
              "skipping duplicate",
              kv("identity", identity),
              kv("instance_id", h.instance_id ? *h.instance_id : std::string()));
      return;
    }
  }
  KX_INFO(kTarget, "USB redirection: device descriptor received (transfer round-trip GO)",
          kv("vid", h4(le16(&dd[8]))), kv("pid", h4(le16(&dd[10]))),
          kv("usb_version", h4(le16(&dd[2]))), kv("device_class", h2(dd[4])));
  present_device(h);
  {
    std::lock_guard lk(g_presented_mutex);
    g_presented.erase(identity);
  }
  KX_INFO(kTarget, "USB redirection: presentation ended — dedup slot released",
          kv("identity", identity));
}

std::unique_ptr<tessel::dvc::DvcProcessor> MacUsbFactory::event_sender() {
  return std::make_unique<tessel::UrbdrcServer>(sender_);
}

tessel::UsbDeviceCallback MacUsbFactory::build_backend() {
  return std::make_shared<std::function<void(UsbHandle)>>([](UsbHandle h) {
    // One thread per device; it ends when the device channel closes.
    std::thread([h = std::move(h)]() mutable { announce_device(std::move(h)); }).detach();
  });
}

}  // namespace quorix::usb_redirect
