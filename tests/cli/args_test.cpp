// Option parser: defaults, every option's edge cases, usage-error texts, value parsers, help.
#include "server/src/args.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "server/src/help_text.hpp"

namespace quorix {
namespace {

ParseOutcome parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/local/bin/kx-rdpd");
  return parse_args(words);
}

TEST(Args, NoArgumentsGivesTheDefaults) {
  auto out = parse({});
  ASSERT_EQ(out.status, ParseStatus::Ok) << out.output;
  const Args& a = out.args;
  EXPECT_EQ(a.bind.to_string(), "127.0.0.1:3390");
  EXPECT_EQ(a.cursor_scale, 1.0);
  EXPECT_EQ(a.bitrate, 6u);
  EXPECT_EQ(a.keyframe_interval, 2.0f);
  EXPECT_EQ(a.keyframe_change_pct, 20u);
  EXPECT_EQ(a.keyframe_click_pct, 5u);
  EXPECT_EQ(a.keyframe_click_window_ms, 400u);
  EXPECT_EQ(a.h264_frames_in_flight, 2u);
  EXPECT_EQ(a.flush_frames, 4u);
  EXPECT_EQ(a.aac_bitrate, 128000u);
  EXPECT_TRUE(a.no_remap_apps.empty());
  EXPECT_FALSE(a.width || a.height || a.fps || a.username || a.password || a.x11_display ||
               a.openh264_lib || a.cert_dir || a.cert || a.key || a.log_dir || a.audit_file ||
               a.max_client_size || a.keyboard_layout || a.config);
  // The record's own initialisers agree with the parser's defaults.
  EXPECT_EQ(a, Args{});
  EXPECT_EQ(out.exit_code(), 0);
}

TEST(Args, TableHasEveryOptionOnce) {
  auto table = option_table();
  EXPECT_EQ(table.size(), 67u);
  size_t flags = 0, values = 0, lists = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    for (size_t j = i + 1; j < table.size(); ++j) EXPECT_NE(table[i].long_name, table[j].long_name);
    switch (table[i].kind) {
      case OptionKind::Flag:
        ++flags;
        break;
      case OptionKind::Value:
        ++values;
        break;
      case OptionKind::List:
        ++lists;
        break;
    }
    EXPECT_FALSE(option_help(table[i].long_name).empty()) << table[i].long_name;
  }
  EXPECT_EQ(flags, 41u);
  EXPECT_EQ(values, 25u);
  EXPECT_EQ(lists, 1u);
}

// A word that sets each option: flags alone, value options with a valid value.
std::vector<std::string> words_for(const OptionDef& def) {
  std::vector<std::string> w{"--" + std::string(def.long_name)};
  if (def.kind == OptionKind::Flag) return w;
  std::string_view n = def.long_name;
  if (n == "bind")
    w.push_back("0.0.0.0:3390");
  else if (n == "max-client-size")
    w.push_back("1920x1080");
  else if (n == "cursor-scale" || n == "keyframe-interval")
    w.push_back("1.5");
  else if (n == "width" || n == "height" || n == "fps" || n == "bitrate" ||
           n.find("pct") != std::string_view::npos || n.find("ms") != std::string_view::npos ||
           n.find("frames") != std::string_view::npos || n == "aac-bitrate")
    w.push_back("300");
  else
    w.push_back("value");
  return w;
}

TEST(Args, EveryOptionGivenTwiceIsAUsageErrorExceptTheList) {
  for (const auto& def : option_table()) {
    auto once = words_for(def);
    auto out1 = parse(once);
    EXPECT_EQ(out1.status, ParseStatus::Ok) << def.long_name << ": " << out1.output;
    auto twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    auto out2 = parse(twice);
    if (def.kind == OptionKind::List) {
      EXPECT_EQ(out2.status, ParseStatus::Ok) << def.long_name;
      continue;
    }
    EXPECT_EQ(out2.status, ParseStatus::UsageError) << def.long_name;
    EXPECT_EQ(out2.exit_code(), 2);
    EXPECT_EQ(out2.reason, "the argument '" + def.display() + "' cannot be used multiple times");
  }
}

