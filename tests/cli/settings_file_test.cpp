// Settings file: line syntax, the argument list it produces, the exported knobs, bad files.
#include "server/src/settings_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/base/env.hpp"

namespace quorix {
namespace {

using Words = std::vector<std::string>;

const std::filesystem::path kFixtures = KX_CLI_FIXTURES;

Words plan_of(std::string_view text, std::optional<std::string> user = std::nullopt) {
  return plan_settings(parse_settings_text(text), user).argv;
}

// The words after the fixed head (program, --bind value, --keychain) of a file without
// BIND, USERNAME or USE_KEYCHAIN keys and without USER.
Words tail_of(std::string_view text) {
  Words w = plan_of(text);
  Words head{"quorix", "--bind", "127.0.0.1:3390", "--keychain"};
  EXPECT_TRUE(w.size() >= head.size() && std::equal(head.begin(), head.end(), w.begin())) << text;
  return Words(w.begin() + static_cast<long>(std::min(head.size(), w.size())), w.end());
}

TEST(SettingsFile, EmptyFileGivesTheFixedHead) {
  for (std::string_view text : {"", "# only a comment\n\n   \n\t# another\n"}) {
    EXPECT_EQ(plan_of(text), (Words{"quorix", "--bind", "127.0.0.1:3390", "--keychain"}));
    EXPECT_EQ(plan_of(text, "bob"),
              (Words{"quorix", "--bind", "127.0.0.1:3390", "--username", "bob", "--keychain"}));
    EXPECT_TRUE(plan_settings(parse_settings_text(text), std::nullopt).exports.empty());
  }
  // An empty or non-UTF-8 USER adds nothing.
  EXPECT_EQ(plan_of("", ""), (Words{"quorix", "--bind", "127.0.0.1:3390", "--keychain"}));
  EXPECT_EQ(plan_of("", "\xff"), (Words{"quorix", "--bind", "127.0.0.1:3390", "--keychain"}));
}

struct Case {
  std::string text;
  Words tail;
};

TEST(SettingsFile, LineSyntaxAndValueRules) {
  const std::vector<Case> cases = {
      {"ENABLE_H264=true", {}},
      {"ENABLE_H264=1", {"--enable-h264"}},
      {"ENABLE_H264=\"1\"", {"--enable-h264"}},
      {"ENABLE_H264='1'", {"--enable-h264"}},
      {"  ENABLE_H264   =   1  ", {"--enable-h264"}},
      {"ENABLE_H264=\" 1\"", {}},
      {"ENABLE_H264=01", {}},
      {"ENABLE_H264=\"1'", {}},
      {"ENABLE_H264=", {}},
      {"enable_h264=1", {}},
      {"export ENABLE_AAC=1", {"--enable-aac"}},
      {"export    ENABLE_AAC=1", {"--enable-aac"}},
      {"export\tENABLE_AAC=1", {}},
      {"ENABLE_AAC=1\nENABLE_AAC=0", {}},
      {"ENABLE_AAC=0\r\nENABLE_AAC=1\r\n", {"--enable-aac"}},
      {"#ENABLE_AAC=1", {}},
      {"ENABLE_AAC", {}},
      {"=1", {}},
      {"KEYBOARD_LAYOUT=de #comment", {"--keyboard-layout", "de #comment"}},
      {"KEYBOARD_LAYOUT=a=b", {"--keyboard-layout", "a=b"}},
      {"KEYBOARD_LAYOUT=\"\"", {}},
      {"KEYBOARD_LAYOUT=' spaced '", {"--keyboard-layout", " spaced "}},
      {"RICH_CLIPBOARD=", {"--no-rich-clipboard"}},
      {"RICH_CLIPBOARD=0", {"--no-rich-clipboard"}},
      {"RICH_CLIPBOARD=1", {}},
      {"PRIMARY_MODE=shield", {}},
      {"VIRTUAL_DISPLAY=1", {"--virtual-display", "--width", "1920", "--height", "1080"}},
      {"VIRTUAL_DISPLAY=1\nPRIMARY_MODE=shield\nVD_HEIGHT=900",
       {"--virtual-display", "--width", "1920", "--height", "900", "--shield-primary"}},
      {"VIRTUAL_DISPLAY=1\nCAPTURE_PRIMARY=1",
       {"--virtual-display", "--width", "1920", "--height", "1080", "--capture-primary"}},
      {"VIRTUAL_DISPLAY=1\nCAPTURE_PRIMARY=1\nPRIMARY_MODE=detach",
       {"--virtual-display", "--width", "1920", "--height", "1080", "--detach-primary"}},
      {"VIRTUAL_DISPLAY=1\nCAPTURE_PRIMARY=1\nPRIMARY_MODE=Shield",
       {"--virtual-display", "--width", "1920", "--height", "1080"}},
      {"VIRTUAL_DISPLAY=1\nCAPTURE_PRIMARY=1\nPRIMARY_MODE=",
       {"--virtual-display", "--width", "1920", "--height", "1080"}},
      {"VIRTUAL_DISPLAY=1\nVD_WIDTH=", {"--virtual-display", "--width", "", "--height", "1080"}},
      {"BITRATE=8\nEXTRA_FLAGS=--bitrate 4 -v", {"-v", "--bitrate", "8"}},
      {"BITRATE=8\nEXTRA_FLAGS=-v --bitrate", {"-v", "--bitrate", "8"}},
      {"BITRATE=8\nEXTRA_FLAGS=--bitrate=4", {"--bitrate=4", "--bitrate", "8"}},
      {"EXTRA_FLAGS=--bitrate 4  \"-v\"", {"--bitrate", "4", "\"-v\""}},
      {"BITRATE=", {}},
      {"NO_REMAP_APPS=a,b\nEXTRA_FLAGS=--no-remap-apps c",
       {"--no-remap-apps", "a,b", "--no-remap-apps", "c"}},
      {"TLS_CERT=/c.pem\nTLS_KEY=/k.pem\nTOKEN_ONLY=1\nEXIT_ON_STDIN_CLOSE=1",
       {"--token-only", "--exit-on-stdin-close", "--cert", "/c.pem", "--key", "/k.pem"}},
      {"\xef\xbb\xbf"
       "ENABLE_H264=1",
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tail_of(c.text), c.tail) << c.text;
}

TEST(SettingsFile, KeychainAndUsernameRules) {
  EXPECT_EQ(plan_of("USE_KEYCHAIN=0"), (Words{"quorix", "--bind", "127.0.0.1:3390"}));
  EXPECT_EQ(plan_of("USE_KEYCHAIN=true"), (Words{"quorix", "--bind", "127.0.0.1:3390"}));
  EXPECT_EQ(plan_of("USE_KEYCHAIN="), (Words{"quorix", "--bind", "127.0.0.1:3390"}));
  EXPECT_EQ(plan_of("USERNAME=", "bob"),
            (Words{"quorix", "--bind", "127.0.0.1:3390", "--keychain"}));
  EXPECT_EQ(plan_of("USERNAME=carol", "bob"),
            (Words{"quorix", "--bind", "127.0.0.1:3390", "--username", "carol", "--keychain"}));
  EXPECT_EQ(plan_of("BIND="), (Words{"quorix", "--bind", "", "--keychain"}));
}

TEST(SettingsFile, ExportsInTableOrderOnlyWhenNonEmpty) {
  auto plan = plan_settings(
      parse_settings_text(
          "STATS_PORT=1\nHEALTH_CHECK=0\nCONN_GUARD=\nMIC_DUMP='1'\nQUORIX_MIC_DUMP=2\n"),
      std::nullopt);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(
      plan.exports,
      (Pairs{{"QUORIX_HEALTHCHECK", "0"}, {"QUORIX_MIC_DUMP", "1"}, {"QUORIX_STATS_PORT", "1"}}));
}

class SettingsFileLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    base::env::clear_overlay();
    dir_ =
        std::filesystem::temp_directory_path() / ("kx-cli-settings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    base::env::clear_overlay();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path write(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(SettingsFileLoad, FullFixture) {
  auto text_args = plan_settings(parse_settings_text([] {
                                   std::ifstream in(kFixtures / "full.env");
                                   return std::string(std::istreambuf_iterator<char>(in), {});
                                 }()),
                                 std::nullopt);
  EXPECT_EQ(text_args.argv, (Words{"quorix",
                                   "--bind",
                                   "0.0.0.0:3391",
                                   "--username",
                                   "alice",
                                   "--keychain",
                                   "--enable-h264",
                                   "--no-rich-clipboard",
                                   "--no-remap-apps",
                                   "com.microsoft.VSCode,com.jetbrains.goland",
                                   "--virtual-display",
                                   "--width",
                                   "2560",
                                   "--height",
                                   "1080",
                                   "--shield-primary",
                                   "--keyboard-layout",
                                   "french # not a comment",
                                   "--log-dir",
                                   "/var/tmp/quorix logs",
                                   "--max-client-size",
                                   "2560x1440",
                                   "-v",
                                   "--flush-frames",
                                   "2",
                                   "--bitrate",
                                   "8"}));

  auto args = load_config_file(kFixtures / "full.env");
  ASSERT_TRUE(args) << args.error().to_string();
  EXPECT_EQ(args->bind.to_string(), "0.0.0.0:3391");
  EXPECT_EQ(args->username, std::string("alice"));
  EXPECT_TRUE(args->keychain && args->enable_h264 && !args->enable_aac && !args->hidpi &&
              args->no_rich_clipboard);
  EXPECT_TRUE(args->virtual_display && args->shield_primary && args->verbose);
  EXPECT_EQ(args->width, 2560);
  EXPECT_EQ(args->height, 1080);
  EXPECT_EQ(args->bitrate, 8u);
  EXPECT_EQ(args->flush_frames, 2u);
  EXPECT_EQ(args->max_client_size, (ClientSize{2560, 1440}));
  EXPECT_EQ(args->log_dir->string(), "/var/tmp/quorix logs");
  EXPECT_EQ(args->no_remap_apps, (Words{"com.microsoft.VSCode", "com.jetbrains.goland"}));
  EXPECT_FALSE(args->config);
  // Knobs land in the overlay; empty keys leave the environment alone.
  EXPECT_EQ(base::env::get("QUORIX_HEALTHCHECK"), std::string("0"));
  EXPECT_EQ(base::env::get("QUORIX_GUARD_RL_MAX"), std::string("20"));
  EXPECT_EQ(base::env::get("QUORIX_STATS_PORT"), std::nullopt);
}

TEST_F(SettingsFileLoad, OverlayWinsOverTheInheritedEnvironment) {
  ::setenv("QUORIX_HEALTHCHECK", "1", 1);
  ::setenv("QUORIX_AUDIT_LOG", "inherited", 1);
  auto p = write("h.env", "HEALTH_CHECK=0\nAUDIT_LOG=\n");
  ASSERT_TRUE(load_config_file(p));
  EXPECT_EQ(base::env::get("QUORIX_HEALTHCHECK"), std::string("0"));
  EXPECT_EQ(base::env::get("QUORIX_AUDIT_LOG"), std::string("inherited"));
  ::unsetenv("QUORIX_HEALTHCHECK");
  ::unsetenv("QUORIX_AUDIT_LOG");
}

TEST_F(SettingsFileLoad, BadFiles) {
  auto missing = dir_ / "missing.env";
  auto r = load_config_file(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), (Words{"reading config file " + missing.string(),
                                      "No such file or directory (os error 2)"}));

  auto not_utf8 = write("bin.env", "ENABLE_H264=1\nNAME=\xff\n");
  r = load_config_file(not_utf8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), (Words{"reading config file " + not_utf8.string(),
                                      "stream did not contain valid UTF-8"}));

