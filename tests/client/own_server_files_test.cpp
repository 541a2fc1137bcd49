// kx-rdp downloading files copied on our own kx-rdpd: the server's x11 stand-in serves an Xvfb
// display on which xclip owns the CLIPBOARD selection as text/uri-list; the client fetches the
// list by size and range requests into ~/Downloads/Velmora/clip-<ms>/ (HOME a temporary folder)
// and reports the top-level paths in a "clipboardfiles" event.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "common/base/base64.hpp"
#include "tests/client/peer_harness.hpp"

namespace kx_rdp_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
const std::string kClient = KX_RDP_BINARY;
const std::string kServer = KX_RDPD_BINARY;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// The peak resident size of a process in KiB (VmHWM), 0 when unknown.
long peak_rss_kib(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// What the server's display pastes as text/uri-list (xclip reading the CLIPBOARD), empty when
// nothing comes within 30 s.
std::string paste_uris(const std::string& display) {
  std::string cmd = "DISPLAY=" + display +
                    " timeout 30 xclip -o -selection clipboard -t text/uri-list 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::vector<fs::path> uri_paths(const std::string& uris) {
  std::vector<fs::path> out;
  std::size_t at = 0;
  while (at < uris.size()) {
    auto end = uris.find_first_of("\r\n", at);
    std::string line = uris.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.rfind("file://", 0) == 0) out.emplace_back(line.substr(7));
    if (end == std::string::npos) break;
    at = uris.find_first_not_of("\r\n", end);
    if (at == std::string::npos) break;
  }
  return out;
}

std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    out.insert(e.path().lexically_relative(root).string());
  return out;
}

std::string base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = std::uint8_t(in[i]) << 16 | std::uint8_t(in[i + 1]) << 8 | std::uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += k[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = std::uint8_t(in[i]) << 16;
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = std::uint8_t(in[i]) << 16 | std::uint8_t(in[i + 1]) << 8;
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A width × height RGBA PNG (no filter, zlib-compressed) with a pattern of its own.
std::string make_png(std::uint32_t w, std::uint32_t h) {
  auto be32 = [](std::string& o, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) o += char((v >> s) & 0xFF);
  };
  auto chunk = [&](std::string& o, const char* type, const std::string& body) {
    be32(o, std::uint32_t(body.size()));
    std::string t = std::string(type) + body;
    o += t;
    be32(o, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(t.data()), uInt(t.size()))));
  };
  std::string raw;
  for (std::uint32_t y = 0; y < h; ++y) {
    raw += '\0';
    for (std::uint32_t x = 0; x < w; ++x) raw += {char(x * 5), char(y * 7), char(x ^ y), '\xff'};
  }
  uLongf n = compressBound(uLong(raw.size()));
  std::string z(n, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
           uLong(raw.size()));
  z.resize(n);
  std::string ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  ihdr += std::string{8, 6, 0, 0, 0};
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

