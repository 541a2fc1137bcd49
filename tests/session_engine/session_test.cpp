// The live session driven by a scripted client over loopback: slow-path and fast-path input,
// Refresh Rect, Suppress Output, malformed and unknown PDUs, the server events, resize, the
// Soft-Sync gate, and the capability pass.
// g++ 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <algorithm>

#include "common/rdp/core/multitransport.hpp"
#include "common/rdp/core/security_header.hpp"
#include "server/rdp/server/channels.hpp"
#include "tests/session_engine/scripted_client.hpp"

namespace {

using namespace kxtest;
namespace core = rdp::core;
using Kind = tessel::SessionOutcome::Kind;

base::Bytes dpu(std::uint8_t reason = 3) {
  core::DisconnectProviderUltimatum d;
  d.reason = reason;
  return kx_test::mcs_frame(d);
}

base::Bytes fastpath(std::vector<core::FastPathInputEvent> evs) {
  auto b = core::encode_fastpath_input(evs);
  return b ? *b : base::Bytes{};
}

// The initial whole-desktop frame, drained so later reads see what follows it.
asio::awaitable<bool> read_first_frame(ScriptClient& c) {
  auto p = co_await c.read_until([](const base::Bytes& b) {
    auto ups = core::decode_fastpath_output(b);
    return ups && !ups->empty() &&
           ((*ups)[0].fragmentation == core::Fragmentation::Last ||
            (*ups)[0].fragmentation == core::Fragmentation::Single);
  });
  co_return p.has_value();
}

TEST(ScriptedSession, SlowPathInputReachesTheHandlerInOrder) {
  CaptureSink sink;
  ScriptedSession s;
  core::InputPdu in;
  in.events = {core::SyncEvent{0, 0x04},
               core::KeyboardEvent{0, core::kKbdFlagsExtended, 0x1E},
               core::KeyboardEvent{0, core::kKbdFlagsExtended | core::kKbdFlagsRelease, 0x1E},
               core::UnicodeKeyboardEvent{0, 0, 0x41},
               core::UnicodeKeyboardEvent{0, core::kKbdFlagsRelease, 0x41},
               core::MouseEvent{0, core::kPtrFlagsButton1 | core::kPtrFlagsDown, 100, 200},
               core::MouseEvent{0, core::kPtrFlagsButton1 | core::kPtrFlagsButton2, 101, 201},
               core::MouseEvent{0, core::wheel_flags(120), 0, 0},
               core::MouseEvent{0, core::wheel_flags(-120, true), 0, 0},
               core::MouseEvent{0, core::kPtrFlagsButton3 | core::kPtrFlagsDown, 5, 6},
               core::MouseEvent{0, core::kPtrFlagsMove, 7, 8},
               core::ExtendedMouseEvent{0, core::kPtrXFlagsButton1 | core::kPtrXFlagsDown, 1, 1},
               core::ExtendedMouseEvent{0, 0, 9, 9},
               core::RelativeMouseEvent{0, 0, -5, 7},
               core::RelativeMouseEvent{0, core::kPtrFlagsButton3, 0, 0},
               core::UnusedEvent{}};
  auto input = kx_test::share_data(in);
  auto r = s.run([&](ScriptClient& c) -> asio::awaitable<void> {
    co_await c.write(input);
    co_await c.write(dpu());
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->kind, Kind::Disconnect);
  EXPECT_EQ(s.input->snapshot(),
            (std::vector<std::string>{"sync 0x04", "key 0x1e ext down", "key 0x1e ext up",
                                      "unicode 0x0041 down", "unicode 0x0041 up", "move 100,200",
                                      "left down", "move 101,201", "left up", "wheel 120",
                                      "scroll -120,0", "move 5,6", "middle down", "move 7,8",
                                      "button4 down", "move 9,9", "relmove -5,7", "middle up"}));
  EXPECT_EQ(sink.count("Got disconnect request"), 1u);
}

TEST(ScriptedSession, FastPathInputAndShutdownRequest) {
  CaptureSink sink;
  ScriptedSession s;
  auto input = fastpath(
      {core::FastPathScancodeEvent{core::kFpKbdFlagsExtended, 0x1E},
       core::FastPathScancodeEvent{core::kFpKbdFlagsExtended | core::kFpKbdFlagsRelease, 0x1E},
       core::FastPathQoeTimestampEvent{1234},
       core::FastPathMouseEvent{core::kPtrFlagsButton2 | core::kPtrFlagsDown, 3, 4},
       core::FastPathRelativeMouseEvent{core::kPtrXFlagsButton2 | core::kPtrFlagsDown, 0, 0},
       core::FastPathSyncEvent{0x02}});
  auto shutdown = kx_test::share_data(core::ShutdownRequestPdu{});
  auto r = s.run([&](ScriptClient& c) -> asio::awaitable<void> {
    co_await c.write(input);
    co_await c.write(shutdown);
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->kind, Kind::Disconnect);
  EXPECT_EQ(s.input->snapshot(),
            (std::vector<std::string>{"key 0x1e ext down", "key 0x1e ext up", "move 3,4",
                                      "right down", "button5 down", "sync 0x02"}));
  EXPECT_EQ(sink.count("Received QoE: 1234"), 1u);
  EXPECT_EQ(sink.count("End of client loop: Ok(Disconnect)"), 1u);
}

TEST(ScriptedSession, RefreshRectResendsTheArea) {
  ScriptedSession s;
  std::vector<core::SurfaceBitsCommand> got;
  bool first = false;
  core::RefreshRectPdu rr;
  rr.areas.push_back(core::Rectangle16{8, 8, 15, 23});
  auto refresh = kx_test::share_data(rr);
  auto r = s.run([&](ScriptClient& c) -> asio::awaitable<void> {
    first = co_await read_first_frame(c);
    co_await c.write(refresh);
    auto p = co_await c.read_pdu();
    if (p) got = surface_bits_of(*p);
    co_await c.write(dpu());
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(first);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].dest_left, 8);
  EXPECT_EQ(got[0].dest_top, 8);
  EXPECT_EQ(got[0].dest_right, 16);
  EXPECT_EQ(got[0].dest_bottom, 24);
  EXPECT_EQ(got[0].bitmap.data, base::Bytes(8 * 16 * 4, 0x80));
}

TEST(ScriptedSession, SuppressOutputHoldsUpdatesUntilAllowed) {
  CaptureSink sink;
  ScriptedSession s;
  bool quiet = false;
  std::vector<core::SurfaceBitsCommand> after;
  auto suppress = kx_test::share_data(core::SuppressOutputPdu{});
  auto allow = kx_test::share_data(core::SuppressOutputPdu{core::Rectangle16{0, 0, 63, 63}});
  auto change = tessel::BitmapUpdate::from_bytes(0, 0, 16, 16, tessel::PixelFormat::BgrX32, 64,
                                                 base::Bytes(15 * 64 + 64, 0x10));
  auto r = s.run([&](ScriptClient& c) -> asio::awaitable<void> {
    co_await read_first_frame(c);
    co_await c.write(suppress);
    co_await runtime::sleep_for(100ms);
    s.display->push(change);
    quiet = !(co_await c.read_pdu(300ms));
    co_await c.write(allow);
    after = co_await c.read_surface_bits();
    co_await c.write(dpu());
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(quiet) << "an update was sent while output was suppressed";
  EXPECT_EQ(sink.count("client suppress-output state changed suppress=true"), 1u);
  EXPECT_EQ(sink.count("client suppress-output state changed suppress=false"), 1u);
  // The held-back change comes with the refresh of the whole desktop.
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0].dest_left, 0);
  EXPECT_EQ(after[0].dest_top, 0);
  EXPECT_EQ(after[0].bitmap.data[0], 0x80);  // bottom row first: below the 16 x 16 change
  EXPECT_FALSE(s.server->output_suppressed()->load());
}

TEST(ScriptedSession, RefreshRectClearsSuppressOnce) {
  CaptureSink sink;
  ScriptedSession s;
  // The flag is one the display and sound sides also hold.
  auto shared = std::make_shared<std::atomic<bool>>(false);
  s.server->set_output_suppressed(shared);
  auto suppress = kx_test::share_data(core::SuppressOutputPdu{});
  core::RefreshRectPdu rr;
  rr.areas.push_back(core::Rectangle16{0, 0, 1, 1});
  auto refresh = kx_test::share_data(rr);
  auto r = s.run([&](ScriptClient& c) -> asio::awaitable<void> {
    co_await c.write(suppress);
    co_await c.write(refresh);
    co_await c.write(refresh);
    co_await c.write(dpu());
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(sink.count("client RefreshRectangle cleared suppress-output state"), 1u);
  EXPECT_EQ(sink.count("client suppress-output state changed suppress=true"), 1u);
  EXPECT_EQ(s.server->output_suppressed(), shared);
  EXPECT_FALSE(shared->load());
}

// What each malformed or unexpected PDU ends: only the session, or nothing.
TEST(ScriptedSession, MalformedPdusEndOnlyWhatTheyShould) {
  struct Case {
    const char* name;
    base::Bytes pdu;
    bool ends_with_error;
    const char* words;
  };
  const base::Bytes garbage = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03};
  std::vector<Case> cases = {
      {"garbage on the I/O channel", kx_test::send_data(1003, garbage), true, "X224 input error"},
      {"unknown channel", kx_test::send_data(1500, garbage), false,
       "Unexpected channel received: ID"},
      {"X.224 frame that is no MCS PDU",
       base::Bytes{0x03, 0x00, 0x00, 0x09, 0x02, 0xf0, 0x80, 0xff, 0xff}, true, "X224 input error"},
      {"fast-path event that does not decode", base::Bytes{0x04, 0x03, 0xe0}, true, ""},
      {"DPU with another reason", dpu(1), false, ""},
      {"share control that is no data PDU", kx_test::share_control(core::DeactivateAllPdu{}), false,
       "Unexpected share control"},
      {"share data without a handler", kx_test::share_data(core::FontListPdu{}), false,
       "Unexpected share data pdu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureSink sink;
    ScriptedSession s;
    auto r = s.run([&](ScriptClient& cl) -> asio::awaitable<void> {
      co_await cl.write(c.pdu);
      co_await runtime::sleep_for(50ms);
      co_await cl.write(dpu());
    });
    if (c.ends_with_error) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().to_string().find("client loop failure"), std::string::npos)
          << r.error().to_string();
      if (*c.words) {
        EXPECT_NE(r.error().to_string().find(c.words), std::string::npos) << r.error().to_string();
      }
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->kind, Kind::Disconnect);
      EXPECT_EQ(sink.count("Got disconnect request"), 1u);
      if (*c.words) {
        EXPECT_EQ(sink.count(c.words), 1u);
      }
    }
  }
}

TEST(ScriptedSession, QuitEndsTheSession) {
  CaptureSink sink;
  ScriptedSession s;
  auto r = s.run([&](ScriptClient&) -> asio::awaitable<void> {
    s.server->event_sender().send(tessel::event::Quit{"bye"});
    co_return;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Kind::Disconnect);
  EXPECT_EQ(sink.count("Got quit event: bye"), 1u);
}

TEST(ScriptedSession, EvictionSendsSetErrorInfoAndDisconnects) {
  CaptureSink sink;
  ScriptedSession s;
  std::optional<std::uint32_t> error_info;
  auto r = s.run([&](ScriptClient& c) -> asio::awaitable<void> {
    co_await read_first_frame(c);
    s.server->event_sender().send(tessel::event::EvictedByOtherConnection{});
    auto p = co_await c.read_until([](const base::Bytes& b) { return b[0] == 0x03; });
    if (!p) co_return;
    auto mcs = core::decode_mcs_frame(*p);
    if (!mcs) co_return;
    auto* ind = std::get_if<core::SendDataIndication>(&*mcs);
    if (!ind) co_return;
    auto sc = core::decode_share_control(ind->user_data);
    if (!sc) co_return;
    if (auto* e = core::share_data_as<core::SetErrorInfoPdu>(*sc)) error_info = e->error_info;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Kind::Disconnect);
  EXPECT_EQ(error_info, std::optional<std::uint32_t>(5));
  EXPECT_EQ(sink.count("evicting this connection — another client took the session over"), 1u);
}

TEST(ScriptedSession, CredentialsLocalAddressEchoAndRttProbe) {
  CaptureSink sink;
  ScriptedSession s;
  s.server->autodetect.emplace();
  std::optional<std::optional<asio::ip::tcp::endpoint>> addr;
  std::optional<std::uint16_t> sec_flags;
  base::Bytes echo_payload(3, 1);
  std::optional<tessel::Credentials> creds =
      tessel::Credentials{"newuser", security::Secret("pw"), std::nullopt};
  auto r = s.run([&](ScriptClient& c) -> asio::awaitable<void> {
    co_await read_first_frame(c);
    auto tx = s.server->event_sender();
    tx.send(tessel::event::SetCredentials{creds});
    auto [reply, answer] = runtime::oneshot<std::optional<asio::ip::tcp::endpoint>>();
    tx.send(tessel::event::GetLocalAddr{std::move(reply)});
    tx.send(tessel::event::Echo{echo_payload});
    tx.send(tessel::event::AutoDetectRttRequest{});
    addr = co_await answer.recv();
    auto p = co_await c.read_until([](const base::Bytes& b) { return b[0] == 0x03; });
    if (p) {
      auto mcs = core::decode_mcs_frame(*p);
      if (mcs)
        if (auto* ind = std::get_if<core::SendDataIndication>(&*mcs);
            ind && ind->user_data.size() >= 2)
          sec_flags = static_cast<std::uint16_t>(ind->user_data[0] | (ind->user_data[1] << 8));
    }
    co_await c.write(dpu());
  });
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(s.server->credentials());
  EXPECT_EQ(s.server->credentials()->user, "newuser");
  ASSERT_TRUE(addr.has_value());
  EXPECT_FALSE(addr->has_value()) << "the listener was never bound";
  EXPECT_EQ(sink.count("No drdynvc channel, dropping ECHO request"), 1u);
  EXPECT_EQ(s.server->echo_handle().pending_count(), 0u);
  EXPECT_EQ(sec_flags, std::optional<std::uint16_t>(core::kSecAutodetectReq));
  ASSERT_EQ(s.server->autodetect->pending().size(), 1u);
}

TEST(ScriptedSession, RttProbeWithoutManagerWritesNothing) {
  ScriptedSession s;
  bool quiet = false;
  auto r = s.run([&](ScriptClient& c) -> asio::awaitable<void> {
    co_await read_first_frame(c);
    s.server->event_sender().send(tessel::event::AutoDetectRttRequest{});
    quiet = !(co_await c.read_pdu(300ms));
    co_await c.write(dpu());
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(quiet);
}

TEST(ScriptedSession, ResizeWritesDeactivateAllAndReactivates) {
  CaptureSink sink;
  ScriptedSession s;
  std::optional<core::ShareControlMessage> deactivate;
  tessel::DesktopSize new_size{32, 48};
  auto r = s.run([&](ScriptClient& c) -> asio::awaitable<void> {
    co_await read_first_frame(c);
    s.display->push(new_size);
    auto p = co_await c.read_until([](const base::Bytes& b) { return b[0] == 0x03; });
    if (!p) co_return;
    auto mcs = core::decode_mcs_frame(*p);
    if (!mcs) co_return;
    if (auto* ind = std::get_if<core::SendDataIndication>(&*mcs)) {
      auto sc = core::decode_share_control(ind->user_data);
      if (sc) deactivate = *sc;
    }
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->kind, Kind::DeactivationReactivation);
  EXPECT_EQ(r->size.width, 32);
  EXPECT_EQ(r->size.height, 48);
  ASSERT_TRUE(deactivate);
  EXPECT_TRUE(std::holds_alternative<core::DeactivateAllPdu>(deactivate->pdu));
  EXPECT_EQ(deactivate->share_id, 0u);
  EXPECT_EQ(deactivate->pdu_source, 1003);
  EXPECT_EQ(sink.count("Display resize"), 1u);
}

TEST(ScriptedSession, BatchOrderPutsClipboardFirstAndDeviceIoLastWithGraphics) {
  using namespace tessel::event;
  auto names = [](const std::vector<tessel::ServerEvent>& b) {
    std::vector<size_t> out;
    for (const auto& e : b) out.push_back(e.index());
    return out;
  };
  std::vector<tessel::ServerEvent> with_gfx;
  with_gfx.emplace_back(Egfx{});
  with_gfx.emplace_back(Rdpdr{});
  with_gfx.emplace_back(Clipboard{});
  with_gfx.emplace_back(Echo{});
  tessel::order_server_events(with_gfx);
  EXPECT_EQ(names(with_gfx), (std::vector<size_t>{2, 11, 8, 5}));
  std::vector<tessel::ServerEvent> without;
  without.emplace_back(Rdpdr{});
  without.emplace_back(Clipboard{});
  tessel::order_server_events(without);
  EXPECT_EQ(names(without), (std::vector<size_t>{5, 2}));
}

TEST(ScriptedSession, SoftSyncGateJudgesResponses) {
  CaptureSink sink;
  ScriptedSession s;
  s.server->multitransport = tessel::MultitransportRecord{7, {}, 1, false};
  auto response = [](std::uint32_t id, std::uint32_t hr) {
    core::InitiateMultitransportResponse m{id, hr};
    base::ByteWriter w;
    (void)m.encode(w);
    return kx_test::send_data(1500, w.buffer());
  };
  auto r = s.run([&](ScriptClient& c) -> asio::awaitable<void> {
    co_await c.write(response(8, 0));
    co_await c.write(response(7, 0));
    co_await c.write(response(7, 0));
    co_await c.write(response(7, core::kHrEAbort));
    co_await c.write(dpu());
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(sink.count(
                "Initiate Multitransport Response request_id mismatch; ignoring got=8 in_flight=7"),
            1u);
  EXPECT_EQ(sink.count("Initiate Multitransport Response S_OK — Soft-Sync gate open"), 1u);
  EXPECT_EQ(
      sink.count(
          "Initiate Multitransport Response S_OK (Soft-Sync already sent); ignoring retransmit"),
      1u);
  // S_OK keeps the request in flight; the failure after it clears it.
  EXPECT_EQ(s.server->multitransport.protocol, 0);
  EXPECT_EQ(sink.count("Unexpected channel received: ID"), 0u);
}

// With a channel to migrate, S_OK opens the gate without an empty Soft-Sync (which would keep
// the channel on TCP); the graphics path sends the real one once the tunnel is bound.
TEST(ScriptedSession, SoftSyncGateDefersToTheChannelThatMoves) {
  CaptureSink sink;
  ScriptedSession s;
  s.server->udp_migrate_egfx = true;
  s.server->multitransport = tessel::MultitransportRecord{7, {}, 1, false};
  auto response = [](std::uint32_t id, std::uint32_t hr) {
    core::InitiateMultitransportResponse m{id, hr};
    base::ByteWriter w;
    (void)m.encode(w);
    return kx_test::send_data(1500, w.buffer());
  };
  auto r = s.run([&](ScriptClient& c) -> asio::awaitable<void> {
    co_await c.write(response(7, 0));
    co_await c.write(response(7, 0));
    co_await c.write(dpu());
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(sink.count("Initiate Multitransport Response S_OK — Soft-Sync gate open"), 1u);
  EXPECT_EQ(
      sink.count(
          "Initiate Multitransport Response S_OK (Soft-Sync already sent); ignoring retransmit"),
      1u);
  EXPECT_TRUE(s.server->multitransport.client_ok);
  EXPECT_FALSE(s.server->multitransport.soft_sync_sent);
  EXPECT_EQ(sink.count("No DRDYNVC channel, cannot send DYNVC_SOFT_SYNC_REQUEST"), 0u);
}

// Soft-Sync goes only to a client that announced SOFTSYNC_TCP_TO_UDP in its multitransport
// channel data: the flags come from the acceptor's result, as in a real connection.
TEST(ScriptedSession, SoftSyncOnlyForAClientThatAnnouncedIt) {
  struct Case {
    std::uint32_t flags;
    bool soft_sync;
  } cases[] = {{0x201, true}, {0x001, false}, {0x000, false}, {0x200, true}};
  for (const auto& c : cases) {
    CaptureSink sink;
    ScriptedSession s;
    auto res = s.result();
    res.multitransport_request = tessel::acceptor::MultitransportOffer{7, {}, 1};
    res.client_multitransport_flags = c.flags;
    core::InitiateMultitransportResponse m{7, 0};
    base::ByteWriter w;
    (void)m.encode(w);
    auto ok = kx_test::send_data(1500, w.buffer());
    auto r = s.run(
        [&](ScriptClient& cl) -> asio::awaitable<void> {
          co_await cl.write(ok);
          co_await cl.write(dpu());
        },
        std::move(res));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(s.server->multitransport.client_ok) << c.flags;
    EXPECT_EQ(s.server->multitransport.soft_sync_sent, c.soft_sync) << c.flags;
    EXPECT_EQ(sink.count("Initiate Multitransport Response S_OK — Soft-Sync gate open"),
              c.soft_sync ? 1u : 0u)
        << c.flags;
  }
}

TEST(ScriptedSession, GeneralSetWithoutFastPathOutputFails) {
  ScriptedSession s;
  auto res = s.result();
  res.capabilities = client_caps({64, 64}, false);
  auto r = s.run([](ScriptClient&) -> asio::awaitable<void> { co_return; }, std::move(res));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Fastpath output not supported!");
}

TEST(ScriptedSession, BacklogIsReplayedAndItsDisconnectIgnored) {
  CaptureSink sink;
  ScriptedSession s;
  auto res = s.result();
  res.input_events = {fastpath({core::FastPathScancodeEvent{0, 0x10}}), dpu(),
                      kx_test::send_data(1500, base::Bytes{1})};
  auto r = s.run([&](ScriptClient& c) -> asio::awaitable<void> { co_await c.write(dpu()); },
                 std::move(res));
  ASSERT_TRUE(r);
  EXPECT_EQ(s.input->snapshot(), (std::vector<std::string>{"key 0x10 down"}));
  EXPECT_EQ(sink.count("Handling input event backlog from acceptor sequence"), 1u);
  EXPECT_EQ(sink.count("Unexpected channel received: ID"), 1u);
}

// A 128 × 128 cursor reaches a client that announced 384 × 384 large pointers as a Large Pointer
// update; a client without large pointers gets a New Pointer update of the shape shrunk to
// 96 × 96. The client's Large Pointer capability is what decides it.
TEST(ScriptedSession, LargeCursorFollowsTheClientsLargePointerCapability) {
  struct Case {
    std::optional<std::uint16_t> flags;  // the client's Large Pointer capability, if any
    std::uint8_t code;
  };
  for (const Case& k :
       {Case{std::nullopt, std::uint8_t(core::FastPathUpdateCode::NewPointer)},
        Case{std::uint16_t(0x2), std::uint8_t(core::FastPathUpdateCode::LargePointer)}}) {
    SCOPED_TRACE(k.flags ? "large pointers" : "no large pointers");
    ScriptedSession s;
    auto res = s.result();
    if (k.flags) res.capabilities.push_back(core::LargePointerCapability{*k.flags});
    tessel::RgbaPointer cursor;
    cursor.width = cursor.height = 128;
    cursor.hot_x = cursor.hot_y = 64;
    cursor.data.assign(size_t(128) * 128 * 4, 0xFF);
    std::optional<std::uint8_t> got;
    auto r = s.run(
        [&](ScriptClient& c) -> asio::awaitable<void> {
          if (!co_await read_first_frame(c)) co_return;
          s.display->push(tessel::DisplayUpdate(cursor));
          auto p = co_await c.read_until([](const base::Bytes& b) {
            auto ups = core::decode_fastpath_output(b);
            return ups && !ups->empty() &&
                   ((*ups)[0].code == std::uint8_t(core::FastPathUpdateCode::NewPointer) ||
                    (*ups)[0].code == std::uint8_t(core::FastPathUpdateCode::LargePointer));
          });
          if (p) got = (*core::decode_fastpath_output(*p))[0].code;
          co_await c.write(dpu());
        },
        std::move(res));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(got) << "no pointer update arrived";
    EXPECT_EQ(int(*got), int(k.code));
  }
}

TEST(SessionPieces, PlatformTextAndCapabilityPass) {
  EXPECT_EQ(tessel::platform_text({}), "unknown");
  core::GeneralCapability g;
  g.os_major_type = 1;
  g.os_minor_type = 3;
  EXPECT_EQ(tessel::platform_text({g}),
            "MajorPlatformType(0x01-WINDOWS)/MinorPlatformType(0x03-WINDOWS_NT)");
  g.os_major_type = 42;
  EXPECT_EQ(tessel::platform_text({g}),
            "MajorPlatformType(0x2A-UNKNOWN)/MinorPlatformType(0x03-WINDOWS_NT)");

  // The server offers NSCodec only: a client listing RemoteFX and NSCodec gets NSCodec.
  core::BitmapCodecsCapability server;
  server.codecs.push_back(core::nscodec_codec(1, core::NsCodecProperties{}));
  core::BitmapCodecsCapability client;
  core::RemoteFxProperties rfx;
  rfx.client = core::RfxClientCapsContainer{1, {core::RfxIcap{}}};
  client.codecs.push_back(core::remotefx_codec(3, rfx));
  client.codecs.push_back(core::nscodec_codec(5, core::NsCodecProperties{0, 0, 2}));
  auto c = tessel::capability_pass({client}, server);
  EXPECT_FALSE(c.codecs.remotefx);
  ASSERT_TRUE(c.codecs.nscodec);
  EXPECT_EQ(c.codecs.nscodec->codec_id, 5);
  EXPECT_EQ(c.codecs.nscodec->color_loss_level, 2);
  // The client's Large Pointer flags are kept for the pointer encoder.
  EXPECT_EQ(c.large_pointer_flags, 0);
  auto lp = tessel::capability_pass({core::LargePointerCapability{0x3}}, server);
  EXPECT_EQ(lp.large_pointer_flags, 0x3);
}

}  // namespace

namespace {

// Events a loop had taken when a resize ended it are handled by the next loop of the same
// connection; a new connection leaves an earlier connection's eviction behind.
TEST(ScriptedSession, EventsCarriedOverAResizeAreHandledNext) {
  for (bool reactivation : {true, false}) {
    SCOPED_TRACE(reactivation);
    CaptureSink sink;
    ScriptedSession s;
    s.server->carried_events.emplace_back(tessel::event::SetCredentials{
        tessel::Credentials{"carried", security::Secret("pw"), std::nullopt}});
    s.server->carried_events.emplace_back(tessel::event::EvictedByOtherConnection{});
    auto res = s.result();
    res.reactivation = reactivation;
    auto r = s.run(
        [&](ScriptClient& c) -> asio::awaitable<void> {
          co_await runtime::sleep_for(100ms);
          co_await c.write(dpu());
        },
        std::move(res));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(s.server->credentials());
    EXPECT_EQ(s.server->credentials()->user, "carried");
    EXPECT_EQ(sink.count("evicting this connection"), reactivation ? 1u : 0u);
    EXPECT_EQ(sink.count("Got disconnect request"), reactivation ? 0u : 1u);
    EXPECT_TRUE(s.server->carried_events.empty());
  }
}

}  // namespace

namespace {

TEST(SessionPieces, RectangleLimitRespectsTheClientsReassembly) {
  EXPECT_EQ(tessel::rectangle_limit(8'388'608, std::nullopt), 8'388'608u);
  EXPECT_EQ(tessel::rectangle_limit(8'388'608, 0), 8'388'608u);
  EXPECT_EQ(tessel::rectangle_limit(8'388'608, 3'145'750), 3'145'728u);
  EXPECT_EQ(tessel::rectangle_limit(65'536, 3'145'750), 65'536u);
  EXPECT_EQ(tessel::rectangle_limit(65'536, 10), 4u);
}

class SilentBackend final : public tessel::StaticChannelBackend {
 public:
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView) override {
    return std::vector<rdp::SvcMessage>{};
  }
};

// A clipboard message that cannot be sent (here: the channel was never joined) is logged and
// lost on its own; the session goes on.
TEST(ScriptedSession, FailedClipboardSendEndsOnlyThatMessage) {
  CaptureSink sink;
  ScriptedSession s;
  auto res = s.result();
  res.static_channels.insert(
      std::make_unique<tessel::CliprdrServer>(std::make_unique<SilentBackend>()));
  std::vector<rdp::SvcMessage> msgs;
  msgs.push_back(rdp::SvcMessage{base::Bytes{1, 2, 3}, 0});
  auto r = s.run(
      [&](ScriptClient& c) -> asio::awaitable<void> {
        s.server->event_sender().send(tessel::event::Clipboard{msgs});
        co_await runtime::sleep_for(100ms);
        co_await c.write(dpu());
      },
      std::move(res));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(sink.count("failed to send clipboard event error=SVC channel not found"), 1u);
  EXPECT_EQ(sink.count("Got disconnect request"), 1u);
}

// Graphics PDUs sent with a pool reach the client in order, and their list goes back to the pool
// once written, its PDUs intact, for the pipeline to encode a later frame into.
TEST(ScriptedSession, WrittenGraphicsListsGoBackToTheirPool) {
  ScriptedSession s;
  auto pool = std::make_shared<tessel::SvcMessagePool>();
  const base::Bytes first(100, 0xA1), second(1000, 0xA2);
  std::vector<int> order;
  std::vector<rdp::SvcMessage> back;
  auto res = s.result();
  res.static_channels.insert(
      std::make_unique<tessel::DrdynvcChannel>(tessel::dvc::DrdynvcServer{}));
  res.static_channels.attach_channel_id("drdynvc", 1004);
  auto r = s.run(
      [&](ScriptClient& c) -> asio::awaitable<void> {
        std::vector<rdp::SvcMessage> msgs;
        msgs.push_back(rdp::SvcMessage{first, 0});
        msgs.push_back(rdp::SvcMessage{second, 0});
        s.server->event_sender().send(tessel::event::Egfx{std::move(msgs), pool});
        auto has = [](const base::Bytes& b, const base::Bytes& part) {
          return std::search(b.begin(), b.end(), part.begin(), part.end()) != b.end();
        };
        (void)co_await c.read_until(
            [&](const base::Bytes& b) {
              if (has(b, first)) order.push_back(1);
              if (has(b, second)) order.push_back(2);
              return has(b, second);
            },
            10s);
        // Given back once the write has finished, which may be just after the client read it.
        for (int i = 0; i < 500 && back.empty(); ++i) {
          back = pool->take();
          if (back.empty()) co_await runtime::sleep_for(10ms);
        }
        co_await c.write(dpu());
      },
      std::move(res));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].data, first);
  EXPECT_EQ(back[1].data, second);
  EXPECT_TRUE(pool->take().empty());
}

}  // namespace
