// Files copied on the server (text/uri-list on the X stand-in's display) downloaded by a scripted
// clipboard client over a real loopback session: the list announced as FileGroupDescriptorW,
// locked, and every file fetched by size and range requests, byte for byte. No Debian client
// pastes server files under Xvfb (xfreerdp 2.11 offers text/uri-list but cannot serve it without
// its file-system helper), so the client side is scripted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "common/base/utf16.hpp"
#include "tests/clipboard/scripted_clip_client.hpp"
#include "tests/support/real_peer.hpp"

namespace {

namespace pr = kxtest::peer;
namespace clip = kxtest::clip;
using namespace std::chrono_literals;

// The real kx-rdpd on an Xvfb of its own (the x11 stand-in, so its clipboard is that display's
// CLIPBOARD selection), with `log_level` as QUORIX_LOG when given, listening on a free
// loopback port before the test starts.
class ClipboardServer : public ::testing::Test {
 protected:
  explicit ClipboardServer(std::string log_level = "") : log_level_(std::move(log_level)) {}

  void SetUp() override {
    if (!pr::have("Xvfb") || !pr::have("xclip")) GTEST_SKIP() << "Xvfb or xclip missing";
    desktop_ = std::make_unique<pr::Xvfb>(1024, 768);
    ASSERT_TRUE(desktop_->ok());
    port_ = pr::free_loopback_port();
    std::vector<std::pair<std::string, std::string>> env{{"HOME", home_.path().string()},
                                                         {"QUORIX_PLATFORM", "x11"},
                                                         {"DISPLAY", desktop_->display()},
                                                         {"TMPDIR", home_.path().string()}};
    if (!log_level_.empty()) env.emplace_back("QUORIX_LOG", log_level_);
    server_ = std::make_unique<pr::Process>(
        std::vector<std::string>{KX_RDPD_PATH, "--skip-auth", "--password", "kx-Secret-9271",
                                 "--username", "kxuser", "--bind",
                                 "127.0.0.1:" + std::to_string(port_)},
        env, home_.path() / "server.out");
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (pr::slurp(log_).find("quorix listening") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
  }

  std::string log_level_;
  pr::TempHome home_;
  std::filesystem::path log_ = home_.path() / "Library" / "Logs" / "quorix.log";
  std::unique_ptr<pr::Xvfb> desktop_;
  std::uint16_t port_ = 0;
  std::unique_ptr<pr::Process> server_;
};

class ClipboardFileCopy : public ClipboardServer {
 protected:
  ClipboardFileCopy() : ClipboardServer("trace") {}
};

class ClipboardOversizedReply : public ClipboardServer {
 protected:
  ClipboardOversizedReply() : ClipboardServer("debug") {}
};

using ClipboardLargeText = ClipboardServer;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

TEST_F(ClipboardFileCopy, FilesAndAFolderCopiedOnTheServerAreDownloadedByteForByte) {
  auto src = home_.path() / "copied";
  std::filesystem::create_directories(src / "tree" / "inner");
  { std::ofstream(src / "one.bin", std::ios::binary) << random_bytes(5'500'000, 1); }
  { std::ofstream(src / "tree" / "note ✓.txt", std::ios::binary) << "server side\n"; }
  {
    std::ofstream(src / "tree" / "inner" / "two.bin", std::ios::binary)
        << random_bytes(1'048'577, 2);
  }
  { std::ofstream(src / "tree" / "inner" / "zero", std::ios::binary); }
  auto list = home_.path() / "uris";
  std::ofstream(list, std::ios::binary) << "file://" << (src / "one.bin").string() << "\r\nfile://"
                                        << (src / "tree").string() << "\r\n";
  pr::Process owner(
      {"xclip", "-quiet", "-selection", "clipboard", "-t", "text/uri-list", "-i", list.string()},
      {{"DISPLAY", desktop_->display()}}, home_.path() / "xclip.log");
  std::this_thread::sleep_for(300ms);

  auto dest = home_.path() / "received";
  std::filesystem::create_directories(dest);
  clip::Outcome out;
  auto error = clip::run_session(port_, "kxuser", "kx-Secret-9271", dest, 1 << 20, 8, out, 60s);
  ASSERT_EQ(error, "");
  ASSERT_TRUE(out.done) << pr::slurp(log_).substr(0, 2000);
  EXPECT_EQ(out.error, "");
  // Long names, file streams without paths and locks.
  EXPECT_EQ(out.server_flags & 0x1E, 0x1Eu);
  std::vector<std::string> names;
  for (const auto& f : out.files) names.push_back(f.relative_path.value_or("") + "|" + f.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"|one.bin", "|tree", "tree|inner", "tree\\inner|two.bin",
                                      "tree\\inner|zero", "tree|note ✓.txt"}));
  for (const char* rel : {"one.bin", "tree/note ✓.txt", "tree/inner/two.bin", "tree/inner/zero"})
    EXPECT_TRUE(pr::slurp(src / rel) == pr::slurp(dest / rel)) << rel;
  EXPECT_EQ(out.size_requests, 4u);
  EXPECT_EQ(out.range_requests, 6u + 1u + 2u);  // 5.5 MB, 12 bytes, 1 MiB + 1
  EXPECT_EQ(pr::slurp(log_).find("note ✓"), std::string::npos);
}

}  // namespace

