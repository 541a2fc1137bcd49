// The host controller on SimHCI: the simulated kernel side enumerates a device through it, and
// the tables check the controller's answer to each command message, the transfer path (local
// endpoint-0 stages, forwarding with tokens, completion) and bulk-IN read-ahead with its stall
// watchdog on an injected clock.
#include "server/usb-hc/controller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/base/env.hpp"
#include "server/platform/sim_usb_hci.hpp"
#include "server/usb-hc/spike.hpp"

namespace {

namespace hci = platform::usbhci;
using quorix::usb_hc::QuorixUsbController;
using namespace std::chrono_literals;

struct Call {
  char kind = 0;  // 'i' control in, 'o' control out, 'b' bulk
  std::uint64_t token = 0;
  std::array<std::uint8_t, 8> setup{};
  std::uint8_t endpoint = 0;
  bool in = false;
  std::uint32_t length = 0;
  base::Bytes data;
};

struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
  void add(Call c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
    cv.notify_all();
  }
  // Waits until at least n calls have arrived.
  bool wait(size_t n, std::chrono::milliseconds limit = 3000ms) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return calls.size() >= n; });
  }
  std::vector<Call> snapshot() {
    std::lock_guard lk(mu);
    return calls;
  }
};

void cb_in(void* ctx, std::uint64_t token, const std::uint8_t* setup, std::uint32_t len) {
  Call c;
  c.kind = 'i';
  c.token = token;
  std::memcpy(c.setup.data(), setup, 8);
  c.length = len;
  static_cast<Recorder*>(ctx)->add(c);
}
void cb_out(void* ctx, std::uint64_t token, const std::uint8_t* setup, const std::uint8_t* data,
            std::uint32_t len) {
  Call c;
  c.kind = 'o';
  c.token = token;
  std::memcpy(c.setup.data(), setup, 8);
  c.length = len;
  if (data) c.data.assign(data, data + len);
  static_cast<Recorder*>(ctx)->add(c);
}
void cb_bulk(void* ctx, std::uint64_t token, std::uint8_t ep, bool in, const std::uint8_t* data,
             std::uint32_t len) {
  Call c;
  c.kind = 'b';
  c.token = token;
  c.endpoint = ep;
  c.in = in;
  c.length = len;
  if (data) c.data.assign(data, data + len);
  static_cast<Recorder*>(ctx)->add(c);
}

// A controller with its simulated kernel side held open for the test.
class SimController : public ::testing::Test {
 protected:
  void start(bool with_out = true, bool with_bulk = true, int speed = QUORIX_USB_SPEED_FULL) {
    auto ready = std::make_shared<std::promise<hci::SimHostStack*>>();
    auto fut = ready->get_future();
    auto release = release_;
    prev_ = hci::set_sim_host_script([ready, release](hci::SimHostStack& st) {
      st.set_timeout(3000ms);
      ready->set_value(&st);
      release->wait();
    });
    hci::SimOptions opts;
    opts.clock = [this] { return now_.load(); };
    hci::set_sim_options(opts);
    int err = 0;
    ref_ = quorix_usb_controller_create_with_speed(
        cb_in, with_out ? cb_out : nullptr, with_bulk ? cb_bulk : nullptr, &rec_, speed, &err);
    ASSERT_NE(ref_, nullptr) << err;
    ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
    st_ = fut.get();
  }
  void TearDown() override {
    release_promise_.set_value();
    quorix_usb_controller_destroy(ref_);
    hci::set_sim_host_script(prev_);
    hci::set_sim_options({});
  }
  QuorixUsbController& c() { return *ref_->controller; }
  void complete(std::uint64_t token, const base::Bytes& data, bool failed = false) {
    quorix_usb_complete_transfer(ref_, token, data.empty() ? nullptr : data.data(),
                                 static_cast<std::uint32_t>(data.size()), failed);
  }
  // Answers every control-IN GET_DESCRIPTOR from the built-in descriptors, on its own thread.
  void serve_descriptors(std::atomic<bool>& stop) {
    size_t seen = 0;
    while (!stop) {
      if (!rec_.wait(seen + 1, 50ms)) continue;
      auto calls = rec_.snapshot();
      for (; seen < calls.size(); ++seen) {
        const auto& k = calls[seen];
        if (k.kind != 'i') continue;
        auto d = quorix::usb_hc::spike_descriptor(k.setup.data());
        if (d)
          complete(k.token, *d);
        else
          complete(k.token, {}, true);
      }
    }
  }