// Width and height from a PNG's IHDR, {0, 0} when it is not a PNG.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(png[at])) << 24 |
           std::uint32_t(std::uint8_t(png[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(png[at + 2])) << 8 | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  return {be(16), be(20)};
}

// The server display's CLIPBOARD as `type` (xclip), empty when nothing comes within 10 s.
std::string paste_as(const std::string& display, const std::string& type) {
  std::string cmd = "DISPLAY=" + display + " timeout 10 xclip -o -selection clipboard -t " + type +
                    " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class OwnServerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("Xvfb") || !on_path("xclip")) GTEST_SKIP() << "Xvfb or xclip is not installed";
    xvfb_ = std::make_unique<Xvfb>("1024x768x24");
    ASSERT_FALSE(xvfb_->name().empty()) << "Xvfb did not start";
    std::filesystem::create_directories(server_home_.path + "/certs");
    {
      std::ofstream f(server_home_.path + "/certs/velmora-token");
      f << token_;
    }
    chmod((server_home_.path + "/certs/velmora-token").c_str(), 0600);
    port_ = free_port();
    std::map<std::string, std::string> server_env{{"HOME", server_home_.path},
                                                  {"QUORIX_PLATFORM", "x11"},
                                                  {"DISPLAY", xvfb_->name()},
                                                  {"TMPDIR", server_home_.path}};
    // The sim tone only where the test reads the "audio" events: unread, they would fill the
    // client's standard output and hold its session loop.
    if (sim_audio_) server_env["QUORIX_AUDIO_CAPTURE"] = "sim";
    std::vector<std::string> argv{kServer,        "--token-only",
                                  "--cert-dir",   server_home_.path + "/certs",
                                  "--username",   "kxuser",
                                  "--bind",       "127.0.0.1:" + std::to_string(port_),
                                  "--audit-file", server_home_.path + "/audit.json"};
    if (mic_) {
      // The microphone's samples go to a WAV dump in the server's TMPDIR: the shared ring has
      // one machine-wide name, which tests running side by side would share.
      argv.push_back("--enable-microphone-redirection");
      server_env["QUORIX_MIC_DUMP"] = "1";
    }
    server_ = std::make_unique<Process>(argv, server_env, server_home_.path + "/server.out");
    const std::string log = server_home_.path + "/Library/Logs/quorix.log";
    for (int i = 0; i < 400; ++i) {
      if (read_file(log).find("quorix listening") != std::string::npos) return;
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "kx-rdpd did not start listening";
  }

  // xclip owns the server display's CLIPBOARD with `bytes` as `type`.
  void copy_as_on_server(const std::string& type, const std::string& bytes) {
    const std::string file = server_home_.path + "/copy.bin";
    std::ofstream(file, std::ios::binary) << bytes;
    owner_.reset();
    owner_ =
        std::make_unique<Process>(std::vector<std::string>{"xclip", "-quiet", "-selection",
                                                           "clipboard", "-t", type, "-i", file},
                                  std::map<std::string, std::string>{{"DISPLAY", xvfb_->name()}});
  }
  // Polls the server display until `type` holds `accept`able bytes (30 s).
  std::string arrives_on_server(const std::string& type,
                                const std::function<bool(const std::string&)>& accept) {
    std::string got;
    for (auto until = Clock::now() + 30s; Clock::now() < until;) {
      got = paste_as(xvfb_->name(), type);
      if (accept(got)) return got;
      std::this_thread::sleep_for(300ms);
    }
    return got;
  }

  // xclip owns the server display's CLIPBOARD with the files as a text/uri-list.
  void copy_on_server(const std::vector<fs::path>& paths) {
    std::string uris;
    for (const auto& p : paths) uris += "file://" + p.string() + "\r\n";
    const std::string list = server_home_.path + "/uris";
    std::ofstream(list, std::ios::binary) << uris;
    owner_ = std::make_unique<Process>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t",
                                 "text/uri-list", "-i", list},
        std::map<std::string, std::string>{{"DISPLAY", xvfb_->name()}});
    std::this_thread::sleep_for(300ms);
  }

  std::string line() const { return connect_line(port_, "kxuser", token_, 800, 600); }
  std::map<std::string, std::string> client_env() const { return {{"HOME", client_home_.path}}; }

  // The paths of the first "clipboardfiles" event within `limit`.
  static std::optional<std::vector<std::string>> files_event(Client& c,
                                                             std::chrono::milliseconds limit) {
    auto e = c.wait_event(R"("event":"clipboardfiles")", limit);
    if (!e) return std::nullopt;
    return nlohmann::json::parse(*e).at("paths").get<std::vector<std::string>>();
  }

  bool sim_audio_ = false;
  bool mic_ = false;
  TempDir server_home_;
  TempDir client_home_;
  std::unique_ptr<Xvfb> xvfb_;
  std::string token_ = "kx-token-0123456789abcdefghijklmnopqrstuvwxyz";
  int port_ = 0;
  std::unique_ptr<Process> server_;
  std::unique_ptr<Process> owner_;
};

