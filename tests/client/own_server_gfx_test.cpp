// kx-rdp against our own kx-rdpd serving an Xvfb display through its x11 stand-in. With "h264"
// and H.264 over the graphics pipeline: the "h264" events, decoded in order with libavcodec,
// reproduce the display; the first is a key frame and "codec" matches its sequence parameter
// set; without "h264ack" the client stops reading at 16 held replies and lets one more unit in
// per forced release (every 3 s); acknowledgements let the units flow again. With "h265" and
// QUORIX_EGFX_HEVC on, the server's HEVC units decode with libavcodec's HEVC decoder to the
// display. Without "h264" the "frame" events composite into the display and the "shape" event
// is the display's cursor with its hot spot. KX_TEST_RDPD_BINARY runs the tests against another
// build.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/base/base64.hpp"
#include "tests/client/avc_pictures.hpp"
#include "tests/client/frame_compositor.hpp"
#include "tests/client/library_out_of_reach.hpp"
#include "tests/client/peer_harness.hpp"
#include "tests/client/x11_picture.hpp"

// Xlib last: its macros clash with names in the headers above.
#include <X11/extensions/Xfixes.h>
#undef None
#undef Bool
#undef Status

namespace kx_rdp_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
const std::string kClient = KX_RDP_BINARY;

std::string server_binary() {
  const char* other = std::getenv("KX_TEST_RDPD_BINARY");
  return other && *other ? other : KX_RDPD_BINARY;
}

