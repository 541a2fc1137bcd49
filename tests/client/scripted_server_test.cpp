// kx-rdp against a scripted RDP server on loopback (TLS, no network-level authentication) built
// from our protocol library: the static channels are announced in their fixed order with their
// switches, "connected" reports the size the server accepted, and a Deactivate All gives
// "resize" ok with that size and a new connection that asks for it.
#include <freerdp/codec/rfx.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "common/rdp/core/fastpath_input.hpp"
#include "common/rdp/core/fastpath_output.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/core/output_updates.hpp"
#include "common/rdp/core/share.hpp"
#include "common/rdp/core/svc.hpp"
#include "common/rdp/core/x224.hpp"
#include "common/rdp/disp/disp.hpp"
#include "common/rdp/drdynvc/pdu.hpp"
#include "common/security/tls.hpp"
#include "tests/client/frame_compositor.hpp"
#include "tests/client/peer_harness.hpp"
#include "tests/client/scripted_rdp.hpp"
#include "tests/support/tls_test_context.hpp"

namespace kx_rdp_test {
namespace {

using namespace std::chrono_literals;
namespace core = rdp::core;
const std::string kClient = KX_RDP_BINARY;

class ScriptedServer {
 public:
  ScriptedServer() : ctx_(kx_test::make_tls_server_context()) {}
  ~ScriptedServer() {
    listen_.shut_down();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return listen_.port(); }
  // Serves `connections` connections one after the other, each accepted at `width` x `height`;
  // all but the last end with a Deactivate All once active.
  // With `display_control`, the first connection opens Display Control and waits for the
  // client's monitor layout before its Deactivate All; later connections are accepted at the
  // size of that layout.
  void run(int connections, std::uint16_t width, std::uint16_t height,
           bool display_control = false) {
    thread_ = std::thread([=, this]() mutable {
      for (int i = 0; i < connections; ++i) {
        int fd = listen_.accept_one(20000);
        if (fd < 0) return;
        ServerConn c(fd);
        if (!serve(c, width, height)) return;
        if (script && i == 0) script(c);
        if (display_control && i == 0) {
          auto layout = open_display_control_and_wait(c);
          if (!layout) return;
          width = static_cast<std::uint16_t>(layout->first);
          height = static_cast<std::uint16_t>(layout->second);
        }
        if (i + 1 < connections) {
          c.send_share(core::DeactivateAllPdu{});
        }
        while (auto frame = c.frame()) record_input(*frame);
      }
    });
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> layout() {
    std::lock_guard l(mu_);
    return layout_;
  }
  // Input seen after activation: "F<code>" for a fast-path keyboard event, "S<code>" for a
  // slow-path one, each followed by "up" for a release.
  std::vector<std::string> input() {
    std::lock_guard l(mu_);
    return input_;
  }
  bool fastpath = true;  // what the server's Input capability set announces
  // Sent by the server on the first connection once it is active.
  std::function<void(ServerConn&)> script;
  std::vector<Asked> asked() {
    std::lock_guard l(mu_);
    return asked_;
  }

 private:
  bool serve(ServerConn& c, std::uint16_t width, std::uint16_t height) {
    auto asked = serve_connection(c, ctx_, width, height, fastpath);
    if (!asked) return false;
    std::lock_guard l(mu_);
    asked_.push_back(*asked);
    return true;
  }

  void send_dvc(ServerConn& c, const rdp::drdynvc::DrdynvcServerPdu& pdu) {
    auto body = rdp::drdynvc::encode_pdu(pdu);
    EXPECT_TRUE(body.ok());
    c.send_svc(kFirstStaticChannel, {rdp::SvcMessage{*body, 0}});
  }
  // DRDYNVC capabilities, the Display Control channel and its capabilities; then the client's
  // monitor layout (its first monitor's size).
  std::optional<std::pair<std::uint32_t, std::uint32_t>> open_display_control_and_wait(
      ServerConn& c) {
    namespace dyc = rdp::drdynvc;
    send_dvc(c, dyc::CapabilitiesRequestPdu{});
    send_dvc(c, dyc::CreateRequestPdu{1, std::string(rdp::disp::kChannelName)});
    dyc::DataPdu caps;
    caps.channel_id = 1;
    caps.data = rdp::disp::encode_caps(rdp::disp::CapsPdu{});
    send_dvc(c, dyc::DrdynvcDataPdu(caps));
    while (auto f = c.frame()) {
      auto pdu = core::decode_mcs_frame(*f);
      if (!pdu.ok()) continue;
      auto* sdr = std::get_if<core::SendDataRequest>(&*pdu);
      if (!sdr || sdr->channel_id != kFirstStaticChannel) continue;
      auto chunk = core::decode_svc_chunk(sdr->user_data);
      if (!chunk.ok()) continue;
      auto dvc = dyc::decode_client_pdu(chunk->data);
      if (!dvc.ok()) continue;
      auto* data = std::get_if<dyc::DrdynvcDataPdu>(&*dvc);
      if (!data) continue;
      auto* d = std::get_if<dyc::DataPdu>(data);
      if (!d || d->channel_id != 1) continue;
      auto layout = rdp::disp::decode_monitor_layout(d->data);
      if (!layout.ok() || layout->monitors.empty()) continue;
      std::lock_guard l(mu_);
      layout_ = std::make_pair(layout->monitors[0].width, layout->monitors[0].height);
      return layout_;
    }
    return std::nullopt;
  }

  void record_input(const base::Bytes& frame) {
    std::lock_guard l(mu_);
    if (frame[0] != 0x03) {
      auto in = core::decode_fastpath_input(frame);
      if (!in.ok()) return;
      for (const auto& e : in->events)
        if (auto* k = std::get_if<core::FastPathScancodeEvent>(&e))
          input_.push_back("F" + std::to_string(k->key_code) +
                           (k->flags & core::kFpKbdFlagsRelease ? "up" : ""));
      return;
    }
    auto pdu = core::decode_mcs_frame(frame);
    if (!pdu.ok()) return;
    auto* sdr = std::get_if<core::SendDataRequest>(&*pdu);
    if (!sdr || sdr->channel_id != kIoChannel) return;
    auto m = core::decode_share_control(sdr->user_data);
    if (!m.ok()) return;
    if (auto* in = core::share_data_as<core::InputPdu>(*m))
      for (const auto& e : in->events)
        if (auto* k = std::get_if<core::KeyboardEvent>(&e))
          input_.push_back("S" + std::to_string(k->key_code) +
                           (k->keyboard_flags & core::kKbdFlagsRelease ? "up" : ""));
  }

  std::vector<std::string> input_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> layout_;
  std::shared_ptr<const security::TlsServerContext> ctx_;
  Listener listen_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Asked> asked_;
};

TEST(ScriptedServer, DeactivateAllReconnectsAtTheAcceptedSize) {
  ScriptedServer server;
  ASSERT_GT(server.port(), 0);
  server.run(2, 1280, 720);
  TempDir home;
  Client c(kClient, {{"HOME", home.path}});
  c.send(connect_line(server.port(), "bob", "pw", 800, 600));
  auto first = c.wait_event("\"connected\"", 20s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, R"({"event":"connected","width":1280,"height":720})");
  auto resize = c.wait_event("\"resize\"", 10s);
  ASSERT_TRUE(resize);
  EXPECT_EQ(*resize, R"({"event":"resize","ok":true,"width":1280,"height":720,"reason":""})");
  auto second = c.wait_event("\"connected\"", 20s);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, R"({"event":"connected","width":1280,"height":720})");
  c.send(R"({"cmd":"quit"})");
  EXPECT_TRUE(c.wait_event(R"({"event":"disconnected","reason":"quit"})", 10s));
  EXPECT_EQ(c.wait_exit(10s), 0);
  auto asked = server.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].width, 800);
  EXPECT_EQ(asked[0].height, 600);
  EXPECT_EQ(asked[1].width, 1280);  // the new connection asks for the size of the reconnection
  EXPECT_EQ(asked[1].height, 720);
}

