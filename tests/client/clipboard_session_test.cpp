// The clipboard over a live session: the real kx-rdp binary against a scripted TLS server on
// loopback that joins "cliprdr" and plays the server's side of MS-RDPECLIP. Text copied by the
// parent reaches the server as CF_UNICODETEXT, text copied on the server reaches the parent as a
// "clipboard" event, both including text outside ASCII and the 1 MiB limit, and the local item
// survives a reconnection.
#include <gtest/gtest.h>
#include <spng.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/base/base64.hpp"
#include "common/base/utf16.hpp"
#include "common/rdp/cliprdr/cliprdr.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/core/share.hpp"
#include "common/rdp/core/svc.hpp"
#include "tests/client/peer_harness.hpp"
#include "tests/client/scripted_rdp.hpp"
#include "tests/support/tls_test_context.hpp"

namespace kx_rdp_test {
namespace {

using namespace std::chrono_literals;
namespace core = rdp::core;
namespace cl = rdp::cliprdr;
const std::string kClient = KX_RDP_BINARY;

// A JSON string literal of UTF-8 text (quotation mark and backslash escaped; the tests' texts
// hold no control characters).
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

// The server's end of "cliprdr" on one connection.
class ClipPeer {
 public:
  ClipPeer(ServerConn& c, std::uint16_t channel_id) : c_(c), channel_(channel_id) {}

  void send(const base::Bytes& pdu) { c_.send_svc(channel_, {rdp::SvcMessage{pdu, 0}}); }

  // The next whole clipboard PDU the client sent; other frames are skipped.
  std::optional<base::Bytes> next() {
    while (auto f = c_.frame()) {
      if (f->empty() || (*f)[0] != 0x03) continue;  // fast-path input
      auto pdu = core::decode_mcs_frame(*f);
      if (!pdu.ok()) continue;
      auto* sdr = std::get_if<core::SendDataRequest>(&*pdu);
      if (!sdr || sdr->channel_id != channel_) continue;
      auto whole = reassembler_.push(sdr->user_data);
      if (!whole.ok()) return std::nullopt;
      if (*whole) return base::Bytes((*whole)->begin(), (*whole)->end());
    }
    return std::nullopt;
  }

  // Capabilities (long names), Monitor Ready; the client's format list after its capabilities.
  std::optional<std::vector<cl::ClipboardFormat>> start(std::uint32_t* client_flags = nullptr) {
    send(cl::encode_capabilities(cl::GeneralCapability{
        cl::CB_CAPS_VERSION_2, cl::CB_USE_LONG_FORMAT_NAMES | cl::CB_STREAM_FILECLIP_ENABLED}));
    send(cl::encode_monitor_ready());
    auto caps = next();
    if (!caps) return std::nullopt;
    auto h = cl::decode_header(*caps);
    if (!h.ok() || h->msg_type != cl::CB_CLIP_CAPS) return std::nullopt;
    auto g = cl::decode_capabilities(*h);
    if (!g.ok()) return std::nullopt;
    if (client_flags) *client_flags = g->general_flags;
    return format_list();
  }

  std::optional<std::vector<cl::ClipboardFormat>> format_list() {
    auto m = next();
    if (!m) return std::nullopt;
    auto h = cl::decode_header(*m);
    if (!h.ok() || h->msg_type != cl::CB_FORMAT_LIST) return std::nullopt;
    auto f = cl::decode_format_list(*h, true);
    if (!f.ok()) return std::nullopt;
    send(cl::encode_format_list_response(true));
    return *f;
  }

  // The next PDU's type and flags, with its body.
  struct Pdu {
    std::uint16_t type = 0;
    std::uint16_t flags = 0;
    base::Bytes body;
  };
  std::optional<Pdu> expect() {
    auto m = next();
    if (!m) return std::nullopt;
    auto h = cl::decode_header(*m);
    if (!h.ok()) return std::nullopt;
    return Pdu{h->msg_type, h->msg_flags, base::Bytes(h->body.begin(), h->body.end())};
  }

  // Asks for `format`; the client's response.
  std::optional<Pdu> request(std::uint32_t format) {
    send(cl::encode_format_data_request(format));
    return expect();
  }

