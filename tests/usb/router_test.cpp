// The URBDRC channels and the request router: request ids, completions and their failures,
// the request builders' exact URBs, configuration parsing, and both channel processors.
#include <gtest/gtest.h>

#include "server/rdp/server/rdpeusb.hpp"
#include "server/rdp/server/usb_router.hpp"

namespace {

using namespace rdp::rdpeusb;
using namespace tessel;
using namespace tessel::usb;
using namespace std::chrono_literals;

struct Got {
  std::optional<base::Result<UrbReply>> r;
};
UrbWaiter into(std::shared_ptr<Got> g) {
  return [g](base::Result<UrbReply> r) { g->r = std::move(r); };
}
const auto kFar = Clock::now() + 1h;

TEST(UsbRouter, IdsCountFromZeroAndWrapAtBit31) {
  UsbRouter r;
  EXPECT_EQ(r.register_waiter([](auto) {}, "a", kFar), 0u);
  EXPECT_EQ(r.register_waiter([](auto) {}, "b", kFar), 1u);
  r.set_counter_for_test(0xFFFFFFFF);
  EXPECT_EQ(r.register_waiter([](auto) {}, "c", kFar), 0x7FFFFFFFu);
  auto replaced = std::make_shared<Got>();
  r.set_counter_for_test(0x80000001);  // id 1 again: the old waiter is told
  r.register_waiter([](auto) {}, "d", kFar);
  (void)replaced;
  EXPECT_EQ(r.pending(), 3u);
}

TEST(UsbRouter, CompletionsFailuresAndClosure) {
  UsbRouter r;
  auto a = std::make_shared<Got>(), b = std::make_shared<Got>(), c = std::make_shared<Got>(),
       d = std::make_shared<Got>();
  auto ia = r.register_waiter(into(a), "GET_DESCRIPTOR", kFar);
  r.register_waiter(into(b), "bulk-IN", Clock::now() - 1ms);
  auto ic = r.register_waiter(into(c), "bulk-OUT", kFar);
  r.complete(ia, UrbReply{{1, 2, 3}, {}, 0});
  ASSERT_TRUE(a->r && *a->r);
  EXPECT_EQ((*a->r)->data, (base::Bytes{1, 2, 3}));
  r.complete(ia, UrbReply{});  // no waiter any more: dropped
  r.complete(999, UrbReply{});
  r.expire(Clock::now());
  ASSERT_TRUE(b->r && !*b->r);
  EXPECT_EQ(b->r->error().to_string(), "URBDRC: client did not complete bulk-IN in time");
  EXPECT_FALSE(c->r);
  r.close();
  ASSERT_TRUE(c->r && !*c->r);
  EXPECT_EQ(c->r->error().to_string(),
            "URBDRC: device channel closed while awaiting bulk-OUT completion");
  (void)ic;
  r.register_waiter(into(d), "control-IN", kFar);
  ASSERT_TRUE(d->r && !*d->r);
  EXPECT_EQ(r.pending(), 0u);
}

// A withdrawn waiter is never called: not by its late answer, the expiry or the close.
TEST(UsbRouter, AWithdrawnWaiterHearsNothingMore) {
  UsbRouter r;
  auto a = std::make_shared<Got>(), b = std::make_shared<Got>();
  auto ia = r.register_waiter(into(a), "bulk-IN", Clock::now() - 1ms);
  auto ib = r.register_waiter(into(b), "bulk-IN", kFar);
  r.complete(ib, UrbReply{{7}, {}, 0});
  EXPECT_TRUE(r.withdraw(ia));
  EXPECT_FALSE(r.withdraw(ia));  // once only
  EXPECT_FALSE(r.withdraw(ib));  // already answered
  r.complete(ia, UrbReply{{1}, {}, 0});
  r.expire(Clock::now());
  r.close();
  EXPECT_FALSE(a->r);
  ASSERT_TRUE(b->r && *b->r);
  EXPECT_EQ(r.pending(), 0u);
}

TEST(UsbRouter, AReplacedWaiterIsToldTheConnectionClosed) {
  UsbRouter r;
  auto a = std::make_shared<Got>();
  r.register_waiter(into(a), "SelectConfiguration", kFar);
  r.set_counter_for_test(0x80000000);
  r.register_waiter([](auto) {}, "x", kFar);
  ASSERT_TRUE(a->r && !*a->r);
  EXPECT_EQ(a->r->error().to_string(),
            "URBDRC: connection closed before SelectConfiguration completion");
}

TEST(UsbHandle, RequestsGoOutAsSendMessagesAndHresultFails) {
  auto [tx, rx] = create_server_event_channel();
  UsbHandle h{tx,
              std::make_shared<UsbRouter>(),
              4,
              5,
              std::make_shared<const std::string>("dev"),
              std::make_shared<ClosedFlag>(),
              false};
  auto g = std::make_shared<Got>();
  h.request(
      "GET_DESCRIPTOR", "URBDRC: GET_DESCRIPTOR failed",
      [](std::uint32_t iface, std::uint32_t id) {
        return get_descriptor_request(iface, id, 1, 0, 0, 18);
      },
      1s, into(g));
  auto ev = rx.try_recv();
  ASSERT_TRUE(ev);
  auto* u = std::get_if<event::Urbdrc>(&*ev);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->open_device);
  EXPECT_EQ(u->channel_id, 4u);
  ASSERT_EQ(u->messages.size(), 2u);
  h.router->complete(0, UrbReply{{}, {}, 0x80004005});
  ASSERT_TRUE(g->r && !*g->r);
  EXPECT_EQ(g->r->error().to_string(), "URBDRC: GET_DESCRIPTOR failed (hresult 0x80004005)");
  // With the session gone the request fails at once.
  rx.close();
  auto g2 = std::make_shared<Got>();
  h.request(
      "bulk-IN", "x", [](std::uint32_t, std::uint32_t) { return dvc::DvcMessages{}; }, 1s,
      into(g2));
  ASSERT_TRUE(g2->r && !*g2->r);
  EXPECT_EQ(g2->r->error().to_string(), "URBDRC: server event loop gone");
}

