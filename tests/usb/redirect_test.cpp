// The presenting side's decisions without a host controller: the device-descriptor check,
// configuring the pipes through a scripted client, routing a transfer to its pipe and how an
// IN transfer is completed from the client's reply.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/rdp/rdpeusb/pdu.hpp"
#include "server/rdp/server/server_event.hpp"
#include "server/rdp/server/usb_router.hpp"
#include "server/src/usb_redirect/forwarding.hpp"

namespace {

using namespace quorix::usb_redirect::detail;
using namespace std::chrono_literals;
using tessel::usb::UrbReply;
using tessel::usb::UsbHandle;

// One recorded call. The defaulted comparison covers all four fields, so those a kind does not use
// must keep their empty or zero value for a match.
struct Completion {
  enum Kind { Data, Length, Stall } kind;
  std::uint64_t token;
  base::Bytes data;
  std::uint32_t length = 0;
  bool operator==(const Completion&) const = default;
};

// Stores the calls in order instead of completing a transfer, so a test can check both the outcome
// and that it came exactly once. The list has no lock; the tests call it from their own thread.
class RecordingCompleter final : public Completer {
 public:
  void ok(std::uint64_t token, const base::Bytes& data) const override {
    got.push_back({Completion::Data, token, data, 0});
  }
  // Keeps the count in length and leaves data empty, so a completion by length never equals one
  // that carries that many bytes.
  void ok_len(std::uint64_t token, std::uint32_t n) const override {
    got.push_back({Completion::Length, token, {}, n});
  }
  void stall(std::uint64_t token) const override {
    got.push_back({Completion::Stall, token, {}, 0});
  }
  // Mutable because the Completer methods that append to it are const.
  mutable std::vector<Completion> got;
};

// Byte 0 holds the descriptor's length and byte 1 its type; the rest is zero. The guards let sizes
// 0 and 1 work without writing past the end. The length byte follows the size, so a 17-byte
// descriptor is consistent in itself and just too short.
base::Bytes device_descriptor(std::size_t size, std::uint8_t type) {
  base::Bytes d(size, 0);
  if (size > 0) d[0] = static_cast<std::uint8_t>(size);
  if (size > 1) d[1] = type;
  return d;
}

TEST(UsbRedirect, DeviceDescriptorMustBeAWholeDeviceDescriptor) {
  struct Row {
    const char* what;
    base::Result<base::Bytes> fetched;
    std::optional<std::string> error;  // none: accepted as it is
  };
  std::vector<Row> rows;
  // 18 bytes is the size of a USB device descriptor and the smallest accepted here.
  rows.push_back({"18-byte device descriptor", device_descriptor(18, 1), std::nullopt});
  rows.push_back({"longer device descriptor", device_descriptor(20, 1), std::nullopt});
  rows.push_back(
      {"17 bytes", device_descriptor(17, 1), std::string("URBDRC: malformed device descriptor")});
  rows.push_back(
      {"empty", device_descriptor(0, 1), std::string("URBDRC: malformed device descriptor")});
  // Long enough but of type 2, so only the type check can refuse it.
  rows.push_back({"configuration descriptor", device_descriptor(18, 2),
                  std::string("URBDRC: malformed device descriptor")});
  // A failed fetch must keep its own message and not be reported as a malformed descriptor.
  rows.push_back({"fetch failed",
                  base::Error("URBDRC: client did not complete GET_DESCRIPTOR in time"),
                  std::string("URBDRC: client did not complete GET_DESCRIPTOR in time")});
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    bool fetched_ok = static_cast<bool>(row.fetched);
    // The copy is taken now because the next statement moves the fetched result away. Comparing
    // with it shows that nothing is trimmed: the 20-byte descriptor comes back with all 20 bytes.
    base::Bytes before = fetched_ok ? *row.fetched : base::Bytes{};
    auto r = checked_device_descriptor(std::move(row.fetched));
    if (row.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), *row.error);
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, before);
    }
  }
}

