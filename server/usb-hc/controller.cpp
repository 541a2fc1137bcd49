#include "server/usb-hc/controller.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "common/base/env.hpp"
#include "common/base/log.hpp"

namespace quorix::usb_hc {

namespace {
constexpr std::string_view kTarget = "quorix::usb_hc";
std::mutex g_sink_mutex;
LogSink g_sink;
}  // namespace

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lk(g_sink_mutex);
  std::swap(g_sink, sink);
  return sink;
}

void nslog(const std::string& line) {
  LogSink sink;
  {
    std::lock_guard lk(g_sink_mutex);
    sink = g_sink;
  }
  if (sink)
    sink(line);
  else
    KX_INFO(kTarget, line);
}

std::int64_t parse_prefetch_depth(const std::optional<std::string>& v) {
  std::int64_t d = 4;
  if (v) d = std::strtoll(v->c_str(), nullptr, 10);
  return std::clamp<std::int64_t>(d, 1, 16);
}

std::uint64_t parse_stream_stall_ns(const std::optional<std::string>& v) {
  std::int64_t ms = 3000;
  if (v) ms = std::strtoll(v->c_str(), nullptr, 10);
  if (ms < 0) ms = 0;
  // Saturating: a time past what nanoseconds can hold never wraps into a short one.
  constexpr std::uint64_t kMaxMs = UINT64_MAX / 1'000'000ull;
  if (static_cast<std::uint64_t>(ms) > kMaxMs) return UINT64_MAX;
  return static_cast<std::uint64_t>(ms) * 1'000'000ull;
}

QuorixUsbController::QuorixUsbController(ControllerCallbacks cbs) : cbs_(cbs) {
  prefetch_depth_ = parse_prefetch_depth(base::env::get("QUORIX_USB_PREFETCH_DEPTH"));
  stream_stall_ns_ = parse_stream_stall_ns(base::env::get("QUORIX_USB_STREAM_STALL_MS"));
}

QuorixUsbController::~QuorixUsbController() { stop(); }

int QuorixUsbController::start() {
  const hci::Message caps[2] = {
      {0x0001C000, 0x00000021, 0},
      {0x0001C001, 0x00000071, 0},
  };
  std::weak_ptr<QuorixUsbController> weak = weak_from_this();
  hci::InterfaceHandlers h;
  h.command = [weak](const hci::Message& m) {
    if (auto self = weak.lock()) self->handle_command(m);
  };
  h.doorbells = [weak](std::span<const std::uint32_t> values) {
    if (auto self = weak.lock())
      for (auto v : values) self->handle_doorbell(v);
  };
  int code = 0;
  auto iface = hci::create_host_controller_interface(caps, 1000, std::move(h), &code);
  if (!iface) {
    nslog(fmt::format("[usb2] NO-GO: IOUSBHostControllerInterface init failed: {}",
                      iface.error().to_string()));
    return code != 0 ? code : -1;
  }
  {
    std::lock_guard lk(iface_mutex_);
    interface_ = std::move(iface).value();
  }
  start_stream_watchdog();
  interface_->activate();
  return 0;
}

void QuorixUsbController::stop() {
  hci::HostControllerInterface* iface = nullptr;
  {
    std::lock_guard lk(iface_mutex_);
    iface = interface_.get();
  }
  if (!iface) return;
  if (watchdog_) iface->cancel_timer(watchdog_);
  // After destroy no handler, completion or timer runs, so the interface can go.
  iface->destroy();
  std::lock_guard lk(iface_mutex_);
  watchdog_ = 0;
  interface_.reset();
}

bool QuorixUsbController::run_sync(std::function<void()> fn) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  {
    std::lock_guard lk(iface_mutex_);
    if (!interface_) return false;
    interface_->dispatch_async([&] {
      fn();
      std::lock_guard l(mu);
      done = true;
      cv.notify_all();
    });
  }
  std::unique_lock l(mu);
  return cv.wait_for(l, std::chrono::seconds(10), [&] { return done; });
}