// A resize over Display Control that the server applies: the layout (clamped to an even width),
// Deactivate All, "resize" ok with the requested size, and a new connection asking for it.
TEST(ScriptedServer, ResizeOverDisplayControlThenReactivation) {
  ScriptedServer server;
  server.run(2, 1024, 768, true);
  TempDir home;
  Client c(kClient, {{"HOME", home.path}});
  c.send(connect_line(server.port(), "bob", "pw", 1024, 768));
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
  std::this_thread::sleep_for(300ms);  // the channel opens right after activation
  c.send(R"({"cmd":"resize","width":1366,"height":768})");
  auto resize = c.wait_event("\"resize\"", 10s);
  ASSERT_TRUE(resize);
  EXPECT_EQ(*resize, R"({"event":"resize","ok":true,"width":1366,"height":768,"reason":""})");
  auto again = c.wait_event("\"connected\"", 20s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, R"({"event":"connected","width":1366,"height":768})");
  c.send(R"({"cmd":"quit"})");
  EXPECT_EQ(c.wait_exit(10s), 0);
  auto layout = server.layout();
  ASSERT_TRUE(layout);
  EXPECT_EQ(*layout, (std::pair<std::uint32_t, std::uint32_t>{1366, 768}));
  auto asked = server.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].width, 1366);
  EXPECT_EQ(asked[1].height, 768);
}

