// The clipboard over a live session: the real kx-rdp binary against a scripted TLS server on
// loopback that joins "cliprdr" and plays the server's side of MS-RDPECLIP. Text copied by the
// parent reaches the server as CF_UNICODETEXT, text copied on the server reaches the parent as a
// "clipboard" event, both including text outside ASCII and the 1 MiB limit, and the local item
// survives a reconnection.
#include <gtest/gtest.h>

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
    client = std::make_unique<Client>(kClient, std::map<std::string, std::string>{
                                                   {"HOME", home.path}});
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
  auto asked = s.peer->remote_copy(
      {{cl::CF_DIB, ""}, {49300, "HTML Format"}, {cl::CF_UNICODETEXT, ""}});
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

}  // namespace
}  // namespace kx_rdp_test