TEST(UsbHandle, ABlockingRequestTimesOutWhenTheClientNeverAnswers) {
  auto [tx, rx] = create_server_event_channel();
  UsbHandle h{tx,      std::make_shared<UsbRouter>(),  4,    5,
              nullptr, std::make_shared<ClosedFlag>(), false};
  auto t0 = Clock::now();
  auto r = h.get_descriptor(1, 0, 0, 18, 100ms);
  EXPECT_FALSE(r);
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(h.router->pending(), 0u);
}

// The transfer PDU of a builder's pair, and its TS_URB.
std::pair<Pdu, TsUrb> transfer_of(const base::Result<dvc::DvcMessages>& m) {
  EXPECT_TRUE(m) << m.error().to_string();
  if (!m) return {};
  auto pdus = pdus_of(*m);
  EXPECT_EQ(pdus.size(), 2u);
  auto reg = std::get<RegisterRequestCallback>(pdus.at(0));
  EXPECT_EQ(reg.header.first_word(), 0x40000005u);
  EXPECT_EQ(reg.request_completion, 5u);
  base::Bytes urb;
  if (auto* i = std::get_if<TransferInRequest>(&pdus[1])) urb = i->ts_urb;
  if (auto* o = std::get_if<TransferOutRequest>(&pdus[1])) urb = o->ts_urb;
  auto u = decode_ts_urb(urb);
  EXPECT_TRUE(u);
  return {pdus[1], *u};
}

