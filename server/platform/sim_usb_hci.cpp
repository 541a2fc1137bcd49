#include "server/platform/sim_usb_hci.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "common/base/env.hpp"

namespace platform::usbhci {

namespace {
std::mutex g_config_mutex;
SimHostScript g_script;
SimOptions g_options;
}  // namespace

SimHostScript set_sim_host_script(SimHostScript script) {
  std::lock_guard lk(g_config_mutex);
  std::swap(g_script, script);
  return script;
}
void set_sim_options(SimOptions options) {
  std::lock_guard lk(g_config_mutex);
  g_options = std::move(options);
}

// One slot of an endpoint's ring; never freed before the endpoint, so a message pointer the
// controller holds always names this slot and no other.
struct RingSlot {
  Message msg;
  base::Bytes buffer;
  bool done = false;
  SimTransferResult result;
};

class SimEndpoint;

// State shared by the queue, the state machines and the kernel side; one mutex guards it.
struct SimCore {
  std::mutex mu;
  std::condition_variable cv;
  bool destroyed = false;
  bool active = false;
  InterfaceHandlers handlers;
  std::function<std::uint64_t()> clock;
  // queue
  std::deque<std::function<void()>> work;
  struct Timer {
    std::uint64_t next = 0, interval = 0;
    std::function<void()> fn;
  };
  std::map<std::uint64_t, Timer> timers;
  std::uint64_t next_timer = 1;
  std::thread queue_thread;
  std::thread kernel_thread;
  // state
  int controller_state = 0;
  int port_state = 0;
  bool port_powered = false;
  bool port_connected = false;
  int port_speed = 0;
  std::uint64_t responses = 0;
  int last_status = 0;
  std::uint32_t last_address = 0;
  std::map<std::uint16_t, std::shared_ptr<SimEndpoint>> endpoints;  // key dev*256+ep
  std::vector<std::string> record;

  std::uint64_t now() const {
    if (clock) return clock();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  void responded(std::uint8_t type, int status) {
    record.push_back(fmt::format("cmd {:#04x} status={}", type, status));
    last_status = status;
    ++responses;
    cv.notify_all();
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard lk(mu);
      if (destroyed) return;
      work.push_back(std::move(fn));
    }
    cv.notify_all();
  }
  void run_queue() {
    std::unique_lock lk(mu);
    while (!destroyed) {
      if (!work.empty()) {
        auto fn = std::move(work.front());
        work.pop_front();
        lk.unlock();
        fn();
        lk.lock();
        continue;
      }
      std::uint64_t now_ns = now();
      std::optional<std::uint64_t> due;
      for (auto& [id, t] : timers) {
        if (t.next <= now_ns) {
          due = id;
          break;
        }
      }
      if (due) {
        auto& t = timers[*due];
        t.next = now_ns + t.interval;
        auto fn = t.fn;
        lk.unlock();
        fn();
        lk.lock();
        continue;
      }
      cv.wait_for(lk, std::chrono::milliseconds(timers.empty() ? 200 : 10));
    }
  }
};

namespace {

base::Status reject_invalid(const Message& m, std::string_view what) {
  if (!m.valid()) return base::Error::msg("{}: command without its valid bit", what);
  return {};
}

class SimController final : public ControllerStateMachine {
 public:
  explicit SimController(SimCore& c) : c_(c) {}
  int state() const override {
    std::lock_guard lk(c_.mu);
    return c_.controller_state;
  }
  base::Status inspect_command(const Message& m) override {
    return reject_invalid(m, "controller");
  }
  base::Status respond(const Message& m, int status) override {
    std::lock_guard lk(c_.mu);
    if (status == kStatusSuccess) {
      switch (m.type()) {
        case kCmdControllerPowerOn:
          c_.controller_state = 1;
          break;
        case kCmdControllerPowerOff:
          c_.controller_state = 0;
          break;
        case kCmdControllerStart:
          c_.controller_state = kControllerActive;
          break;
        case kCmdControllerPause:
          c_.controller_state = 1;
          break;
        default:
          break;
      }
    }
    c_.responded(m.type(), status);
    return {};
  }
  base::Status respond_frame(const Message& m, int status, std::uint64_t frame,
                             std::uint64_t) override {
    std::lock_guard lk(c_.mu);
    c_.record.push_back(fmt::format("frame {}", frame));
    c_.responded(m.type(), status);
    return {};
  }

