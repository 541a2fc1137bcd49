// The connector configuration built from the connection line and the environment.
#include "client/src/config.hpp"

#include <gtest/gtest.h>

#include "common/base/env.hpp"

namespace {

using kx_rdp::client_name;
using kx_rdp::config;
using kx_rdp::protocol::Connect;

struct EnvOverlay {
  explicit EnvOverlay(std::map<std::string, std::string, std::less<>> m) {
    base::env::set_overlay(std::move(m));
  }
  ~EnvOverlay() { base::env::clear_overlay(); }
};

Connect sample() {
  Connect c;
  c.host = "h";
  c.port = 3389;
  c.username = "alice";
  c.password = kx_rdp::SecretString("pw");
  c.width = 1280;
  c.height = 720;
  return c;
}

TEST(Config, ClientName) {
  EXPECT_EQ(client_name(std::nullopt), "Velmora");
  EXPECT_EQ(client_name(std::string("   ")), "Velmora");
  EXPECT_EQ(client_name(std::string("")), "Velmora");
  EXPECT_EQ(client_name(std::string(" lab-7 \t")), "KX lab-7");
  EXPECT_EQ(client_name(std::string("abcdefghijklmnopqrst")), "KX abcdefghijkl");
  EXPECT_EQ(client_name(std::string("\xe3\x80\x80中文名字中文名字中文名字中文名字\xe3\x80\x80")),
            "KX 中文名字中文名字中文名字");
  // Characters outside the Basic Multilingual Plane take two of the 15 UTF-16 units.
  EXPECT_EQ(client_name(std::string("\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80"
                                    "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80")),
            "KX \xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80"
            "\xf0\x9f\x98\x80");
  EXPECT_EQ(client_name(std::string("abcdefghijk\xf0\x9f\x98\x80z")), "KX abcdefghijk");
}

TEST(Config, FixedSettingsAndConnectionLine) {
  EnvOverlay env({});
  auto cfg = config(sample());
  EXPECT_EQ(cfg.desktop_width, 1280);
  EXPECT_EQ(cfg.desktop_height, 720);
  EXPECT_EQ(cfg.desktop_scale_factor, 0u);
  EXPECT_FALSE(cfg.monitor_layout);
  EXPECT_TRUE(cfg.security.tls && cfg.security.credssp);
  EXPECT_FALSE(cfg.security.standard_rdp);
  EXPECT_FALSE(cfg.request_data.has_value());
  EXPECT_EQ(cfg.credentials.username, "alice");
  EXPECT_EQ(cfg.credentials.password.expose(), "pw");
  EXPECT_FALSE(cfg.credentials.domain.has_value());
  EXPECT_EQ(cfg.client_build, 1u);
  EXPECT_EQ(cfg.keyboard_type, 4u);
  EXPECT_EQ(cfg.keyboard_subtype, 0u);
  EXPECT_EQ(cfg.keyboard_function_keys, 12u);
  EXPECT_EQ(cfg.keyboard_layout, 0u);
  EXPECT_EQ(cfg.connection_type, 6);
  EXPECT_TRUE(cfg.bitmap_codecs.remotefx);
  EXPECT_EQ(cfg.bitmap_codecs.color_depth, 32u);
  EXPECT_TRUE(cfg.bitmap_codecs.lossy_compression);
  EXPECT_EQ(cfg.client_dir, "C:\\Windows\\System32\\mstscax.dll");
  EXPECT_EQ(cfg.performance_flags, 0x86u);
  EXPECT_FALSE(cfg.autologon);
  EXPECT_FALSE(cfg.bulk_compression);
  EXPECT_TRUE(cfg.server_pointer);
  EXPECT_TRUE(cfg.audio_playback);
  EXPECT_FALSE(cfg.audio_capture);
  EXPECT_TRUE(cfg.software_pointer);
  EXPECT_FALSE(cfg.gfx_support);
  EXPECT_EQ(cfg.time_zone.bias, 0);
  EXPECT_EQ(cfg.client_name, "Velmora");
}

TEST(Config, FlagsFromConnect) {
  EnvOverlay env({});
  auto c = sample();
  c.domain = " ";
  c.mic = true;
  c.h264 = true;
  auto cfg = config(c);
  ASSERT_TRUE(cfg.credentials.domain.has_value());
  EXPECT_EQ(*cfg.credentials.domain, " ");
  EXPECT_TRUE(cfg.audio_capture);
  EXPECT_TRUE(cfg.gfx_support);
  EXPECT_FALSE(cfg.software_pointer);
}

TEST(Config, EnvironmentSwitches) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{"0", false},    {"00", true}, {" 0", true},
                        {"false", true}, {"", true},   {"1", true}};
  for (const auto& c : cases) {
    EnvOverlay env(
        {{"KX_RDP_AUDIO", c.value}, {"KX_RDP_CLIPBOARD", c.value}, {"KX_RDP_CLIENT", "  box  "}});
    EXPECT_EQ(kx_rdp::audio_enabled(), c.on) << c.value;
    EXPECT_EQ(kx_rdp::clipboard_enabled(), c.on) << c.value;
    auto cfg = config(sample());
    EXPECT_EQ(cfg.audio_playback, c.on) << c.value;
    EXPECT_EQ(cfg.client_name, "KX box");
  }
  EnvOverlay none({});
  EXPECT_TRUE(kx_rdp::audio_enabled());
  EXPECT_TRUE(kx_rdp::clipboard_enabled());
}

TEST(Config, CodecNames) {
  EXPECT_TRUE(kx_rdp::bitmap_codecs_from_names("remotefx").ok());
  EXPECT_FALSE(kx_rdp::bitmap_codecs_from_names("remotefx,bogus").ok());
}

}  // namespace