  Recorder rec_;
  std::promise<void> release_promise_;
  std::shared_ptr<std::shared_future<void>> release_ =
      std::make_shared<std::shared_future<void>>(release_promise_.get_future().share());
  hci::SimHostScript prev_;
  QuorixUsbControllerRef* ref_ = nullptr;
  hci::SimHostStack* st_ = nullptr;
  std::atomic<std::uint64_t> now_{1'000'000'000};
};

std::array<std::uint8_t, 8> setup(std::uint8_t bm, std::uint8_t req, std::uint16_t value,
                                  std::uint16_t index, std::uint16_t len) {
  return {bm,
          req,
          std::uint8_t(value),
          std::uint8_t(value >> 8),
          std::uint8_t(index),
          std::uint8_t(index >> 8),
          std::uint8_t(len),
          std::uint8_t(len >> 8)};
}

TEST_F(SimController, HostStackEnumeratesTheDeviceWithTheClientsDescriptors) {
  start();
  std::atomic<bool> stop{false};
  std::thread responder([&] { serve_descriptors(stop); });
  auto e = st_->enumerate();
  stop = true;
  responder.join();
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->address, 1u);
  EXPECT_EQ(e->speed, hci::kSpeedFull);
  EXPECT_EQ(e->device_descriptor,
            base::Bytes(quorix::usb_hc::kSpikeDevice.begin(), quorix::usb_hc::kSpikeDevice.end()));
  EXPECT_EQ(e->configuration, base::Bytes(quorix::usb_hc::kSpikeConfiguration.begin(),
                                          quorix::usb_hc::kSpikeConfiguration.end()));
  ASSERT_GE(e->strings.size(), 3u);
  EXPECT_EQ(e->strings[1].size(), 14u);
  // SET_ADDRESS and SET_CONFIGURATION never reached a callback: only control-IN requests did.
  for (const auto& k : rec_.snapshot()) EXPECT_EQ(k.kind, 'i');
  // The first forwarded transfer got token 1, the next 2.
  auto calls = rec_.snapshot();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].token, 1u);
  EXPECT_EQ(calls[1].token, 2u);
  EXPECT_EQ(calls[0].length, 8u);
  EXPECT_TRUE(c().port_connected());
}

TEST_F(SimController, PortReportsTheSpeedTheClientReported) {
  start(true, true, QUORIX_USB_SPEED_HIGH);
  ASSERT_TRUE(st_->power_up());
  EXPECT_EQ(st_->port_speed(), hci::kSpeedHigh);
}

// The answer to each command message type: (type, data0, expected status or -1 for no answer).
TEST_F(SimController, AnswersEveryCommandMessageType) {
  start();
  ASSERT_TRUE(st_->power_up());
  ASSERT_TRUE(st_->create_endpoint(0x81, 2, 512));
  struct Case {
    std::uint8_t type;
    std::uint32_t data0;
    int status;
  } cases[] = {
      {0x13, 0, 1},       {0x12, 0, 1},      {0x14, 0, 1},      {0x1A, 1, 1},
      {0x1B, 1, 1},       {0x1D, 1, 1},      {0x1E, 1, 1},      {0x22, 1, 1},
      {0x23, 1, 1},       {0x24, 1, 1},      {0x2A, 0x8101, 1}, {0x2B, 0x8101, 1},
      {0x2C, 0x8101, 1},  {0x2D, 0x8101, 1}, {0x2E, 0x8101, 1}, {0x24, 7, -1},
      {0x2A, 0x8201, -1}, {0x1F, 0, -1},     {0x30, 0, -1},     {0x1A, 2, -1},
  };
  for (const auto& k : cases) {
    st_->set_timeout(k.status < 0 ? 150ms : 3000ms);
    auto r = st_->command(hci::Message{k.type, k.data0, 0});
    if (k.status < 0) {
      EXPECT_FALSE(r) << "type " << int(k.type) << " answered";
    } else {
      ASSERT_TRUE(r) << "type " << int(k.type) << ": " << r.error().to_string();
      EXPECT_EQ(*r, k.status) << int(k.type);
    }
  }
  // The frame-number request is answered with the frame in milliseconds of host time.
  bool frame = false;
  for (const auto& line : st_->record()) frame |= line == "frame 1000";
  EXPECT_TRUE(frame);
}

