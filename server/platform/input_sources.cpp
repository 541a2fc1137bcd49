#include "server/platform/input_sources.hpp"

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <map>
#include <mutex>

#include "common/base/utf16.hpp"
#include "server/platform/event_poster.hpp"

namespace quorix::platform {
namespace {

struct XkbLayoutName {
  const char* source;  // the name after "com.apple.keylayout."
  const char* layout;
  const char* variant;
};
constexpr XkbLayoutName kLayouts[] = {
    {"US", "us", ""},          {"British", "gb", ""},
    {"French", "fr", ""},      {"German", "de", ""},
    {"Spanish-ISO", "es", ""}, {"Italian", "it", ""},
    {"Portuguese", "pt", ""},  {"Brazilian", "br", ""},
    {"Dutch", "nl", ""},       {"Belgian", "be", ""},
    {"Swedish", "se", ""},     {"Norwegian", "no", ""},
    {"Danish", "dk", ""},      {"Finnish", "fi", ""},
    {"Russian", "ru", ""},     {"Polish", "pl", ""},
    {"Czech", "cz", ""},       {"Hungarian", "hu", ""},
    {"SwissGerman", "ch", ""}, {"Canadian-CSA", "ca", "multix"},
};
constexpr std::pair<const char*, const char*> kLanguageSources[] = {
    {"en", "US"},        {"fr", "French"},     {"de", "German"},    {"es", "Spanish-ISO"},
    {"it", "Italian"},   {"pt", "Portuguese"}, {"nl", "Dutch"},     {"sv", "Swedish"},
    {"nb", "Norwegian"}, {"da", "Danish"},     {"fi", "Finnish"},   {"ru", "Russian"},
    {"pl", "Polish"},    {"cs", "Czech"},      {"hu", "Hungarian"},
};
constexpr std::string_view kIdPrefix = "com.apple.keylayout.";

bool is_dead(xkb_keysym_t sym) { return sym >= XKB_KEY_dead_grave && sym <= XKB_KEY_dead_greek; }

void append_utf32(std::u16string& out, std::uint32_t cp) {
  if (cp == 0) return;
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(char16_t(0xD800 + (cp >> 10)));
    out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(char16_t(cp));
  }
}

class XkbLayout final : public LayoutData {
 public:
  XkbLayout(xkb_keymap* keymap, xkb_compose_table* compose) : keymap_(keymap), compose_(compose) {
    shift_ = xkb_keymap_mod_get_index(keymap_, XKB_MOD_NAME_SHIFT);
    caps_ = xkb_keymap_mod_get_index(keymap_, XKB_MOD_NAME_CAPS);
    level3_ = xkb_keymap_mod_get_index(keymap_, "Mod5");
  }
  ~XkbLayout() override { xkb_keymap_unref(keymap_); }

  std::optional<std::u16string> translate(std::uint16_t mac_keycode, std::uint32_t mods,
                                          std::uint32_t, std::uint32_t& dead) const override {
    auto name = xkb_key_name_for_mac_keycode(mac_keycode);
    if (!name) return std::nullopt;
    xkb_keycode_t kc = xkb_keymap_key_by_name(keymap_, name->c_str());
    if (kc == XKB_KEYCODE_INVALID) return std::nullopt;
    xkb_state* st = xkb_state_new(keymap_);
    if (!st) return std::nullopt;
    xkb_mod_mask_t depressed = 0, locked = 0;
    auto bit = [](xkb_mod_index_t i) { return i == XKB_MOD_INVALID ? 0u : (1u << i); };
    if (mods & kTranslateShift) depressed |= bit(shift_);
    if (mods & kTranslateOption) depressed |= bit(level3_);
    if (mods & kTranslateCaps) locked |= bit(caps_);
    xkb_state_update_mask(st, depressed, 0, locked, 0, 0, 0);
    xkb_keysym_t sym = xkb_state_key_get_one_sym(st, kc);
    std::uint32_t plain = xkb_state_key_get_utf32(st, kc);
    xkb_state_unref(st);

    std::u16string out;
    if (dead != 0) {
      xkb_keysym_t pending = dead;
      dead = 0;
      if (compose_) {
        xkb_compose_state* cs = xkb_compose_state_new(compose_, XKB_COMPOSE_STATE_NO_FLAGS);
        xkb_compose_state_feed(cs, pending);
        xkb_compose_state_feed(cs, sym);
        std::u16string composed = composed_text(cs);
        xkb_compose_state_unref(cs);
        if (!composed.empty()) return composed;
      }
      // No composition: the accent on its own, then the key as it is.
      append_utf32(out, spacing(pending));
      if (is_dead(sym))
        append_utf32(out, spacing(sym));
      else
        append_utf32(out, plain);
      return out;
    }
    if (is_dead(sym)) {
      dead = sym;
      return out;
    }
    append_utf32(out, plain);
    return out;
  }