  // The server copies `formats`; the id the client asks for (0 when its next PDU is not a
  // request, after the Format List Response).
  std::optional<std::uint32_t> remote_copy(const std::vector<cl::ClipboardFormat>& formats) {
    send(cl::encode_format_list(formats, cl::FormatNameMode{true, false}));
    auto resp = expect();
    if (!resp || resp->type != cl::CB_FORMAT_LIST_RESPONSE || resp->flags != cl::CB_RESPONSE_OK)
      return std::nullopt;
    // A request of ours lets the test see whether the client asked for data first.
    send(cl::encode_format_data_request(cl::CF_DIB));
    auto m = expect();
    if (!m) return std::nullopt;
    if (m->type == cl::CB_FORMAT_DATA_RESPONSE) return 0u;
    if (m->type != cl::CB_FORMAT_DATA_REQUEST || m->body.size() != 4) return std::nullopt;
    std::uint32_t id = m->body[0] | m->body[1] << 8 | m->body[2] << 16 | m->body[3] << 24;
    // Our own request's answer follows.
    auto ours = expect();
    if (!ours || ours->type != cl::CB_FORMAT_DATA_RESPONSE) return std::nullopt;
    return id;
  }

 private:
  ServerConn& c_;
  std::uint16_t channel_;
  core::SvcReassembler reassembler_;
};

base::Bytes utf16_nul(const std::string& s) {
  auto b = base::utf8_to_utf16le(s);
  b.push_back(0);
  b.push_back(0);
  return b;
}

struct LiveClip {
  LiveClip() : ctx(kx_test::make_tls_server_context()) {
    client = std::make_unique<Client>(
        kClient, std::map<std::string, std::string>{{"HOME", home.path}}, home.path + "/stderr");
    client->send(connect_line(listener.port(), "bob", "pw", 1024, 768));
    accept();
  }
  bool accept() {
    peer.reset();
    conn.reset();
    int fd = listener.accept_one(20000);
    if (fd < 0) return false;
    conn = std::make_unique<ServerConn>(fd);
    auto a = serve_connection(*conn, ctx, 1024, 768);
    if (!a) return false;
    if (!client->wait_event("\"connected\"", 20s)) return false;
    peer = std::make_unique<ClipPeer>(*conn, a->channel_id("cliprdr"));
    return a->channel_id("cliprdr") != 0;
  }
  void quit() {
    client->send(R"({"cmd":"quit"})");
    EXPECT_TRUE(client->wait_event(R"({"event":"disconnected","reason":"quit"})", 10s));
    EXPECT_EQ(client->wait_exit(10s), 0);
    for (const auto& e : client->seen()) EXPECT_EQ(e.find("\"error\""), std::string::npos) << e;
  }
  // Waits until the client's standard error holds `needle`.
  bool wait_stderr(const std::string& needle, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (read_file(home.path + "/stderr").find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  TempDir home;
  Listener listener;
  std::shared_ptr<const security::TlsServerContext> ctx;
  std::unique_ptr<Client> client;
  std::unique_ptr<ServerConn> conn;
  std::unique_ptr<ClipPeer> peer;
};

const std::string kMixed = "Grüße, 世界 — emoji 🎉 \"quoted\" back\\slash";

TEST(ClipboardSession, TextBothWaysIncludingNonAscii) {
  LiveClip s;
  ASSERT_TRUE(s.peer);
  std::uint32_t flags = 0;
  auto first = s.peer->start(&flags);
  ASSERT_TRUE(first);
  EXPECT_EQ(flags, 0x2Eu);
  EXPECT_TRUE(first->empty());  // nothing copied yet
  // Before anything is copied, a request fails.
  auto none = s.peer->request(cl::CF_UNICODETEXT);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->type, cl::CB_FORMAT_DATA_RESPONSE);
  EXPECT_EQ(none->flags, cl::CB_RESPONSE_FAIL);

  // Parent → server.
  s.client->send(R"({"cmd":"clipboard","text":)" + json_string(kMixed) + "}");
  auto offered = s.peer->format_list();
  ASSERT_TRUE(offered);
  ASSERT_EQ(offered->size(), 1u);
  EXPECT_EQ((*offered)[0].id, cl::CF_UNICODETEXT);
  auto data = s.peer->request(cl::CF_UNICODETEXT);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->flags, cl::CB_RESPONSE_OK);
  EXPECT_EQ(data->body, utf16_nul(kMixed));
  auto wrong = s.peer->request(cl::CF_DIB);  // text is not an image
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->flags, cl::CB_RESPONSE_FAIL);