TEST_F(SimController, PortPowerOffClearsTheConnectionAndPowerOnReconnects) {
  start();
  ASSERT_TRUE(st_->power_up());
  ASSERT_TRUE(st_->command(hci::Message{hci::kCmdPortPowerOff, 1, 0}));
  EXPECT_TRUE(c().run_sync([] {}));
  EXPECT_FALSE(c().port_connected());
  ASSERT_TRUE(st_->command(hci::Message{hci::kCmdPortPowerOn, 1, 0}));
  c().run_sync([] {});
  EXPECT_TRUE(c().port_connected());
}

TEST_F(SimController, ControlOutRequestsAreLocalOrForwardedByKind) {
  start();
  ASSERT_TRUE(st_->power_up());
  // SET_CONFIGURATION: local, no callback.
  ASSERT_TRUE(st_->control_out(setup(0x00, 9, 1, 0, 0), {}));
  EXPECT_TRUE(rec_.snapshot().empty());
  // The same request as a vendor request, with a 16-byte data stage: forwarded with the data
  // at the status stage.
  base::Bytes data(16);
  for (int i = 0; i < 16; ++i) data[i] = std::uint8_t(i * 3);
  std::thread t([&] {
    ASSERT_TRUE(rec_.wait(1));
    complete(rec_.snapshot()[0].token, {});
  });
  ASSERT_TRUE(st_->control_out(setup(0x40, 9, 1, 0, 16), data));
  t.join();
  auto calls = rec_.snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, 'o');
  EXPECT_EQ(calls[0].data, data);
  // CLEAR_FEATURE to an endpoint without a data stage: forwarded with no data.
  std::thread t2([&] {
    ASSERT_TRUE(rec_.wait(2));
    complete(rec_.snapshot()[1].token, {});
  });
  ASSERT_TRUE(st_->control_out(setup(0x02, 1, 0, 0x81, 0), {}));
  t2.join();
  EXPECT_TRUE(rec_.snapshot()[1].data.empty());
}

TEST_F(SimController, CompletionCopiesAtMostTheRequestedLengthAndReportsStalls) {
  start();
  ASSERT_TRUE(st_->power_up());
  struct Case {
    std::uint16_t want;
    size_t given;
    bool failed;
    int status;
    std::uint32_t len;
  } cases[] = {{64, 18, false, 1, 18}, {64, 255, false, 1, 64}, {64, 18, true, 11, 0}};
  for (const auto& k : cases) {
    size_t before = rec_.snapshot().size();
    std::thread t([&] {
      ASSERT_TRUE(rec_.wait(before + 1));
      complete(rec_.snapshot()[before].token, base::Bytes(k.given, 0xAB), k.failed);
    });
    auto r = st_->control_in(setup(0x80, 6, 0x0100, 0, k.want), k.want);
    t.join();
    if (k.status == 1) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->size(), k.len);
    } else {
      EXPECT_FALSE(r);
    }
  }
}

