// The real kx-rdpd on the X stand-in (its own Xvfb as the desktop) with xfreerdp +clipboard on
// a second Xvfb: text copied with xclip on one display is pasted with xclip on the other, both
// ways, including non-ASCII text, a 5 MB text to the client and a 1 MB text to the server; the
// client's clipboard at connect and copies made under CPU load each arrive from a single copy.
// The server's log at trace level holds no clipboard contents. Own HOME, port and displays, so it
// runs beside other real-peer tests.
#include <gtest/gtest.h>
#include <sched.h>
#include <spng.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <random>

#include "tests/support/real_peer.hpp"

namespace {

namespace pr = kxtest::peer;
using namespace std::chrono_literals;

// What the server logs once a connection's connect-time clipboard exchange is over.
const std::string kConnectExchangeDone = "connect-time clipboard exchange complete";

class ClipboardE2e : public ::testing::Test {
 public:
  pr::TempHome& home() { return home_; }
  std::string desktop() const { return desktop_->display(); }
  std::string viewer() const { return viewer_->display(); }

 public:
  void SetUp() override {
    if (!pr::have("Xvfb") || !pr::have("xfreerdp") || !pr::have("xclip"))
      GTEST_SKIP() << "Xvfb, xfreerdp or xclip missing";
    desktop_ = std::make_unique<pr::Xvfb>(1024, 768);
    viewer_ = std::make_unique<pr::Xvfb>(1024, 768);
    ASSERT_TRUE(desktop_->ok() && viewer_->ok());
    port_ = pr::free_loopback_port();
    auto home = home_.path().string();
    std::vector<std::string> argv{
        KX_RDPD_PATH, "--skip-auth", "--password", "kx-Secret-9271",
        "--username", "kxuser",      "--bind",     "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), server_extra_.begin(), server_extra_.end());
    server_ = std::make_unique<pr::Process>(
        argv,
        std::vector<std::pair<std::string, std::string>>{{"HOME", home},
                                                         {"QUORIX_PLATFORM", "x11"},
                                                         {"DISPLAY", desktop_->display()},
                                                         {"QUORIX_LOG", "trace"},
                                                         {"TMPDIR", home}},
        home_.path() / "server.out");
    ASSERT_TRUE(wait_log("quorix listening", 15s)) << pr::slurp(home_.path() / "server.out");
    if (connect_in_setup_) {
      ASSERT_NO_FATAL_FAILURE(connect());
    }
  }

  // Starts xfreerdp on the viewer display and waits for its session to run and for the
  // connect-time clipboard exchange to end. xfreerdp 2.11 loses its own copy when its X
  // clipboard changes owner while it answers one of the server's requests (it then announces
  // an empty list and never offers the copy), and at connect the server asks it, format by
  // format, for what its catch-all list offered: a test that copied on the client before that
  // fetch ended would lose the copy to the client, not to the server.
  void connect() {
    const auto before = log_count("Starting client loop");
    const auto exchanges = log_count(kConnectExchangeDone);
    const auto home = home_.path().string();
    client_ = std::make_unique<pr::Process>(
        std::vector<std::string>{
            "xfreerdp", "/log-level:WARN", "/v:127.0.0.1:" + std::to_string(port_), "/u:kxuser",
            "/p:kx-Secret-9271", "/cert:ignore", "-auto-reconnect", "/size:800x600", "+clipboard"},
        std::vector<std::pair<std::string, std::string>>{{"DISPLAY", viewer_->display()},
                                                         {"HOME", home}},
        home_.path() / "xfreerdp.log");
    ASSERT_TRUE(pr::find_window(viewer_->display(), "FreeRDP"))
        << pr::slurp(home_.path() / "xfreerdp.log");
    ASSERT_TRUE(wait_for([&] { return log_count("Starting client loop") > before; }, 15s));
    ASSERT_TRUE(wait_for([&] { return log_count(kConnectExchangeDone) > exchanges; }, 30s))
        << log_lines("quorix::clipboard");
  }
  // Ends xfreerdp and waits until the server has ended that session.
  void disconnect() {
    const auto before = log_count("End of client loop");
    client_->signal(SIGTERM);
    EXPECT_TRUE(client_->wait(20s));
    client_.reset();
    EXPECT_TRUE(wait_for([&] { return log_count("End of client loop") > before; }, 20s));
  }
  std::size_t log_count(const std::string& text) {
    auto all = pr::slurp(log());
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  template <class F>
  bool wait_for(F done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

  std::filesystem::path log() const { return home_.path() / "Library" / "Logs" / "quorix.log"; }
  bool wait_log(const std::string& text, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pr::slurp(log()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The log lines naming `what` (the log never holds clipboard contents), the last 6000
  // characters of them.
  std::string log_lines(const std::string& what) {
    auto out = all_log_lines({what});
    return out.size() > 6000 ? out.substr(out.size() - 6000) : out;
  }
  // Every log line naming one of `what`, in the log's order, each once.
  std::string all_log_lines(std::initializer_list<std::string> what) {
    std::istringstream in(pr::slurp(log()));
    std::string out;
    for (std::string line; std::getline(in, line);)
      if (std::any_of(what.begin(), what.end(),
                      [&](const std::string& w) { return line.find(w) != std::string::npos; }))
        out += line.substr(0, 300) + "\n";
    return out;
  }
  // Copies `text` on `display` with an xclip that owns the selection until it is replaced.
  void copy(const std::string& display, const std::string& text) {
    auto file = home_.path() / ("copy" + std::to_string(++copies_));
    std::ofstream(file, std::ios::binary) << text;
    owners_.push_back(std::make_unique<pr::Process>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-i", file.string()},
        std::vector<std::pair<std::string, std::string>>{{"DISPLAY", display}},
        home_.path() / ("xclip" + std::to_string(copies_) + ".log")));
  }
  // Copies `data` as the X target `type` on `display`.
  void copy_as(const std::string& display, const std::string& type, const std::string& data) {
    auto file = home_.path() / ("copy" + std::to_string(++copies_));
    std::ofstream(file, std::ios::binary) << data;
    owners_.push_back(std::make_unique<pr::Process>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", type, "-i",
                                 file.string()},
        std::vector<std::pair<std::string, std::string>>{{"DISPLAY", display}},
        home_.path() / ("xclip" + std::to_string(copies_) + ".log")));
  }
  // What xclip pastes as `type` on `display` (empty when the target is not offered).
  std::string paste_as(const std::string& display, const std::string& type) {
    auto out = home_.path() / "paste";
    std::string cmd = "DISPLAY=" + display + " timeout 20 xclip -selection clipboard -t " + type +
                      " -o > " + out.string() + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    return pr::slurp(out);
  }
  // Pastes `type` until `accept` takes it. The copy is made once: it arrives or the test fails.
  std::string arrives_as(const std::string& display, const std::string& type,
                         const std::function<bool(const std::string&)>& accept,
                         std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string last;
    while (std::chrono::steady_clock::now() < end) {
      last = paste_as(display, type);
      if (!last.empty() && accept(last)) return last;
      std::this_thread::sleep_for(300ms);
    }
    ADD_FAILURE() << "no acceptable " << type << " on " << display << " (last " << last.size()
                  << " bytes)";
    return {};
  }
  // Peak resident memory of the server so far, in bytes.
  std::uint64_t server_peak_rss() {
    std::istringstream in(pr::slurp("/proc/" + std::to_string(server_->pid()) + "/status"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
  }

  // What xclip pastes on `display`.
  std::string paste(const std::string& display) {
    auto out = home_.path() / "paste";
    std::string cmd = "DISPLAY=" + display + " timeout 20 xclip -selection clipboard -o > " +
                      out.string() + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    return pr::slurp(out);
  }
  // Pastes until `text` arrives (the other side takes a moment to announce the copy). The copy
  // is made once: it arrives or the test fails.
  bool arrives(const std::string& display, const std::string& text,
               std::chrono::seconds limit = 30s, std::chrono::milliseconds every = 300ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string last;
    while (std::chrono::steady_clock::now() < end) {
      last = paste(display);
      if (last == text) return true;
      std::this_thread::sleep_for(every);
    }
    ADD_FAILURE() << "pasted " << last.size() << " bytes, expected " << text.size();
    return false;
  }

  using fs_path = std::filesystem::path;
  std::vector<std::string> server_extra_;
  bool connect_in_setup_ = true;
  pr::TempHome home_;
  std::unique_ptr<pr::Xvfb> desktop_, viewer_;
  std::uint16_t port_ = 0;
  std::unique_ptr<pr::Process> server_, client_;
  std::vector<std::unique_ptr<pr::Process>> owners_;
  int copies_ = 0;
};

// xfreerdp hands text to the server with Windows line ends.
std::string crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string big_text() {
  // 5 MB of lines mixing ASCII and non-ASCII characters, each line numbered.
  std::string s;
  for (int i = 0; s.size() < 5'000'000; ++i)
    s += "line " + std::to_string(i) + ": grüße — 日本語 ✓\n";
  return s;
}

TEST_F(ClipboardE2e, TextCopiedOnEitherSideIsPastedOnTheOther) {
  const std::string to_client = "from the server: ünïcode ✓ 日本語";
  const std::string to_server = "from the client: ça marche — Ωmega 🙂";
  copy(desktop_->display(), to_client);
  EXPECT_TRUE(arrives(viewer_->display(), to_client)) << log_lines("quorix::clipboard");
  copy(viewer_->display(), to_server);
  EXPECT_TRUE(arrives(desktop_->display(), to_server)) << log_lines("quorix::clipboard");

  // A 5 MB text to the client. The other way, xfreerdp 2.11 answers a format data request
  // for a copy of more than about 2 MB of X text with a failure and then stops answering, so
  // the largest copy taken from it here is 1 MB; it arrives with Windows line ends.
  auto big = big_text();
  auto t0 = std::chrono::steady_clock::now();
  copy(desktop_->display(), big);
  EXPECT_TRUE(arrives(viewer_->display(), big, 60s));
  auto t1 = std::chrono::steady_clock::now();
  std::string back = "reverse " + big.substr(0, 1'000'000);
  copy(viewer_->display(), back);
  EXPECT_TRUE(arrives(desktop_->display(), crlf(back), 60s)) << log_lines("clipboard");
  auto t2 = std::chrono::steady_clock::now();
  std::printf("5 MB text to the client %.1f s, 1 MB text to the server %.1f s\n",
              std::chrono::duration<double>(t1 - t0).count(),
              std::chrono::duration<double>(t2 - t1).count());

  ASSERT_TRUE(client_->running()) << pr::slurp(home_.path() / "xfreerdp.log");
  // The log at trace level has clipboard traffic but none of the texts.
  auto text = pr::slurp(log());
  EXPECT_NE(text.find("requesting remote format data"), std::string::npos);
  for (const char* secret : {"ünïcode", "ça marche", "grüße", "line 1234"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// ---- HTML and images ------------------------------------------------------------------

// RGBA pixels of a PNG, read with libspng.
std::vector<std::uint8_t> png_pixels(const std::string& png, std::uint32_t& w, std::uint32_t& h) {
  spng_ctx* ctx = spng_ctx_new(0);
  std::vector<std::uint8_t> out;
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_ihdr ihdr{};
  std::size_t size = 0;
  if (spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0) {
    out.resize(size);
    if (spng_decode_image(ctx, out.data(), size, SPNG_FMT_RGBA8, 0) != 0) out.clear();
    w = ihdr.width;
    h = ihdr.height;
  }
  spng_ctx_free(ctx);
  return out;
}

std::string make_png(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgba) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  spng_encode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  std::size_t len = 0;
  int err = 0;
  auto* buf = static_cast<char*>(spng_get_png_buffer(ctx, &len, &err));
  std::string out(buf, len);
  std::free(buf);
  spng_ctx_free(ctx);
  return out;
}

// The RGBA pixels of an uncompressed 32-bit BMP file (what xfreerdp makes of a CF_DIB).
std::vector<std::uint8_t> bmp_pixels(const std::string& bmp, std::uint32_t& w, std::uint32_t& h) {
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(bmp[at])) | std::uint32_t(std::uint8_t(bmp[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(bmp[at + 2])) << 16 |
           std::uint32_t(std::uint8_t(bmp[at + 3])) << 24;
  };
  if (bmp.size() < 54 || bmp[0] != 'B' || bmp[1] != 'M') return {};
  std::uint32_t offset = u32(10);
  w = u32(18);
  auto sh = std::int32_t(u32(22));
  h = std::uint32_t(sh < 0 ? -sh : sh);
  if (std::uint8_t(bmp[28]) != 32 || bmp.size() < offset + std::size_t(w) * h * 4) return {};
  std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint32_t src = sh < 0 ? y : h - 1 - y;
    for (std::uint32_t x = 0; x < w; ++x) {
      const char* p = bmp.data() + offset + (std::size_t(src) * w + x) * 4;
      std::uint8_t* d = out.data() + (std::size_t(y) * w + x) * 4;
      d[0] = std::uint8_t(p[2]);
      d[1] = std::uint8_t(p[1]);
      d[2] = std::uint8_t(p[0]);
      d[3] = std::uint8_t(p[3]);
    }
  }
  return out;
}

std::string make_bmp(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgba) {
  std::string b(54, '\0');
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put(2, 54 + w * h * 4);
  put(10, 54);
  put(14, 40);
  put(18, w);
  put(22, std::uint32_t(-std::int32_t(h)));
  b[26] = 1;
  b[28] = 32;
  put(34, w * h * 4);
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
    b.push_back(char(rgba[4 * i + 2]));
    b.push_back(char(rgba[4 * i + 1]));
    b.push_back(char(rgba[4 * i]));
    b.push_back(char(rgba[4 * i + 3]));
  }
  return b;
}

std::vector<std::uint8_t> test_pixels(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      px.insert(px.end(), {std::uint8_t(x * 7), std::uint8_t(y * 5), std::uint8_t(x ^ y),
                           std::uint8_t(x % 3 == 0 ? 255 : 40 + x)});
  return px;
}

// xfreerdp 2.11 carries HTML as "HTML Format" both ways. Images: a CF_DIB from the server
// becomes image/bmp on its X side (it offers no image/png for it); from its X side it offers
// image/bmp as CF_DIB, while an image/png copy goes out only as an unnamed private format the
// server cannot identify, so the client side of the image test copies a BMP.
TEST_F(ClipboardE2e, HtmlAndImagesCopiedOnEitherSideArePastedOnTheOther) {
  copy_as(desktop_->display(), "text/html", "<p>from the <b>server</b> — ✓</p>");
  auto html = arrives_as(viewer_->display(), "text/html", [](const std::string& h) {
    return h.find("<p>from the <b>server</b> — ✓</p>") != std::string::npos;
  });
  EXPECT_FALSE(html.empty()) << log_lines("quorix::clipboard");
  copy_as(viewer_->display(), "text/html", "<i>from the client</i> ü");
  auto back = arrives_as(desktop_->display(), "text/html", [](const std::string& h) {
    return h.find("<i>from the client</i> ü") != std::string::npos;
  });
  EXPECT_FALSE(back.empty()) << log_lines("quorix::clipboard");

  // A 40 × 30 PNG with alpha on the server: the client pastes the same pixels as a BMP.
  const std::uint32_t w = 40, h = 30;
  auto pixels = test_pixels(w, h);
  copy_as(desktop_->display(), "image/png", make_png(w, h, pixels));
  std::uint32_t bw = 0, bh = 0;
  auto bmp = arrives_as(viewer_->display(), "image/bmp",
                        [&](const std::string& b) { return bmp_pixels(b, bw, bh) == pixels; });
  EXPECT_FALSE(bmp.empty());
  EXPECT_EQ(bw, w);
  EXPECT_EQ(bh, h);

  // The other way: a BMP on the client arrives on the server as a PNG of the same pixels.
  auto other = test_pixels(17, 9);
  for (std::size_t i = 0; i < other.size(); i += 4) other[i] ^= 0x55;
  copy_as(viewer_->display(), "image/bmp", make_bmp(17, 9, other));
  std::uint32_t pw = 0, ph = 0;
  auto png = arrives_as(desktop_->display(), "image/png",
                        [&](const std::string& p) { return png_pixels(p, pw, ph) == other; });
  EXPECT_FALSE(png.empty()) << log_lines("quorix::clipboard");
  EXPECT_EQ(pw, 17u);
  EXPECT_EQ(ph, 9u);
  auto text = pr::slurp(log());
  EXPECT_EQ(text.find("from the client"), std::string::npos);
  EXPECT_EQ(text.find("from the <b>server"), std::string::npos);
}

// ---- files from the client --------------------------------------------------------------

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    auto v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

// The paste folder the server published in `uri_list` (the parent of its first item).
std::filesystem::path pasted_dir(const std::string& uri_list) {
  auto first = uri_list.substr(0, uri_list.find_first_of("\r\n"));
  if (first.rfind("file://", 0) != 0) return {};
  return std::filesystem::path(first.substr(7)).parent_path();
}

void expect_same_tree(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::vector<std::string> left, right;
  for (auto& e : std::filesystem::recursive_directory_iterator(a))
    left.push_back(std::filesystem::relative(e.path(), a).string());
  for (auto& e : std::filesystem::recursive_directory_iterator(b))
    right.push_back(std::filesystem::relative(e.path(), b).string());
  std::sort(left.begin(), left.end());
  std::sort(right.begin(), right.end());
  EXPECT_EQ(left, right);
  for (const auto& rel : left) {
    if (std::filesystem::is_regular_file(a / rel)) {
      EXPECT_TRUE(pr::slurp(a / rel) == pr::slurp(b / rel)) << rel;
    }
  }
}

// Copied files and a folder on the client, pasted on the server's display: eagerly (downloaded
// before they are published) or lazily (published at once as sized placeholders, filled when
// the paste of the file URLs reads them).
void files_round_trip(ClipboardE2e& t, const std::string& prefix, bool lazy) {
  auto src = t.home().path() / "offered";
  std::filesystem::create_directories(src / "folder" / "sub");
  { std::ofstream(src / "a.bin", std::ios::binary) << random_bytes(3'000'000, 1); }
  { std::ofstream(src / "folder" / "x.txt", std::ios::binary) << "hello ✓\n"; }
  { std::ofstream(src / "folder" / "sub" / "y.bin", std::ios::binary) << random_bytes(70'001, 2); }
  { std::ofstream(src / "folder" / "empty", std::ios::binary); }
  t.copy_as(
      t.viewer(), "text/uri-list",
      "file://" + (src / "a.bin").string() + "\r\nfile://" + (src / "folder").string() + "\r\n");
  if (lazy) {
    // The placeholders stand in the paste folder, sized but not yet fetched.
    std::filesystem::path dir;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (dir.empty() && std::chrono::steady_clock::now() < end) {
      for (auto& e : std::filesystem::directory_iterator(t.home().path()))
        if (e.path().filename().string().rfind(prefix, 0) == 0 &&
            std::filesystem::exists(e.path() / "folder" / "sub" / "y.bin"))
          dir = e.path();
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(dir.empty()) << t.log_lines("quorix::");
    EXPECT_EQ(std::filesystem::file_size(dir / "a.bin"), 3'000'000u);
    EXPECT_EQ(pr::slurp(dir / "a.bin"), std::string(3'000'000, '\0'));
  }
  auto published = t.arrives_as(t.desktop(), "text/uri-list", [&](const std::string& u) {
    return u.find(prefix) != std::string::npos;
  });
  auto dir = pasted_dir(published);
  ASSERT_FALSE(dir.empty()) << t.log_lines("file_promise");
  EXPECT_EQ(published, "file://" + (dir / "a.bin").string() + "\r\nfile://" +
                           (dir / "folder").string() + "\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  expect_same_tree(src, dir);
  // File names are not logged either.
  EXPECT_EQ(pr::slurp(t.log()).find("x.txt"), std::string::npos);
}

// xfreerdp offers the files of a text/uri-list copy as FileGroupDescriptorW and serves their
// contents by size and range requests; lazy paste is the server's default.
TEST_F(ClipboardE2e, FilesAndAFolderCopiedOnTheClientArePastedLazilyByteForByte) {
  files_round_trip(*this, "quorix-lazy-paste-", true);
}

class ClipboardE2eEager : public ClipboardE2e {
 public:
  ClipboardE2eEager() { server_extra_ = {"--no-lazy-paste"}; }
};

TEST_F(ClipboardE2eEager, FilesAndAFolderCopiedOnTheClientArePastedEagerlyByteForByte) {
  files_round_trip(*this, "quorix-paste-", false);
}

// A 200 MB file, generated here, pastes byte for byte while the server's memory stays far below
// the file's size (ranges written straight to disk): lazily (fetched when the paste reads it,
// 128 KiB ranges one at a time) or eagerly (1 MiB ranges, 8 in flight, before publishing).
void big_paste(ClipboardE2e& t, const std::string& prefix) {
  auto src = t.home().path() / "big";
  std::filesystem::create_directories(src);
  const std::size_t size = 200'000'000;
  {
    std::ofstream out(src / "big.bin", std::ios::binary);
    for (std::size_t i = 0; i < size; i += 4'000'000) out << random_bytes(4'000'000, unsigned(i));
  }
  auto before = t.server_peak_rss();
  auto t0 = std::chrono::steady_clock::now();
  t.copy_as(t.viewer(), "text/uri-list", "file://" + (src / "big.bin").string() + "\r\n");
  auto published = t.arrives_as(
      t.desktop(), "text/uri-list",
      [&](const std::string& u) { return u.find(prefix) != std::string::npos; }, 180s);
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto dir = pasted_dir(published);
  // On failure: every clipboard and paste line of the server, and the client's own output.
  ASSERT_FALSE(dir.empty()) << t.all_log_lines({"quorix::clipboard", "file_promise"})
                            << "xfreerdp:\n"
                            << pr::slurp(t.home().path() / "xfreerdp.log");
  EXPECT_EQ(std::filesystem::file_size(dir / "big.bin"), size);
  EXPECT_TRUE(pr::slurp(dir / "big.bin") == pr::slurp(src / "big.bin"));
  auto peak = t.server_peak_rss();
  std::printf("200 MB %s: %.1f s (%.1f MB/s), server peak RSS %.1f MB (%.1f MB before)\n",
              prefix.c_str(), secs, 200.0 / secs, peak / 1e6, before / 1e6);
  EXPECT_LT(peak, before + 80'000'000u);
  std::filesystem::remove_all(src);
  std::filesystem::remove_all(dir);
}

TEST_F(ClipboardE2e, A200MegabyteFilePastesLazilyWithBoundedMemory) {
  big_paste(*this, "quorix-lazy-paste-");
}

TEST_F(ClipboardE2eEager, A200MegabyteFilePastesEagerlyWithBoundedMemory) {
  big_paste(*this, "quorix-paste-");
}

}  // namespace

namespace {

// SIGTERM while a lazy paste is published: the shutdown removes the paste folder with its
// placeholders and clears the server's pasteboard (it still showed the pasted URLs) before the
// process ends with status 0.
TEST_F(ClipboardE2e, SigtermDuringALazyPasteLeavesNoPasteFolderAndClearsThePasteboard) {
  auto src = home().path() / "offered";
  std::filesystem::create_directories(src);
  { std::ofstream(src / "a.bin", std::ios::binary) << random_bytes(200'000, 3); }
  copy_as(viewer(), "text/uri-list", "file://" + (src / "a.bin").string() + "\r\n");
  auto published = arrives_as(desktop(), "text/uri-list", [&](const std::string& u) {
    return u.find("quorix-lazy-paste-") != std::string::npos;
  });
  auto dir = pasted_dir(published);
  ASSERT_FALSE(dir.empty()) << log_lines("file_promise");
  ASSERT_TRUE(std::filesystem::exists(dir / "a.bin"));
  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(60s), std::optional<int>(0));
  EXPECT_FALSE(std::filesystem::exists(dir)) << log_lines("quorix");
  for (auto& e : std::filesystem::directory_iterator(home().path()))
    EXPECT_NE(e.path().filename().string().rfind("quorix-lazy-paste-", 0), 0u) << e.path();
  auto log_text = pr::slurp(log());
  auto signal_at = log_text.find("shutdown signal received");
  ASSERT_NE(signal_at, std::string::npos);
  EXPECT_NE(log_text.find("lazy paste: pasteboard cleared on disconnect (our URLs were stale)",
                          signal_at),
            std::string::npos)
      << log_lines("file_promise_lazy");
  // Nothing of the paste is offered on the server's display any more.
  EXPECT_EQ(paste_as(desktop(), "text/uri-list").find("quorix-lazy-paste-"), std::string::npos);
}

}  // namespace

namespace {

// ---- the client's clipboard: at connect, under CPU load, after a paste --------------------

// One busy loop per processor this test may run on, until the guard goes or `limit` has passed,
// so the loops end however the test ends.
class CpuLoad {
 public:
  explicit CpuLoad(std::chrono::seconds limit) {
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = ::sched_getaffinity(0, sizeof set, &set) == 0
                ? CPU_COUNT(&set)
                : int(std::thread::hardware_concurrency());
    const auto end = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < std::max(n, 1); ++i)
      threads_.emplace_back([this, end] {
        std::uint64_t spin = 0;
        while (!stop_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < end)
          for (int k = 0; k < 10'000; ++k) spin = spin * 31 + std::uint64_t(k);
        sink_.fetch_add(spin, std::memory_order_relaxed);
      });
  }
  ~CpuLoad() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;
  std::size_t loops() const { return threads_.size(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sink_{0};  // keeps the loops' work from being optimised away
  std::vector<std::thread> threads_;
};

class ClipboardE2eAtConnect : public ClipboardE2e {
 public:
  ClipboardE2eAtConnect() { connect_in_setup_ = false; }
};

// Text on the client's clipboard before it connects reaches the server's clipboard on every
// connection. xfreerdp announces it only with its catch-all list of every format it could
// convert, file list included, which it then cannot give for a text.
TEST_F(ClipboardE2eAtConnect, TheClientsClipboardAtConnectArrivesEveryTime) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string text = "on the client before connection " + std::to_string(round) + " ✓";
    copy(viewer(), text);
    ASSERT_TRUE(wait_for([&] { return paste(viewer()) == text; }, 10s));
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_TRUE(arrives(desktop(), text, 20s)) << log_lines("quorix::clipboard");
    disconnect();
  }
}

// Twenty texts copied on the client 1.5 s apart while every processor is busy each reach the
// server's clipboard from their one copy: the client's provisional list for each new owner is
// superseded by the one it sends after reading the owner's targets, before any request.
TEST_F(ClipboardE2e, CopiesOnTheClientUnderCpuLoadEachArrive) {
  CpuLoad load(150s);
  int arrived = 0;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_until(next);
    next = std::chrono::steady_clock::now() + 1500ms;
    const std::string text = "copy " + std::to_string(i) + " made under load";
    copy(viewer(), text);
    if (arrives(desktop(), text, 20s, 50ms)) ++arrived;
  }
  EXPECT_EQ(arrived, 20) << load.loops() << " busy loops\n" << log_lines("quorix::clipboard");
}

// After a lazy paste, a copy on the client that the server cannot take (xfreerdp offers an X
// image/png only as an unnamed format) takes the pasted files off the server's clipboard: the
// client no longer holds them, and a reader would only find placeholders it cannot fill.
TEST_F(ClipboardE2e, PastedFilesLeaveTheServersClipboardWhenTheClientsClipboardMovesOn) {
  auto src = home().path() / "offered";
  std::filesystem::create_directories(src);
  { std::ofstream(src / "a.bin", std::ios::binary) << random_bytes(100'000, 4); }
  copy_as(viewer(), "text/uri-list", "file://" + (src / "a.bin").string() + "\r\n");
  auto published = arrives_as(desktop(), "text/uri-list", [&](const std::string& u) {
    return u.find("quorix-lazy-paste-") != std::string::npos;
  });
  auto dir = pasted_dir(published);
  ASSERT_FALSE(dir.empty()) << log_lines("file_promise");
  EXPECT_TRUE(pr::slurp(dir / "a.bin") == pr::slurp(src / "a.bin"));

  copy_as(viewer(), "image/png", make_png(8, 8, test_pixels(8, 8)));
  const auto copied = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point gone;
  EXPECT_TRUE(wait_for(
      [&] {
        gone = std::chrono::steady_clock::now();
        return paste_as(desktop(), "text/uri-list").find("quorix-lazy-paste-") == std::string::npos;
      },
      5s))
      << log_lines("quorix::");
  EXPECT_LT(gone - copied, 5s);
}

}  // namespace
