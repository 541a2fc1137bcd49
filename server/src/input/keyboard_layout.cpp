#include "server/src/input/keyboard_layout.hpp"

#include <utility>

#include "common/base/log.hpp"
#include "common/base/utf16.hpp"

namespace quorix::input {
namespace {

constexpr std::string_view kPrefix = "com.apple.keylayout.";

struct Row {
  std::string_view names[4];
  std::string_view target;
};
constexpr Row kShortNames[] = {
    {{"us", "en", "ansi", "english"}, "US"},
    {{"uk", "gb", "british"}, "British"},
    {{"fr", "french", "azerty"}, "French"},
    {{"de", "german", "qwertz"}, "German"},
    {{"es", "spanish"}, "Spanish-ISO"},
    {{"it", "italian"}, "Italian"},
    {{"pt", "portuguese"}, "Portuguese"},
    {{"br", "brazilian"}, "Brazilian"},
    {{"nl", "dutch"}, "Dutch"},
    {{"be", "belgian"}, "Belgian"},
    {{"se", "swedish"}, "Swedish"},
    {{"no", "norwegian"}, "Norwegian"},
    {{"dk", "danish"}, "Danish"},
    {{"fi", "finnish"}, "Finnish"},
    {{"ru", "russian"}, "Russian"},
    {{"pl", "polish"}, "Polish"},
    {{"cz", "czech"}, "Czech"},
    {{"hu", "hungarian"}, "Hungarian"},
    {{"ch", "swiss", "swissgerman"}, "SwissGerman"},
};
constexpr std::pair<std::uint16_t, std::string_view> kWindowsIds[] = {
    {0x0405, "Czech"},        {0x0406, "Danish"},  {0x0407, "German"},    {0x0409, "US"},
    {0x040A, "Spanish-ISO"},  {0x040B, "Finnish"}, {0x040C, "French"},    {0x040E, "Hungarian"},
    {0x0410, "Italian"},      {0x0413, "Dutch"},   {0x0414, "Norwegian"}, {0x0415, "Polish"},
    {0x0416, "Brazilian"},    {0x0419, "Russian"}, {0x041D, "Swedish"},   {0x0807, "SwissGerman"},
    {0x0809, "British"},      {0x080C, "Belgian"}, {0x0813, "Belgian"},   {0x0816, "Portuguese"},
    {0x0C0C, "Canadian-CSA"},
};
struct LangRow {
  std::string_view names[6];
  std::string_view language;
};
constexpr LangRow kLanguageNames[] = {
    {{"us", "en", "uk", "gb", "english", "british"}, "en"},
    {{"fr", "french", "azerty"}, "fr"},
    {{"de", "ch", "swiss", "german", "qwertz", "swissgerman"}, "de"},
    {{"es", "spanish"}, "es"},
    {{"it", "italian"}, "it"},
    {{"pt", "br", "brazilian", "portuguese"}, "pt"},
    {{"nl", "be", "dutch", "belgian"}, "nl"},
    {{"se", "swedish"}, "sv"},
    {{"no", "norwegian"}, "nb"},
    {{"dk", "danish"}, "da"},
    {{"fi", "finnish"}, "fi"},
    {{"ru", "russian"}, "ru"},
    {{"pl", "polish"}, "pl"},
    {{"cz", "czech"}, "cs"},
    {{"hu", "hungarian"}, "hu"},
};
constexpr std::pair<std::uint16_t, std::string_view> kLanguageIds[] = {
    {0x05, "cs"}, {0x06, "da"}, {0x07, "de"}, {0x09, "en"}, {0x0A, "es"},
    {0x0B, "fi"}, {0x0C, "fr"}, {0x0E, "hu"}, {0x10, "it"}, {0x13, "nl"},
    {0x14, "nb"}, {0x15, "pl"}, {0x16, "pt"}, {0x19, "ru"}, {0x1D, "sv"},
};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::optional<std::string_view> language_of(std::string_view lower) {
  for (const auto& r : kLanguageNames)
    for (auto n : r.names)
      if (!n.empty() && n == lower) return r.language;
  if (auto v = parse_klid(lower)) {
    for (const auto& [id, lang] : kLanguageIds)
      if (id == (*v & 0x3FF)) return lang;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> parse_klid(std::string_view text) {
  if (text.size() > 1 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + std::uint32_t(d);
  }
  return v;
}

std::optional<std::string> layout_source_id(std::string_view description) {
  std::string_view text = base::trim_unicode_space(description);
  if (text.find('.') != std::string_view::npos) return std::string(text);
  std::string lower = ascii_lower(text);
  for (const auto& r : kShortNames)
    for (auto n : r.names)
      if (!n.empty() && n == lower) return std::string(kPrefix) + std::string(r.target);
  if (auto v = parse_klid(lower)) {
    for (const auto& [id, target] : kWindowsIds)
      if (id == (*v & 0xFFFF)) return std::string(kPrefix) + std::string(target);
  }
  return std::nullopt;
}

std::optional<KeyboardLayout> resolve_layout(std::string_view description,
                                             platform::InputSources& sources) {
  std::uint32_t kbd_type = sources.keyboard_type();
  std::string_view text = base::trim_unicode_space(description);
  if (auto id = layout_source_id(text)) {
    if (auto data = sources.source_by_id(*id))
      return KeyboardLayout{*id, std::move(data), kbd_type, 0};
  }
  if (auto lang = language_of(ascii_lower(text))) {
    if (auto data = sources.source_for_language(*lang))
      return KeyboardLayout{"lang:" + std::string(*lang), std::move(data), kbd_type, 0};
  }
  KX_WARN("quorix::keyboard_layout::macos",
          "could not resolve keyboard layout — falling back to the Mac's active input source",
          kv("spec", std::string(text)));
  return std::nullopt;
}

std::optional<std::u16string> KeyboardLayout::translate(std::uint16_t keycode, bool shift,
                                                        bool option, bool caps) {
  if (!data) return std::nullopt;
  std::uint32_t mods = (shift ? platform::kTranslateShift : 0u) |
                       (caps ? platform::kTranslateCaps : 0u) |
                       (option ? platform::kTranslateOption : 0u);
  return data->translate(keycode, mods, kbd_type, dead_key_state);
}

}  // namespace quorix::input