TEST(UsbBuilders, ControlTransfersChooseTheirUrb) {
  struct Case {
    std::array<std::uint8_t, 8> setup;
    bool in;
    std::uint32_t in_len;
    base::Bytes out;
    bool expect_in_pdu;
    std::uint16_t function;
    std::uint32_t out_size;
  } cases[] = {
      {{0x80, 6, 0, 1, 0, 0, 0x12, 0}, true, 18, {}, true, 0x000B, 18},
      {{0x21, 9, 0, 2, 0, 0, 1, 0}, false, 0, {0x55}, false, 0x001B, 1},
      {{0x00, 9, 1, 0, 0, 0, 0, 0}, false, 0, {}, false, 0x0032, 0},
      {{0x02, 1, 0, 0, 0x81, 0, 0, 0}, false, 0, {9}, true, 0x0012, 0},
      {{0x80, 0, 0, 0, 0, 0, 2, 0}, true, 2, {}, true, 0x0013, 2},
      {{0x80, 8, 0, 0, 0, 0, 1, 0}, true, 1, {}, true, 0x0026, 1},
      {{0x81, 10, 0, 0, 1, 0, 1, 0}, true, 1, {}, true, 0x0027, 1},
      {{0xC0, 0x33, 0, 0, 0, 0, 4, 0}, true, 4, {}, true, 0x0017, 4},
      {{0xA3, 0x33, 0, 0, 0, 0, 4, 0}, true, 4, {}, true, 0x001F, 4},
      {{0x81, 6, 0, 0x22, 0, 0, 64, 0}, true, 64, {}, true, 0x0028, 64},
      {{0x83, 0, 0, 0, 0, 0, 2, 0}, true, 2, {}, true, 0x0032, 2},
  };
  for (const auto& k : cases) {
    auto [pdu, urb] = transfer_of(control_transfer_request(5, 7, k.setup, k.in, k.in_len, k.out));
    std::uint16_t f = std::visit([](const auto& u) { return u.header.function; }, urb);
    std::uint32_t rid = std::visit([](const auto& u) { return u.header.request_id; }, urb);
    EXPECT_EQ(f, k.function) << int(k.setup[0]) << "/" << int(k.setup[1]);
    EXPECT_EQ(rid, 7u);
    if (k.expect_in_pdu) {
      ASSERT_TRUE(std::holds_alternative<TransferInRequest>(pdu)) << f;
      EXPECT_EQ(std::get<TransferInRequest>(pdu).output_buffer_size, k.out_size) << f;
    } else {
      ASSERT_TRUE(std::holds_alternative<TransferOutRequest>(pdu)) << f;
      EXPECT_EQ(std::get<TransferOutRequest>(pdu).output_buffer, k.out) << f;
    }
  }
  const base::Bytes one{0x55};
  auto [pdu, urb] =
      transfer_of(control_transfer_request(5, 7, {0x21, 9, 0, 2, 0, 0, 1, 0}, false, 0, one));
  auto v = std::get<VendorOrClassRequest>(urb);
  EXPECT_EQ(v.request, 9);
  EXPECT_EQ(v.value, 0x0200);
  EXPECT_EQ(v.transfer_flags, 0u);
  auto d = std::get<DescriptorRequest>(
      transfer_of(control_transfer_request(5, 7, {0x80, 6, 0, 1, 0, 0, 0x12, 0}, true, 18, {}))
          .second);
  EXPECT_EQ(d.descriptor_type, 1);
  EXPECT_EQ(d.index, 0);
}

TEST(UsbBuilders, BulkAndSelectConfiguration) {
  auto [in_pdu, in_urb] = transfer_of(bulk_transfer_request(5, 3, 0x77, true, 4096, {}));
  EXPECT_EQ(std::get<TransferInRequest>(in_pdu).output_buffer_size, 4096u);
  EXPECT_EQ(std::get<BulkOrInterruptTransfer>(in_urb).transfer_flags, 3u);
  EXPECT_EQ(std::get<BulkOrInterruptTransfer>(in_urb).pipe_handle, 0x77u);
  // The transfer PDU's MessageId carries the request id (xfreerdp echoes it).
  EXPECT_EQ(std::get<TransferInRequest>(in_pdu).header.message_id, 3u);
  auto [out_pdu, out_urb] =
      transfer_of(bulk_transfer_request(5, 4, 0x78, false, 0, base::Bytes(512, 1)));
  EXPECT_EQ(std::get<TransferOutRequest>(out_pdu).output_buffer.size(), 512u);
  EXPECT_EQ(std::get<BulkOrInterruptTransfer>(out_urb).transfer_flags, 0u);

  base::Bytes cfg = {9, 2, 41, 0, 1,    1,    0,    0x80, 50, 9, 4, 0,    0, 2,    0xFF, 0,
                     0, 0, 7,  5, 0x81, 2,    0x00, 0x14, 0,  7, 5, 0x01, 2, 0x00, 0x02, 0,
                     9, 4, 0,  1, 1,    0xFF, 0,    0,    0,  7, 5, 0x82, 3, 8,    0,    1};
  auto p = parse_configuration(cfg);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->interfaces.size(), 1u);
  ASSERT_EQ(p->interfaces[0].pipes.size(), 2u);
  EXPECT_EQ(p->interfaces[0].pipes[0].maximum_packet_size, 0x1400);
  EXPECT_EQ(p->tail.size(), 32u);
  auto [sel_pdu, sel_urb] = transfer_of(select_config_request(5, 2, *p));
  auto sel = std::get<SelectConfiguration>(sel_urb);
  EXPECT_EQ(sel.interfaces.size(), 1u);
  EXPECT_EQ(sel.configuration.size(), 41u);
  EXPECT_EQ(std::get<TransferInRequest>(sel_pdu).output_buffer_size, 0u);
  auto nine = parse_configuration(base::ByteView(cfg.data(), 9));
  ASSERT_TRUE(nine);
  EXPECT_TRUE(nine->interfaces.empty());
  EXPECT_TRUE(nine->tail.empty());
  EXPECT_EQ(parse_configuration(base::ByteView(cfg.data(), 8)).error().to_string(),
            "URBDRC: not a configuration descriptor (8 bytes)");
}