TEST_F(SimController, BulkTransfersCarryTheirDataAndLengths) {
  start();
  ASSERT_TRUE(st_->power_up());
  ASSERT_TRUE(st_->create_endpoint(0x01, 2, 512));
  ASSERT_TRUE(st_->create_endpoint(0x81, 2, 512));
  base::Bytes out(100);
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::uint8_t(i);
  auto slot = st_->submit(0x01, 100, out);
  st_->ring(0x01);
  ASSERT_TRUE(rec_.wait(1));
  auto k = rec_.snapshot()[0];
  EXPECT_EQ(k.endpoint, 0x01);
  EXPECT_FALSE(k.in);
  EXPECT_EQ(k.data, out);
  // A completion without data reports the length written (8 of 100 here).
  quorix_usb_complete_transfer(ref_, k.token, nullptr, 8, false);
  auto r = st_->wait(0x01, slot);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->length, 8u);
  // Completing the same token again is ignored.
  quorix_usb_complete_transfer(ref_, k.token, nullptr, 8, false);
  // A short IN read (10 of 64 bytes) reports 10 bytes.
  auto in = st_->submit(0x81, 64);
  st_->ring(0x81);
  ASSERT_TRUE(rec_.wait(2));
  complete(rec_.snapshot()[1].token, base::Bytes(10, 0x5A));
  auto ri = st_->wait(0x81, in);
  ASSERT_TRUE(ri);
  EXPECT_EQ(ri->data, base::Bytes(10, 0x5A));
}

TEST_F(SimController, WithoutABulkCallbackEveryBulkTransferStalls) {
  start(true, false);
  ASSERT_TRUE(st_->power_up());
  ASSERT_TRUE(st_->create_endpoint(0x81, 2, 512));
  auto r = st_->transfer(0x81, 64);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, hci::kStatusStallError);
}

TEST_F(SimController, IsochronousTransfersReportFailureNotEmptySuccess) {
  start();
  ASSERT_TRUE(st_->power_up());
  ASSERT_TRUE(st_->create_endpoint(0x83, 1, 192));
  auto slot = st_->submit_isoch(0x83, 192);
  st_->ring(0x83);
  auto r = st_->wait(0x83, slot);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, hci::kStatusStallError);
  EXPECT_EQ(r->length, 0u);
}

TEST_F(SimController, NoResponseMessagesDoNotWedgeTheRing) {
  start();
  ASSERT_TRUE(st_->power_up());
  // A no-response data stage, then an ordinary control transfer behind it, on endpoint 0.
  st_->submit(0x00, 0, {}, true);
  st_->ring(0);
  std::atomic<bool> stop{false};
  std::thread responder([&] { serve_descriptors(stop); });
  auto r = st_->control_in(setup(0x80, 6, 0x0100, 0, 18), 18);
  stop = true;
  responder.join();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->size(), 18u);
}

TEST_F(SimController, EndpointDestroyForgetsItsOutstandingTransfer) {
  start();
  ASSERT_TRUE(st_->power_up());
  ASSERT_TRUE(st_->create_endpoint(0x81, 2, 512));
  st_->submit(0x81, 64);
  st_->ring(0x81);
  ASSERT_TRUE(rec_.wait(1));
  ASSERT_TRUE(st_->destroy_endpoint(0x81));
  size_t tokens = 99;
  c().run_sync([&] { tokens = c().token_count(); });
  EXPECT_EQ(tokens, 0u);
  complete(rec_.snapshot()[0].token, base::Bytes(64, 1));  // logged as unknown, ignored
  c().run_sync([] {});
}

// ---- read-ahead -------------------------------------------------------------------------

class ReadAhead : public SimController {
 protected:
  void SetUp() override {}
  void engage(const char* depth, std::uint32_t len = 4096) {
    if (depth) base::env::set("QUORIX_USB_PREFETCH_DEPTH", depth);
    base::env::set("QUORIX_USB_STREAM_STALL_MS", "3000");
    start();
    base::env::clear_overlay();
    ASSERT_TRUE(st_->power_up());
    ASSERT_TRUE(st_->create_endpoint(0x81, 2, 512));
    // The kernel queues two reads and rings twice: the second ring shows the head is already
    // outstanding, which engages the stream.
    slots_.push_back(st_->submit(0x81, len));
    st_->ring(0x81);
    ASSERT_TRUE(rec_.wait(1));
    slots_.push_back(st_->submit(0x81, len));
    st_->ring(0x81);
    c().run_sync([] {});
  }
  std::vector<Call> bulk_calls() {
    std::vector<Call> out;
    for (auto& k : rec_.snapshot())
      if (k.kind == 'b') out.push_back(k);
    return out;
  }
  std::vector<std::uint64_t> slots_;
};

