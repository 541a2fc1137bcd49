// kx-rdpd --usb-spike runs the controller self-test on the simulated host-controller interface:
// the host stack enumerates the synthetic device during the 20 s hold, the controller is
// destroyed, the linger is honoured and the process exits 0; a refused controller (a platform
// without the host-controller entitlement) exits at once with a failure status.
#include <gtest/gtest.h>

#include "tests/support/real_peer.hpp"

namespace {

namespace pr = kxtest::peer;
using namespace std::chrono_literals;

TEST(UsbSpike, SelfTestEnumeratesTheSyntheticDeviceAndExitsZero) {
  pr::TempHome home;
  auto t0 = std::chrono::steady_clock::now();
  pr::Process p({KX_RDPD_PATH, "--usb-spike"},
                {{"HOME", home.path().string()},
                 {"QUORIX_PLATFORM", "sim"},
                 {"QUORIX_USB_SPIKE_LINGER_SECS", "0.5"}},
                home.path() / "out");
  auto st = p.wait(60s);
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto out = pr::slurp(home.path() / "out");
  ASSERT_TRUE(st.has_value()) << out;
  EXPECT_EQ(*st, 0) << out;
  EXPECT_GE(secs, 20.0);
  for (const char* line : {"[usb2] controller created (async path) — driving enumeration.",
                           "[usb2] spike: host stack enumerated VID 0x1209/PID 0x0001 at address 1 "
                           "speed 1 — descriptors match",
                           "[usb2] spike: unsupported GET_DESCRIPTOR wValue=0x0600 -> STALL",
                           "[usb2] controller destroy: interface destroyed",
                           "[usb2] controller destroyed; exiting", "[usb2] lingering "})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

}  // namespace
