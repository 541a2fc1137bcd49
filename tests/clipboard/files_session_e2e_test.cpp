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
#include "tests/support/proc_stats.hpp"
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

namespace {

namespace cbx = clip::cb;
constexpr std::uint32_t kClientFileListId = 0xC0B0;

// Copies files on the client: announces FileGroupDescriptorW and answers the server's request
// for it with `files`; after each answer it copies again, until `copies` copies were answered.
// File contents requests are counted and never answered.
class FileCopier final : public rdp::core::SvcProcessor {
 public:
  FileCopier(std::vector<cbx::FileDescriptor> files, int copies, std::atomic<int>& answered,
             std::atomic<int>& contents_asked, std::atomic<int>& asked_after_last)
      : files_(std::move(files)),
        copies_(copies),
        answered_(answered),
        contents_asked_(contents_asked),
        asked_after_last_(asked_after_last) {}
  std::string_view channel_name() const override { return cbx::kChannelName; }
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView payload) override {
    auto pdu = KX_TRY(cbx::decode_header(payload));
    std::vector<rdp::SvcMessage> out;
    const std::vector<cbx::ClipboardFormat> formats{
        {kClientFileListId, std::string(cbx::kFileGroupDescriptorW)}};
    if (answer_opening(pdu, formats, out)) return out;
    if (pdu.msg_type == cbx::CB_FORMAT_DATA_REQUEST &&
        KX_TRY(cbx::decode_format_data_request(pdu)) == kClientFileListId) {
      auto list = KX_TRY(cbx::encode_file_list(files_));
      out.push_back({cbx::encode_format_data_response({true, std::move(list)})});
      if (++answered_ < copies_) out.push_back({cbx::encode_format_list(formats, {true, false})});
    } else if (pdu.msg_type == cbx::CB_FILECONTENTS_REQUEST) {
      ++contents_asked_;
      if (answered_ >= copies_) ++asked_after_last_;
      if (!contents_.empty()) {
        auto r = KX_TRY(cbx::decode_file_contents_request(pdu));
        base::Bytes data;
        if (r.position < contents_.size())
          data.assign(contents_.begin() + std::ptrdiff_t(r.position),
                      contents_.begin() + std::ptrdiff_t(std::min<std::uint64_t>(
                                              contents_.size(), r.position + r.cb_requested)));
        out.push_back({r.dw_flags & cbx::FILECONTENTS_SIZE
                           ? cbx::encode_file_size_response(r.stream_id, contents_.size())
                           : cbx::encode_file_contents_response({true, r.stream_id, data})});
      }
    }
    return out;
  }

 private:
  std::vector<cbx::FileDescriptor> files_;
  int copies_;

 public:
  // What the copied file holds; empty: file contents requests are never answered.
  std::string contents_;

 private:
  std::atomic<int>& answered_;
  std::atomic<int>& contents_asked_;
  std::atomic<int>& asked_after_last_;
};

class ClipboardCandidate : public ClipboardServer {
 protected:
  ClipboardCandidate() : ClipboardServer("debug") {}
};
using ClipboardCopyStorm = ClipboardServer;

template <class F>
bool wait_until(F f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// The folders of lazy pastes under `root`.
std::vector<std::filesystem::path> lazy_paste_dirs(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec))
    if (it->is_directory() && it->path().filename().string().starts_with("quorix-lazy-paste-"))
      out.push_back(it->path());
  return out;
}