  // Server → parent: text preferred over an image, a named format ignored.
  const std::string remote = "Ünïcødé ✓ 𝄞 — 剪贴板";
  auto asked =
      s.peer->remote_copy({{cl::CF_DIB, ""}, {49300, "HTML Format"}, {cl::CF_UNICODETEXT, ""}});
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, cl::CF_UNICODETEXT);
  s.peer->send(cl::encode_format_data_response({true, utf16_nul(remote)}));
  auto ev = s.client->wait_event("\"clipboard\"", 10s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, R"({"event":"clipboard","text":)" + json_string(remote) + "}");

  // Only CF_TEXT: nothing is requested.
  auto only_text = s.peer->remote_copy({{cl::CF_TEXT, ""}});
  ASSERT_TRUE(only_text);
  EXPECT_EQ(*only_text, 0u);

  // A zero unit in the middle cuts the text; an odd length or an unpaired surrogate is dropped;
  // a second response to one request is dropped.
  ASSERT_EQ(s.peer->remote_copy({{cl::CF_UNICODETEXT, ""}}), cl::CF_UNICODETEXT);
  base::Bytes odd = utf16_nul("odd");
  odd.push_back('x');
  s.peer->send(cl::encode_format_data_response({true, odd}));
  ASSERT_EQ(s.peer->remote_copy({{cl::CF_UNICODETEXT, ""}}), cl::CF_UNICODETEXT);
  s.peer->send(cl::encode_format_data_response({true, {0x00, 0xD8, 0x41, 0x00}}));
  ASSERT_EQ(s.peer->remote_copy({{cl::CF_UNICODETEXT, ""}}), cl::CF_UNICODETEXT);
  base::Bytes cut = base::utf8_to_utf16le("before");
  cut.insert(cut.end(), {0, 0});
  auto after = base::utf8_to_utf16le("after");
  cut.insert(cut.end(), after.begin(), after.end());
  s.peer->send(cl::encode_format_data_response({true, cut}));
  s.peer->send(cl::encode_format_data_response({true, utf16_nul("second")}));
  ASSERT_EQ(s.peer->remote_copy({{cl::CF_UNICODETEXT, ""}}), cl::CF_UNICODETEXT);
  s.peer->send(cl::encode_format_data_response({true, base::utf8_to_utf16le("no terminator")}));
  auto e1 = s.client->wait_event("\"clipboard\"", 10s);
  auto e2 = s.client->wait_event("\"clipboard\"", 10s);
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(*e1, R"({"event":"clipboard","text":"before"})");
  EXPECT_EQ(*e2, R"({"event":"clipboard","text":"no terminator"})");
  s.quit();
}

TEST(ClipboardSession, TextLimitsBothWays) {
  LiveClip s;
  ASSERT_TRUE(s.peer);
  ASSERT_TRUE(s.peer->start());
  // 1,048,576 bytes of UTF-8 (a 3-byte character and ASCII) are offered; one byte more is
  // ignored and the earlier text stays offered.
  std::string at_limit = "€" + std::string(1048576 - 3, 'a');
  s.client->send(R"({"cmd":"clipboard","text":")" + at_limit + "\"}");
  auto offered = s.peer->format_list();
  ASSERT_TRUE(offered);
  s.client->send(R"({"cmd":"clipboard","text":")" + at_limit + "b\"}");
  auto data = s.peer->request(cl::CF_UNICODETEXT);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->body, utf16_nul(at_limit));

  // From the server: at the limit delivered, one byte more dropped.
  ASSERT_EQ(s.peer->remote_copy({{cl::CF_UNICODETEXT, ""}}), cl::CF_UNICODETEXT);
  s.peer->send(cl::encode_format_data_response({true, utf16_nul(at_limit + "b")}));
  ASSERT_EQ(s.peer->remote_copy({{cl::CF_UNICODETEXT, ""}}), cl::CF_UNICODETEXT);
  s.peer->send(cl::encode_format_data_response({true, utf16_nul(at_limit)}));
  auto ev = s.client->wait_event("\"clipboard\"", 20s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, R"({"event":"clipboard","text":")" + at_limit + "\"}");
  s.quit();
}