void QuorixUsbController::handle_command(const hci::Message& m) {
  std::uint8_t type = m.type();
  if (type >= 0x10 && type <= 0x14)
    handle_controller_command(m, type);
  else if (type >= 0x18 && type <= 0x1E)
    handle_port_command(m, type);
  else if (type >= 0x20 && type <= 0x24)
    handle_device_command(m, type);
  else if (type >= 0x28 && type <= 0x2E)
    handle_endpoint_command(m, type);
  else
    nslog(fmt::format("[usb2] unhandled command type={:#04x} control={:#010x}", type, m.control));
}

void QuorixUsbController::handle_controller_command(const hci::Message& m, std::uint8_t type) {
  auto& sm = interface_->controller();
  if (auto st = sm.inspect_command(m); !st) {
    nslog(fmt::format("[usb2] controller inspectCommand rejected type={:#04x}: {}", type,
                      st.error().to_string()));
    return;
  }
  base::Status r;
  if (type == hci::kCmdControllerFrameNumber) {
    std::uint64_t now = interface_->now_ns();
    r = sm.respond_frame(m, hci::kStatusSuccess, now / 1'000'000, now);
  } else {
    r = sm.respond(m, hci::kStatusSuccess);
  }
  if (!r)
    nslog(fmt::format("[usb2] controller respond type={:#04x} error: {}", type,
                      r.error().to_string()));
  nslog(fmt::format("[usb2] controller cmd type={:#04x} -> state={}", type, sm.state()));
  maybe_connect_port();
}

void QuorixUsbController::maybe_connect_port() {
  if (port_connected_) return;
  if (interface_->controller().state() != hci::kControllerActive) return;
  auto port = interface_->port_state_machine(1);
  if (!port) {
    nslog(fmt::format("[usb2] getPortStateMachineForPort:1 failed: {}", port.error().to_string()));
    return;
  }
  if ((*port)->powered()) {
    (*port)->set_connected(true);
    port_connected_ = true;
    nslog("[usb2] root port connect asserted — expecting PortReset from kernel");
  }
}

void QuorixUsbController::handle_port_command(const hci::Message& m, std::uint8_t type) {
  auto port = interface_->port_for_command(m);
  if (!port) {
    nslog(fmt::format("[usb2] getPortStateMachineForCommand type={:#04x} failed: {}", type,
                      port.error().to_string()));
    return;
  }
  auto* p = *port;
  if (auto st = p->inspect_command(m); !st) {
    nslog(fmt::format("[usb2] port inspectCommand rejected type={:#04x}: {}", type,
                      st.error().to_string()));
    return;
  }
  if (type == hci::kCmdPortReset) {
    // The port reports the speed the client's device runs at (full speed unless told).
    if (auto st = p->update_link_state(0, cbs_.speed, false); !st)
      nslog(fmt::format("[usb2] updateLinkState on reset failed: {}", st.error().to_string()));
  } else if (type == hci::kCmdPortPowerOff) {
    p->set_powered(false);
    port_connected_ = false;
  } else if (type == hci::kCmdPortPowerOn) {
    p->set_powered(true);
  }
  if (auto st = p->respond(m, hci::kStatusSuccess); !st)
    nslog(fmt::format("[usb2] port respond type={:#04x} error: {}", type, st.error().to_string()));
  nslog(fmt::format("[usb2] port cmd type={:#04x} -> state={} powered={} connected={}", type,
                    p->state(), p->powered() ? 1 : 0, p->connected() ? 1 : 0));
  maybe_connect_port();
}

