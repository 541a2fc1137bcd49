// A device's whole presentation: announce_device with the real host controller on SimHCI, whose
// simulated host stack enumerates the device and then issues class traffic, and an in-process
// client that answers the requests the presentation sends (or holds them, as an idle device
// does). The router's clock is injected, so a minute of waiting costs nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/rdp/rdpeusb/pdu.hpp"
#include "server/platform/sim_usb_hci.hpp"
#include "server/rdp/server/server_event.hpp"
#include "server/rdp/server/usb_router.hpp"
#include "server/src/usb_redirect/usb_redirect.hpp"

namespace {

namespace hci = platform::usbhci;
namespace eusb = rdp::rdpeusb;
using namespace std::chrono_literals;
using tessel::usb::UrbReply;
using tessel::usb::UsbHandle;

// Full-speed vendor device 1209:0001 release 1.00, no strings.
const base::Bytes kDevice = {18,   1,    0x10, 0x01, 0xFF, 0, 0, 64, 0x09,
                             0x12, 0x01, 0x00, 0x00, 0x01, 0, 0, 0,  1};
// One interface with bulk IN 0x81 (pipe 11) and interrupt IN 0x83 (pipe 12).
const base::Bytes kConfig = {
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00,
    0x00, 0x00, 0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00, 0x07, 0x05, 0x83, 0x03, 0x08, 0x00, 0x0A,
};
constexpr std::uint32_t kBulkPipe = 11, kInterruptPipe = 12;
constexpr std::uint32_t kDeviceIface = 5;

UrbReply select_reply() {
  eusb::SelectConfigurationResult res;
  res.configuration_handle = 1;
  eusb::InterfaceResult iface;
  iface.interface_handle = 2;
  eusb::PipeResult bulk;
  bulk.endpoint_address = 0x81;
  bulk.pipe_type = 2;
  bulk.pipe_handle = kBulkPipe;
  bulk.maximum_packet_size = 64;
  eusb::PipeResult interrupt;
  interrupt.endpoint_address = 0x83;
  interrupt.pipe_type = 3;
  interrupt.pipe_handle = kInterruptPipe;
  interrupt.maximum_packet_size = 8;
  iface.pipes = {bulk, interrupt};
  res.interfaces = {iface};
  return UrbReply{{}, eusb::encode_select_configuration_result(res), 0};
}

// The client side of the device channel: descriptors and SelectConfiguration are answered at
// once; transfers on the pipes and other control requests are held until the test answers
// them; CANCEL_REQUESTs are recorded.
class Client {
 public:
  struct Held {
    std::uint32_t id;
    std::uint32_t pipe;  // 0: a control request
  };