  r = load_config_file(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading config file " + dir_.string());

  struct Invalid {
    std::string text;
    std::string cause;
  };
  const std::vector<Invalid> invalid = {
      {"VIRTUAL_DISPLAY=1\nVD_WIDTH=",
       "invalid value '' for '--width <WIDTH>': cannot parse integer from empty string"},
      {"BIND=", "invalid value '' for '--bind <BIND>': invalid socket address syntax"},
      {"EXTRA_FLAGS=--frobnicate", "unexpected argument '--frobnicate' found"},
      {"ENABLE_H264=1\nEXTRA_FLAGS=--enable-h264",
       "the argument '--enable-h264' cannot be used multiple times"},
      {"BITRATE=8\nEXTRA_FLAGS=--bitrate=4",
       "the argument '--bitrate <BITRATE>' cannot be used multiple times"},
      {"EXTRA_FLAGS=--help", "help requested ('--help' or '-h' is not a setting)"},
      {"MAX_CLIENT_SIZE=2560",
       "invalid value '2560' for '--max-client-size <WxH>': expected WxH (e.g. 2560x1440), got "
       "'2560'"},
  };
  for (const auto& c : invalid) {
    auto p = write("bad.env", c.text);
    auto res = load_config_file(p);
    ASSERT_FALSE(res) << c.text;
    EXPECT_EQ(res.error().chain(),
              (Words{"config file " + p.string() + " produced invalid settings", c.cause}));
  }
  auto fixture = load_config_file(kFixtures / "empty_width.env");
  ASSERT_FALSE(fixture);
  EXPECT_EQ(fixture.error().message(), "config file " + (kFixtures / "empty_width.env").string() +
                                           " produced invalid settings");
}

TEST_F(SettingsFileLoad, ExportsHappenEvenWhenTheParseFails) {
  auto p = write("x.env", "GUARD_RL_MAX=3\nEXTRA_FLAGS=--nope\n");
  EXPECT_FALSE(load_config_file(p));
  EXPECT_EQ(base::env::get("QUORIX_GUARD_RL_MAX"), std::string("3"));
}

TEST_F(SettingsFileLoad, NulInAnExportedValueRejectsTheFile) {
  auto p = write("nul.env", std::string("STATS_PORT=1\0 2\n", 16));
  auto r = load_config_file(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "config file " + p.string() + " produced invalid settings");
  EXPECT_EQ(base::env::get("QUORIX_STATS_PORT"), std::nullopt);
}

TEST_F(SettingsFileLoad, ByteOrderMarkStaysInTheFirstKey) {
  auto r = load_config_file(kFixtures / "bom.env");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->enable_h264);
  EXPECT_TRUE(r->enable_aac);
}

}  // namespace
}  // namespace quorix
