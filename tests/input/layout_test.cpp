// Layout descriptions resolved against the xkb layouts, and translation through them:
// shifted keys, Option, Caps Lock and dead keys.
#include <gtest/gtest.h>

#include "server/src/input/keyboard_layout.hpp"
#include "tests/input/support.hpp"

namespace quorix::input {
namespace {

TEST(Layout, ParseKlid) {
  EXPECT_EQ(parse_klid("0x0407"), 0x0407u);
  EXPECT_EQ(parse_klid("0X0001040C"), 0x1040Cu);
  EXPECT_EQ(parse_klid("40c"), 0x40Cu);
  EXPECT_EQ(parse_klid("0"), 0u);
  EXPECT_FALSE(parse_klid("0x"));
  EXPECT_FALSE(parse_klid("0x123456789"));
  EXPECT_FALSE(parse_klid("0xG"));
  EXPECT_FALSE(parse_klid(""));
}

TEST(Layout, SourceIds) {
  for (std::string d : {" French ", "FR", "azerty", "0x040c", "0x0001040C"})
    EXPECT_EQ(layout_source_id(d), "com.apple.keylayout.French") << d;
  EXPECT_EQ(layout_source_id("0x0813"), "com.apple.keylayout.Belgian");
  EXPECT_EQ(layout_source_id("be"), "com.apple.keylayout.Belgian");
  EXPECT_EQ(layout_source_id("ansi"), "com.apple.keylayout.US");
  EXPECT_EQ(layout_source_id("swissgerman"), "com.apple.keylayout.SwissGerman");
  EXPECT_EQ(layout_source_id("0x0C0C"), "com.apple.keylayout.Canadian-CSA");
  EXPECT_EQ(layout_source_id("Com.Apple.Keylayout.German"), "Com.Apple.Keylayout.German");
  EXPECT_FALSE(layout_source_id("0x0418"));
  EXPECT_FALSE(layout_source_id("klingon"));
}

TEST(Layout, ResolveAndFallback) {
  kx_test::ScopedSink log;
  auto& sources = platform::input_sources();
  auto de = resolve_layout("de", sources);
  ASSERT_TRUE(de);
  EXPECT_EQ(de->id, "com.apple.keylayout.German");
  // A full-stop text is looked up as given: in the wrong case it is not installed.
  EXPECT_FALSE(resolve_layout("com.apple.keylayout.german", sources));
  // 0x0418 has neither an id nor a language.
  log.sink.take();
  EXPECT_FALSE(resolve_layout("0x0418", sources));
  auto events = log.sink.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::Warn);
  EXPECT_EQ(events[0].message,
            "could not resolve keyboard layout — falling back to the Mac's active input source");
  EXPECT_EQ(events[0].text("spec"), "0x0418");
  // A language-only match: a Windows id of a known language whose layout id is unknown.
  auto fr = resolve_layout("0x080C", sources);  // Belgian French → Belgian by id
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->id, "com.apple.keylayout.Belgian");
  auto lang = resolve_layout("0x100C", sources);  // Swiss French: language fr
  ASSERT_TRUE(lang);
  EXPECT_EQ(lang->id, "lang:fr");
}

TEST(Layout, GermanTranslation) {
  auto de = resolve_layout("0x0407", platform::input_sources());
  ASSERT_TRUE(de);
  struct Case {
    std::uint16_t vk;
    bool shift, option, caps;
    std::u16string text;
  };
  for (const auto& c : std::vector<Case>{{16, false, false, false, u"z"},  // Y position
                                         {6, false, false, false, u"y"},   // Z position
                                         {16, true, false, false, u"Z"},
                                         {16, false, false, true, u"Z"},
                                         {39, false, false, false, u"ä"},  // quote position
                                         {39, true, false, false, u"Ä"},
                                         {41, false, false, false, u"ö"},
                                         {33, false, false, false, u"ü"},
                                         {27, false, false, false, u"ß"},
                                         {19, true, false, false, u"\""},
                                         {12, false, true, false, u"@"},  // Option+Q
                                         {29, true, false, false, u"="}}) {
    auto t = de->translate(c.vk, c.shift, c.option, c.caps);
    ASSERT_TRUE(t) << c.vk;
    EXPECT_EQ(*t, c.text) << c.vk;
  }
}

TEST(Layout, DeadKeysCompose) {
  auto de = resolve_layout("de", platform::input_sources());
  ASSERT_TRUE(de);
  // The acute accent (right of ß) waits, then composes with e.
  auto dead = de->translate(24, false, false, false);
  ASSERT_TRUE(dead);
  EXPECT_EQ(*dead, u"");
  EXPECT_NE(de->dead_key_state, 0u);
  EXPECT_EQ(de->translate(14, false, false, false), u"é");
  EXPECT_EQ(de->dead_key_state, 0u);
  // The circumflex (left of 1) with a key it does not combine with gives both.
  EXPECT_EQ(de->translate(50, false, false, false), u"");
  EXPECT_EQ(de->translate(12, false, false, false), u"^q");
  auto fr = resolve_layout("fr", platform::input_sources());
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->translate(33, false, false, false), u"");  // dead circumflex
  EXPECT_EQ(fr->translate(14, false, false, false), u"ê");
}

}  // namespace
}  // namespace quorix::input