// A request whose TS_URB cannot be encoded (33 interfaces) fails: the caller hears of it and
// no request with an empty TS_URB goes to the client.
TEST(UsbBuilders, UnencodableRequestFailsInsteadOfSendingAnEmptyUrb) {
  ParsedConfiguration many;
  many.b_length = 9;
  many.b_descriptor_type = 2;
  many.interfaces.resize(33);
  auto built = select_config_request(5, 2, many);
  ASSERT_FALSE(built);
  many.interfaces.resize(32);
  EXPECT_TRUE(select_config_request(5, 2, many));

  auto [tx, rx] = create_server_event_channel();
  UsbHandle h{tx,      std::make_shared<UsbRouter>(),  4,    5,
              nullptr, std::make_shared<ClosedFlag>(), false};
  many.interfaces.resize(33);
  auto r = h.request_sync(
      "SelectConfiguration", "URBDRC: SelectConfiguration failed",
      [&](std::uint32_t iface, std::uint32_t id) { return select_config_request(iface, id, many); },
      5s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("too many interfaces"), std::string::npos)
      << r.error().to_string();
  EXPECT_FALSE(rx.try_recv()) << "nothing is sent";
  EXPECT_EQ(h.router->pending(), 0u);
}

base::Bytes enc(const Pdu& p) { return *encode(p); }
std::vector<Pdu> out_pdus(base::Result<dvc::DvcMessages> r) { return pdus_of(*r); }

TEST(UrbdrcServer, HandshakeIdsAndTheDeviceChannelCap) {
  auto [tx, rx] = create_server_event_channel();
  UrbdrcServer s(tx);
  auto p1 = out_pdus(s.start(3));
  auto p2 = out_pdus(s.process(3, enc(CapabilityResponse{1, 1, 0})));
  auto p3 = out_pdus(
      s.process(3, enc(ChannelCreated{Header{3, STREAM_ID_PROXY, 2, CHANNEL_CREATED}, 1, 0, 0})));
  EXPECT_EQ(std::get<CapabilityRequest>(p1.at(0)).message_id, 1u);
  EXPECT_EQ(std::get<ChannelCreated>(p2.at(0)).header.message_id, 2u);
  EXPECT_EQ(std::get<RimcallRelease>(p3.at(0)).header.message_id, 3u);
  for (int i = 0; i < 33; ++i)
    EXPECT_TRUE(out_pdus(s.process(3, enc(AddVirtualChannel{}))).empty());
  EXPECT_EQ(s.device_channels_requested(), 32u);
  int opens = 0;
  while (auto ev = rx.try_recv()) opens += std::get<event::Urbdrc>(*ev).open_device;
  EXPECT_EQ(opens, 32);
  // Garbage is tolerated.
  EXPECT_TRUE(out_pdus(s.process(3, base::Bytes{1, 2})).empty());
}