TEST(ClipboardSession, LocalTextSurvivesReconnection) {
  LiveClip s;
  ASSERT_TRUE(s.peer);
  ASSERT_TRUE(s.peer->start());
  s.client->send(R"({"cmd":"clipboard","text":)" + json_string(kMixed) + "}");
  ASSERT_TRUE(s.peer->format_list());
  // A remote copy does not change what the parent offered.
  ASSERT_EQ(s.peer->remote_copy({{cl::CF_UNICODETEXT, ""}}), cl::CF_UNICODETEXT);
  s.peer->send(cl::encode_format_data_response({true, utf16_nul("remote")}));
  ASSERT_TRUE(s.client->wait_event("\"clipboard\"", 10s));

  s.conn->send_share(core::DeactivateAllPdu{});
  ASSERT_TRUE(s.client->wait_event("\"resize\"", 10s));
  ASSERT_TRUE(s.accept());
  auto offered = s.peer->start();
  ASSERT_TRUE(offered);
  ASSERT_EQ(offered->size(), 1u);
  EXPECT_EQ((*offered)[0].id, cl::CF_UNICODETEXT);
  auto data = s.peer->request(cl::CF_UNICODETEXT);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->body, utf16_nul(kMixed));
  s.quit();
}

// An 8-bit PNG of `w` x `h` pixels of colour type `color` (libspng as the independent writer).
base::Bytes make_png(std::uint32_t w, std::uint32_t h, std::uint8_t color,
                     const base::Bytes& data) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.color_type = color;
  ihdr.bit_depth = 8;
  spng_set_ihdr(ctx, &ihdr);
  spng_encode_image(ctx, data.data(), data.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  std::size_t len = 0;
  int err = 0;
  auto* buf = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &len, &err));
  base::Bytes out(buf, buf + len);
  std::free(buf);
  spng_ctx_free(ctx);
  return out;
}

// The RGBA pixels of a PNG, with its size.
std::optional<std::tuple<std::uint32_t, std::uint32_t, base::Bytes>> read_png(
    const base::Bytes& png) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_ihdr ihdr{};
  std::size_t n = 0;
  base::Bytes rgba;
  bool ok = spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &n) == 0;
  if (ok) {
    rgba.resize(n);
    ok = spng_decode_image(ctx, rgba.data(), n, SPNG_FMT_RGBA8, 0) == 0;
  }
  spng_ctx_free(ctx);
  if (!ok) return std::nullopt;
  return std::tuple{ihdr.width, ihdr.height, rgba};
}

TEST(ClipboardSession, ImageBothWays) {
  LiveClip s;
  ASSERT_TRUE(s.peer);
  ASSERT_TRUE(s.peer->start());
  // Parent → server: a 2 x 1 RGB PNG becomes a 48-byte top-down 32-bit DIB.
  auto png = make_png(2, 1, SPNG_COLOR_TYPE_TRUECOLOR, {10, 20, 30, 40, 50, 60});
  s.client->send(R"({"cmd":"clipboardimage","png":")" + base::base64_encode(png) + "\"}");
  auto offered = s.peer->format_list();
  ASSERT_TRUE(offered);
  ASSERT_EQ(offered->size(), 1u);
  EXPECT_EQ((*offered)[0].id, cl::CF_DIB);
  auto dib = s.peer->request(cl::CF_DIB);
  ASSERT_TRUE(dib);
  EXPECT_EQ(dib->flags, cl::CB_RESPONSE_OK);
  ASSERT_EQ(dib->body.size(), 48u);
  EXPECT_EQ(base::Bytes(dib->body.begin() + 40, dib->body.end()),
            (base::Bytes{30, 20, 10, 255, 60, 50, 40, 255}));
  auto text = s.peer->request(cl::CF_UNICODETEXT);  // an image is not text
  ASSERT_TRUE(text);
  EXPECT_EQ(text->flags, cl::CB_RESPONSE_FAIL);

  // A PNG in base64 without its final padding is refused and the image stays offered.
  std::string b64;
  for (std::uint32_t w = 1; w < 16 && (b64.empty() || b64.back() != '='); ++w)
    b64 = base::base64_encode(make_png(w, 1, SPNG_COLOR_TYPE_TRUECOLOR, base::Bytes(w * 3, 9)));
  ASSERT_EQ(b64.back(), '=');
  while (b64.back() == '=') b64.pop_back();
  s.client->send(R"({"cmd":"clipboardimage","png":")" + b64 + "\"}");
  // Server → parent: a bottom-up DIB with an alpha mask; it arrives as a PNG with alpha. The
  // request also shows the refused PNG announced nothing.
  base::Bytes bmp;
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bmp.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put32(40);
  put32(2);
  put32(2);
  put32(1 | 32 << 16);  // planes, bit count
  put32(6);             // BI_ALPHABITFIELDS
  for (int i = 0; i < 5; ++i) put32(0);
  for (auto m : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) put32(m);
  // Bottom row first: blue, white; then the top row: red, green (alpha 0).
  for (std::uint8_t b : {255, 0, 0, 0x40, 255, 255, 255, 255, 0, 0, 255, 0x80, 0, 255, 0, 0})
    bmp.push_back(b);
  ASSERT_EQ(s.peer->remote_copy({{cl::CF_DIB, ""}}), cl::CF_DIB);
  s.peer->send(cl::encode_format_data_response({true, bmp}));
  auto ev = s.client->wait_event("\"clipboardimage\"", 10s);
  ASSERT_TRUE(ev);
  const std::string prefix = R"({"event":"clipboardimage","png":")";
  ASSERT_EQ(ev->rfind(prefix, 0), 0u);
  auto bytes = base::base64_decode(ev->substr(prefix.size(), ev->size() - prefix.size() - 2));
  ASSERT_TRUE(bytes.ok());
  auto img = read_png(*bytes);
  ASSERT_TRUE(img);
  EXPECT_EQ(std::get<0>(*img), 2u);
  EXPECT_EQ(std::get<1>(*img), 2u);
  EXPECT_EQ(std::get<2>(*img),
            (base::Bytes{255, 0, 0, 0x80, 0, 255, 0, 0, 0, 0, 255, 0x40, 255, 255, 255, 255}));
  // The earlier image is still what the client offers.
  auto again = s.peer->request(cl::CF_DIB);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, dib->body);
  s.quit();
}