TEST_F(OwnServerFiles, FilesAndAFolderCopiedOnTheServerAreDownloadedByteForByte) {
  fs::path src = server_home_.path + "/copied";
  fs::create_directories(src / "tree" / "inner");
  std::ofstream(src / "one.bin", std::ios::binary) << random_bytes(2'621'440 + 7, 1);
  std::ofstream(src / "tree" / "note ✓.txt", std::ios::binary) << "server side\n";
  std::ofstream(src / "tree" / "inner" / "two.bin", std::ios::binary) << random_bytes(1'048'577, 2);
  { std::ofstream(src / "tree" / "inner" / "zero", std::ios::binary); }
  copy_on_server({src / "one.bin", src / "tree"});

  Client c(kClient, client_env());
  c.send(line());
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
  auto paths = files_event(c, 60s);
  ASSERT_TRUE(paths) << read_file(server_home_.path + "/Library/Logs/quorix.log").substr(0, 3000);
  ASSERT_EQ(paths->size(), 2u);
  fs::path dir = fs::path((*paths)[0]).parent_path();
  EXPECT_EQ(dir.parent_path(), fs::path(client_home_.path) / "Downloads" / "Velmora");
  EXPECT_EQ(dir.filename().string().rfind("clip-", 0), 0u) << dir;
  EXPECT_EQ((*paths)[0], (dir / "one.bin").string());
  EXPECT_EQ((*paths)[1], (dir / "tree").string());
  for (const char* rel : {"one.bin", "tree/note ✓.txt", "tree/inner/two.bin", "tree/inner/zero"}) {
    ASSERT_TRUE(fs::is_regular_file(dir / rel)) << rel;
    EXPECT_TRUE(read_file((src / rel).string()) == read_file((dir / rel).string())) << rel;
  }

  // The same copy made again lands in a new staging folder beside the first.
  owner_.reset();
  std::this_thread::sleep_for(300ms);
  copy_on_server({src / "tree" / "note ✓.txt"});
  auto again = files_event(c, 30s);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_NE(fs::path((*again)[0]).parent_path(), dir);
  EXPECT_EQ(read_file((*again)[0]), "server side\n");
  c.send(R"({"cmd":"quit"})");
  EXPECT_EQ(c.wait_exit(10s), 0);
}