TEST(UrbdrcServer, SessionGoneLeavesTheCountAlone) {
  auto [tx, rx] = create_server_event_channel();
  rx.close();
  UrbdrcServer s(tx);
  (void)s.process(3, enc(AddVirtualChannel{}));
  EXPECT_EQ(s.device_channels_requested(), 0u);
}

TEST(UrbdrcDevice, HandshakeAnnounceOnceAndCompletions) {
  auto [tx, rx] = create_server_event_channel();
  std::vector<UsbHandle> handles;
  auto cb =
      std::make_shared<std::function<void(UsbHandle)>>([&](UsbHandle h) { handles.push_back(h); });
  UrbdrcDeviceProcessor d(tx, cb);
  EXPECT_EQ(std::get<CapabilityRequest>(out_pdus(d.start(4)).at(0)).message_id, 1u);
  // The capability answer (as xfreerdp marks it) is answered with CHANNEL_CREATED.
  auto cc = out_pdus(d.process(4, base::Bytes{0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(cc.size(), 1u);
  EXPECT_EQ(std::get<ChannelCreated>(cc[0]).header.first_word(), 0x40000002u);
  EXPECT_EQ(std::get<ChannelCreated>(cc[0]).header.message_id, 2u);
  auto rel = out_pdus(
      d.process(4, enc(ChannelCreated{Header{3, STREAM_ID_PROXY, 2, CHANNEL_CREATED}, 1, 0, 0})));
  EXPECT_EQ(std::get<RimcallRelease>(rel.at(0)).header.message_id, 3u);
  AddDevice add;
  add.usb_device = 9;
  add.device_instance_id = to_units("inst-1", false);
  add.caps.device_is_high_speed = 1;
  (void)d.process(4, enc(add));
  (void)d.process(4, enc(add));
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0].device_iface, 9u);
  EXPECT_EQ(*handles[0].instance_id, "inst-1");
  EXPECT_TRUE(handles[0].high_speed);
  // A completion without data reaches its waiter with its HResult; one with RequestId 0 but the
  // request's MessageId is matched by the MessageId.
  auto a = std::make_shared<Got>(), b = std::make_shared<Got>();
  auto r = handles[0].router;
  auto ia = r->register_waiter(into(a), "x", kFar);
  auto ib = r->register_waiter(into(b), "y", kFar);
  (void)d.process(4, enc(UrbCompletion{Header{9, STREAM_ID_PROXY, 0, URB_COMPLETION_NO_DATA},
                                       ia,
                                       {8, 0, 0, 0, 0, 0, 0, 0},
                                       0x1234,
                                       0,
                                       {}}));
  ASSERT_TRUE(a->r && *a->r);
  EXPECT_EQ((*a->r)->hresult, 0x1234u);
  EXPECT_TRUE((*a->r)->data.empty());
  (void)d.process(
      4, enc(UrbCompletion{Header{9, STREAM_ID_PROXY, ib, URB_COMPLETION}, 0, {}, 0, 2, {7, 7}}));
  ASSERT_TRUE(b->r && *b->r);
  EXPECT_EQ((*b->r)->data, (base::Bytes{7, 7}));
  // Closing raises the flag for every handle and fails what still waits.
  auto c = std::make_shared<Got>();
  r->register_waiter(into(c), "bulk-IN", kFar);
  d.close(4);
  EXPECT_TRUE(handles[0].closed());
  ASSERT_TRUE(c->r && !*c->r);
}

TEST(UrbdrcDevice, DroppingTheProcessorClosesTheChannel) {
  auto [tx, rx] = create_server_event_channel();
  std::optional<UsbHandle> h;
  auto cb = std::make_shared<std::function<void(UsbHandle)>>([&](UsbHandle x) { h = x; });
  {
    UrbdrcDeviceProcessor d(tx, cb);
    AddDevice add;
    add.usb_device = 9;
    (void)d.process(4, enc(add));
  }
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->closed());
  auto g = std::make_shared<Got>();
  h->router->register_waiter(into(g), "late", kFar);
  ASSERT_TRUE(g->r && !*g->r);
}

}  // namespace