TEST_F(ReadAhead, DepthDecidesHowManyReadsAreIssued) {
  struct Case {
    const char* depth;
    size_t reads;
  } cases[] = {{nullptr, 4}, {"16", 16}, {"40", 16}, {"1", 1}, {"x", 1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.depth ? k.depth : "unset");
    // Each case on a fresh controller.
    rec_.calls.clear();
    slots_.clear();
    engage(k.depth);
    c().run_sync([] {});
    auto calls = bulk_calls();
    EXPECT_EQ(calls.size(), k.reads);
    for (const auto& b : calls) EXPECT_EQ(b.length, 4096u);
    release_promise_.set_value();
    quorix_usb_controller_destroy(ref_);
    ref_ = nullptr;
    release_promise_ = std::promise<void>();
    release_ = std::make_shared<std::shared_future<void>>(release_promise_.get_future().share());
  }
  // TearDown destroys ref_ (null is ignored).
}

TEST_F(ReadAhead, OutOfOrderReadsAreDeliveredInIssueOrder) {
  engage(nullptr);
  auto calls = bulk_calls();
  ASSERT_EQ(calls.size(), 4u);
  // Reads 1 and 2 come back before read 0.
  complete(calls[1].token, base::Bytes(4096, 1));
  complete(calls[2].token, base::Bytes(4096, 2));
  c().run_sync([] {});
  complete(calls[0].token, base::Bytes(4096, 0));
  auto r0 = st_->wait(0x81, slots_[0]);
  auto r1 = st_->wait(0x81, slots_[1]);
  ASSERT_TRUE(r0 && r1);
  EXPECT_EQ(r0->data, base::Bytes(4096, 0));
  EXPECT_EQ(r1->data, base::Bytes(4096, 1));
  // The next read the kernel queues is served from the buffer at once.
  auto s2 = st_->submit(0x81, 4096);
  st_->ring(0x81);
  auto r2 = st_->wait(0x81, s2);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->data, base::Bytes(4096, 2));
}

TEST_F(ReadAhead, ALongerResultKeepsItsRemainderForTheNextTransfer) {
  engage(nullptr);
  auto calls = bulk_calls();
  base::Bytes big(8192);
  for (size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 7);
  complete(calls[0].token, big);
  auto r0 = st_->wait(0x81, slots_[0]);
  auto r1 = st_->wait(0x81, slots_[1]);
  ASSERT_TRUE(r0 && r1);
  EXPECT_EQ(r0->data, base::Bytes(big.begin(), big.begin() + 4096));
  EXPECT_EQ(r1->data, base::Bytes(big.begin() + 4096, big.end()));
}

TEST_F(ReadAhead, AFailedReadFailsItsTransferInPlace) {
  engage(nullptr);
  auto calls = bulk_calls();
  complete(calls[0].token, {}, true);
  auto r0 = st_->wait(0x81, slots_[0]);
  ASSERT_TRUE(r0);
  EXPECT_EQ(r0->status, hci::kStatusStallError);
  EXPECT_EQ(r0->length, 0u);
  bool streaming = true;
  c().run_sync([&] { streaming = !c().bulk_streams().empty(); });
  EXPECT_FALSE(streaming);
}

TEST_F(ReadAhead, WatchdogFailsAWaitingHeadAfterTheStallTimeOnly) {
  engage(nullptr);
  // 2.9 s without in-order data: nothing happens.
  now_ += 2'900'000'000ull;
  c().run_sync([&] { c().check_stream_stalls(); });
  bool streaming = false;
  c().run_sync([&] { streaming = !c().bulk_streams().empty(); });
  EXPECT_TRUE(streaming);
  // At 3 s the waiting head fails and the stream ends.
  now_ += 100'000'000ull;
  c().run_sync([&] { c().check_stream_stalls(); });
  auto r0 = st_->wait(0x81, slots_[0]);
  ASSERT_TRUE(r0);
  EXPECT_EQ(r0->status, hci::kStatusStallError);
  c().run_sync([&] { streaming = !c().bulk_streams().empty(); });
  EXPECT_FALSE(streaming);
  // Data for its reads that arrives later is dropped.
  for (const auto& k : bulk_calls()) complete(k.token, base::Bytes(4096, 9));
  c().run_sync([] {});
}