// A server with Display Control that takes the layout and does nothing: after 5 s the resize is
// reported as not carried out, and the session goes on.
TEST(ScriptedServer, ResizeTheServerIgnoresIsReportedAfterItsDeadline) {
  ScriptedServer server;
  server.run(1, 1024, 768, true);
  TempDir home;
  Client c(kClient, {{"HOME", home.path}});
  c.send(connect_line(server.port(), "bob", "pw", 1024, 768));
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
  std::optional<std::string> resize;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until;) {
    c.send(R"({"cmd":"resize","width":1280,"height":720})");
    resize = c.wait_event("\"resize\"", 30s);
    if (!resize || resize->find("Display Control") == std::string::npos) break;
    std::this_thread::sleep_for(100ms);  // the channel opens right after activation
  }
  ASSERT_TRUE(resize);
  EXPECT_EQ(
      *resize,
      R"({"event":"resize","ok":false,"width":1280,"height":720,"reason":"服务端没有改变分辨率（不支持动态改尺寸），界面按比例缩放"})");
  EXPECT_TRUE(server.layout());
  c.send(R"({"cmd":"quit"})");
  EXPECT_TRUE(c.wait_event(R"({"event":"disconnected","reason":"quit"})", 10s));
  EXPECT_EQ(c.wait_exit(10s), 0);
}

// Without Display Control a resize is refused at once.
TEST(ScriptedServer, ResizeWithoutDisplayControlIsRefusedAtOnce) {
  ScriptedServer server;
  server.run(1, 1024, 768);
  TempDir home;
  Client c(kClient, {{"HOME", home.path}});
  c.send(connect_line(server.port(), "bob", "pw", 1024, 768));
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
  c.send(R"({"cmd":"resize","width":800,"height":600})");
  auto resize = c.wait_event("\"resize\"", 2s);
  ASSERT_TRUE(resize);
  EXPECT_EQ(
      *resize,
      R"({"event":"resize","ok":false,"width":800,"height":600,"reason":"服务端不支持改分辨率（Display Control 不可用）"})");
  c.send(R"({"cmd":"quit"})");
  EXPECT_EQ(c.wait_exit(10s), 0);
}

// Keys go as fast-path input to a server that takes it, and as slow-path Input PDUs otherwise.
TEST(ScriptedServer, InputFollowsTheServersInputCapability) {
  for (bool fastpath : {true, false}) {
    ScriptedServer server;
    server.fastpath = fastpath;
    server.run(1, 1024, 768);
    TempDir home;
    Client c(kClient, {{"HOME", home.path}});
    c.send(connect_line(server.port(), "bob", "pw", 1024, 768));
    ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
    c.send(R"({"cmd":"key","scancode":30,"down":true})");
    c.send(R"({"cmd":"key","scancode":30,"down":false})");
    c.send(R"({"cmd":"quit"})");
    EXPECT_EQ(c.wait_exit(10s), 0);
    for (int i = 0; i < 100 && server.input().size() < 2; ++i) std::this_thread::sleep_for(20ms);
    if (fastpath)
      EXPECT_EQ(server.input(), (std::vector<std::string>{"F30", "F30up"}));
    else
      EXPECT_EQ(server.input(), (std::vector<std::string>{"S30", "S30up"}));
  }
}