 private:
  SimCore& c_;
};

class SimPort final : public PortStateMachine {
 public:
  explicit SimPort(SimCore& c) : c_(c) {}
  int port() const override { return 1; }
  int state() const override {
    std::lock_guard lk(c_.mu);
    return c_.port_state;
  }
  bool powered() const override {
    std::lock_guard lk(c_.mu);
    return c_.port_powered;
  }
  void set_powered(bool on) override {
    std::lock_guard lk(c_.mu);
    c_.port_powered = on;
    if (!on) c_.port_connected = false;
  }
  bool connected() const override {
    std::lock_guard lk(c_.mu);
    return c_.port_connected;
  }
  void set_connected(bool on) override {
    std::lock_guard lk(c_.mu);
    c_.port_connected = on;
    c_.record.push_back(fmt::format("port connected={}", on ? 1 : 0));
    c_.cv.notify_all();
  }
  base::Status update_link_state(int link_state, int speed, bool) override {
    std::lock_guard lk(c_.mu);
    if (!c_.port_powered) return base::Error("port is not powered");
    c_.port_state = link_state;
    c_.port_speed = speed;
    c_.record.push_back(fmt::format("link state={} speed={}", link_state, speed));
    return {};
  }
  base::Status inspect_command(const Message& m) override { return reject_invalid(m, "port"); }
  base::Status respond(const Message& m, int status) override {
    std::lock_guard lk(c_.mu);
    c_.responded(m.type(), status);
    return {};
  }

 private:
  SimCore& c_;
};

class SimDevice final : public DeviceStateMachine {
 public:
  explicit SimDevice(SimCore& c) : c_(c) {}
  int state() const override { return state_; }
  std::uint32_t address() const override { return address_; }
  std::uint32_t route() const override { return 1; }
  base::Status inspect_command(const Message& m) override { return reject_invalid(m, "device"); }
  base::Status respond(const Message& m, int status) override {
    std::lock_guard lk(c_.mu);
    if (m.type() == kCmdDeviceDestroy && status == kStatusSuccess) state_ = 0;
    c_.responded(m.type(), status);
    return {};
  }
  base::Status respond_create(const Message& m, int status, std::uint32_t address) override {
    std::lock_guard lk(c_.mu);
    address_ = address;
    state_ = 1;
    c_.last_address = address;
    c_.responded(m.type(), status);
    return {};
  }