// A client that answers the n-th request with the n-th scripted reply; a missing reply is never
// answered.
class ScriptedClient {
 public:
  // Replies are matched by counting events from 0, not by reading the id from the request. This
  // relies on the fresh router numbering its requests 0, 1, 2 and on each event carrying one
  // request.
  explicit ScriptedClient(std::vector<std::optional<UrbReply>> replies)
      : replies_(std::move(replies)) {
    auto channel = tessel::create_server_event_channel();
    handle_ = UsbHandle{channel.first, std::make_shared<tessel::usb::UsbRouter>(),  4,    5,
                        nullptr,       std::make_shared<tessel::usb::ClosedFlag>(), false};
    thread_ = std::thread([this, rx = std::move(channel.second)]() mutable {
      std::uint32_t next = 0;
      while (!stop_.load()) {
        // Polls instead of blocking, so that the loop notices stop_ within about a millisecond
        // even when no request comes.
        auto ev = rx.try_recv();
        if (!ev) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        std::uint32_t id = next++;
        // An empty entry and an index past the end of the script both leave the request pending,
        // but the count has already moved on, so later replies keep their places.
        if (id < replies_.size() && replies_[id]) handle_.router->complete(id, *replies_[id]);
      }
    });
  }
  // The thread uses replies_, stop_ and the router through this, so it must be joined before any
  // member is destroyed. Closing the router after the join means that no scripted completion can
  // come after the close.
  ~ScriptedClient() {
    stop_.store(true);
    thread_.join();
    handle_.router->close();
  }
  const UsbHandle& handle() const { return handle_; }

 private:
  std::vector<std::optional<UrbReply>> replies_;
  UsbHandle handle_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One interface with a bulk-IN endpoint 0x81 and an interrupt-IN endpoint 0x83.
const base::Bytes kConfig = {
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // configuration, 32 bytes in all
    0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00,  // interface 0, two endpoints
    0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00,              // bulk IN
    0x07, 0x05, 0x83, 0x03, 0x08, 0x00, 0x0A,              // interrupt IN
};

// A reply with data, no TS_URB_RESULT bytes and HRESULT 0, which means success.
UrbReply data_reply(base::Bytes data) { return UrbReply{std::move(data), {}, 0}; }

// Goes the other way from data_reply: the encoded result fills the second field and the data stays
// empty. Pipe types 2 and 3 are bulk and interrupt. The handles 11 and 12 differ from the endpoint
// addresses, so mixing the two up would show.
UrbReply select_reply() {
  rdp::rdpeusb::SelectConfigurationResult res;
  res.configuration_handle = 1;
  rdp::rdpeusb::InterfaceResult iface;
  iface.interface_handle = 2;
  rdp::rdpeusb::PipeResult bulk;
  bulk.endpoint_address = 0x81;
  bulk.pipe_type = 2;
  bulk.pipe_handle = 11;
  bulk.maximum_packet_size = 64;
  rdp::rdpeusb::PipeResult interrupt;
  interrupt.endpoint_address = 0x83;
  interrupt.pipe_type = 3;
  interrupt.pipe_handle = 12;
  interrupt.maximum_packet_size = 8;
  iface.pipes = {bulk, interrupt};
  res.interfaces = {iface};
  return UrbReply{{}, rdp::rdpeusb::encode_select_configuration_result(res), 0};
}

TEST(UsbRedirect, ConfigureOpensThePipesTheClientSelected) {
  // Three requests are expected in this order: the 9-byte configuration header, the whole
  // descriptor, whose length of 32 stands in header bytes 2 and 3 (20 00), and
  // SelectConfiguration.
  ScriptedClient client({data_reply(base::Bytes(kConfig.begin(), kConfig.begin() + 9)),
                         data_reply(kConfig), select_reply()});
  auto pipes = configure(client.handle(), 1h, 1h);
  ASSERT_TRUE(pipes) << pipes.error().to_string();
  EXPECT_EQ(pipes->by_endpoint, (std::map<std::uint8_t, std::uint32_t>{{0x81, 11}, {0x83, 12}}));
  // Endpoint 0x83 is listed here because its type is interrupt; the bulk endpoint 0x81 appears in
  // by_endpoint alone.
  EXPECT_EQ(pipes->non_bulk, (std::set<std::uint8_t>{0x83}));
}

TEST(UsbRedirect, ConfigureFailures) {
  struct Row {
    const char* what;
    std::vector<std::optional<UrbReply>> replies;
    std::string error;
    // A millisecond stands for the five seconds the presentation allows, only where the client
    // never answers; an answered request is given all the time it needs.
    std::chrono::milliseconds select_timeout;
  };
  // Each script ends at the step that must fail. In the first row a second request would wait out
  // the hour, so configure has to give up on the 3-byte header itself.
  const std::vector<Row> rows = {
      {"3-byte configuration header",
       {data_reply({0x09, 0x02, 0x20})},
       "short configuration-descriptor header (3 bytes)",
       1h},
      {"SelectConfiguration never completed",
       {data_reply(base::Bytes(kConfig.begin(), kConfig.begin() + 9)), data_reply(kConfig),
        std::nullopt},
       "SelectConfiguration timed out — client did not complete it (interface claimable?)",
       1ms},
      {"SelectConfiguration refused",
       {data_reply(base::Bytes(kConfig.begin(), kConfig.begin() + 9)), data_reply(kConfig),
        UrbReply{{}, {}, 0x80004005}},
       "URBDRC: SelectConfiguration failed (hresult 0x80004005)",
       1h},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ScriptedClient client(row.replies);
    auto pipes = configure(client.handle(), 1h, row.select_timeout);
    ASSERT_FALSE(pipes);
    EXPECT_EQ(pipes.error().to_string(), row.error);
    // The router must have forgotten the request that timed out as well as the answered ones; a
    // leftover entry would show as pending.
    EXPECT_EQ(client.handle().router->pending(), 0u);
  }
}

TEST(UsbRedirect, ATransferOnAnUnmappedEndpointStalls) {
  Pipes pipes;
  pipes.by_endpoint = {{0x81, 11}, {0x02, 13}};
  struct Row {
    std::uint8_t endpoint;
    std::optional<std::uint32_t> pipe;
  };
  // 0x82 and 0x01 are the mapped endpoints 0x02 and 0x81 with the direction bit 0x80 flipped, so
  // the lookup must use the whole address and not just the endpoint number.
  const std::vector<Row> rows = {
      {0x81, 11}, {0x02, 13}, {0x82, std::nullopt}, {0x01, std::nullopt}, {0x83, std::nullopt}};
  // The token changes with each row, from 100 to 104, so a stall sent for the wrong transfer would
  // not match.
  std::uint64_t token = 100;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.endpoint);
    RecordingCompleter c;
    EXPECT_EQ(pipe_for(c, pipes, token, row.endpoint), row.pipe);
    if (row.pipe)
      EXPECT_TRUE(c.got.empty());  // completed later, by the forwarded transfer
    else
      EXPECT_EQ(c.got, (std::vector<Completion>{{Completion::Stall, token, {}, 0}}));
    ++token;
  }
  RecordingCompleter c;
  EXPECT_EQ(pipe_for(c, Pipes{}, 7, 0x81), std::nullopt);  // configuring failed: no pipes
  EXPECT_EQ(c.got, (std::vector<Completion>{{Completion::Stall, 7, {}, 0}}));
}