class OwnServerGfx : public ::testing::Test {
 protected:
  // Settings of the server beyond the common ones, for the suites below.
  virtual std::map<std::string, std::string> server_settings() const { return {}; }
  void SetUp() override {
    if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    xvfb_ = std::make_unique<Xvfb>("1024x768x24");
    ASSERT_FALSE(xvfb_->name().empty()) << "Xvfb did not start";
    std::filesystem::create_directories(home_.path + "/certs");
    token_ = "kx-token-0123456789abcdefghijklmnopqrstuvwxyz";
    {
      std::ofstream f(home_.path + "/certs/velmora-token");
      f << token_;
    }
    chmod((home_.path + "/certs/velmora-token").c_str(), 0600);
    port_ = free_port();
    std::map<std::string, std::string> env{{"HOME", home_.path},
                                           {"QUORIX_PLATFORM", "x11"},
                                           {"DISPLAY", xvfb_->name()},
                                           {"TMPDIR", home_.path}};
    for (auto& [k, v] : server_settings()) env[k] = v;
    server_ = std::make_unique<Process>(
        std::vector<std::string>{server_binary(), "--token-only", "--cert-dir",
                                 home_.path + "/certs", "--username", "kxuser", "--bind",
                                 "127.0.0.1:" + std::to_string(port_), "--audit-file",
                                 home_.path + "/audit.json", "--enable-h264"},
        env, home_.path + "/server.out");
    const std::string log = home_.path + "/Library/Logs/quorix.log";
    for (int i = 0; i < 400; ++i) {
      if (read_file(log).find("quorix listening") != std::string::npos) return;
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "kx-rdpd did not start listening";
  }
  std::string server_log() const { return read_file(home_.path + "/Library/Logs/quorix.log"); }
  std::string line() const {
    std::string l = connect_line(port_, "kxuser", token_, 1024, 768);
    l.insert(l.size() - 1, R"(,"h264":true)");
    return l;
  }
  // The next "h264" event within `limit`, or nullopt.
  static std::optional<nlohmann::json> next_unit(Client& c, std::chrono::milliseconds limit) {
    for (auto until = Clock::now() + limit; Clock::now() < until;) {
      auto e =
          c.next_event(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
      if (!e) return std::nullopt;
      if (e->find("\"event\":\"h264\"") != std::string::npos) return nlohmann::json::parse(*e);
    }
    return std::nullopt;
  }

  // Acknowledges the unit already fed and decodes the ones that follow, each of which must give
  // its picture at once; whenever the stream is quiet the picture is compared with the display.
  // Returns the best PSNR seen (the server converts with BT.709 at full range).
  static double decode_units(Client& c, AvcPictures& dec, Picture& picture, int& units) {
    c.send(R"({"cmd":"h264ack"})");
    double best = 0;
    for (auto end = Clock::now() + 20s; Clock::now() < end;) {
      auto u = next_unit(c, 1500ms);
      if (!u) {
        Rgba got = dec.rgba(true, true);
        Rgba expected = picture.grab();
        if (got.width == expected.width && got.height == expected.height)
          best = std::max(best, psnr(got, expected));
        if (best >= 35) break;
        continue;
      }
      auto d = base::base64_decode((*u)["data"].get<std::string>());
      EXPECT_TRUE(d);
      if (!d) break;
      EXPECT_TRUE(dec.feed(*d)) << "unit " << units << " gives its picture at once";
      ++units;
      c.send(R"({"cmd":"h264ack"})");
    }
    return best;
  }

  TempDir home_;
  std::unique_ptr<Xvfb> xvfb_;
  std::string token_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
};

TEST_F(OwnServerGfx, H264UnitsDecodeToTheServersDisplay) {
  Picture picture(xvfb_->name());
  ASSERT_TRUE(picture.ok());
  Client c(kClient, {{"HOME", home_.path}});
  c.send(line());
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
  auto first = next_unit(c, 10s);
  ASSERT_TRUE(first) << "the server sent no H.264 over the graphics pipeline\n" << server_log();
  AvcPictures dec;
  ASSERT_TRUE(dec.ok());
  auto data = base::base64_decode((*first)["data"].get<std::string>());
  ASSERT_TRUE(data);
  EXPECT_TRUE((*first)["key"].get<bool>()) << "the first unit is a key frame";
  ASSERT_GT(data->size(), 8u);
  ASSERT_EQ((*data)[4] & 0x1F, 7) << "the key frame starts with its sequence parameter set";
  char want[32];
  std::snprintf(want, sizeof want, "avc1.%02X%02X%02X", (*data)[5], (*data)[6], (*data)[7]);
  EXPECT_EQ((*first)["codec"].get<std::string>(), want);
  EXPECT_TRUE(dec.feed(*data));
  int units = 1;
  double best = decode_units(c, dec, picture, units);
  EXPECT_GE(best, 35.0) << units << " units";
  std::printf("[ own server h264 ] %d units, PSNR %.2f dB\n", units, best);
  c.send(R"({"cmd":"quit"})");
  EXPECT_EQ(c.wait_exit(10s), 0);
}

TEST_F(OwnServerGfx, WithoutH264AckReadsStopAt16HeldReplies) {
  Picture picture(xvfb_->name());
  ASSERT_TRUE(picture.ok());
  Client c(kClient, {{"HOME", home_.path}});
  c.send(line());
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
  ASSERT_TRUE(next_unit(c, 10s)) << "the server sent no H.264 over the graphics pipeline\n"
                                 << server_log();
  // The screen changes every 50 ms; the browser never acknowledges.
  std::atomic<bool> stop{false};
  std::thread painter([&] {
    Picture p(xvfb_->name());
    for (unsigned long n = 1; !stop; ++n) {
      p.mark(0x00FF00u ^ (n * 0x0101u));
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto start = Clock::now();
  std::vector<Clock::time_point> at;
  while (Clock::now() - start < 10s)
    if (next_unit(c, 200ms)) at.push_back(Clock::now());
  stop = true;
  painter.join();
  // The client reads no server PDU while 16 replies are held; each forced release (one reply
  // every 3 s) lets about one more unit in. (How many units the server has ready meanwhile is
  // its own pacing.)
  const int units = static_cast<int>(at.size()) + 1;  // the first one came before
  std::printf("[ own server, no h264ack ] %d units in 10 s\n", units);
  EXPECT_LE(units, 16 + 1 + 10 / 3) << "units kept flowing without acknowledgements";
  for (size_t k = 17; k < at.size(); ++k)
    EXPECT_GE(at[k] - at[k - 1], 2500ms) << "unit " << k + 2 << " came before a forced release";
  // Acknowledgements resume: units flow again at the pace of the changes.
  stop = false;
  std::thread painter2([&] {
    Picture p(xvfb_->name());
    for (unsigned long n = 1; !stop; ++n) {
      p.mark(0xFF0000u ^ (n * 0x0101u));
      std::this_thread::sleep_for(50ms);
    }
  });
  int acked_units = 0;
  for (int i = 0; i < 8; ++i) c.send(R"({"cmd":"h264ack"})");
  for (auto until = Clock::now() + 3s; Clock::now() < until;)
    if (next_unit(c, 200ms)) {
      ++acked_units;
      c.send(R"({"cmd":"h264ack"})");
    }
  stop = true;
  painter2.join();
  std::printf("[ own server, h264ack ] %d units in 3 s\n", acked_units);
  EXPECT_GT(acked_units, 6);
  c.send(R"({"cmd":"quit"})");
  EXPECT_EQ(c.wait_exit(10s), 0);
}

// A parent that asks for another size as soon as the session lets it: the server opens Display
// Control before the graphics pipeline, so the request can come before the pipeline's first
// Reset Graphics. Whenever it comes, the one answer is "resize" ok with the requested size and
// the client connects again at that size. Several parents one after the other, each sending
// the request again every 5 ms while Display Control is not open yet.
TEST_F(OwnServerGfx, AResizeSentAsSoonAsPossibleEndsAtTheRequestedSize) {
  constexpr int kParents = 5;
  const std::string ok = R"({"event":"resize","ok":true,"width":1280,"height":720,"reason":""})";
  for (int run = 0; run < kParents; ++run) {
    SCOPED_TRACE("parent " + std::to_string(run + 1));
    Client c(kClient, {{"HOME", home_.path}});
    c.send(line());
    ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
    std::optional<std::string> answer;
    for (auto until = Clock::now() + 20s; Clock::now() < until;) {
      c.send(R"({"cmd":"resize","width":1280,"height":720})");
      answer = c.wait_event("\"resize\"", 20s);
      if (!answer || answer->find("Display Control") == std::string::npos) break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, ok);
    auto again = c.wait_event("\"connected\"", 20s);
    ASSERT_TRUE(again) << server_log();
    EXPECT_EQ(*again, R"({"event":"connected","width":1280,"height":720})");
    // Nothing undoes it: no other answer, no further reconnection.
    for (auto until = Clock::now() + 1s; Clock::now() < until;) {
      auto e = c.next_event(200ms);
      if (!e) continue;
      EXPECT_EQ(e->find("\"event\":\"resize\""), std::string::npos) << *e;
      EXPECT_EQ(e->find("\"event\":\"connected\""), std::string::npos) << *e;
    }
    c.send(R"({"cmd":"quit"})");
    EXPECT_EQ(c.wait_exit(10s), 0);
  }
}

// Without a usable decoding library the client can show neither the pointer shapes and
// bitmaps nor the graphics pipeline (its bulk compression) of this server: one "error" event,
// status 1.
TEST_F(OwnServerGfx, WithoutItsDecodingLibraryTheClientEndsWithOneError) {
  std::string note;
  for (const auto& way : library_out_of_reach(kClient, KX_FREERDP2_STUB_DIR, note))
    for (bool h264 : {false, true}) {
      SCOPED_TRACE(h264 ? "h264" : "bitmaps");
      expect_library_error(way, h264 ? line() : connect_line(port_, "kxuser", token_, 1024, 768),
                           {{"HOME", home_.path}});
    }
  if (!note.empty()) std::printf("[ left out ] %s\n", note.c_str());
}

// "h265" with the server's HEVC switch on: the client's wish (the private bit of its 8.1
// capability set) reaches the server, whose encoder makes HEVC; the units pass to the browser
// unchanged and, decoded in order with libavcodec's HEVC decoder, reproduce the display.
class OwnServerHevc : public OwnServerGfx {
 protected:
  std::map<std::string, std::string> server_settings() const override {
    return {{"QUORIX_EGFX_HEVC", "1"}};
  }
};

TEST_F(OwnServerHevc, H265UnitsDecodeToTheServersDisplay) {
  Picture picture(xvfb_->name());
  ASSERT_TRUE(picture.ok());
  Client c(kClient, {{"HOME", home_.path}});
  std::string l = line();
  l.insert(l.size() - 1, R"(,"h265":true)");
  c.send(l);
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
  auto first = next_unit(c, 10s);
  ASSERT_TRUE(first) << "the server sent no unit over the graphics pipeline\n" << server_log();
  const std::string codec = (*first)["codec"].get<std::string>();
  EXPECT_EQ(codec.rfind("hev1.", 0), 0u) << codec;
  EXPECT_TRUE((*first)["key"].get<bool>()) << "the first unit is a key frame";
  auto data = base::base64_decode((*first)["data"].get<std::string>());
  ASSERT_TRUE(data);
  ASSERT_GT(data->size(), 8u);
  ASSERT_EQ(((*data)[4] >> 1) & 0x3F, 32) << "the key frame starts with its video parameter set";
  AvcPictures dec(AV_CODEC_ID_HEVC);
  ASSERT_TRUE(dec.ok());
  EXPECT_TRUE(dec.feed(*data));
  int units = 1;
  double best = decode_units(c, dec, picture, units);
  EXPECT_GE(best, 35.0) << units << " units";
  std::printf("[ own server h265 ] %d units, codec %s, PSNR %.2f dB\n", units, codec.c_str(), best);
  const std::string log = server_log();
  EXPECT_NE(log.find("wants_hevc=true"), std::string::npos) << log;
  EXPECT_NE(log.find("codec=H.265"), std::string::npos) << "the server's encoder is HEVC\n" << log;
  c.send(R"({"cmd":"quit"})");
  EXPECT_EQ(c.wait_exit(10s), 0);
}

// Without "h264": the "frame" events, acknowledged one by one, composite into the display; the
// pointer "shape" is the cursor the display shows (XFixes), hot spot included.
TEST_F(OwnServerGfx, FramesAndPointerShapeMatchTheDisplay) {
  Picture picture(xvfb_->name());
  ASSERT_TRUE(picture.ok());
  Client c(kClient, {{"HOME", home_.path}});
  c.send(connect_line(port_, "kxuser", token_, 1024, 768));
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
  Rgba screen{1024, 768, std::vector<std::uint8_t>(1024 * 768 * 4, 0)};
  int frames = 0;
  double best = 0;
  std::optional<nlohmann::json> shape;
  for (auto end = Clock::now() + 30s; Clock::now() < end;) {
    auto ev = c.next_event(1500ms);
    if (!ev) {
      if (frames > 0) {
        best = std::max(best, psnr(screen, picture.grab()));
        if (best >= 40 && shape) break;
      }
      continue;
    }
    if (ev->find("\"event\":\"frame\"") != std::string::npos) {
      ++frames;
      ASSERT_TRUE(apply_frame(*ev, screen)) << ev->substr(0, 200);
      c.send(R"({"cmd":"ack"})");
    } else if (ev->find("\"kind\":\"shape\"") != std::string::npos) {
      shape = nlohmann::json::parse(*ev);
    }
  }
  EXPECT_GT(frames, 0);
  EXPECT_GE(best, 40.0) << frames << " frames";
  std::printf("[ own server frames ] %d frames, PSNR %.2f dB\n", frames, best);

  ASSERT_TRUE(shape) << "no pointer shape";
  auto file = base::base64_decode((*shape)["png"].get<std::string>());
  ASSERT_TRUE(file);
  auto img = decode_image(*file, false);
  ASSERT_TRUE(img);
  Display* dpy = XOpenDisplay(xvfb_->name().c_str());
  ASSERT_NE(dpy, nullptr);
  XFixesCursorImage* cur = XFixesGetCursorImage(dpy);
  ASSERT_NE(cur, nullptr);
  EXPECT_EQ((*shape)["hot_x"].get<int>(), cur->xhot);
  EXPECT_EQ((*shape)["hot_y"].get<int>(), cur->yhot);
  EXPECT_EQ(img->width, cur->width);
  EXPECT_EQ(img->height, cur->height);
  // XFixes gives premultiplied ARGB; the event's PNG is straight RGBA.
  int off = 0;
  for (int y = 0; y < std::min<int>(img->height, cur->height); ++y)
    for (int x = 0; x < std::min<int>(img->width, cur->width); ++x) {
      unsigned long p = cur->pixels[y * cur->width + x];
      int a = static_cast<int>((p >> 24) & 0xFF);
      const std::uint8_t* q = img->px.data() + (size_t(y) * img->width + x) * 4;
      if (std::abs(q[3] - a) > 1)
        ++off;
      else if (a > 0)
        for (int k = 0; k < 3; ++k) {
          int want = static_cast<int>((p >> (16 - 8 * k)) & 0xFF);
          if (std::abs(q[k] * a / 255 - want) > 2) {
            ++off;
            break;
          }
        }
    }
  EXPECT_EQ(off, 0) << "pixels that differ from the display's cursor";
  std::printf("[ own server pointer ] %dx%d, hot spot (%d, %d)\n", img->width, img->height,
              cur->xhot, cur->yhot);
  XFree(cur);
  XCloseDisplay(dpy);
  c.send(R"({"cmd":"quit"})");
  EXPECT_EQ(c.wait_exit(10s), 0);
}

}  // namespace
}  // namespace kx_rdp_test