 private:
  SimCore& c_;
  int state_ = 0;
  std::uint32_t address_ = 0;
};

}  // namespace

class SimEndpoint final : public EndpointStateMachine {
 public:
  SimEndpoint(SimCore& c, std::uint8_t dev, std::uint8_t ep) : c_(c), dev_(dev), ep_(ep) {}
  int state() const override {
    std::lock_guard lk(c_.mu);
    return state_;
  }
  std::uint8_t device_address() const override { return dev_; }
  std::uint8_t endpoint_address() const override { return ep_; }
  base::Status inspect_command(const Message& m) override { return reject_invalid(m, "endpoint"); }
  base::Status respond(const Message& m, int status) override {
    std::lock_guard lk(c_.mu);
    if (status == kStatusSuccess) {
      switch (m.type()) {
        case kCmdEndpointCreate:
        case kCmdEndpointReset:
        case kCmdEndpointUpdate:
          state_ = kEndpointActive;
          break;
        case kCmdEndpointPause:
          state_ = kEndpointPaused;
          break;
        case kCmdEndpointDestroy:
          state_ = 0;
          break;
        default:
          break;
      }
    }
    c_.responded(m.type(), status);
    return {};
  }
  base::Status process_doorbell(std::uint32_t) override {
    std::lock_guard lk(c_.mu);
    if (state_ == 0) return base::Error("endpoint destroyed");
    return {};
  }
  const Message* current_transfer_message() override {
    std::lock_guard lk(c_.mu);
    if (head_ >= slots_.size()) return nullptr;
    return &slots_[head_]->msg;
  }
  base::Status enqueue_transfer_completion(const Message* m, int status,
                                           std::uint32_t length) override {
    std::lock_guard lk(c_.mu);
    if (state_ != kEndpointActive)
      return base::Error::msg("endpoint not active (state {})", state_);
    if (head_ >= slots_.size() || m != &slots_[head_]->msg)
      return base::Error("not the ring's current message");
    auto& s = *slots_[head_];
    if (length > s.msg.transfer_length() && s.msg.type() != kTransferSetup)
      return base::Error("completion longer than the transfer");
    s.done = true;
    s.result.status = status;
    s.result.length = length;
    if (s.msg.type() == kTransferNormal && (ep_ & 0x80) && status == kStatusSuccess)
      s.result.data.assign(s.buffer.begin(), s.buffer.begin() + length);
    else if (s.msg.type() == kTransferNormal && ep_ == 0 && status == kStatusSuccess)
      s.result.data.assign(s.buffer.begin(),
                           s.buffer.begin() + std::min<size_t>(length, s.buffer.size()));
    if (!s.msg.no_response())
      c_.record.push_back(fmt::format("xfer ep={:#04x} type={:#04x} status={} len={}", ep_,
                                      s.msg.type(), status, length));
    s.buffer.clear();
    s.buffer.shrink_to_fit();
    ++head_;
    if (status != kStatusSuccess) state_ = kEndpointHalted;
    c_.cv.notify_all();
    return {};
  }

  // Kernel side (called with c_.mu held).
  std::uint64_t push(Message m, base::Bytes buffer) {
    auto slot = std::make_unique<RingSlot>();
    slot->buffer = std::move(buffer);
    if (m.type() != kTransferSetup && !slot->buffer.empty())
      m.data1 = reinterpret_cast<std::uintptr_t>(slot->buffer.data());
    slot->msg = m;
    slots_.push_back(std::move(slot));
    return slots_.size() - 1;
  }
  RingSlot* slot(std::uint64_t id) { return id < slots_.size() ? slots_[id].get() : nullptr; }
  void abort_pending() {
    while (head_ < slots_.size()) {
      slots_[head_]->done = true;
      slots_[head_]->result.status = -1;
      ++head_;
    }
  }
  int state_locked() const { return state_; }

 private:
  SimCore& c_;
  std::uint8_t dev_, ep_;
  int state_ = kEndpointPaused;
  std::vector<std::unique_ptr<RingSlot>> slots_;
  size_t head_ = 0;
};

namespace {

class SimHci final : public HostControllerInterface {
 public:
  explicit SimHci(std::shared_ptr<SimCore> core)
      : core_(std::move(core)), controller_(*core_), port_(*core_) {}
  ~SimHci() override { destroy(); }