void QuorixUsbController::handle_device_command(const hci::Message& m, std::uint8_t type) {
  if (type == hci::kCmdDeviceCreate) {
    auto dev = interface_->create_device(m);
    if (!dev) {
      nslog(fmt::format("[usb2] DeviceCreate state machine init failed: {}",
                        dev.error().to_string()));
      return;
    }
    if (auto st = (*dev)->respond_create(m, hci::kStatusSuccess, 1); !st) {
      nslog(fmt::format("[usb2] DeviceCreate respond error: {}", st.error().to_string()));
      return;
    }
    devices_[1] = *dev;
    nslog(
        fmt::format("[usb2] device created addr={} route={}", (*dev)->address(), (*dev)->route()));
    return;
  }
  std::uint32_t addr = m.data0 & 0xFF;
  auto it = devices_.find(addr);
  if (it == devices_.end()) {
    nslog(fmt::format("[usb2] device cmd type={:#04x} for unknown addr={}", type, addr));
    return;
  }
  auto dev = it->second;
  if (auto st = dev->inspect_command(m); !st) {
    nslog(fmt::format("[usb2] device inspectCommand rejected type={:#04x}: {}", type,
                      st.error().to_string()));
    return;
  }
  (void)dev->respond(m, hci::kStatusSuccess);
  if (type == hci::kCmdDeviceDestroy) devices_.erase(addr);
  nslog(fmt::format("[usb2] device cmd type={:#04x} addr={} state={}", type, addr, dev->state()));
}

namespace {
// The transfer type of the first endpoint descriptor at `addr` (bmAttributes & 3), or -1.
int endpoint_type(std::uint64_t addr) {
  if (addr == 0) return -1;
  const auto* p = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(addr));
  // The command's descriptor list is bounded by its own lengths; 256 bytes at most are read.
  for (size_t off = 0; off < 256;) {
    std::uint8_t len = p[off];
    if (len < 2) return -1;
    if (p[off + 1] == 5 && len > 3) return p[off + 3] & 3;
    off += len;
  }
  return -1;
}
}  // namespace

void QuorixUsbController::handle_endpoint_command(const hci::Message& m, std::uint8_t type) {
  if (type == hci::kCmdEndpointCreate) {
    auto ep = interface_->create_endpoint(m);
    if (!ep) {
      nslog(fmt::format("[usb2] EndpointCreate state machine init failed: {}",
                        ep.error().to_string()));
      return;
    }
    // The descriptors belong to the command only until it is answered: read them first.
    int t = endpoint_type(m.data1);
    if (auto st = (*ep)->respond(m, hci::kStatusSuccess); !st) {
      nslog(fmt::format("[usb2] EndpointCreate respond error: {}", st.error().to_string()));
      return;
    }
    auto key = endpoint_key((*ep)->device_address(), (*ep)->endpoint_address());
    endpoints_[key] = *ep;
    nslog(fmt::format("[usb2] endpoint created dev={} ep={:#04x} state={} type={}{}",
                      (*ep)->device_address(), (*ep)->endpoint_address(), (*ep)->state(), t,
                      t == 1 ? " (ISOCHRONOUS)" : ""));
    return;
  }
  std::uint32_t dev = m.data0 & 0xFF;
  std::uint32_t epa = (m.data0 >> 8) & 0xFF;
  auto key = endpoint_key(dev, epa);
  auto it = endpoints_.find(key);
  if (it == endpoints_.end()) {
    nslog(fmt::format("[usb2] endpoint cmd type={:#04x} for unknown dev={} ep={:#04x}", type, dev,
                      epa));
    return;
  }
  auto ep = it->second;
  if (auto st = ep->inspect_command(m); !st) {
    nslog(fmt::format("[usb2] endpoint inspectCommand rejected type={:#04x}: {}", type,
                      st.error().to_string()));
    return;
  }
  (void)ep->respond(m, hci::kStatusSuccess);
  if (type == hci::kCmdEndpointDestroy) {
    forget_endpoint(key);
  } else if (type == hci::kCmdEndpointReset) {
    // A reset aborts what the kernel had queued: a transfer still out at the client is given
    // up (after a stall there is none), and a stream restarts from scratch.
    drop_outstanding(key);
    tear_down_stream(key);
    pending_setup_.erase(key);
    pending_out_data_.erase(key);
  }
  nslog(fmt::format("[usb2] endpoint cmd type={:#04x} dev={} ep={:#04x} state={}", type, dev, epa,
                    ep->state()));
}

