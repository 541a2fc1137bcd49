// Bulk-IN throughput of a redirected device: the simulated host stack reads N MB in 64 KB
// transfers (two queued at a time, as a streaming driver does) through the host controller,
// the presenting side, the request router and the URBDRC codec, to an in-process client that
// answers each request after a chosen round-trip time. Read-ahead depth 1 (off) against 4 and
// 8 shows what keeping reads outstanding buys on a slow link. Figures are MB/s of the bulk phase.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>

#include "common/base/env.hpp"
#include "common/base/log.hpp"
#include "common/rdp/rdpeusb/pdu.hpp"
#include "server/platform/sim_usb_hci.hpp"
#include "server/rdp/server/rdpeusb.hpp"
#include "server/src/usb_redirect/usb_redirect.hpp"
#include "server/usb-hc/controller.hpp"

namespace {

using namespace rdp::rdpeusb;
namespace hci = platform::usbhci;
using Clock = std::chrono::steady_clock;

const base::Bytes kDevice = {18, 1, 0, 2, 0xFF, 0, 0, 64, 0x09, 0x12, 0x42, 0x4c, 0, 1, 0, 0, 0, 1};
const base::Bytes kConfig = {9, 2, 32, 0, 1,    1, 0, 0x80, 50, 9, 4, 0,    0, 2, 0xFF, 0,
                             0, 0, 7,  5, 0x81, 2, 0, 2,    0,  7, 5, 0x01, 2, 0, 2,    0};

// The client: takes the session's SendMessages, answers each transfer after the round trip.
class Client {
 public:
  Client(tessel::ServerEventReceiver rx, std::chrono::microseconds rtt)
      : rx_(std::move(rx)), rtt_(rtt) {}
  void run(tessel::UrbdrcDeviceProcessor& proc, std::atomic<bool>& stop) {
    base::Bytes payload(65536);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = std::uint8_t(i * 13);
    while (!stop) {
      if (auto ev = rx_.blocking_recv_for(std::chrono::microseconds(200))) {
        auto* u = std::get_if<tessel::event::Urbdrc>(&*ev);
        if (u && !u->open_device)
          for (auto& m : u->messages) answer(*m, payload);
      }
      auto now = Clock::now();
      while (!due_.empty() && due_.top().first <= now) {
        (void)proc.process(4, due_.top().second);
        due_.pop();
      }
    }
    proc.close(4);
  }

 private:
  void answer(const rdp::Encodable& m, const base::Bytes& payload) {
    auto bytes = rdp::encode_to_vec(m);
    auto pdu = decode_server(*bytes);
    if (!pdu) return;
    UrbCompletion c;
    c.header = Header{5, STREAM_ID_PROXY, 0, URB_COMPLETION};
    c.ts_urb_result = {8, 0, 0, 0, 0, 0, 0, 0};
    base::Bytes urb;
    std::uint32_t want = 0;
    bool out = false;
    if (auto* i = std::get_if<TransferInRequest>(&*pdu)) {
      urb = i->ts_urb;
      want = i->output_buffer_size;
      c.header.message_id = i->header.message_id;
    } else if (auto* o = std::get_if<TransferOutRequest>(&*pdu)) {
      urb = o->ts_urb;
      out = true;
      c.header.message_id = o->header.message_id;
    } else {
      return;
    }
    auto u = decode_ts_urb(urb);
    if (!u) return;
    c.request_id = std::visit([](const auto& x) { return x.header.request_id; }, *u);
    if (auto* d = std::get_if<DescriptorRequest>(&*u)) {
      const base::Bytes* src = d->descriptor_type == 1   ? &kDevice
                               : d->descriptor_type == 2 ? &kConfig
                                                         : nullptr;
      if (!src) {
        c.hresult = 0x80070057;
      } else {
        c.output_buffer.assign(src->begin(), src->begin() + std::min<size_t>(want, src->size()));
      }
    } else if (std::holds_alternative<SelectConfiguration>(*u)) {
      SelectConfigurationResult r;
      r.interfaces = {InterfaceResult{0,
                                      0,
                                      0xFF,
                                      0,
                                      0,
                                      1,
                                      {PipeResult{512, 0x81, 0, 2, 0x81, 65536, 0},
                                       PipeResult{512, 0x01, 0, 2, 0x01, 65536, 0}}}};
      c.ts_urb_result = encode_select_configuration_result(r);
    } else if (std::holds_alternative<BulkOrInterruptTransfer>(*u) && !out) {
      c.output_buffer.assign(payload.begin(),
                             payload.begin() + std::min<size_t>(want, payload.size()));
    }
    c.output_buffer_size = static_cast<std::uint32_t>(c.output_buffer.size());
    if (c.output_buffer.empty()) c.header.function_id = URB_COMPLETION_NO_DATA;
    due_.push({Clock::now() + rtt_, *encode(Pdu(c))});
  }