namespace {

// The scripted clients' side of the opening: capabilities (long format names) and a list of
// `formats` after Monitor Ready, and an accepting response to the server's Format List. False
// for any other PDU.
bool answer_opening(const clip::cb::ClipPdu& pdu,
                    const std::vector<clip::cb::ClipboardFormat>& formats,
                    std::vector<rdp::SvcMessage>& out) {
  namespace cb = clip::cb;
  if (pdu.msg_type == cb::CB_MONITOR_READY) {
    out.push_back({cb::encode_capabilities({cb::CB_CAPS_VERSION_2, cb::CB_USE_LONG_FORMAT_NAMES})});
    out.push_back({cb::encode_format_list(formats, {true, false})});
    return true;
  }
  if (pdu.msg_type == cb::CB_FORMAT_LIST) {
    out.push_back({cb::encode_format_list_response(true)});
    return true;
  }
  return false;
}

// Copies text and HTML; answers the text request with a reply larger than the server takes on
// the channel, then the HTML request normally.
class OversizedReplier final : public rdp::core::SvcProcessor {
 public:
  OversizedReplier(std::size_t size, std::function<void()> on_done, std::atomic<int>& html_asks)
      : size_(size), on_done_(std::move(on_done)), html_asks_(html_asks) {}
  std::string_view channel_name() const override { return clip::cb::kChannelName; }
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView payload) override {
    namespace cb = clip::cb;
    auto pdu = KX_TRY(cb::decode_header(payload));
    std::vector<rdp::SvcMessage> out;
    if (answer_opening(pdu, {{cb::CF_UNICODETEXT, ""}, {0xC0AA, "HTML Format"}}, out)) return out;
    if (pdu.msg_type == cb::CB_FORMAT_DATA_REQUEST) {
      auto id = KX_TRY(cb::decode_format_data_request(pdu));
      if (id == cb::CF_UNICODETEXT) {
        out.push_back({cb::encode_format_data_response({true, base::Bytes(size_, 'a')})});
      } else if (id == 0xC0AA) {
        ++html_asks_;
        std::string html = "<p>after the refused reply</p>";
        auto doc = quorix_cf_html(html);
        out.push_back(
            {cb::encode_format_data_response({true, base::Bytes(doc.begin(), doc.end())})});
        on_done_();
      }
    }
    return out;
  }

 private:
  // A minimal CF_HTML document around `html`.
  static std::string quorix_cf_html(const std::string& html) {
    std::string body =
        "<html><body><!--StartFragment-->" + html + "<!--EndFragment--></body></html>";
    char header[200];
    int n =
        std::snprintf(header, sizeof header,
                      "Version:0.9\r\nStartHTML:%010d\r\nEndHTML:%010d\r\nStartFragment:%010d\r\n"
                      "EndFragment:%010d\r\n",
                      0, 0, 0, 0);
    std::size_t h = std::size_t(n);
    std::snprintf(header, sizeof header,
                  "Version:0.9\r\nStartHTML:%010zu\r\nEndHTML:%010zu\r\nStartFragment:%010zu\r\n"
                  "EndFragment:%010zu\r\n",
                  h, h + body.size(), h + body.find("<p>"), h + body.find("<!--EndFragment"));
    return std::string(header) + body;
  }
  std::size_t size_;
  std::function<void()> on_done_;
  std::atomic<int>& html_asks_;
};