// A 100 MB file streams to disk range by range: the client's peak memory stays far below the
// file's size. Prints the throughput and the peak resident size.
TEST_F(OwnServerFiles, AHundredMegabyteFileIsDownloadedWithBoundedMemory) {
  constexpr std::size_t kSize = 100'000'000;
  fs::path src = server_home_.path + "/big.bin";
  std::ofstream(src, std::ios::binary) << random_bytes(kSize, 7);
  Client c(kClient, client_env());
  c.send(line());
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
  long before = peak_rss_kib(c.pid());
  auto t0 = Clock::now();
  copy_on_server({src});
  auto paths = files_event(c, 120s);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  long peak = peak_rss_kib(c.pid());
  ASSERT_TRUE(paths);
  ASSERT_EQ(paths->size(), 1u);
  EXPECT_EQ(fs::file_size((*paths)[0]), kSize);
  EXPECT_TRUE(read_file(src.string()) == read_file((*paths)[0]));
  std::printf(
      "100 MB download: %.2f s (%.1f MB/s incl. copy detection), client peak RSS %ld KiB "
      "(%ld KiB at connection)\n",
      secs, kSize / 1e6 / secs, peak, before);
  EXPECT_LT(peak - before, 40 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
  fs::remove(src);
  fs::remove((*paths)[0]);
  c.send(R"({"cmd":"quit"})");
  EXPECT_EQ(c.wait_exit(10s), 0);
}

// Text both ways through kx-rdpd's x11 clipboard, non-ASCII and a 1 MiB text at the limit; an
// image both ways (PNG on the X side, CF_DIB on the wire, PNG in the events).
TEST_F(OwnServerFiles, TextAndImagesCrossBothWays) {
  Client c(kClient, client_env());
  c.send(line());
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
  std::this_thread::sleep_for(500ms);
  const std::string text = "Grüße „quoted\" \\ 日本語 ✓ 🎉";
  copy_as_on_server("UTF8_STRING", text);
  auto e = c.wait_event(R"("event":"clipboard")", 30s);
  ASSERT_TRUE(e);
  EXPECT_EQ(nlohmann::json::parse(*e).at("text"), text);

  // The client's copies arrive on the server's display.
  const std::string back = "zurück ← 中文 😀";
  c.send(nlohmann::json{{"cmd", "clipboard"}, {"text", back}}.dump());
  EXPECT_EQ(arrives_on_server("UTF8_STRING", [&](const std::string& s) { return s == back; }),
            back);
  std::string big(1'048'576 - 3, 'a');
  big += "ü ";  // 1,048,576 UTF-8 bytes
  big.pop_back();
  big += 'z';
  ASSERT_EQ(big.size(), 1'048'576u);
  c.send(nlohmann::json{{"cmd", "clipboard"}, {"text", big}}.dump());
  EXPECT_TRUE(arrives_on_server("UTF8_STRING", [&](const std::string& s) { return s == big; }) ==
              big);

  // The server's 1 MiB copy comes to the client whole.
  copy_as_on_server("UTF8_STRING", big);
  e = c.wait_event(R"("event":"clipboard")", 30s);
  ASSERT_TRUE(e);
  EXPECT_TRUE(nlohmann::json::parse(*e).at("text") == big);

  // An image copied on the server: PNG on X, a DIB on the wire, PNG in the event.
  copy_as_on_server("image/png", make_png(40, 30));
  e = c.wait_event(R"("event":"clipboardimage")", 30s);
  ASSERT_TRUE(e);
  auto png = base::base64_decode(nlohmann::json::parse(*e).at("png").get<std::string>());
  ASSERT_TRUE(png);
  EXPECT_EQ(png_size(std::string(png->begin(), png->end())),
            (std::pair<std::uint32_t, std::uint32_t>{40, 30}));
  // An image from the client: its PNG becomes a DIB on the wire and a PNG on the server's display.
  std::string mine = make_png(17, 9);
  c.send(nlohmann::json{
      {"cmd", "clipboardimage"},
      {"png", base::base64_encode(std::vector<std::uint8_t>(mine.begin(), mine.end()))}}
             .dump());
  auto on_server = arrives_on_server("image/png", [](const std::string& s) {
    return png_size(s) == std::pair<std::uint32_t, std::uint32_t>{17, 9};
  });
  EXPECT_EQ(png_size(on_server), (std::pair<std::uint32_t, std::uint32_t>{17, 9}));
  c.send(R"({"cmd":"quit"})");
  EXPECT_EQ(c.wait_exit(10s), 0);
}

// The local item lives across a reconnection: the client copies text, the server's display then
// copies something else (the client reports it but keeps its own item), a resize makes the
// server deactivate the session and the client connect again, and the new connection offers the
// client's text once more, so the server's display pastes it.
TEST_F(OwnServerFiles, LocalTextSurvivesReconnection) {
  Client c(kClient, client_env());
  c.send(line());
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
  std::this_thread::sleep_for(500ms);
  const std::string mine = "vor dem Umbau – 再接続 ✓";
  c.send(nlohmann::json{{"cmd", "clipboard"}, {"text", mine}}.dump());
  ASSERT_EQ(arrives_on_server("UTF8_STRING", [&](const std::string& s) { return s == mine; }),
            mine);
  const std::string theirs = "the server's own copy";
  copy_as_on_server("UTF8_STRING", theirs);
  auto e = c.wait_event(R"("event":"clipboard")", 30s);
  ASSERT_TRUE(e);
  EXPECT_EQ(nlohmann::json::parse(*e).at("text"), theirs);
  ASSERT_EQ(paste_as(xvfb_->name(), "UTF8_STRING"), theirs);

  c.send(R"({"cmd":"resize","width":1024,"height":768})");
  auto r = c.wait_event("\"resize\"", 15s);
  ASSERT_TRUE(r);
  ASSERT_NE(r->find(R"("ok":true)"), std::string::npos) << *r;
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s)) << "the client did not connect again";
  EXPECT_EQ(arrives_on_server("UTF8_STRING", [&](const std::string& s) { return s == mine; }),
            mine);
  c.send(R"({"cmd":"quit"})");
  EXPECT_EQ(c.wait_exit(10s), 0);
}