  using Item = std::pair<Clock::time_point, base::Bytes>;
  struct Later {
    bool operator()(const Item& a, const Item& b) const { return a.first > b.first; }
  };
  tessel::ServerEventReceiver rx_;
  std::chrono::microseconds rtt_;
  std::priority_queue<Item, std::vector<Item>, Later> due_;
};

void BM_BulkIn(benchmark::State& state) {
  const auto rtt = std::chrono::microseconds(state.range(0));
  const int depth = static_cast<int>(state.range(1));
  const size_t total = static_cast<size_t>(state.range(2)) << 20;
  base::log::set_sink(nullptr);
  quorix::usb_hc::set_log_sink([](const std::string&) {});
  base::env::set("QUORIX_USB_PREFETCH_DEPTH", std::to_string(depth));
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    double secs = -1;
    hci::set_sim_host_script([&](hci::SimHostStack& st) {
      double s = -2;
      if (st.enumerate()) {
        auto t0 = Clock::now();
        size_t got = 0, issued = 0;
        std::queue<std::uint64_t> q;
        while (got < total) {
          while (q.size() < 2 && issued < total) {
            q.push(st.submit(0x81, 65536));
            issued += 65536;
            st.ring(0x81);
          }
          auto r = st.wait(0x81, q.front());
          q.pop();
          if (!r || r->length == 0) break;
          got += r->length;
        }
        if (got >= total) s = std::chrono::duration<double>(Clock::now() - t0).count();
      }
      std::lock_guard lk(mu);
      secs = s;
      cv.notify_all();
    });
    auto [tx, rx] = tessel::create_server_event_channel();
    std::optional<tessel::UsbHandle> handle;
    auto cb = std::make_shared<std::function<void(tessel::UsbHandle)>>(
        [&](tessel::UsbHandle h) { handle = h; });
    tessel::UrbdrcDeviceProcessor proc(tx, cb);
    AddDevice add;
    add.usb_device = 5;
    add.device_instance_id = to_units("bench", false);
    (void)proc.process(4, *encode(Pdu(add)));
    std::thread presenter([&] { quorix::usb_redirect::announce_device(*handle); });
    Client client(std::move(rx), rtt);
    std::atomic<bool> stop{false};
    std::thread client_thread([&] { client.run(proc, stop); });
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return secs != -1; });
    }
    stop = true;
    client_thread.join();
    presenter.join();
    if (secs < 0) {
      state.SkipWithError("bulk phase failed");
      break;
    }
    state.SetIterationTime(secs);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  hci::set_sim_host_script({});
  base::env::clear_overlay();
}

// (round trip µs, read-ahead depth, MB)
BENCHMARK(BM_BulkIn)
    ->Args({0, 1, 32})
    ->Args({0, 4, 32})
    ->Args({10000, 1, 4})
    ->Args({10000, 4, 4})
    ->Args({10000, 8, 4})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