// A reply beyond the channel's limit is dropped for that channel only: the session goes on and
// the server gives up that format at once, fetching the next one of the same copy.
TEST_F(ClipboardOversizedReply, IsAFailureOfItsRequestAndTheSessionGoesOn) {
  clip::Outcome out;
  std::atomic<int> html_asks{0};
  // 50 MiB + 64 KiB is the most the clipboard channel takes.
  const std::size_t size = 52'428'800 + 65'536 + 16;
  std::string html;
  std::thread paster([&] {
    // The HTML arrives on the server's display while the session still runs.
    auto end = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < end &&
           html.find("after the refused") == std::string::npos) {
      auto file = home_.path() / "pasted";
      std::string cmd = "DISPLAY=" + desktop_->display() +
                        " timeout 5 xclip -selection clipboard -t text/html -o > " + file.string() +
                        " 2>/dev/null";
      if (std::system(cmd.c_str()) == 0) html = pr::slurp(file);
      std::this_thread::sleep_for(200ms);
    }
    out.stop = true;
  });
  auto t0 = std::chrono::steady_clock::now();
  auto error = clip::run_session_with(
      port_, "kxuser", "kx-Secret-9271",
      [&](std::function<void()> done) {
        // The script's done callback would end the session: it is kept open until the paste.
        (void)done;
        return std::make_unique<OversizedReplier>(
            size, [] {}, html_asks);
      },
      out, 60s);
  paster.join();
  EXPECT_EQ(error, "");
  EXPECT_EQ(html_asks.load(), 1);
  EXPECT_NE(html.find("<p>after the refused reply</p>"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_NE(pr::slurp(log_).find("static channel message refused for its size"), std::string::npos)
      << pr::slurp(log_).substr(0, 4000);
}

}  // namespace

namespace {

// Copies one text: announces CF_UNICODETEXT and answers the server's request with it.
class TextOffer final : public rdp::core::SvcProcessor {
 public:
  explicit TextOffer(std::string utf8) : utf8_(std::move(utf8)) {}
  std::string_view channel_name() const override { return clip::cb::kChannelName; }
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView payload) override {
    namespace cb = clip::cb;
    auto pdu = KX_TRY(cb::decode_header(payload));
    std::vector<rdp::SvcMessage> out;
    if (answer_opening(pdu, {{cb::CF_UNICODETEXT, ""}}, out)) return out;
    if (pdu.msg_type == cb::CB_FORMAT_DATA_REQUEST &&
        KX_TRY(cb::decode_format_data_request(pdu)) == cb::CF_UNICODETEXT) {
      auto units = base::utf8_to_utf16le(utf8_);
      units.push_back(0);
      units.push_back(0);
      out.push_back({cb::encode_format_data_response({true, std::move(units)})});
    }
    return out;
  }

 private:
  std::string utf8_;
};

// xfreerdp 2.11 cannot hand over an X copy above about 2 MB; a scripted client shows that the
// server takes a 5 MB text (10 MB of UTF-16 on the wire) and pastes it on its display unchanged.
TEST_F(ClipboardLargeText, AFiveMegabyteTextFromTheClientIsPastedOnTheServer) {
  std::string text;
  for (int i = 0; text.size() < 5'000'000; ++i)
    text += "line " + std::to_string(i) + ": grüße — 日本語 ✓\n";
  clip::Outcome out;
  std::string pasted;
  std::thread paster([&] {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end && pasted != text) {
      auto file = home_.path() / "pasted";
      std::string cmd = "DISPLAY=" + desktop_->display() +
                        " timeout 20 xclip -selection clipboard -o > " + file.string() +
                        " 2>/dev/null";
      if (std::system(cmd.c_str()) == 0) pasted = pr::slurp(file);
      std::this_thread::sleep_for(300ms);
    }
    out.stop = true;
  });
  auto error = clip::run_session_with(
      port_, "kxuser", "kx-Secret-9271",
      [&](std::function<void()>) { return std::make_unique<TextOffer>(text); }, out, 90s);
  paster.join();
  EXPECT_EQ(error, "");
  EXPECT_EQ(pasted.size(), text.size());
  EXPECT_TRUE(pasted == text);
  EXPECT_EQ(pr::slurp(log_).find("grüße"), std::string::npos);
}

}  // namespace