  Client() {
    auto channel = tessel::create_server_event_channel();
    handle_ =
        UsbHandle{channel.first, std::make_shared<tessel::usb::UsbRouter>(),  4,    kDeviceIface,
                  nullptr,       std::make_shared<tessel::usb::ClosedFlag>(), false};
    handle_.router->set_clock(
        [this] { return tessel::usb::Clock::now() + std::chrono::nanoseconds(skew_ns_.load()); });
    thread_ = std::thread([this, rx = std::move(channel.second)]() mutable {
      while (!stop_.load())
        if (auto ev = rx.blocking_recv_for(20ms))
          if (auto* u = std::get_if<tessel::event::Urbdrc>(&*ev)) serve(*u);
    });
  }
  ~Client() {
    stop_.store(true);
    thread_.join();
  }
  const UsbHandle& handle() const { return handle_; }
  tessel::usb::UsbRouter& router() const { return *handle_.router; }
  void advance(std::chrono::seconds s) {
    skew_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(s).count();
  }
  void answer(std::uint32_t id, base::Bytes data) { router().complete(id, UrbReply{data, {}, 0}); }
  // Waits until a request held on `pipe` that is not in `seen` arrives; returns its id.
  std::optional<std::uint32_t> next_held(std::uint32_t pipe, std::set<std::uint32_t>& seen) {
    std::unique_lock lk(mu_);
    std::optional<std::uint32_t> found;
    cv_.wait_for(lk, 20s, [&] {
      for (const auto& h : held_)
        if (h.pipe == pipe && !seen.count(h.id)) {
          found = h.id;
          return true;
        }
      return false;
    });
    if (found) seen.insert(*found);
    return found;
  }
  bool wait_cancelled(std::uint32_t id) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] {
      for (const auto& c : cancels_)
        if (c.request_id == id) return true;
      return false;
    });
  }
  std::vector<eusb::CancelRequest> cancels() {
    std::lock_guard lk(mu_);
    return cancels_;
  }

 private:
  void serve(const tessel::event::Urbdrc& ev) {
    for (const auto& pdu : tessel::usb::pdus_of(ev.messages)) {
      if (auto* c = std::get_if<eusb::CancelRequest>(&pdu)) {
        std::lock_guard lk(mu_);
        cancels_.push_back(*c);
        cv_.notify_all();
        continue;
      }
      base::Bytes ts_urb;
      std::uint32_t out_size = 0;
      if (auto* in = std::get_if<eusb::TransferInRequest>(&pdu)) {
        ts_urb = in->ts_urb;
        out_size = in->output_buffer_size;
      } else if (auto* out = std::get_if<eusb::TransferOutRequest>(&pdu)) {
        ts_urb = out->ts_urb;
      } else {
        continue;
      }
      auto urb = eusb::decode_ts_urb(ts_urb);
      if (!urb) {
        ADD_FAILURE() << "undecodable TS_URB: " << urb.error().to_string();
        continue;
      }
      std::uint32_t id = std::visit([](const auto& u) { return u.header.request_id; }, *urb);
      if (auto* d = std::get_if<eusb::DescriptorRequest>(&*urb)) {
        base::Bytes src = d->descriptor_type == 1   ? kDevice
                          : d->descriptor_type == 2 ? kConfig
                                                    : base::Bytes{};
        if (src.empty()) {
          router().complete(id, UrbReply{{}, {}, 0xC0000001});  // no such descriptor: a stall
          continue;
        }
        src.resize(std::min<size_t>(src.size(), out_size));
        router().complete(id, UrbReply{src, {}, 0});
      } else if (std::holds_alternative<eusb::SelectConfiguration>(*urb)) {
        router().complete(id, select_reply());
      } else {
        auto* b = std::get_if<eusb::BulkOrInterruptTransfer>(&*urb);
        std::lock_guard lk(mu_);
        held_.push_back({id, b ? b->pipe_handle : 0});
        cv_.notify_all();
      }
    }
  }

  UsbHandle handle_;
  std::atomic<std::int64_t> skew_ns_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Held> held_;
  std::vector<eusb::CancelRequest> cancels_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The presentation of the client's device on its own thread, with the simulated host stack
// handed to the test.
class Presentation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ready = std::make_shared<std::promise<hci::SimHostStack*>>();
    auto fut = ready->get_future();
    auto release = release_;
    prev_ = hci::set_sim_host_script([ready, release](hci::SimHostStack& st) {
      st.set_timeout(20s);
      ready->set_value(&st);
      release->wait();
    });
    presenting_ = std::thread([this] { quorix::usb_redirect::announce_device(client_.handle()); });
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    st_ = fut.get();
    auto e = st_->enumerate();
    ASSERT_TRUE(e) << e.error().to_string();
    ASSERT_EQ(e->device_descriptor, kDevice);
  }
  void TearDown() override {
    release_promise_.set_value();
    // The client closes the device channel: the presentation ends and destroys the controller.
    client_.handle().closed_flag->value.store(true);
    client_.router().close();
    presenting_.join();
    hci::set_sim_host_script(prev_);
  }
  // One transfer queued on the host's ring for `endpoint`.
  std::uint64_t submit(std::uint8_t endpoint, std::uint32_t length) {
    auto slot = st_->submit(endpoint, length);
    st_->ring(endpoint);
    return slot;
  }

  Client client_;
  std::promise<void> release_promise_;
  std::shared_ptr<std::shared_future<void>> release_ =
      std::make_shared<std::shared_future<void>>(release_promise_.get_future().share());
  hci::SimHostScript prev_;
  std::thread presenting_;
  hci::SimHostStack* st_ = nullptr;
};