TEST(Args, EveryFlagRefusesAValue) {
  for (const auto& def : option_table()) {
    if (def.kind != OptionKind::Flag) continue;
    auto out = parse({"--" + std::string(def.long_name) + "=1"});
    EXPECT_EQ(out.status, ParseStatus::UsageError) << def.long_name;
    EXPECT_EQ(out.reason, "unexpected value '1' for '--" + std::string(def.long_name) +
                              "' found; no more were expected");
  }
}

TEST(Args, EveryValueOptionNeedsAValue) {
  for (const auto& def : option_table()) {
    if (def.kind == OptionKind::Flag) continue;
    auto out = parse({"--" + std::string(def.long_name)});
    EXPECT_EQ(out.reason, "a value is required for '" + def.display() + "' but none was supplied")
        << def.long_name;
    // An option word where the value should be is not taken as the value.
    auto out2 = parse({"--" + std::string(def.long_name), "--hidpi"});
    EXPECT_EQ(out2.status, ParseStatus::UsageError) << def.long_name;
  }
}

struct Accepted {
  std::vector<std::string> words;
  std::function<bool(const Args&)> check;
};

TEST(Args, AcceptedValues) {
  const std::vector<Accepted> cases = {
      {{"-v"}, [](const Args& a) { return a.verbose; }},
      {{"--verbose"}, [](const Args& a) { return a.verbose; }},
      {{"--bind", "0.0.0.0:3390"},
       [](const Args& a) { return a.bind.to_string() == "0.0.0.0:3390"; }},
      {{"--bind=[::]:3390"},
       [](const Args& a) { return a.bind.v6 && a.bind.to_string() == "[::]:3390"; }},
      {{"--bind", "[::1]:1"},
       [](const Args& a) { return a.bind.is_loopback() && a.bind.port == 1; }},
      {{"--width", "100"}, [](const Args& a) { return a.width == 100; }},
      {{"--width", "+65535"}, [](const Args& a) { return a.width == 65535; }},
      {{"--height=0"}, [](const Args& a) { return a.height == 0; }},
      {{"--fps", "4294967295"}, [](const Args& a) { return a.fps == 4294967295u; }},
      {{"--cursor-scale", "1.5e0"}, [](const Args& a) { return a.cursor_scale == 1.5; }},
      {{"--cursor-scale", "+2"}, [](const Args& a) { return a.cursor_scale == 2.0; }},
      {{"--keyframe-interval", "0.5"}, [](const Args& a) { return a.keyframe_interval == 0.5f; }},
      {{"--keyframe-change-pct", "+18446744073709551615"},
       [](const Args& a) { return a.keyframe_change_pct == 18446744073709551615ull; }},
      {{"--aac-bitrate", "96000"}, [](const Args& a) { return a.aac_bitrate == 96000u; }},
      {{"--password", ""}, [](const Args& a) { return a.password == std::string(); }},
      {{"--password=a=b"}, [](const Args& a) { return a.password == std::string("a=b"); }},
      {{"--username", "-"}, [](const Args& a) { return a.username == std::string("-"); }},
      {{"--cert-dir", std::string("/tmp/\xff")},
       [](const Args& a) { return a.cert_dir->string() == "/tmp/\xff"; }},
      {{"--no-remap-apps", "a,b", "--no-remap-apps", "c"},
       [](const Args& a) {
         return a.no_remap_apps == std::vector<std::string>{"a", "b", "c"};
       }},
      {{"--no-remap-apps", "a, b,"},
       [](const Args& a) {
         return a.no_remap_apps == std::vector<std::string>{"a", " b", ""};
       }},
      {{"--max-client-size", "2560x1440"},
       [](const Args& a) {
         return a.max_client_size == ClientSize{2560, 1440};
       }},
      {{"--max-client-size", " 1920 X 1080 "},
       [](const Args& a) {
         return a.max_client_size == ClientSize{1920, 1080};
       }},
      {{"--max-client-size", "+1920x+1080"},
       [](const Args& a) {
         return a.max_client_size == ClientSize{1920, 1080};
       }},
      {{"--max-client-size", "8192x200"},
       [](const Args& a) {
         return a.max_client_size == ClientSize{8192, 200};
       }},
      {{"--no-keyframe-on-change", "--lazy-paste"},
       [](const Args& a) { return a.no_keyframe_on_change_compat && a.lazy_paste_compat; }},
      {{"--config", "x.env", "--bind", "0.0.0.0:1"},
       [](const Args& a) { return a.config->string() == "x.env"; }},
      {{"--"}, [](const Args& a) { return a == Args{}; }},
  };
  for (const auto& c : cases) {
    auto out = parse(c.words);
    ASSERT_EQ(out.status, ParseStatus::Ok) << c.words[0] << ": " << out.output;
    EXPECT_TRUE(c.check(out.args)) << c.words[0] << " " << (c.words.size() > 1 ? c.words[1] : "");
  }
}

