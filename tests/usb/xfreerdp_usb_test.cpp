// USB redirection against a real client: xfreerdp /usb:id:1209:4c42 with the test libusb (a
// synthetic vendor loopback device) against kx-rdpd with USB redirection on the simulated
// host-controller interface. The client announces the device, the controller presents it, the
// simulated host stack enumerates it (its descriptors must be the fake device's) and moves
// 1 MB out and back in, byte for byte; then the device is unplugged and everything is torn
// down, and the server stops cleanly (no sanitizer report when built with them).
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/rdpd_process.hpp"

namespace {

namespace pr = kxtest::peer;
using namespace std::chrono_literals;

// The fake device's descriptors (tests/usb/fake_libusb).
constexpr const char* kDevice = "12010002ff0000400912424c000101020001";
constexpr const char* kConfig =
    "0902270001010080320904000003ff00000007050102000200070581020002000705820308000a";

class UsbE2e : public ::testing::Test {
 protected:
  using fs_path = std::filesystem::path;
  using Env = pr::Env;
  void SetUp() override {
    if (!pr::have("Xvfb") || !pr::have("xfreerdp")) GTEST_SKIP() << "Xvfb or xfreerdp missing";
    viewer_ = std::make_unique<pr::Xvfb>(1024, 768);
    ASSERT_TRUE(viewer_->ok());
  }
  fs_path home() const { return home_.path(); }
  std::filesystem::path log() const { return pr::server_log(home()); }
  bool wait_for(const std::filesystem::path& file, const std::string& text,
                std::chrono::milliseconds limit) {
    return pr::wait_file_has(file, text, limit);
  }

  // kx-rdpd with USB redirection on the simulated host controller, which writes what it saw to
  // `report`; `env` is added to its environment. Fails the test unless it comes to listen.
  void start_server(const fs_path& report, const Env& env) {
    Env all{{"QUORIX_PLATFORM", "sim"}, {"KX_SIMHCI_REPORT", report.string()}};
    all.insert(all.end(), env.begin(), env.end());
    server_ = pr::start_rdpd(home(), port_, {"--enable-usb-redirection"}, all);
    ASSERT_TRUE(pr::wait_listening(home(), 20s)) << pr::slurp(home() / "server.out");
  }

  // xfreerdp redirecting the test libusb's device `vid_pid`; `env` is added to its environment.
  void start_client(const std::string& vid_pid, const Env& env) {
    Env all{{"DISPLAY", viewer_->display()},
            {"HOME", home().string()},
            {"LD_LIBRARY_PATH", KX_FAKE_LIBUSB_DIR}};
    all.insert(all.end(), env.begin(), env.end());
    client_ = std::make_unique<pr::Process>(
        pr::xfreerdp_argv(port_, {"/size:800x600", "/usb:id:" + vid_pid}), all,
        home() / "xfreerdp.log");
  }