// Sound from kx-rdpd's sim audio source (a 1 kHz tone): the "audio" events carry 44.1 kHz
// stereo 16-bit PCM whose zero crossings give 1 kHz on both channels.
class OwnServerSound : public OwnServerFiles {
 protected:
  OwnServerSound() { sim_audio_ = true; }
};

TEST_F(OwnServerSound, SoundFromTheSimSourceArrivesAsTheKnownTone) {
  Client c(kClient, client_env());
  c.send(line());
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
  std::vector<std::int16_t> samples;
  for (auto until = Clock::now() + 30s; samples.size() < 2 * 44100 && Clock::now() < until;) {
    auto e = c.next_event(1s);
    if (!e || e->find(R"("event":"audio")") == std::string::npos) continue;
    auto pcm = base::base64_decode(nlohmann::json::parse(*e).at("data").get<std::string>());
    ASSERT_TRUE(pcm);
    for (std::size_t i = 0; i + 1 < pcm->size(); i += 2)
      samples.push_back(std::int16_t((*pcm)[i] | (*pcm)[i + 1] << 8));
  }
  ASSERT_GE(samples.size(), 2u * 44100u) << "too little sound: " << samples.size() / 2 << " frames";
  for (int ch = 0; ch < 2; ++ch) {
    int crossings = 0, peak = 0;
    // Skip the first 0.1 s (start-up), then count rising zero crossings over 0.5 s.
    for (std::size_t f = 4410; f < 4410 + 22050; ++f) {
      int a = samples[2 * f + ch], b = samples[2 * (f + 1) + ch];
      if (a < 0 && b >= 0) ++crossings;
      peak = std::max(peak, std::abs(b));
    }
    EXPECT_NEAR(crossings, 500, 5) << "channel " << ch;
    EXPECT_GT(peak, 1000) << "channel " << ch;
  }
  c.send(R"({"cmd":"quit"})");
  EXPECT_EQ(c.wait_exit(10s), 0);
}

// The server's microphone dumps (quorix-mic-*.wav anywhere under `dir`).
std::vector<fs::path> mic_dumps(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().rfind("quorix-mic-", 0) == 0) out.push_back(e.path());
  return out;
}