void QuorixUsbController::forget_endpoint(std::uint16_t key) {
  endpoints_.erase(key);
  pending_setup_.erase(key);
  pending_out_data_.erase(key);
  drop_outstanding(key);
  tear_down_stream(key);
  isoch_count_.erase(key);
  isoch_last_ns_.erase(key);
}

void QuorixUsbController::cancel_token(std::uint64_t token) {
  nslog(fmt::format("[usb2] transfer given up by the host token={} — cancelling it", token));
  if (cbs_.cancel) cbs_.cancel(cbs_.ctx, token);
}

void QuorixUsbController::drop_outstanding(std::uint16_t key) {
  auto it = pending_by_endpoint_.find(key);
  if (it == pending_by_endpoint_.end()) return;
  std::uint64_t token = it->second;
  pending_by_endpoint_.erase(it);
  if (token_map_.erase(token)) cancel_token(token);
}

void QuorixUsbController::complete_transfer_token(std::uint64_t token, base::Bytes data,
                                                  bool has_data, std::uint32_t len, int status) {
  std::lock_guard lk(iface_mutex_);
  if (!interface_ || !interface_->has_queue()) {
    nslog(fmt::format("[usb2] completion token={}: no interface queue (torn down?)", token));
    return;
  }
  auto self = shared_from_this();
  interface_->dispatch_async([self, token, data = std::move(data), has_data, len, status] {
    self->finish_completion(token, has_data ? &data : nullptr, len, status);
  });
}

}  // namespace quorix::usb_hc

using quorix::usb_hc::ControllerCallbacks;
using quorix::usb_hc::QuorixUsbController;

extern "C" {

QuorixUsbControllerRef* quorix_usb_controller_create_with_cancel(
    quorix_usb_control_in_cb control_in, quorix_usb_control_out_cb control_out,
    quorix_usb_bulk_cb bulk, quorix_usb_cancel_cb cancel, void* ctx, int speed, int* error) {
  ControllerCallbacks cbs{control_in, control_out, bulk, ctx, speed, cancel};
  auto c = std::make_shared<QuorixUsbController>(cbs);
  int code = c->start();
  if (code != 0) {
    if (error) *error = code;
    return nullptr;
  }
  if (error) *error = 0;
  return new QuorixUsbControllerRef{std::move(c)};
}

QuorixUsbControllerRef* quorix_usb_controller_create_with_speed(
    quorix_usb_control_in_cb control_in, quorix_usb_control_out_cb control_out,
    quorix_usb_bulk_cb bulk, void* ctx, int speed, int* error) {
  return quorix_usb_controller_create_with_cancel(control_in, control_out, bulk, nullptr, ctx,
                                                  speed, error);
}

QuorixUsbControllerRef* quorix_usb_controller_create(quorix_usb_control_in_cb control_in,
                                                     quorix_usb_control_out_cb control_out,
                                                     quorix_usb_bulk_cb bulk, void* ctx,
                                                     int* error) {
  return quorix_usb_controller_create_with_speed(control_in, control_out, bulk, ctx,
                                                 QUORIX_USB_SPEED_FULL, error);
}

void quorix_usb_complete_transfer(QuorixUsbControllerRef* controller, uint64_t token,
                                  const uint8_t* data, uint32_t length, bool failed) {
  if (!controller || !controller->controller) return;
  base::Bytes copy;
  bool has = data != nullptr && length != 0;
  if (has) copy.assign(data, data + length);
  controller->controller->complete_transfer_token(
      token, std::move(copy), has, length,
      failed ? QUORIX_USB_STATUS_STALL : QUORIX_USB_STATUS_SUCCESS);
}

void quorix_usb_controller_destroy(QuorixUsbControllerRef* controller) {
  if (!controller) return;
  quorix::usb_hc::nslog("[usb2] controller destroy: stopping interface");
  if (controller->controller) controller->controller->stop();
  quorix::usb_hc::nslog("[usb2] controller destroy: interface destroyed");
  delete controller;
}

}  // extern "C"