// An error becomes one stall whatever its text, for bulk and interrupt alike, and a successful
// reply is passed on as data.
TEST(UsbRedirect, InTransfersCompleteWithTheDataOrStall) {
  struct Row {
    const char* what;
    bool interrupt;
    base::Result<UrbReply> reply;
    Completion expect;
  };
  std::vector<Row> rows;
  rows.push_back({"bulk-IN data", false, data_reply({1, 2, 3}), {Completion::Data, 9, {1, 2, 3}}});
  rows.push_back({"interrupt-IN data", true, data_reply({4}), {Completion::Data, 9, {4}}});
  // An empty successful reply still completes as data of zero bytes; it is neither a stall nor
  // left unanswered.
  rows.push_back({"empty interrupt-IN poll", true, data_reply({}), {Completion::Data, 9, {}}});
  rows.push_back({"empty bulk-IN", false, data_reply({}), {Completion::Data, 9, {}}});
  rows.push_back({"interrupt-IN timed out",
                  true,
                  base::Error("URBDRC: client did not complete bulk-IN in time"),
                  {Completion::Stall, 9, {}}});
  rows.push_back({"interrupt-IN refused",
                  true,
                  base::Error("URBDRC: bulk IN failed (hresult 0xc0000001)"),
                  {Completion::Stall, 9, {}}});
  rows.push_back({"interrupt-IN, channel closed",
                  true,
                  base::Error("URBDRC: device channel closed while awaiting bulk-IN completion"),
                  {Completion::Stall, 9, {}}});
  rows.push_back({"interrupt-IN, session gone",
                  true,
                  base::Error("URBDRC: server event loop gone"),
                  {Completion::Stall, 9, {}}});
  rows.push_back({"bulk-IN timed out",
                  false,
                  base::Error("URBDRC: client did not complete bulk-IN in time"),
                  {Completion::Stall, 9, {}}});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    RecordingCompleter c;
    // The arguments after the completer are the token 9, the endpoint, a requested length of 64,
    // the interrupt flag and the reply. The replies with data are shorter than 64 and must arrive
    // at their own length, without padding.
    finish_in(c, 9, row.interrupt ? 0x83 : 0x81, 64, row.interrupt, row.reply);
    // Comparing the whole list also catches a transfer completed twice or not at all.
    EXPECT_EQ(c.got, std::vector<Completion>{row.expect});
  }
}

}  // namespace