TEST(ScriptedServer, StaticChannelsInTheirOrderWithTheirSwitches) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string extra;
    std::vector<std::string> channels;
  };
  const Case cases[] = {
      {{}, "", {"drdynvc", "cliprdr", "rdpsnd"}},
      {{{"KX_RDP_CLIPBOARD", "0"}}, "", {"drdynvc", "rdpsnd"}},
      {{{"KX_RDP_AUDIO", "0"}}, "", {"drdynvc", "cliprdr"}},
      {{{"KX_RDP_AUDIO", "00"}, {"KX_RDP_CLIPBOARD", " 0"}}, "", {"drdynvc", "cliprdr", "rdpsnd"}},
      {{}, R"(,"drive":{"name":"share","path":"/tmp"})", {"drdynvc", "cliprdr", "rdpsnd", "rdpdr"}},
  };
  for (const auto& k : cases) {
    ScriptedServer server;
    server.run(1, 1024, 768);
    TempDir home;
    auto env = k.env;
    env["HOME"] = home.path;
    Client c(kClient, env);
    std::string line = connect_line(server.port(), "bob", "pw", 1024, 768);
    line.insert(line.size() - 1, k.extra);
    c.send(line);
    ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
    c.send(R"({"cmd":"quit"})");
    EXPECT_EQ(c.wait_exit(10s), 0);
    auto asked = server.asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].channels, k.channels);
  }
}

// The desktop size of the server's Demand Active is what the client allocates its image for:
// 1..32,766 a side and at most 64 MiB of RGBA, else the connection fails with a clear text.
TEST(ScriptedServer, DesktopSizeOfTheDemandActiveIsBounded) {
  struct Case {
    std::uint16_t width, height;
    std::string refusal;  // empty: accepted
  };
  const std::string side = " is outside 1..32766 a side";
  const Case cases[] = {
      {65535, 65535, "65535x65535" + side},
      {32767, 16, "32767x16" + side},
      {16, 32767, "16x32767" + side},
      {0, 768, "0x768" + side},
      {4097, 4096, "4097x4096 needs more than 64 MiB"},
      {4096, 4096, ""},
      {32766, 16, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.width) + "x" + std::to_string(k.height));
    ScriptedServer server;
    server.run(1, k.width, k.height);
    TempDir home;
    Client c(kClient, {{"HOME", home.path}});
    c.send(connect_line(server.port(), "bob", "pw", 1024, 768));
    if (k.refusal.empty()) {
      auto connected = c.wait_event("\"connected\"", 20s);
      ASSERT_TRUE(connected);
      EXPECT_EQ(*connected, R"({"event":"connected","width":)" + std::to_string(k.width) +
                                R"(,"height":)" + std::to_string(k.height) + "}");
      c.send(R"({"cmd":"quit"})");
      EXPECT_EQ(c.wait_exit(10s), 0);
      continue;
    }
    auto error = c.wait_event("\"error\"", 20s);
    ASSERT_TRUE(error);
    EXPECT_EQ(
        *error,
        R"({"event":"error","stage":"session","message":"登录或能力协商失败（CredSSP / 账号 / 权限）: the server's desktop of )" +
            k.refusal + "\"}");
    EXPECT_EQ(c.wait_exit(10s), 1);
    for (const auto& e : c.seen()) EXPECT_EQ(e.find("\"connected\""), std::string::npos);
  }
}

// One fast-path update in a PDU of its own.
base::Bytes fastpath_update(core::FastPathUpdateCode code, const base::Bytes& data) {
  base::ByteWriter w;
  EXPECT_TRUE(core::encode_fastpath_update(static_cast<std::uint8_t>(code),
                                           core::Fragmentation::Single, data, w)
                  .ok());
  return w.take();
}

// A 2 x 2 colour pointer (24 bpp) for cache entry `index`.
base::Bytes color_pointer(std::uint16_t index) {
  core::ColorPointerUpdate p;
  p.cache_index = index;
  p.width = 2;
  p.height = 2;
  p.xor_mask = base::Bytes(12, 0x80);
  p.and_mask = base::Bytes(4, 0);
  base::ByteWriter w;
  EXPECT_TRUE(core::encode_color_pointer(p, w).ok());
  return fastpath_update(core::FastPathUpdateCode::ColorPointer, w.take());
}