// A connection that arrives during a live session and fails before it authenticates (here: a
// real X.224 connection request, then bytes that are no TLS handshake) leaves the live
// session's lazy paste alone: its folder and placeholder stay, and so does the pasteboard.
TEST_F(ClipboardCandidate, AFailedCandidateLeavesTheLiveSessionsLazyPasteAlone) {
  clip::Outcome out;
  std::atomic<int> answered{0}, asked{0}, asked_after{0};
  std::string failure;
  auto clipboard_uris = [&] {
    auto file = home_.path() / "uris.out";
    std::string cmd = "DISPLAY=" + desktop_->display() +
                      " timeout 5 xclip -selection clipboard -t text/uri-list -o > " +
                      file.string() + " 2>/dev/null";
    return std::system(cmd.c_str()) == 0 ? pr::slurp(file) : std::string();
  };
  std::thread prober([&] {
    std::vector<std::filesystem::path> dirs;
    std::string uris;
    bool pasted = wait_until(
        [&] {
          dirs = lazy_paste_dirs(home_.path());
          if (dirs.size() != 1 || !std::filesystem::exists(dirs[0] / "pasted.txt")) return false;
          uris = clipboard_uris();
          return uris.find("pasted.txt") != std::string::npos;
        },
        40s);
    if (!pasted) {
      failure = "the lazy paste never appeared";
      out.stop = true;
      return;
    }
    int fd = kxtest::proc::connect_loopback(port_, 0, false);
    if (fd < 0) {
      failure = "no candidate connection";
      out.stop = true;
      return;
    }
    // TPKT + X.224 Connection Request + RDP_NEG_REQ (TLS and CredSSP), then no TLS at all.
    const std::uint8_t request[] = {0x03, 0x00, 0x00, 0x13, 0x0e, 0xe0, 0x00, 0x00, 0x00, 0x00,
                                    0x00, 0x01, 0x00, 0x08, 0x00, 0x03, 0x00, 0x00, 0x00};
    (void)!::send(fd, request, sizeof request, MSG_NOSIGNAL);
    std::uint8_t confirm[19];
    (void)!::recv(fd, confirm, sizeof confirm, MSG_WAITALL);
    const std::string junk = "\x16\x03\x01\x00\x08not a handshake at all";
    (void)!::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    ::close(fd);
    if (!wait_until(
            [&] {
              return pr::slurp(log_).find("candidate did not authenticate") != std::string::npos;
            },
            20s))
      failure = "the candidate's failure was never logged";
    // A clean-up started by the failed candidate would act within moments.
    wait_until(
        [&] {
          return !std::filesystem::exists(dirs[0]) ||
                 pr::slurp(log_).find("pasteboard cleared on disconnect") != std::string::npos;
        },
        3s);
    if (!std::filesystem::exists(dirs[0] / "pasted.txt"))
      failure += " | the paste folder was removed";
    if (clipboard_uris() != uris) failure += " | the pasteboard changed";
    if (pr::slurp(log_).find("pasteboard cleared on disconnect") != std::string::npos)
      failure += " | the pasteboard was cleared";
    out.stop = true;
  });
  cbx::FileDescriptor file;
  file.name = "pasted.txt";
  file.size = 5;
  auto error = clip::run_session_with(
      port_, "kxuser", "kx-Secret-9271",
      [&](std::function<void()>) {
        auto copier = std::make_unique<FileCopier>(std::vector<cbx::FileDescriptor>{file}, 1,
                                                   answered, asked, asked_after);
        copier->contents_ = "hello";
        return copier;
      },
      out, 90s);
  prober.join();
  EXPECT_EQ(error, "");
  const auto text = pr::slurp(log_);
  EXPECT_EQ(failure, "") << text.substr(text.size() > 8000 ? text.size() - 8000 : 0);
  EXPECT_EQ(answered.load(), 1);
  // The live session's own end does remove its paste.
  EXPECT_TRUE(wait_until([&] { return lazy_paste_dirs(home_.path()).empty(); }, 20s));
}

// A client that copies files 150 times over and never answers a file contents request holds
// one paste at a time: each new copy supersedes the paste of the one before, the server's
// thread count stays flat, and the newest copy's paste starts at once.
TEST_F(ClipboardCopyStorm, EachNewCopySupersedesThePasteOfTheOneBefore) {
  constexpr int kCopies = 150;
  clip::Outcome out;
  std::atomic<int> answered{0}, asked{0}, asked_after{0};
  const int pid = server_->pid();
  // Before the session: a session of its own adds a handful of threads (its channels, the
  // pasteboard poller, one paste), far fewer than a thread per copy.
  const int threads_before = kxtest::proc::thread_count(pid);
  constexpr int kSessionThreads = 40;
  int threads_last = -1, threads_settled = -1;
  std::thread watcher([&] {
    if (wait_until([&] { return answered.load() >= kCopies; }, 60s)) {
      threads_last = kxtest::proc::thread_count(pid);
      // The newest copy's paste asks for its file well before any request times out (30 s).
      wait_until([&] { return asked_after.load() > 0; }, 15s);
      wait_until(
          [&] { return kxtest::proc::thread_count(pid) <= threads_before + kSessionThreads; }, 10s);
      threads_settled = kxtest::proc::thread_count(pid);
    }
    out.stop = true;
  });
  cbx::FileDescriptor file;
  file.name = "never-sent.bin";  // no size: the paste asks for it first
  auto error = clip::run_session_with(
      port_, "kxuser", "kx-Secret-9271",
      [&](std::function<void()>) {
        return std::make_unique<FileCopier>(std::vector<cbx::FileDescriptor>{file}, kCopies,
                                            answered, asked, asked_after);
      },
      out, 120s);
  watcher.join();
  std::printf(
      "copies %d, contents requests %d; threads before the session %d, after the last "
      "copy %d, settled %d\n",
      answered.load(), asked.load(), threads_before, threads_last, threads_settled);
  EXPECT_EQ(error, "");
  EXPECT_EQ(answered.load(), kCopies);
  ASSERT_GT(threads_before, 0);
  EXPECT_GT(threads_settled, 0);
  EXPECT_LE(threads_settled, threads_before + kSessionThreads);
  EXPECT_GT(asked_after.load(), 0);
}

}  // namespace