std::uint32_t le32_at(const std::string& s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) | std::uint32_t(std::uint8_t(s[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(s[at + 2])) << 16 |
         std::uint32_t(std::uint8_t(s[at + 3])) << 24;
}

class OwnServerMic : public OwnServerFiles {
 protected:
  OwnServerMic() { mic_ = true; }
};

// "mic" commands reach kx-rdpd's microphone: the server opens AUDIO_INPUT, and what it records
// (its WAV dump) is exactly the samples the parent sent, in order, in one recording. The
// parent's pieces are not whole frames; the client keeps each remainder for the next packet.
TEST_F(OwnServerMic, MicrophoneSamplesArriveAtTheServerUnchanged) {
  Client c(kClient, client_env());
  std::string l = line();
  l.insert(l.size() - 1, R"(,"mic":true)");
  c.send(l);
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
  auto open = c.wait_event(R"("event":"mic")", 20s);
  ASSERT_TRUE(open) << "the server did not open the microphone";
  ASSERT_NE(open->find("true"), std::string::npos) << *open;
  // One second of a 440 Hz tone, the right channel one step off the left.
  std::string pcm;
  for (int i = 0; i < 44100 * 2; ++i) {
    auto v =
        std::int16_t(8000 * std::sin(2 * 3.14159265358979 * 440 * (i / 2) / 44100.0) + (i & 1));
    pcm += char(v & 0xFF);
    pcm += char((v >> 8) & 0xFF);
  }
  for (std::size_t at = 0; at < pcm.size();) {
    std::size_t n = std::min<std::size_t>(pcm.size() - at, 4001);
    std::string part = pcm.substr(at, n);
    c.send(R"({"cmd":"mic","data":")" +
           base::base64_encode(std::vector<std::uint8_t>(part.begin(), part.end())) + R"("})");
    at += n;
  }
  // 176,400 bytes are 100 whole packets of 441 frames: all of it reaches the server.
  const std::size_t want = 44 + pcm.size();
  std::vector<fs::path> dumps;
  for (auto until = Clock::now() + 20s; Clock::now() < until;) {
    dumps = mic_dumps(server_home_.path);
    if (dumps.size() == 1 && fs::file_size(dumps[0]) >= want) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(dumps.size(), 1u) << "the recording is split or missing";
  c.send(R"({"cmd":"quit"})");
  EXPECT_EQ(c.wait_exit(10s), 0);
  // The session's end completes the dump: its header then counts every byte.
  std::string wav;
  for (auto until = Clock::now() + 10s; Clock::now() < until;) {
    wav = read_file(dumps[0]);
    if (wav.size() >= 44 && le32_at(wav, 40) == wav.size() - 44) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(wav.size(), want);
  EXPECT_EQ(wav.compare(0, 4, "RIFF"), 0);
  EXPECT_EQ(le32_at(wav, 22) & 0xFFFF, 2u);  // channels
  EXPECT_EQ(le32_at(wav, 24), 44100u);       // rate
  EXPECT_EQ(le32_at(wav, 40), pcm.size());   // data size
  EXPECT_TRUE(wav.compare(44, std::string::npos, pcm) == 0) << "the samples differ";
  EXPECT_EQ(mic_dumps(server_home_.path).size(), 1u);
}

// A parent that stops reading the events (while kx-rdpd's sim tone keeps sending sound) does not
// hold the session: its clipboard text still reaches the server's display, the server's copy made
// meanwhile is reported once the parent reads again, and "quit" ends the session cleanly.
TEST_F(OwnServerSound, AParentThatStopsReadingDoesNotHoldTheSession) {
  Client c(kClient, client_env());
  c.send(line());
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
  ASSERT_TRUE(c.wait_event(R"("event":"audio")", 20s));
  // From here the parent reads nothing: the sound fills the pipe within a fraction of a second.
  std::this_thread::sleep_for(1500ms);
  const std::string mine = "gesendet, während niemand liest ✓";
  c.send(nlohmann::json{{"cmd", "clipboard"}, {"text", mine}}.dump());
  EXPECT_EQ(arrives_on_server("UTF8_STRING", [&](const std::string& s) { return s == mine; }),
            mine);
  const std::string theirs = "copied on the server meanwhile";
  copy_as_on_server("UTF8_STRING", theirs);
  std::this_thread::sleep_for(1s);
  // The parent reads again: the server's copy was kept, and the sound goes on.
  auto e = c.wait_event(R"("event":"clipboard")", 30s);
  ASSERT_TRUE(e);
  EXPECT_EQ(nlohmann::json::parse(*e).at("text"), theirs);
  EXPECT_TRUE(c.wait_event(R"("event":"audio")", 10s));
  c.send(R"({"cmd":"quit"})");
  EXPECT_TRUE(c.wait_event(R"({"event":"disconnected","reason":"quit"})", 10s));
  EXPECT_EQ(c.wait_exit(10s), 0);
}

// Local paths offered with "clipboardfiles" (a file and a folder tree, with a link the walk
// skips) are pasted on the server's display: the server publishes its paste folder as
// text/uri-list and serves the bytes through our File Contents answers, byte for byte.
TEST_F(OwnServerFiles, LocalPathsOfferedByTheClientArePastedOnTheServer) {
  fs::path src = client_home_.path + "/offered";
  fs::create_directories(src / "folder" / "sub");
  std::ofstream(src / "a.bin", std::ios::binary) << random_bytes(3'000'001, 3);
  std::ofstream(src / "folder" / "x.txt", std::ios::binary) << "hello ✓\n";
  std::ofstream(src / "folder" / "sub" / "y.bin", std::ios::binary) << random_bytes(70'001, 4);
  { std::ofstream(src / "folder" / "empty", std::ios::binary); }
  fs::create_symlink(src / "a.bin", src / "folder" / "link");
  Client c(kClient, client_env());
  c.send(line());
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
  std::this_thread::sleep_for(500ms);  // the clipboard channel gets ready right after activation
  c.send(R"({"cmd":"clipboardfiles","paths":[")" + (src / "a.bin").string() + R"(",")" +
         (src / "folder").string() + R"("]})");
  std::vector<fs::path> pasted;
  for (auto until = Clock::now() + 40s; pasted.size() != 2 && Clock::now() < until;) {
    pasted = uri_paths(paste_uris(xvfb_->name()));
    if (pasted.size() != 2) std::this_thread::sleep_for(300ms);
  }
  ASSERT_EQ(pasted.size(), 2u) << read_file(server_home_.path + "/Library/Logs/quorix.log");
  EXPECT_EQ(pasted[0].filename(), "a.bin");
  EXPECT_EQ(pasted[1].filename(), "folder");
  EXPECT_TRUE(read_file(pasted[0]) == read_file(src / "a.bin"));
  auto expected = tree_of(src / "folder");
  expected.erase("link");
  EXPECT_EQ(tree_of(pasted[1]), expected);
  for (const char* rel : {"x.txt", "sub/y.bin", "empty"})
    EXPECT_TRUE(read_file(pasted[1] / rel) == read_file(src / "folder" / rel)) << rel;
  c.send(R"({"cmd":"quit"})");
  EXPECT_EQ(c.wait_exit(10s), 0);
}