// Updates the client cannot process end the session with "解码失败: {} / {}": a pointer for a
// cache entry past the 25 the client announces, and a bitmap update cut short.
TEST(ScriptedServer, UpdatesTheClientCannotProcessEndTheSession) {
  struct Case {
    std::string name;
    base::Bytes pdu;
    std::string cause;  // part of the error text
  };
  core::BitmapUpdate short_bitmap;
  core::BitmapData b;
  b.dest_right = 3;
  b.dest_bottom = 3;
  b.width = 4;
  b.height = 4;
  b.data = base::Bytes(8, 0x11);  // 64 bytes are due
  short_bitmap.rectangles.push_back(b);
  base::ByteWriter bw;
  ASSERT_TRUE(core::encode_bitmap_update(short_bitmap, bw).ok());
  base::Bytes cut = bw.take();
  cut.resize(12);  // the rectangle's header is not all there
  const Case cases[] = {
      {"pointer 200", color_pointer(200), "pointer cache index 200 out of range"},
      {"pointer 25", color_pointer(25), "pointer cache index 25 out of range"},
      {"cut bitmap update", fastpath_update(core::FastPathUpdateCode::Bitmap, cut), ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedServer server;
    server.script = [&](ServerConn& conn) {
      conn.send(color_pointer(24));  // the last entry the client announces is taken
      conn.send(k.pdu);
    };
    server.run(1, 1024, 768);
    TempDir home;
    Client c(kClient, {{"HOME", home.path}});
    c.send(connect_line(server.port(), "bob", "pw", 1024, 768));
    ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
    auto pointer = c.wait_event("\"pointer\"", 20s);
    ASSERT_TRUE(pointer);
    auto error = c.wait_event("\"error\"", 20s);
    ASSERT_TRUE(error);
    const std::string prefix = R"({"event":"error","stage":"session","message":"解码失败: )";
    EXPECT_EQ(error->rfind(prefix, 0), 0u) << *error;
    EXPECT_NE(error->find(k.cause), std::string::npos) << *error;
    EXPECT_EQ(c.wait_exit(10s), 1);
  }
}

// A RemoteFX message of a grey `w` x `h` picture from the library's own encoder.
base::Bytes rfx_message(std::uint16_t w, std::uint16_t h) {
  RFX_CONTEXT* enc = rfx_context_new(TRUE);
  EXPECT_TRUE(rfx_context_reset(enc, w, h));
  rfx_context_set_pixel_format(enc, PIXEL_FORMAT_BGRX32);
  std::vector<std::uint8_t> px(static_cast<size_t>(w) * h * 4, 0x80);
  RFX_RECT rect{0, 0, w, h};
  RFX_MESSAGE* m = rfx_encode_message(enc, &rect, 1, px.data(), w, h, w * 4u);
  EXPECT_TRUE(m);
  wStream* st = Stream_New(nullptr, 1024);
  EXPECT_TRUE(rfx_write_message(enc, st, m));
  base::Bytes out(Stream_Buffer(st), Stream_Buffer(st) + Stream_GetPosition(st));
  Stream_Free(st, TRUE);
  rfx_message_free(enc, m);
  rfx_context_free(enc);
  return out;
}