struct Refused {
  std::vector<std::string> words;
  std::string reason;
};

TEST(Args, UsageErrorsNameTheOptionValueAndReason) {
  const std::vector<Refused> cases = {
      {{"--version"}, "unexpected argument '--version' found"},
      {{"--bogus=1"}, "unexpected argument '--bogus' found"},
      {{"-x"}, "unexpected argument '-x' found"},
      {{"positional"}, "unexpected argument 'positional' found"},
      {{"--", "x"}, "unexpected argument 'x' found"},
      {{"--Verbose"}, "unexpected argument '--Verbose' found"},
      {{"-vv"}, "the argument '--verbose' cannot be used multiple times"},
      {{"-v", "--verbose"}, "the argument '--verbose' cannot be used multiple times"},
      {{"--bind", "localhost:3390"},
       "invalid value 'localhost:3390' for '--bind <BIND>': invalid socket address syntax"},
      {{"--bind", ""}, "invalid value '' for '--bind <BIND>': invalid socket address syntax"},
      {{"--bind", "::1:3390"},
       "invalid value '::1:3390' for '--bind <BIND>': invalid socket address syntax"},
      {{"--bind", "127.0.0.1:65536"},
       "invalid value '127.0.0.1:65536' for '--bind <BIND>': invalid socket address syntax"},
      {{"--bind", "127.0.0.1"},
       "invalid value '127.0.0.1' for '--bind <BIND>': invalid socket address syntax"},
      {{"--width", "70000"},
       "invalid value '70000' for '--width <WIDTH>': 70000 is not in 0..=65535"},
      {{"--width", "-1"}, "invalid value '-1' for '--width <WIDTH>': -1 is not in 0..=65535"},
      {{"--width", "1.5"},
       "invalid value '1.5' for '--width <WIDTH>': invalid digit found in string"},
      {{"--width="},
       "invalid value '' for '--width <WIDTH>': cannot parse integer from empty string"},
      {{"--fps", "4294967296"},
       "invalid value '4294967296' for '--fps <FPS>': 4294967296 is not in 0..=4294967295"},
      {{"--fps", "99999999999999999999"},
       "invalid value '99999999999999999999' for '--fps <FPS>': number too large to fit in target "
       "type"},
      {{"--keyframe-change-pct", "-1"},
       "invalid value '-1' for '--keyframe-change-pct <KEYFRAME_CHANGE_PCT>': invalid digit found "
       "in string"},
      {{"--keyframe-click-window-ms", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--keyframe-click-window-ms "
       "<KEYFRAME_CLICK_WINDOW_MS>': number too "
       "large to fit in target type"},
      {{"--cursor-scale", "abc"},
       "invalid value 'abc' for '--cursor-scale <CURSOR_SCALE>': invalid float literal"},
      {{"--cursor-scale", " 1"},
       "invalid value ' 1' for '--cursor-scale <CURSOR_SCALE>': invalid float literal"},
      {{"--keyframe-interval", "0x10"},
       "invalid value '0x10' for '--keyframe-interval <KEYFRAME_INTERVAL>': invalid float literal"},
      {{"--max-client-size", "2560"},
       "invalid value '2560' for '--max-client-size <WxH>': expected WxH (e.g. 2560x1440), got "
       "'2560'"},
      {{"--max-client-size", "100x1440"},
       "invalid value '100x1440' for '--max-client-size <WxH>': width 100 is outside the RDP "
       "desktop band 200..=8192 "
       "(MS-RDPBCGR)"},
      {{"--max-client-size", "1920x1080x2"},
       "invalid value '1920x1080x2' for '--max-client-size <WxH>': height '1080x2' is not a number "
       "in 0..=65535"},
      {{"--max-client-size", "70000x1080"},
       "invalid value '70000x1080' for '--max-client-size <WxH>': width '70000' is not a number in "
       "0..=65535"},
      {{"--max-client-size", "ABCx100"},
       "invalid value 'ABCx100' for '--max-client-size <WxH>': width 'abc' is not a number in "
       "0..=65535"},
      {{"--username", std::string("\xc3\x28")},
       "invalid UTF-8 was detected in one or more arguments"},
      {{"--width", std::string("\xff")}, "invalid UTF-8 was detected in one or more arguments"},
      {{"--bind"}, "a value is required for '--bind <BIND>' but none was supplied"},
      {{"--hidpi=yes"}, "unexpected value 'yes' for '--hidpi' found; no more were expected"},
      {{"--help=1"}, "unexpected value '1' for '--help' found; no more were expected"},
  };
  for (const auto& c : cases) {
    auto out = parse(c.words);
    ASSERT_EQ(out.status, ParseStatus::UsageError) << c.words[0];
    EXPECT_EQ(out.reason, c.reason);
    EXPECT_EQ(out.output,
              "error: " + c.reason +
                  "\n\nUsage: kx-rdpd [OPTIONS]\n\nFor more information, try '--help'.\n");
    EXPECT_EQ(out.exit_code(), 2);
  }
}

TEST(Args, HelpRequests) {
  auto s = parse({"-h"});
  auto l = parse({"--help"});
  EXPECT_EQ(s.status, ParseStatus::Help);
  EXPECT_EQ(l.status, ParseStatus::Help);
  EXPECT_EQ(s.exit_code(), 0);
  EXPECT_EQ(s.output, render_help("kx-rdpd", HelpForm::Short));
  EXPECT_EQ(l.output, render_help("kx-rdpd", HelpForm::Long));
  EXPECT_NE(s.output, l.output);
  // Help wins over later arguments, an earlier error wins over help.
  EXPECT_EQ(parse({"--hidpi", "--help", "--bogus"}).status, ParseStatus::Help);
  EXPECT_EQ(parse({"--bogus", "--help"}).status, ParseStatus::UsageError);
  EXPECT_EQ(parse({"-vh"}).status, ParseStatus::Help);
}

TEST(Args, ProgramNameInUsageLines) {
  std::vector<std::string> argv{"quorix", "--nope"};
  EXPECT_NE(parse_args(argv).output.find("Usage: quorix [OPTIONS]"), std::string::npos);
  argv[0] = "/a/b/\xff";
  EXPECT_NE(parse_args(argv).output.find("Usage: quorix [OPTIONS]"), std::string::npos);
  std::vector<std::string> empty;
  EXPECT_EQ(parse_args(empty).status, ParseStatus::Ok);
}

TEST(ValueParsers, PixelCount) {
  EXPECT_EQ(*parse_pixel_count("1920"), 1920u);
  EXPECT_EQ(*parse_pixel_count("+200"), 200u);
  EXPECT_EQ(*parse_pixel_count("8192"), 8192u);
  struct Bad {
    std::string text;
    std::vector<std::string> chain;
  };
  const std::vector<Bad> bad = {
      {"", {"`` is not a pixel count", "cannot parse integer from empty string"}},
      {" 1920", {"` 1920` is not a pixel count", "invalid digit found in string"}},
      {"abc", {"`abc` is not a pixel count", "invalid digit found in string"}},
      {"+", {"`+` is not a pixel count", "invalid digit found in string"}},
      {"-5", {"`-5` is not a pixel count", "invalid digit found in string"}},
      {"4294967296",
       {"`4294967296` is not a pixel count", "number too large to fit in target type"}},
      {"199", {"199 is outside 200..=8192"}},
      {"8193", {"8193 is outside 200..=8192"}},
      {"4294967295", {"4294967295 is outside 200..=8192"}},
  };
  for (const auto& b : bad) {
    auto r = parse_pixel_count(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().chain(), b.chain) << b.text;
  }
}

TEST(ValueParsers, DesktopDimension) {
  EXPECT_EQ(*parse_desktop_dimension(" 200 ", "width"), 200u);
  EXPECT_EQ(parse_desktop_dimension("+", "height").error().message(),
            "height '+' is not a number in 0..=65535");
  EXPECT_EQ(parse_desktop_dimension("", "height").error().message(),
            "height '' is not a number in 0..=65535");
  EXPECT_EQ(parse_desktop_dimension("-200", "width").error().message(),
            "width '-200' is not a number in 0..=65535");
  EXPECT_EQ(parse_desktop_dimension("65536", "width").error().message(),
            "width '65536' is not a number in 0..=65535");
  EXPECT_EQ(parse_desktop_dimension("65535", "width").error().message(),
            "width 65535 is outside the RDP desktop band 200..=8192 (MS-RDPBCGR)");
  EXPECT_EQ(parse_desktop_dimension("0", "height").error().message(),
            "height 0 is outside the RDP desktop band 200..=8192 (MS-RDPBCGR)");
}

TEST(ValueParsers, ClientSizeTrimsUnicodeSpace) {
  EXPECT_EQ(*parse_client_size("\u3000640x480\u00a0"), (ClientSize{640, 480}));
  EXPECT_EQ(parse_client_size(" 2560 ").error().message(),
            "expected WxH (e.g. 2560x1440), got ' 2560 '");
  EXPECT_EQ(parse_client_size("x").error().message(), "width '' is not a number in 0..=65535");
}

TEST(ValueParsers, SocketAddress) {
  EXPECT_TRUE(parse_socket_address("127.0.0.2:3390")->is_loopback());
  EXPECT_FALSE(parse_socket_address("0.0.0.0:3390")->is_loopback());
  EXPECT_FALSE(parse_socket_address("[::]:3390")->is_loopback());
  EXPECT_EQ(parse_socket_address("[::ffff:1.2.3.4]:9")->to_string(), "[::ffff:1.2.3.4]:9");
  for (const char* bad : {"127.0.0.01:1", "1.2.3:1", "[::1]", "[::1]:", "[::1]:+1", "1.2.3.4:-1",
                          "host:1", ":1", "[fe80::1%eth0]:1", "1.2.3.4 :1"}) {
    EXPECT_FALSE(parse_socket_address(bad)) << bad;
  }
}

TEST(ValueParsers, UnicodeSpace) {
  EXPECT_EQ(trim_unicode_space("\t\u2028 a b \u205f\r\n"), "a b");
  EXPECT_EQ(trim_unicode_space("\ufeffa"), "\ufeffa");  // a byte-order mark is not white space
  EXPECT_EQ(trim_unicode_space("\u0085"), "");
  EXPECT_EQ(split_unicode_space("  -v\u00a0--bitrate\t\t8 "),
            (std::vector<std::string>{"-v", "--bitrate", "8"}));
  EXPECT_EQ(trim_unicode_space("\xff "), "\xff");
}

struct HelpEntry {
  const char* display;
  const char* text;
  const char* default_text;
  bool hidden;
};
const HelpEntry kExpectedHelp[] = {
#include "help_expectations.inc"
};

TEST(Help, EveryOptionWithItsTextAndDefault) {
  for (auto form : {HelpForm::Short, HelpForm::Long}) {
    std::string help = render_help("kx-rdpd", form);
    ASSERT_TRUE(
        help.starts_with("Native RDP server for macOS\n\nUsage: kx-rdpd [OPTIONS]\n\nOptions:\n"));
    for (const auto& e : kExpectedHelp) {
      std::string head = std::string(e.display);
      std::string block = "      " + head + "\n          ";
      if (e.hidden) {
        EXPECT_EQ(help.find("      " + head + "\n"), std::string::npos) << head;
        continue;
      }
      if (head == "--virtual-display" && form == HelpForm::Long) continue;
      block += e.text;
      if (*e.default_text) block += std::string(" [default: ") + e.default_text + "]";
      block += "\n";
      EXPECT_NE(help.find(block), std::string::npos) << head;
    }
    EXPECT_NE(help.find("  -v, --verbose\n          "), std::string::npos);
    EXPECT_NE(help.find("  -h, --help\n"), std::string::npos);
  }
  std::string long_help = render_help("kx-rdpd", HelpForm::Long);
  std::string_view long_text = option_long_help("virtual-display");
  auto gap = long_text.find("\n\n");
  ASSERT_NE(gap, std::string_view::npos);
  std::string expected = "      --virtual-display\n          " +
                         std::string(long_text.substr(0, gap)) + "\n\n          " +
                         std::string(long_text.substr(gap + 2)) + "\n";
  EXPECT_NE(long_help.find(expected), std::string::npos);
  EXPECT_EQ(render_help("kx-rdpd", HelpForm::Short).find("Requires --width and --height"),
            std::string::npos);
}

}  // namespace
}  // namespace quorix