TEST_F(ReadAhead, AStreamWithDataButNoWaitingHeadNeverStalls) {
  engage(nullptr);
  auto calls = bulk_calls();
  for (const auto& k : calls) complete(k.token, base::Bytes(4096, 3));
  ASSERT_TRUE(st_->wait(0x81, slots_[1]));
  c().run_sync([] {});
  now_ += 60'000'000'000ull;
  c().run_sync([&] { c().check_stream_stalls(); });
  bool streaming = false;
  c().run_sync([&] { streaming = !c().bulk_streams().empty(); });
  EXPECT_TRUE(streaming);
}

TEST_F(ReadAhead, EverythingTheStreamHoldsIsBoundedByTheDepth) {
  engage(nullptr);
  // Reads complete out of order and nobody consumes: outstanding + buffered stays at 4.
  for (int round = 0; round < 5; ++round) {
    auto calls = bulk_calls();
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      complete(it->token, base::Bytes(4096, 4));
    c().run_sync([] {});
  }
  size_t held = 0;
  c().run_sync([&] {
    for (const auto& [k, s] : c().bulk_streams())
      held = s.in_flight + s.fifo.size() + s.reorder.size();
  });
  EXPECT_LE(held, 4u);
}

TEST(Knobs, PrefetchDepthAndStallTimeFollowTheirRules) {
  using quorix::usb_hc::parse_prefetch_depth;
  using quorix::usb_hc::parse_stream_stall_ns;
  EXPECT_EQ(parse_prefetch_depth(std::nullopt), 4);
  EXPECT_EQ(parse_prefetch_depth("40"), 16);
  EXPECT_EQ(parse_prefetch_depth("0"), 1);
  EXPECT_EQ(parse_prefetch_depth("abc"), 1);
  EXPECT_EQ(parse_prefetch_depth("8"), 8);
  EXPECT_EQ(parse_prefetch_depth("18446744073709551616"), 16);  // past any integer: the most
  EXPECT_EQ(parse_prefetch_depth("99999999999999999999"), 16);
  EXPECT_EQ(parse_prefetch_depth("-99999999999999999999"), 1);
  EXPECT_EQ(parse_stream_stall_ns(std::nullopt), 3'000'000'000ull);
  EXPECT_EQ(parse_stream_stall_ns("-5"), 0u);
  EXPECT_EQ(parse_stream_stall_ns("250"), 250'000'000ull);
  // 0, the largest time that fits, and beyond: the product saturates instead of wrapping.
  struct Case {
    const char* value;
    std::uint64_t ns;
  } cases[] = {
      {"0", 0},
      {"18446744073709", 18'446'744'073'709'000'000ull},
      {"18446744073710", UINT64_MAX},
      {"9223372036854775807", UINT64_MAX},
      {"99999999999999999999999", UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_stream_stall_ns(c.value), c.ns) << c.value;
}

TEST(Spike, AnswersDescriptorsAndStallsTheRest) {
  auto get = [](std::uint8_t type, std::uint8_t index) {
    std::array<std::uint8_t, 8> s = {0x80, 6, index, type, 0, 0, 255, 0};
    return quorix::usb_hc::spike_descriptor(s.data());
  };
  EXPECT_EQ(get(1, 0)->size(), 18u);
  EXPECT_EQ(get(2, 0)->size(), 18u);
  EXPECT_EQ(get(3, 1)->size(), 14u);
  EXPECT_EQ(get(3, 2)->size(), 22u);
  EXPECT_FALSE(get(3, 3));
  EXPECT_FALSE(get(6, 0));
}

TEST(Spike, CreationFailureReturnsTheCodeAtOnce) {
  hci::SimOptions o;
  o.refuse_code = -536870174;
  hci::set_sim_options(o);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(quorix::usb_hc::spike_run(20s), -536870174);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  hci::set_sim_options({});
}

}  // namespace