// Standard output carries nothing but events: the decoding library's own log, switched on to
// its most talkative level in the inherited environment, goes elsewhere. The updates make the
// library decode (and refuse) a RemoteFX message and a planar bitmap; a refused picture is
// skipped and the session goes on.
TEST(ScriptedServer, OnlyEventsOnStandardOutputWhateverTheLibraryLogSays) {
  for (bool rfx : {true, false}) {
    SCOPED_TRACE(rfx ? "RemoteFX" : "planar");
    ScriptedServer server;
    server.script = [&](ServerConn& conn) {
      base::ByteWriter w;
      if (rfx) {
        // A message that decodes, then one that does not.
        core::SurfaceBitsCommand good;
        good.dest_right = 64;
        good.dest_bottom = 64;
        good.bitmap.codec_id = 3;
        good.bitmap.width = 64;
        good.bitmap.height = 64;
        good.bitmap.data = rfx_message(64, 64);
        base::ByteWriter gw;
        core::encode_surface_command(core::SurfaceCommand(good), gw);
        conn.send(fastpath_update(core::FastPathUpdateCode::SurfaceCommands, gw.take()));
        core::SurfaceBitsCommand bits;
        bits.dest_right = 64;
        bits.dest_bottom = 64;
        bits.bitmap.codec_id = 3;  // the id the client gives RemoteFX
        bits.bitmap.width = 64;
        bits.bitmap.height = 64;
        bits.bitmap.data = base::Bytes(200, 0x5A);
        core::encode_surface_command(core::SurfaceCommand(bits), w);
        conn.send(fastpath_update(core::FastPathUpdateCode::SurfaceCommands, w.take()));
      } else {
        core::BitmapUpdate u;
        core::BitmapData b;
        b.dest_right = 63;
        b.dest_bottom = 63;
        b.width = 64;
        b.height = 64;
        b.flags = core::kBitmapCompression;
        b.compressed_header.reset();
        b.data = base::Bytes(300, 0xA5);
        u.rectangles.push_back(b);
        ASSERT_TRUE(core::encode_bitmap_update(u, w).ok());
        conn.send(fastpath_update(core::FastPathUpdateCode::Bitmap, w.take()));
      }
    };
    server.run(1, 1024, 768);
    TempDir home;
    std::map<std::string, std::string> env{{"HOME", home.path},
                                           {"WLOG_LEVEL", "TRACE"},
                                           {"WLOG_APPENDER", "CONSOLE"},
                                           {"WLOG_FILTER", "*:TRACE"}};
    // The library's console output is buffered by the C library and written out whenever the
    // buffer fills, and never at all when the client ends with _exit: a preload of our own
    // makes standard output line-buffered, so that any such line shows here at once.
    env["LD_PRELOAD"] = KX_LINE_BUFFERED_STDOUT;
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    Client c(kClient, env);

    c.send(connect_line(server.port(), "bob", "pw", 1024, 768));
    ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
    // Picture data the library refuses is skipped: the session goes on; a frame follows the
    // RemoteFX message that decodes.
    if (rfx) {
      EXPECT_TRUE(c.wait_event("\"frame\"", 20s));
    }
    while (c.next_event(1500ms)) {
    }
    c.send(R"({"cmd":"quit"})");
    EXPECT_TRUE(c.wait_event(R"({"event":"disconnected","reason":"quit"})", 10s));
    EXPECT_EQ(c.wait_exit(10s), 0);
    for (const auto& line : c.seen()) EXPECT_EQ(line.rfind(R"({"event":")", 0), 0u) << line;
  }
}

// What the decoding library logs reaches the client's log file under the target "freerdp":
// a RemoteFX message it refuses makes it report the refusal there, and the session goes on
// to the frame of the message that follows, which decodes.
TEST(ScriptedServer, DecodingLibraryLogsIntoTheClientsLog) {
  ScriptedServer server;
  server.script = [](ServerConn& conn) {
    for (bool good : {false, true}) {
      core::SurfaceBitsCommand bits;
      bits.dest_right = 64;
      bits.dest_bottom = 64;
      bits.bitmap.codec_id = 3;  // the id the client gives RemoteFX
      bits.bitmap.width = 64;
      bits.bitmap.height = 64;
      bits.bitmap.data = good ? rfx_message(64, 64) : base::Bytes(200, 0x5A);
      base::ByteWriter w;
      core::encode_surface_command(core::SurfaceCommand(bits), w);
      conn.send(fastpath_update(core::FastPathUpdateCode::SurfaceCommands, w.take()));
    }
  };
  server.run(1, 1024, 768);
  TempDir home;
  const std::string log = home.path + "/client.log";
  Client c(kClient,
           {{"HOME", home.path}, {"KX_RDP_LOG", "freerdp=debug"}, {"KX_RDP_LOG_FILE", log}});
  c.send(connect_line(server.port(), "bob", "pw", 1024, 768));
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
  EXPECT_TRUE(c.wait_event("\"frame\"", 20s));
  bool logged = false;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !logged && std::chrono::steady_clock::now() < until;) {
    const std::string text = read_file(log);
    logged = text.find(" freerdp: ") != std::string::npos &&
             text.find("rfx_process_message") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(logged) << read_file(log);
  c.send(R"({"cmd":"quit"})");
  EXPECT_EQ(c.wait_exit(10s), 0);
  for (const auto& e : c.seen()) EXPECT_EQ(e.rfind(R"({"event":")", 0), 0u) << e;
}

// A 4 x 4 opaque red pointer (24 bpp, hotspot at its top-left corner) for cache entry 0.
base::Bytes red_pointer() {
  core::ColorPointerUpdate p;
  p.width = 4;
  p.height = 4;
  for (int i = 0; i < 16; ++i) p.xor_mask.insert(p.xor_mask.end(), {0, 0, 255});  // B, G, R
  p.and_mask = base::Bytes(8, 0);
  base::ByteWriter w;
  EXPECT_TRUE(core::encode_color_pointer(p, w).ok());
  return fastpath_update(core::FastPathUpdateCode::ColorPointer, w.take());
}

// Without "h264" the pointer is drawn into the desktop image: the frames show the server's
// pointer shape at its position over the picture, and it follows the client's mouse, leaving
// the picture as it was behind it. With "h264" the picture carries no pointer.
TEST(ScriptedServer, SoftwarePointerIsDrawnIntoTheFramesWithoutH264) {
  for (bool h264 : {false, true}) {
    SCOPED_TRACE(h264 ? "h264" : "bitmap frames");
    ScriptedServer server;
    server.script = [](ServerConn& conn) {
      // A blue 32 x 32 square at the top-left corner (uncompressed, bottom-up BGRX).
      core::BitmapUpdate u;
      core::BitmapData b;
      b.dest_right = 31;
      b.dest_bottom = 31;
      b.width = 32;
      b.height = 32;
      for (int i = 0; i < 32 * 32; ++i) b.data.insert(b.data.end(), {255, 0, 0, 0});
      u.rectangles.push_back(b);
      base::ByteWriter w;
      ASSERT_TRUE(core::encode_bitmap_update(u, w).ok());
      conn.send(fastpath_update(core::FastPathUpdateCode::Bitmap, w.take()));
      conn.send(red_pointer());
      base::ByteWriter pw;
      core::encode_pointer_position(core::PointerPositionUpdate{10, 10}, pw);
      conn.send(fastpath_update(core::FastPathUpdateCode::PointerPosition, pw.take()));
    };
    server.run(1, 320, 240);
    TempDir home;
    Client c(kClient, {{"HOME", home.path}});
    std::string line = connect_line(server.port(), "bob", "pw", 320, 240);
    if (h264) line.insert(line.size() - 1, R"(,"h264":true)");
    c.send(line);
    ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
    Rgba screen{320, 240, std::vector<std::uint8_t>(320 * 240 * 4, 0)};
    auto pixel = [&](int x, int y) {
      const auto* p = &screen.px[(size_t(y) * 320 + x) * 4];
      return std::array<int, 3>{p[0], p[1], p[2]};
    };
    const std::array<int, 3> red{255, 0, 0}, blue{0, 0, 255};
    // Frames until `done` holds of the composited screen.
    auto until = [&](const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(30s)) {
      for (auto end = std::chrono::steady_clock::now() + limit;
           !done() && std::chrono::steady_clock::now() < end;) {
        auto e = c.next_event(500ms);
        if (!e || e->find("\"frame\"") == std::string::npos) continue;
        EXPECT_TRUE(apply_frame(*e, screen));
        c.send(R"({"cmd":"ack"})");
      }
      return done();
    };
    if (!h264) {
      EXPECT_TRUE(until([&] { return pixel(11, 11) == red && pixel(13, 13) == red; }));
      EXPECT_EQ(pixel(14, 14), blue);
      EXPECT_EQ(pixel(9, 9), blue);
      c.send(R"({"cmd":"mouse","x":20,"y":20,"buttons":0})");
      EXPECT_TRUE(until([&] { return pixel(21, 21) == red && pixel(11, 11) == blue; }));
      EXPECT_EQ(pixel(24, 24), blue);
    } else {
      // The square arrives (after the wait for a first access unit), without a pointer.
      EXPECT_TRUE(until([&] { return pixel(31, 31) == blue && pixel(0, 0) == blue; }));
      EXPECT_EQ(pixel(11, 11), blue);
      c.send(R"({"cmd":"mouse","x":20,"y":20,"buttons":0})");
      until([&] { return false; }, 1500ms);  // whatever frames follow the move
      EXPECT_EQ(pixel(21, 21), blue);
    }
    c.send(R"({"cmd":"quit"})");
    EXPECT_EQ(c.wait_exit(10s), 0);
  }
}

// The drawn pointer in the frames: not before its position is known (the server sends its shape
// before the first picture and no position), then at the parent's mouse position, its
// translucent pixels blended as premultiplied: white at alpha 128 over grey 100 shows 178.
TEST(ScriptedServer, SoftwarePointerWaitsForItsPositionAndBlendsPremultiplied) {
  ScriptedServer server;
  server.script = [](ServerConn& conn) {
    core::LargePointerUpdate l;
    l.xor_bpp = 32;
    l.width = 4;
    l.height = 4;
    for (int i = 0; i < 16; ++i) l.xor_mask.insert(l.xor_mask.end(), {128, 128, 128, 128});
    l.and_mask = base::Bytes(8, 0);
    base::ByteWriter pw;
    core::encode_large_pointer(l, pw);
    conn.send(fastpath_update(core::FastPathUpdateCode::LargePointer, pw.take()));
    // A grey 64 x 64 square at the top-left corner (uncompressed, bottom-up BGRX).
    core::BitmapUpdate u;
    core::BitmapData b;
    b.dest_right = 63;
    b.dest_bottom = 63;
    b.width = 64;
    b.height = 64;
    for (int i = 0; i < 64 * 64; ++i) b.data.insert(b.data.end(), {100, 100, 100, 0});
    u.rectangles.push_back(b);
    base::ByteWriter w;
    ASSERT_TRUE(core::encode_bitmap_update(u, w).ok());
    conn.send(fastpath_update(core::FastPathUpdateCode::Bitmap, w.take()));
  };
  server.run(1, 320, 240);
  TempDir home;
  Client c(kClient, {{"HOME", home.path}});
  c.send(connect_line(server.port(), "bob", "pw", 320, 240));
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
  Rgba screen{320, 240, std::vector<std::uint8_t>(320 * 240 * 4, 0)};
  auto pixel = [&](int x, int y) {
    const auto* p = &screen.px[(size_t(y) * 320 + x) * 4];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  const std::array<int, 3> grey{100, 100, 100}, blended{178, 178, 178};
  auto until = [&](const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 30s;
         !done() && std::chrono::steady_clock::now() < end;) {
      auto e = c.next_event(500ms);
      if (!e || e->find("\"frame\"") == std::string::npos) continue;
      EXPECT_TRUE(apply_frame(*e, screen));
      c.send(R"({"cmd":"ack"})");
    }
    return done();
  };
  // The frame that shows the picture would show a pointer drawn at once.
  ASSERT_TRUE(until([&] { return pixel(63, 63) == grey; }));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(pixel(x, y), grey) << x << "," << y;
  c.send(R"({"cmd":"mouse","x":20,"y":20,"buttons":0})");
  EXPECT_TRUE(until([&] { return pixel(20, 20) != grey; }));
  for (int y = 20; y < 24; ++y)
    for (int x = 20; x < 24; ++x) EXPECT_EQ(pixel(x, y), blended) << x << "," << y;
  EXPECT_EQ(pixel(24, 24), grey);
  EXPECT_EQ(pixel(0, 0), grey);
  c.send(R"({"cmd":"quit"})");
  EXPECT_EQ(c.wait_exit(10s), 0);
}

// A server that agrees on TLS and then answers the handshake with something else: the
// connection fails at the TLS stage with its text.
TEST(ScriptedServer, BrokenTlsHandshakeFailsTheTlsStage) {
  Listener listen;
  std::thread server([&] {
    int fd = listen.accept_one(20000);
    if (fd < 0) return;
    ServerConn c(fd);
    auto f = c.frame();
    if (!f) return;
    core::ConnectionConfirm cc;
    cc.response = core::NegotiationResponse{0, core::kProtocolSsl};
    c.send_pdu(cc);
    c.send(base::Bytes(64, 0x42));  // not a TLS record
    c.frame();                      // until the client gives up
  });
  TempDir home;
  Client c(kClient, {{"HOME", home.path}});
  c.send(connect_line(listen.port(), "bob", "pw", 1024, 768));
  auto error = c.wait_event("\"error\"", 30s);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind(R"({"event":"error","stage":"session","message":"TLS 升级失败: )", 0), 0u)
      << *error;
  EXPECT_EQ(c.wait_exit(10s), 1);
  listen.shut_down();
  server.join();
}

}  // namespace
}  // namespace kx_rdp_test