TEST_F(Presentation, IdleInTransfersWaitForTheirDataWhileControlTransfersTimeOut) {
  std::set<std::uint32_t> seen;
  auto interrupt_slot = submit(0x83, 8);
  auto bulk_slot = submit(0x81, 64);
  auto interrupt_id = client_.next_held(kInterruptPipe, seen);
  auto bulk_id = client_.next_held(kBulkPipe, seen);
  ASSERT_TRUE(interrupt_id && bulk_id);

  // A vendor control-IN the client never answers, then a minute passes with the device idle.
  auto control = std::async(std::launch::async, [this] {
    return st_->control_in({0xC0, 0x01, 0, 0, 0, 0, 4, 0}, 4);
  });
  ASSERT_TRUE(client_.next_held(0, seen));
  client_.advance(60s);
  // The control transfer keeps its time-out: it stalls (which also shows the minute has been
  // seen by the presentation's expiry).
  ASSERT_EQ(control.wait_for(20s), std::future_status::ready);
  auto stalled = control.get();
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.error().to_string().find("stalled"), std::string::npos)
      << stalled.error().to_string();

  // The key press and the serial bytes after the pause reach the host.
  const base::Bytes report = {0x02, 0, 0x04, 0, 0, 0, 0, 0};
  base::Bytes bytes(64);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  client_.answer(*interrupt_id, report);
  client_.answer(*bulk_id, bytes);
  auto got_report = st_->wait(0x83, interrupt_slot);
  ASSERT_TRUE(got_report) << got_report.error().to_string();
  EXPECT_EQ(got_report->status, hci::kStatusSuccess);
  EXPECT_EQ(got_report->data, report);
  auto got_bytes = st_->wait(0x81, bulk_slot);
  ASSERT_TRUE(got_bytes) << got_bytes.error().to_string();
  EXPECT_EQ(got_bytes->status, hci::kStatusSuccess);
  EXPECT_EQ(got_bytes->data, bytes);
  EXPECT_TRUE(client_.cancels().empty());
}

TEST_F(Presentation, ATransferTheHostGivesUpIsCancelledAtTheClient) {
  std::set<std::uint32_t> seen;
  struct Row {
    const char* what;
    std::uint8_t endpoint;
    std::uint32_t pipe;
    std::uint32_t length;
  };
  const Row rows[] = {{"interrupt-IN", 0x83, kInterruptPipe, 8}, {"bulk-IN", 0x81, kBulkPipe, 64}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    submit(row.endpoint, row.length);
    auto id = client_.next_held(row.pipe, seen);
    ASSERT_TRUE(id);
    // The host aborts the endpoint (as a driver closing its pipe does) and resets it.
    ASSERT_TRUE(st_->reset_endpoint(row.endpoint));
    ASSERT_TRUE(client_.wait_cancelled(*id));
    auto c = client_.cancels().back();
    EXPECT_EQ(c.header.interface_id, kDeviceIface);
    EXPECT_EQ(c.header.function_id, eusb::CANCEL_REQUEST);
    // Nothing waits for the cancelled request any more.
    EXPECT_EQ(client_.router().pending(), 0u);

    // The next transfer gets the device's next data, even when the client also answers the
    // cancelled request (it had already completed it).
    auto slot = submit(row.endpoint, row.length);
    auto next = client_.next_held(row.pipe, seen);
    ASSERT_TRUE(next);
    client_.answer(*id, base::Bytes(row.length, 0xEE));
    const base::Bytes data(row.length, 0x42);
    client_.answer(*next, data);
    auto got = st_->wait(row.endpoint, slot);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->status, hci::kStatusSuccess);
    EXPECT_EQ(got->data, data);
  }
  EXPECT_EQ(client_.cancels().size(), 2u);
}

}  // namespace