// Files the parent copied are offered as FileGroupDescriptorW (0xC0FE) and Preferred DropEffect
// (0xC0FD); the list is served under the first id and the drop effect is a copy.
TEST(ClipboardSession, FileOfferAnnouncesTheFileFormats) {
  LiveClip s;
  ASSERT_TRUE(s.peer);
  ASSERT_TRUE(s.peer->start());
  const std::string file = s.home.path + "/offered.txt";
  std::ofstream(file) << "hello";
  s.client->send(R"({"cmd":"clipboardfiles","paths":[)" + json_string(file) + "]}");
  auto offered = s.peer->format_list();
  ASSERT_TRUE(offered);
  EXPECT_EQ(*offered, (std::vector<cl::ClipboardFormat>{{0xC0FE, "FileGroupDescriptorW"},
                                                        {0xC0FD, "Preferred DropEffect"}}));
  auto list = s.peer->request(0xC0FE);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->flags, cl::CB_RESPONSE_OK);
  auto files = cl::decode_file_list(list->body);
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].name, "offered.txt");
  EXPECT_EQ((*files)[0].size, 5u);
  auto effect = s.peer->request(0xC0FD);
  ASSERT_TRUE(effect);
  EXPECT_EQ(effect->flags, cl::CB_RESPONSE_OK);
  EXPECT_EQ(effect->body, (base::Bytes{1, 0, 0, 0}));
  auto old_id = s.peer->request(0xC0A0);  // no other id serves the list
  ASSERT_TRUE(old_id);
  EXPECT_EQ(old_id->flags, cl::CB_RESPONSE_FAIL);
  s.quit();
}

// A remote file list over 10,000 entries is refused with the entry limit's note, and nothing
// is fetched.
TEST(ClipboardSession, RemoteFileListOverTheEntryLimit) {
  LiveClip s;
  ASSERT_TRUE(s.peer);
  ASSERT_TRUE(s.peer->start());
  ASSERT_EQ(s.peer->remote_copy({{49400, "FileGroupDescriptorW"}}), 49400u);
  constexpr std::uint32_t kCount = 10001;
  constexpr std::size_t kDescriptor = 592;
  base::Bytes list(4 + kCount * kDescriptor, 0);
  for (int i = 0; i < 4; ++i) list[i] = static_cast<std::uint8_t>(kCount >> (8 * i));
  for (std::uint32_t i = 0; i < kCount; ++i) {
    // cFileName at offset 72 of each descriptor: "f".
    list[4 + i * kDescriptor + 72] = 'f';
  }
  s.peer->send(cl::encode_format_data_response({true, list}));
  EXPECT_TRUE(s.wait_stderr("[clipboard] 远端文件不同步: 条目超过上限 10000\n", 20s))
      << read_file(s.home.path + "/stderr");
  // The client goes on: a request of ours is still answered, and no file request came first.
  auto next = s.peer->request(cl::CF_UNICODETEXT);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->type, cl::CB_FORMAT_DATA_RESPONSE);
  s.quit();
}

}  // namespace
}  // namespace kx_rdp_test