// Browser files offered with "clipboardpeerfiles": every range the server asks for becomes a
// "fileread" event, answered by "filedata"; the pasted files on the server match byte for byte.
TEST_F(OwnServerFiles, BrowserFilesArePastedThroughFileReadAndFileData) {
  const std::vector<std::string> contents{"", random_bytes(300'007, 5), "peer ✓ text\n"};
  Client c(kClient, client_env());
  c.send(line());
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
  std::this_thread::sleep_for(500ms);
  c.send(R"({"cmd":"clipboardpeerfiles","entries":[{"path":["docs"],"dir":true},)"
         R"({"path":["docs","big.bin"],"size":300007},)"
         R"({"path":["note.txt"],"size":)" +
         std::to_string(contents[2].size()) + "}]}");
  auto paste = std::async(std::launch::async, [&] {
    std::vector<fs::path> got;
    for (auto until = Clock::now() + 40s; got.size() != 2 && Clock::now() < until;) {
      got = uri_paths(paste_uris(xvfb_->name()));
      if (got.size() != 2) std::this_thread::sleep_for(300ms);
    }
    return got;
  });
  int reads = 0;
  while (paste.wait_for(0ms) != std::future_status::ready) {
    auto e = c.next_event(200ms);
    if (!e || e->find(R"("event":"fileread")") == std::string::npos) continue;
    auto j = nlohmann::json::parse(*e);
    const std::string& whole = contents.at(j.at("index").get<std::size_t>());
    auto part = whole.substr(j.at("offset").get<std::size_t>(), j.at("len").get<std::size_t>());
    c.send(R"({"cmd":"filedata","stream":)" + std::to_string(j.at("stream").get<std::uint32_t>()) +
           R"(,"data":")" + base64(part) + R"("})");
    ++reads;
  }
  auto pasted = paste.get();
  ASSERT_EQ(pasted.size(), 2u) << read_file(server_home_.path + "/Library/Logs/quorix.log");
  EXPECT_GE(reads, 2);
  EXPECT_EQ(pasted[0].filename(), "docs");
  EXPECT_TRUE(read_file(pasted[0] / "big.bin") == contents[1]);
  EXPECT_EQ(read_file(pasted[1]), contents[2]);
  c.send(R"({"cmd":"quit"})");
  EXPECT_EQ(c.wait_exit(10s), 0);
}

}  // namespace
}  // namespace kx_rdp_test