 private:
  std::uint32_t spacing(xkb_keysym_t dead_sym) const {
    if (!compose_) return 0;
    xkb_compose_state* cs = xkb_compose_state_new(compose_, XKB_COMPOSE_STATE_NO_FLAGS);
    xkb_compose_state_feed(cs, dead_sym);
    xkb_compose_state_feed(cs, XKB_KEY_space);
    std::u16string text = composed_text(cs);
    xkb_compose_state_unref(cs);
    return text.size() == 1 ? std::uint32_t(text[0]) : 0;
  }
  static std::u16string composed_text(xkb_compose_state* cs) {
    if (xkb_compose_state_get_status(cs) != XKB_COMPOSE_COMPOSED) return {};
    char buf[64] = {};
    int n = xkb_compose_state_get_utf8(cs, buf, sizeof buf);
    if (n <= 0 || std::size_t(n) >= sizeof buf) return {};
    return base::utf8_to_utf16(std::string_view(buf, std::size_t(n)));
  }

  xkb_keymap* keymap_;
  xkb_compose_table* compose_;
  xkb_mod_index_t shift_, caps_, level3_;
};

class XkbInputSources final : public InputSources {
 public:
  XkbInputSources() {
    ctx_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (ctx_)
      compose_ =
          xkb_compose_table_new_from_locale(ctx_, "en_US.UTF-8", XKB_COMPOSE_COMPILE_NO_FLAGS);
  }
  ~XkbInputSources() override {
    cache_.clear();
    if (compose_) xkb_compose_table_unref(compose_);
    if (ctx_) xkb_context_unref(ctx_);
  }

  std::shared_ptr<const LayoutData> source_by_id(std::string_view id) override {
    if (!id.starts_with(kIdPrefix)) return nullptr;
    std::string_view name = id.substr(kIdPrefix.size());
    for (const auto& l : kLayouts)
      if (name == l.source) return compile(l);
    return nullptr;
  }
  std::shared_ptr<const LayoutData> source_for_language(std::string_view language) override {
    for (const auto& [lang, source] : kLanguageSources)
      if (language == lang) return source_by_id(std::string(kIdPrefix) + source);
    return nullptr;
  }
  std::uint32_t keyboard_type() override { return 40; }  // an ANSI keyboard

 private:
  std::shared_ptr<const LayoutData> compile(const XkbLayoutName& l) {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(l.source); it != cache_.end()) return it->second;
    if (!ctx_) return nullptr;
    xkb_rule_names names{};
    names.rules = "evdev";
    names.model = "pc105";
    names.layout = l.layout;
    names.variant = l.variant;
    xkb_keymap* km = xkb_keymap_new_from_names(ctx_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    std::shared_ptr<const LayoutData> data;
    if (km) data = std::make_shared<XkbLayout>(km, compose_);
    cache_.emplace(l.source, data);
    return data;
  }

  std::mutex mu_;
  xkb_context* ctx_ = nullptr;
  xkb_compose_table* compose_ = nullptr;
  std::map<std::string, std::shared_ptr<const LayoutData>, std::less<>> cache_;
};

}  // namespace

InputSources& input_sources() {
  static XkbInputSources sources;
  return sources;
}

}  // namespace quorix::platform