  ControllerStateMachine& controller() override { return controller_; }
  base::Result<PortStateMachine*> port_state_machine(int port) override {
    if (port != 1) return base::Error::msg("no port {}", port);
    return static_cast<PortStateMachine*>(&port_);
  }
  base::Result<PortStateMachine*> port_for_command(const Message& m) override {
    return port_state_machine(static_cast<int>(m.data0 & 0xFF));
  }
  base::Result<std::shared_ptr<DeviceStateMachine>> create_device(const Message& m) override {
    KX_TRY(reject_invalid(m, "device create"));
    return std::shared_ptr<DeviceStateMachine>(std::make_shared<SimDevice>(*core_));
  }
  base::Result<std::shared_ptr<EndpointStateMachine>> create_endpoint(const Message& m) override {
    KX_TRY(reject_invalid(m, "endpoint create"));
    auto dev = static_cast<std::uint8_t>(m.data0 & 0xFF);
    auto ep = static_cast<std::uint8_t>((m.data0 >> 8) & 0xFF);
    auto e = std::make_shared<SimEndpoint>(*core_, dev, ep);
    std::lock_guard lk(core_->mu);
    core_->endpoints[static_cast<std::uint16_t>(dev * 256 + ep)] = e;
    return std::shared_ptr<EndpointStateMachine>(e);
  }
  bool has_queue() const override { return true; }
  void dispatch_async(std::function<void()> work) override { core_->post(std::move(work)); }
  std::uint64_t start_timer(std::uint64_t first_ns, std::uint64_t interval_ns,
                            std::function<void()> fn) override {
    std::lock_guard lk(core_->mu);
    auto id = core_->next_timer++;
    core_->timers[id] = SimCore::Timer{core_->now() + first_ns, interval_ns, std::move(fn)};
    core_->cv.notify_all();
    return id;
  }
  void cancel_timer(std::uint64_t id) override {
    std::lock_guard lk(core_->mu);
    core_->timers.erase(id);
  }
  std::uint64_t now_ns() const override { return core_->now(); }
  void activate() override {
    std::lock_guard lk(core_->mu);
    core_->active = true;
    core_->cv.notify_all();
  }
  void destroy() override {
    {
      std::lock_guard lk(core_->mu);
      if (core_->destroyed) return;
      core_->destroyed = true;
      core_->work.clear();
      core_->timers.clear();
    }
    core_->cv.notify_all();
    for (auto* t : {&core_->queue_thread, &core_->kernel_thread}) {
      if (!t->joinable()) continue;
      if (t->get_id() == std::this_thread::get_id())
        t->detach();
      else
        t->join();
    }
    std::lock_guard lk(core_->mu);
    core_->endpoints.clear();
    core_->handlers = {};
  }