  pr::TempHome home_;
  std::unique_ptr<pr::Xvfb> viewer_;
  std::uint16_t port_ = pr::free_loopback_port();
  std::unique_ptr<pr::Process> server_;
  std::unique_ptr<pr::Process> client_;
};

TEST_F(UsbE2e, DeviceIsEnumeratedCarriesOneMegabyteBothWaysAndUnplugsCleanly) {
  auto report = home() / "simhci.report";
  auto unplug = home() / "unplug";
  ASSERT_NO_FATAL_FAILURE(start_server(report, {{"QUORIX_LOG", "debug"},
                                                {"KX_SIMHCI_LOOPBACK", "1048576"},
                                                {"ASAN_OPTIONS", "detect_leaks=1"}}));
  start_client("1209:4c42", {{"FAKE_LIBUSB_UNPLUG", unplug.string()}});

  // Announced, presented, enumerated with the fake device's descriptors.
  ASSERT_TRUE(wait_for(log(), "URBDRC ADD_DEVICE — real device descriptors received (GO)", 30s))
      << pr::slurp(home() / "xfreerdp.log");
  ASSERT_TRUE(wait_for(report, "enumerated ", 30s)) << pr::slurp(report);
  auto rep = pr::slurp(report);
  EXPECT_NE(rep.find(std::string("device=") + kDevice), std::string::npos) << rep;
  EXPECT_NE(rep.find(std::string("config=") + kConfig), std::string::npos) << rep;
  EXPECT_NE(rep.find("speed=3"), std::string::npos)
      << "the client reports a high-speed device: " << rep;
  EXPECT_TRUE(wait_for(log(), "SelectConfiguration succeeded — pipes ready for bulk", 10s));

  // 1 MB out to the device and back in, byte for byte.
  ASSERT_TRUE(wait_for(report, "loopback ", 60s)) << pr::slurp(report);
  rep = pr::slurp(report);
  EXPECT_NE(rep.find("loopback bytes=1048576 match=1"), std::string::npos) << rep;

  // Unplug: the client closes the device channel, the presentation ends and the controller goes.
  std::ofstream(unplug) << "gone";
  EXPECT_TRUE(wait_for(log(), "USB redirection: presentation ended — dedup slot released", 20s))
      << pr::slurp(home() / "xfreerdp.log");
  auto text = pr::slurp(log());
  EXPECT_NE(text.find("URBDRC per-device channel closed by the client"), std::string::npos);
  EXPECT_NE(text.find("[usb2] controller destroy: interface destroyed"), std::string::npos);

  client_->signal(SIGTERM);
  client_->wait(10s);
  server_->signal(SIGTERM);
  auto st = server_->wait(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0) << pr::slurp(home() / "server.out");
  auto out = pr::slurp(home() / "server.out");
  EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
}

// The mass-storage-like device is enumerated with its own configuration (class 8/6/0x50).
TEST_F(UsbE2e, MassStorageLikeDeviceIsEnumerated) {
  auto report = home() / "simhci.report";
  ASSERT_NO_FATAL_FAILURE(start_server(report, {}));
  start_client("1209:4d53", {});
  ASSERT_TRUE(wait_for(report, "enumerated ", 30s)) << pr::slurp(home() / "xfreerdp.log");
  auto rep = pr::slurp(report);
  EXPECT_NE(rep.find("device=1201000200000040091253"), std::string::npos) << rep;
  EXPECT_NE(rep.find("config=0902200001010080320904000002080650000705830200020007050402000200"),
            std::string::npos)
      << rep;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Two identical devices (same VID, PID and release, on different ports) are both presented.
TEST_F(UsbE2e, TwoIdenticalDevicesAreBothRedirected) {
  auto report = home() / "simhci.report";
  auto unplug = home() / "unplug";
  ASSERT_NO_FATAL_FAILURE(
      start_server(report, {{"QUORIX_LOG", "debug"}, {"KX_SIMHCI_LOOPBACK", "1048576"}}));
  start_client("1209:4c42", {{"FAKE_LIBUSB_TWINS", "1"}, {"FAKE_LIBUSB_UNPLUG", unplug.string()}});
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end && count(pr::slurp(report), "loopback ") < 2)
    std::this_thread::sleep_for(100ms);
  auto rep = pr::slurp(report);
  EXPECT_EQ(count(rep, "loopback bytes=1048576 match=1"), 2u) << rep;
  EXPECT_EQ(pr::slurp(log()).find("skipping duplicate"), std::string::npos);
  // Unplugged, then the client goes: every device channel closes and both presentations end
  // (xfreerdp 2.11 does not always close the second twin's channel on unplug alone).
  std::ofstream(unplug) << "gone";
  end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end &&
         count(pr::slurp(log()), "presentation ended") < 1)
    std::this_thread::sleep_for(100ms);
  client_->signal(SIGTERM);
  client_->wait(10s);
  end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end &&
         count(pr::slurp(log()), "presentation ended") < 2)
    std::this_thread::sleep_for(100ms);
  auto text = pr::slurp(log());
  std::string usb_lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find("USB redirection") != std::string::npos ||
        line.find("URBDRC per-device channel") != std::string::npos)
      usb_lines += line.substr(0, 240) + "\n";
  EXPECT_EQ(count(text, "USB redirection: presentation ended — dedup slot released"), 2u)
      << usb_lines;
}

}  // namespace