 private:
  std::shared_ptr<SimCore> core_;
  SimController controller_;
  SimPort port_;
};

}  // namespace

base::Result<std::unique_ptr<HostControllerInterface>> create_host_controller_interface(
    std::span<const Message> caps, std::uint32_t, InterfaceHandlers handlers, int* code) {
  SimOptions options;
  SimHostScript script;
  {
    std::lock_guard lk(g_config_mutex);
    options = g_options;
    script = g_script;
  }
  auto fail = [&](int c,
                  std::string text) -> base::Result<std::unique_ptr<HostControllerInterface>> {
    if (code) *code = c;
    return base::Error(std::move(text));
  };
  // The refusal a platform without the host-controller entitlement gives, for tests of the
  // programs that create controllers.
  if (options.refuse_code == 0)
    if (auto v = base::env::get("KX_SIMHCI_REFUSE"); v && !v->empty())
      options.refuse_code = static_cast<int>(std::strtol(v->c_str(), nullptr, 10));
  if (options.refuse_code != 0)
    return fail(options.refuse_code,
                fmt::format("host-controller interface refused (code {})", options.refuse_code));
  if (caps.size() < 2 || caps[0].type() != kCapController || caps[1].type() != kCapPort)
    return fail(-2, "capabilities: want a controller and a port message");
  if (((caps[0].control >> 16) & 0xF) != 1)
    return fail(-3, "capabilities: one root port supported");
  auto core = std::make_shared<SimCore>();
  core->handlers = std::move(handlers);
  core->clock = options.clock;
  auto hci = std::make_unique<SimHci>(core);
  core->queue_thread = std::thread([core] { core->run_queue(); });
  if (script) {
    core->kernel_thread = std::thread([core, script] {
      {
        std::unique_lock lk(core->mu);
        core->cv.wait(lk, [&] { return core->active || core->destroyed; });
        if (core->destroyed) return;
      }
      SimHostStack stack(core);
      script(stack);
    });
  }
  if (code) *code = 0;
  return std::unique_ptr<HostControllerInterface>(std::move(hci));
}

// ---- kernel side ------------------------------------------------------------------------

SimHostStack::SimHostStack(std::shared_ptr<SimCore> core) : core_(std::move(core)) {}

bool SimHostStack::destroyed() const {
  std::lock_guard lk(core_->mu);
  return core_->destroyed;
}

std::vector<std::string> SimHostStack::record() const {
  std::lock_guard lk(core_->mu);
  return core_->record;
}

int SimHostStack::port_speed() const {
  std::lock_guard lk(core_->mu);
  return core_->port_speed;
}

base::Result<int> SimHostStack::command(const Message& m) {
  std::uint64_t before;
  {
    std::lock_guard lk(core_->mu);
    if (core_->destroyed) return base::Error("controller destroyed");
    before = core_->responses;
  }
  Message copy = m;
  copy.control |= kControlValid;
  auto core = core_;
  core_->post([core, copy] {
    std::function<void(const Message&)> h;
    {
      std::lock_guard lk(core->mu);
      h = core->handlers.command;
    }
    if (h) h(copy);
  });
  std::unique_lock lk(core_->mu);
  if (!core_->cv.wait_for(lk, timeout_,
                          [&] { return core_->responses > before || core_->destroyed; }))
    return base::Error::msg("no answer to command {:#04x}", m.type());
  if (core_->destroyed) return base::Error("controller destroyed");
  return core_->last_status;
}

namespace {
Message cmd(std::uint8_t type, std::uint32_t data0 = 0, std::uint64_t data1 = 0) {
  return Message{type | kControlValid, data0, data1};
}
std::uint64_t setup_word(const std::array<std::uint8_t, 8>& s) {
  std::uint64_t v = 0;
  std::memcpy(&v, s.data(), 8);
  return v;
}
}  // namespace

base::Status SimHostStack::power_up() {
  auto want_ok = [](base::Result<int> r, std::string_view what) -> base::Status {
    if (!r) return std::move(r).take_error().context(std::string(what));
    if (*r != kStatusSuccess) return base::Error::msg("{}: status {}", what, *r);
    return {};
  };
  KX_TRY(want_ok(command(cmd(kCmdControllerPowerOn)), "controller power-on"));
  KX_TRY(want_ok(command(cmd(kCmdControllerStart)), "controller start"));
  KX_TRY(want_ok(command(cmd(kCmdPortPowerOn, 1)), "port power-on"));
  {
    std::unique_lock lk(core_->mu);
    if (!core_->cv.wait_for(lk, timeout_,
                            [&] { return core_->port_connected || core_->destroyed; }))
      return base::Error("the controller never connected the root port");
  }
  KX_TRY(want_ok(command(cmd(kCmdPortReset, 1)), "port reset"));
  KX_TRY(want_ok(command(cmd(kCmdDeviceCreate, 1)), "device create"));
  std::uint32_t addr;
  {
    std::lock_guard lk(core_->mu);
    addr = core_->last_address;
  }
  if (addr != 1) return base::Error::msg("device created at address {}", addr);
  return create_endpoint(0x00, 0x00, 64);
}

base::Status SimHostStack::create_endpoint(std::uint8_t address, std::uint8_t attributes,
                                           std::uint16_t max_packet) {
  // The endpoint descriptor the command points at must outlive the command.
  auto desc = std::make_shared<std::array<std::uint8_t, 7>>(
      std::array<std::uint8_t, 7>{7, 5, address, attributes, static_cast<std::uint8_t>(max_packet),
                                  static_cast<std::uint8_t>(max_packet >> 8), 0});
  auto r = command(cmd(kCmdEndpointCreate, 1u | (std::uint32_t{address} << 8),
                       reinterpret_cast<std::uintptr_t>(desc->data())));
  if (!r) return std::move(r).take_error();
  if (*r != kStatusSuccess)
    return base::Error::msg("endpoint {:#04x} create: status {}", address, *r);
  return {};
}

base::Status SimHostStack::destroy_endpoint(std::uint8_t address) {
  auto r = command(cmd(kCmdEndpointDestroy, 1u | (std::uint32_t{address} << 8)));
  if (!r) return std::move(r).take_error();
  return {};
}

base::Status SimHostStack::reset_endpoint(std::uint8_t address) {
  abort_ring(address);
  auto r = command(cmd(kCmdEndpointReset, 1u | (std::uint32_t{address} << 8)));
  if (!r) return std::move(r).take_error();
  return {};
}

std::uint64_t SimHostStack::submit(std::uint8_t endpoint, std::uint32_t length, base::ByteView out,
                                   bool no_response) {
  std::lock_guard lk(core_->mu);
  auto it = core_->endpoints.find(static_cast<std::uint16_t>(256 + endpoint));
  if (it == core_->endpoints.end()) return ~0ull;
  base::Bytes buf(length);
  if (!out.empty()) std::memcpy(buf.data(), out.data(), std::min<size_t>(out.size(), length));
  Message m{kTransferNormal | kControlValid | (no_response ? kControlNoResponse : 0),
            length & 0x0FFFFFFF, 0};
  return it->second->push(m, std::move(buf));
}

std::uint64_t SimHostStack::submit_isoch(std::uint8_t endpoint, std::uint32_t length) {
  std::lock_guard lk(core_->mu);
  auto it = core_->endpoints.find(static_cast<std::uint16_t>(256 + endpoint));
  if (it == core_->endpoints.end()) return ~0ull;
  Message m{kTransferIsoch | kControlValid, length & 0x0FFFFFFF, 0};
  return it->second->push(m, base::Bytes(length));
}

void SimHostStack::ring(std::uint8_t endpoint) {
  auto core = core_;
  std::uint32_t value = 1u | (std::uint32_t{endpoint} << 8);
  core_->post([core, value] {
    std::function<void(std::span<const std::uint32_t>)> h;
    {
      std::lock_guard lk(core->mu);
      h = core->handlers.doorbells;
    }
    if (h) h(std::span<const std::uint32_t>(&value, 1));
  });
}

base::Result<SimTransferResult> SimHostStack::wait(std::uint8_t endpoint, std::uint64_t id) {
  std::unique_lock lk(core_->mu);
  auto it = core_->endpoints.find(static_cast<std::uint16_t>(256 + endpoint));
  if (it == core_->endpoints.end()) return base::Error::msg("no endpoint {:#04x}", endpoint);
  auto ep = it->second;
  RingSlot* s = ep->slot(id);
  if (!s) return base::Error("no such ring slot");
  if (!core_->cv.wait_for(lk, timeout_, [&] { return s->done || core_->destroyed; }))
    return base::Error::msg("transfer on {:#04x} not completed in time", endpoint);
  if (!s->done) return base::Error("controller destroyed");
  if (s->result.status < 0) return base::Error("transfer aborted");
  return s->result;
}

base::Result<SimTransferResult> SimHostStack::transfer(std::uint8_t endpoint, std::uint32_t length,
                                                       base::ByteView out) {
  auto id = submit(endpoint, length, out);
  if (id == ~0ull) return base::Error::msg("no endpoint {:#04x}", endpoint);
  ring(endpoint);
  return wait(endpoint, id);
}

void SimHostStack::abort_ring(std::uint8_t endpoint) {
  std::lock_guard lk(core_->mu);
  auto it = core_->endpoints.find(static_cast<std::uint16_t>(256 + endpoint));
  if (it != core_->endpoints.end()) it->second->abort_pending();
  core_->cv.notify_all();
}

namespace {
// Queues setup, optional data and status stages on endpoint 0, rings once and waits for the
// status stage (or the first stage that fails).
base::Result<SimTransferResult> control(SimHostStack& st, const std::shared_ptr<SimCore>& core,
                                        const std::array<std::uint8_t, 8>& setup,
                                        std::uint32_t length, base::ByteView out,
                                        std::chrono::milliseconds timeout) {
  std::uint64_t ids[3];
  int n = 0;
  std::shared_ptr<SimEndpoint> ep;
  {
    std::lock_guard lk(core->mu);
    auto it = core->endpoints.find(256);
    if (it == core->endpoints.end()) return base::Error("no endpoint 0");
    ep = it->second;
    ids[n++] = ep->push(Message{kTransferSetup | kControlValid, 8, setup_word(setup)}, {});
    if (length > 0) {
      base::Bytes buf(length);
      if (!out.empty()) std::memcpy(buf.data(), out.data(), std::min<size_t>(out.size(), length));
      ids[n++] = ep->push(Message{kTransferNormal | kControlValid, length, 0}, std::move(buf));
    }
    ids[n++] = ep->push(Message{kTransferStatus | kControlValid, 0, 0}, {});
  }
  st.ring(0);
  std::unique_lock lk(core->mu);
  SimTransferResult data_result;
  for (int i = 0; i < n; ++i) {
    RingSlot* s = ep->slot(ids[i]);
    if (!core->cv.wait_for(lk, timeout, [&] { return s->done || core->destroyed; }))
      return base::Error::msg("control request {:#04x} not completed in time", setup[1]);
    if (!s->done) return base::Error("controller destroyed");
    if (s->result.status != kStatusSuccess) {
      ep->abort_pending();
      SimTransferResult r;
      r.status = s->result.status;
      return r;
    }
    if (length > 0 && i == 1) data_result = s->result;
  }
  data_result.status = kStatusSuccess;
  return data_result;
}
}  // namespace

base::Result<base::Bytes> SimHostStack::control_in(const std::array<std::uint8_t, 8>& setup,
                                                   std::uint16_t length) {
  auto r = KX_TRY(control(*this, core_, setup, length, {}, timeout_));
  if (r.status != kStatusSuccess) {
    KX_TRY(reset_endpoint(0));
    return base::Error::msg("control IN {:#04x}/{:#04x} stalled", setup[0], setup[1]);
  }
  return std::move(r.data);
}

base::Status SimHostStack::control_out(const std::array<std::uint8_t, 8>& setup,
                                       base::ByteView data) {
  auto r =
      KX_TRY(control(*this, core_, setup, static_cast<std::uint32_t>(data.size()), data, timeout_));
  if (r.status != kStatusSuccess) {
    KX_TRY(reset_endpoint(0));
    return base::Error::msg("control OUT {:#04x}/{:#04x} stalled", setup[0], setup[1]);
  }
  return {};
}

base::Result<SimEnumeration> SimHostStack::enumerate() {
  KX_TRY(power_up());
  SimEnumeration e;
  e.speed = port_speed();
  auto get = [&](std::uint8_t type, std::uint8_t index, std::uint16_t lang, std::uint16_t len) {
    return control_in({0x80, 6, index, type, static_cast<std::uint8_t>(lang),
                       static_cast<std::uint8_t>(lang >> 8), static_cast<std::uint8_t>(len),
                       static_cast<std::uint8_t>(len >> 8)},
                      len);
  };
  auto first = KX_TRY(get(1, 0, 0, 8));
  if (first.size() < 8) return base::Error("short first device descriptor");
  KX_TRY(control_out({0x00, 5, 1, 0, 0, 0, 0, 0}, {}));
  e.address = 1;
  e.device_descriptor = KX_TRY(get(1, 0, 0, 18));
  if (e.device_descriptor.size() < 18) return base::Error("short device descriptor");
  // A USB 2 device is asked for its device qualifier; a full-speed-only device stalls it.
  if ((e.device_descriptor[2] | (e.device_descriptor[3] << 8)) >= 0x0200) (void)get(6, 0, 0, 10);
  auto head = KX_TRY(get(2, 0, 0, 9));
  if (head.size() < 9) return base::Error("short configuration header");
  std::uint16_t total = static_cast<std::uint16_t>(head[2] | (head[3] << 8));
  e.configuration = KX_TRY(get(2, 0, 0, total));
  // Strings: languages, then iManufacturer and iProduct when present (a stall is no error).
  if (auto langs = get(3, 0, 0, 255)) {
    e.strings.push_back(*langs);
    std::uint16_t lang =
        langs->size() >= 4 ? static_cast<std::uint16_t>((*langs)[2] | ((*langs)[3] << 8)) : 0x0409;
    for (std::uint8_t idx : {e.device_descriptor[14], e.device_descriptor[15]}) {
      if (idx == 0) continue;
      if (auto s = get(3, idx, lang, 255)) e.strings.push_back(*s);
    }
  }
  std::uint8_t config_value = e.configuration.size() > 5 ? e.configuration[5] : 1;
  KX_TRY(control_out({0x00, 9, config_value, 0, 0, 0, 0, 0}, {}));
  // The configuration's endpoints under alternate setting 0.
  size_t off = 0;
  bool alt0 = false;
  while (off + 2 <= e.configuration.size()) {
    std::uint8_t len = e.configuration[off];
    if (len < 2 || off + len > e.configuration.size()) break;
    std::uint8_t type = e.configuration[off + 1];
    if (type == 4 && len >= 9) alt0 = e.configuration[off + 3] == 0;
    if (type == 5 && len >= 7 && alt0) {
      std::uint16_t mps =
          static_cast<std::uint16_t>(e.configuration[off + 4] | (e.configuration[off + 5] << 8));
      KX_TRY(create_endpoint(e.configuration[off + 2], e.configuration[off + 3], mps));
    }
    off += len;
  }
  return e;
}

SimHostScript default_sim_host_script() {
  return [](SimHostStack& st) {
    auto path = base::env::get("KX_SIMHCI_REPORT");
    std::ofstream out;
    if (path && !path->empty()) out.open(*path, std::ios::app);
    auto line = [&](const std::string& s) {
      if (out.is_open()) {
        out << s << "\n";
        out.flush();
      }
    };
    auto hex = [](base::ByteView b) {
      std::string s;
      for (auto c : b) s += fmt::format("{:02x}", c);
      return s;
    };
    auto e = st.enumerate();
    if (!e) {
      line("enumerate error=" + e.error().to_string());
      return;
    }
    line("enumerated speed=" + std::to_string(e->speed) + " device=" + hex(e->device_descriptor) +
         " config=" + hex(e->configuration));
    auto bytes_env = base::env::get("KX_SIMHCI_LOOPBACK");
    if (!bytes_env || bytes_env->empty()) return;
    size_t total = std::strtoull(bytes_env->c_str(), nullptr, 10);
    // The first bulk OUT and bulk IN endpoints of the configuration.
    std::uint8_t out_ep = 0, in_ep = 0;
    std::uint16_t mps = 64;
    for (size_t off = 0; off + 7 <= e->configuration.size();) {
      std::uint8_t len = e->configuration[off];
      if (len < 2) break;
      if (e->configuration[off + 1] == 5 && (e->configuration[off + 3] & 3) == 2) {
        std::uint8_t a = e->configuration[off + 2];
        if ((a & 0x80) && !in_ep) in_ep = a;
        if (!(a & 0x80) && !out_ep) out_ep = a;
        mps = static_cast<std::uint16_t>(e->configuration[off + 4] |
                                         (e->configuration[off + 5] << 8));
      }
      off += len;
    }
    if (!out_ep || !in_ep) {
      line("loopback error=no bulk endpoints");
      return;
    }
    (void)mps;
    base::Bytes pattern(total);
    std::uint32_t x = 0x12345678;
    for (auto& b : pattern) {
      x = x * 1103515245 + 12345;
      b = static_cast<std::uint8_t>(x >> 16);
    }
    constexpr size_t kChunk = 65536;
    auto t0 = std::chrono::steady_clock::now();
    for (size_t off = 0; off < total; off += kChunk) {
      size_t n = std::min(kChunk, total - off);
      auto r = st.transfer(out_ep, static_cast<std::uint32_t>(n),
                           base::ByteView(pattern.data() + off, n));
      if (!r || r->status != kStatusSuccess || r->length != n) {
        line("loopback error=bulk OUT failed at " + std::to_string(off));
        return;
      }
    }
    // Reads are queued four deep, as a streaming driver does.
    base::Bytes back;
    std::deque<std::uint64_t> slots;
    size_t issued = 0;
    while (back.size() < total) {
      while (slots.size() < 4 && issued < total) {
        size_t n = std::min(kChunk, total - issued);
        slots.push_back(st.submit(in_ep, static_cast<std::uint32_t>(n)));
        issued += n;
        st.ring(in_ep);
      }
      auto r = st.wait(in_ep, slots.front());
      slots.pop_front();
      if (!r || r->status != kStatusSuccess) {
        line("loopback error=bulk IN failed at " + std::to_string(back.size()));
        return;
      }
      back.insert(back.end(), r->data.begin(), r->data.end());
      if (r->length == 0) {
        line("loopback error=empty bulk IN at " + std::to_string(back.size()));
        return;
      }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    line(fmt::format("loopback bytes={} match={} seconds={:.3f}", total, back == pattern ? 1 : 0,
                     secs));
  };
}

}  // namespace platform::usbhci
