#include "server/platform/event_poster.hpp"

#include <dlfcn.h>

#include <array>
#include <cstring>
#include <map>

#include "common/base/env.hpp"
#include "server/platform/displays.hpp"

// Xlib's macros (None, Bool, Status ...) come last so they cannot touch the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace quorix::platform {

// ---- sim -------------------------------------------------------------------------------

bool SimEventPoster::record(PostedEvent e) {
  std::lock_guard lock(mu_);
  if (fail_) return false;
  events_.push_back(std::move(e));
  return true;
}
bool SimEventPoster::post_key(const KeyEvent& event) { return record(event); }
bool SimEventPoster::post_mouse(const MouseEvent& event) { return record(event); }
bool SimEventPoster::post_scroll(const ScrollEvent& event) { return record(event); }
std::vector<PostedEvent> SimEventPoster::take() {
  std::lock_guard lock(mu_);
  return std::exchange(events_, {});
}
std::size_t SimEventPoster::size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}
void SimEventPoster::fail_creation(bool on) {
  std::lock_guard lock(mu_);
  fail_ = on;
}

// ---- key positions -----------------------------------------------------------------------

namespace {

struct KeyName {
  std::uint16_t keycode;
  const char* name;
};
// Mac virtual keycodes and the PC key at the same position (ANSI/ISO).
constexpr KeyName kKeyNames[] = {
    {0, "AC01"},   {1, "AC02"},   {2, "AC03"},   {3, "AC04"},   {4, "AC06"},   {5, "AC05"},
    {6, "AB01"},   {7, "AB02"},   {8, "AB03"},   {9, "AB04"},   {10, "LSGT"},  {11, "AB05"},
    {12, "AD01"},  {13, "AD02"},  {14, "AD03"},  {15, "AD04"},  {16, "AD06"},  {17, "AD05"},
    {18, "AE01"},  {19, "AE02"},  {20, "AE03"},  {21, "AE04"},  {22, "AE06"},  {23, "AE05"},
    {24, "AE12"},  {25, "AE09"},  {26, "AE07"},  {27, "AE11"},  {28, "AE08"},  {29, "AE10"},
    {30, "AD12"},  {31, "AD09"},  {32, "AD07"},  {33, "AD11"},  {34, "AD08"},  {35, "AD10"},
    {36, "RTRN"},  {37, "AC09"},  {38, "AC07"},  {39, "AC11"},  {40, "AC08"},  {41, "AC10"},
    {42, "BKSL"},  {43, "AB08"},  {44, "AB10"},  {45, "AB06"},  {46, "AB07"},  {47, "AB09"},
    {48, "TAB"},   {49, "SPCE"},  {50, "TLDE"},  {51, "BKSP"},  {53, "ESC"},   {54, "RWIN"},
    {55, "LWIN"},  {56, "LFSH"},  {57, "CAPS"},  {58, "LALT"},  {59, "LCTL"},  {60, "RTSH"},
    {61, "RALT"},  {62, "RCTL"},  {65, "KPDL"},  {67, "KPMU"},  {69, "KPAD"},  {75, "KPDV"},
    {76, "KPEN"},  {78, "KPSU"},  {81, "KPEQ"},  {82, "KP0"},   {83, "KP1"},   {84, "KP2"},
    {85, "KP3"},   {86, "KP4"},   {87, "KP5"},   {88, "KP6"},   {89, "KP7"},   {91, "KP8"},
    {92, "KP9"},   {96, "FK05"},  {97, "FK06"},  {98, "FK07"},  {99, "FK03"},  {100, "FK08"},
    {101, "FK09"}, {103, "FK11"}, {109, "FK10"}, {111, "FK12"}, {114, "INS"},  {115, "HOME"},
    {116, "PGUP"}, {117, "DELE"}, {118, "FK04"}, {119, "END"},  {120, "FK02"}, {121, "PGDN"},
    {122, "FK01"}, {123, "LEFT"}, {124, "RGHT"}, {125, "DOWN"}, {126, "UP"},
};

}  // namespace

std::optional<std::string> xkb_key_name_for_mac_keycode(std::uint16_t keycode) {
  for (const auto& k : kKeyNames)
    if (k.keycode == keycode) return std::string(k.name);
  return std::nullopt;
}

// ---- x11 -------------------------------------------------------------------------------

namespace {

struct XApi {
  Display* (*open)(const char*) = nullptr;
  int (*close)(Display*) = nullptr;
  int (*flush)(Display*) = nullptr;
  int (*sync)(Display*, Bool) = nullptr;
  int (*display_keycodes)(Display*, int*, int*) = nullptr;
  KeySym* (*get_mapping)(Display*, KeyCode, int, int*) = nullptr;
  int (*change_mapping)(Display*, int, int, KeySym*, int) = nullptr;
  int (*free)(void*) = nullptr;
  XkbDescPtr (*xkb_get_map)(Display*, unsigned int, unsigned int) = nullptr;
  Status (*xkb_get_names)(Display*, unsigned int, XkbDescPtr) = nullptr;
  void (*xkb_free_keyboard)(XkbDescPtr, unsigned int, Bool) = nullptr;
  Status (*xkb_get_state)(Display*, unsigned int, XkbStatePtr) = nullptr;
  Bool (*query_xtest)(Display*, int*, int*, int*, int*) = nullptr;
  int (*fake_key)(Display*, unsigned int, Bool, unsigned long) = nullptr;
  int (*fake_button)(Display*, unsigned int, Bool, unsigned long) = nullptr;
  int (*fake_motion)(Display*, int, int, int, unsigned long) = nullptr;
};

template <class F>
void bind(void* lib, const char* name, F& out) {
  if (lib) out = reinterpret_cast<F>(::dlsym(lib, name));
}

const XApi* xapi() {
  static const XApi api = [] {
    XApi a;
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    void* xtst = ::dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
    bind(x11, "XOpenDisplay", a.open);
    bind(x11, "XCloseDisplay", a.close);
    bind(x11, "XFlush", a.flush);
    bind(x11, "XSync", a.sync);
    bind(x11, "XDisplayKeycodes", a.display_keycodes);
    bind(x11, "XGetKeyboardMapping", a.get_mapping);
    bind(x11, "XChangeKeyboardMapping", a.change_mapping);
    bind(x11, "XFree", a.free);
    bind(x11, "XkbGetMap", a.xkb_get_map);
    bind(x11, "XkbGetNames", a.xkb_get_names);
    bind(x11, "XkbFreeKeyboard", a.xkb_free_keyboard);
    bind(x11, "XkbGetState", a.xkb_get_state);
    bind(xtst, "XTestQueryExtension", a.query_xtest);
    bind(xtst, "XTestFakeKeyEvent", a.fake_key);
    bind(xtst, "XTestFakeButtonEvent", a.fake_button);
    bind(xtst, "XTestFakeMotionEvent", a.fake_motion);
    return a;
  }();
  const XApi& a = api;
  if (!a.open || !a.close || !a.flush || !a.sync || !a.display_keycodes || !a.get_mapping ||
      !a.change_mapping || !a.free || !a.xkb_get_map || !a.xkb_get_names || !a.xkb_free_keyboard ||
      !a.xkb_get_state || !a.query_xtest || !a.fake_key || !a.fake_button || !a.fake_motion)
    return nullptr;
  return &api;
}

// The eight held-modifier device bits of the Mac event flags and the X key of each.
struct ModifierKey {
  std::uint64_t device_bit;
  std::uint64_t generic_bit;
  bool left;
  const char* name;
};
constexpr ModifierKey kModifierKeys[] = {
    {0x2, 0x20000, true, "LFSH"},  {0x4, 0x20000, false, "RTSH"},
    {0x1, 0x40000, true, "LCTL"},  {0x2000, 0x40000, false, "RCTL"},
    {0x20, 0x80000, true, "LALT"}, {0x40, 0x80000, false, "RALT"},
    {0x8, 0x100000, true, "LWIN"}, {0x10, 0x100000, false, "RWIN"},
};
constexpr std::uint64_t kCapsFlag = 0x10000;

class X11EventPoster final : public EventPoster {
 public:
  X11EventPoster(const XApi* api, Display* dpy) : x_(api), dpy_(dpy) {
    x_->display_keycodes(dpy_, &min_kc_, &max_kc_);
    if (XkbDescPtr desc = x_->xkb_get_map(dpy_, 0, XkbUseCoreKbd)) {
      if (x_->xkb_get_names(dpy_, XkbKeyNamesMask, desc) == Success && desc->names &&
          desc->names->keys) {
        for (int kc = desc->min_key_code; kc <= desc->max_key_code; ++kc) {
          char name[XkbKeyNameLength + 1] = {};
          std::memcpy(name, desc->names->keys[kc].name, XkbKeyNameLength);
          if (name[0]) by_name_.emplace(name, static_cast<KeyCode>(kc));
        }
      }
      x_->xkb_free_keyboard(desc, 0, True);
    }
    XkbStateRec state{};
    if (x_->xkb_get_state(dpy_, XkbUseCoreKbd, &state) == Success)
      caps_on_ = (state.locked_mods & LockMask) != 0;
    load_mapping();
  }
  ~X11EventPoster() override {
    std::lock_guard lock(mu_);
    set_held(0);
    restore_spares();
    x_->sync(dpy_, False);
    x_->close(dpy_);
  }

  bool post_key(const KeyEvent& e) override {
    std::lock_guard lock(mu_);
    if (!e.text.empty()) {
      if (e.kind == KeyEventKind::Down) type_text(e.text);
      x_->flush(dpy_);
      return true;
    }
    sync_flags(e.flags);
    if (e.kind != KeyEventKind::FlagsChanged && !is_modifier(e.keycode)) {
      KeyCode kc = keycode_for(e.keycode);
      if (kc != 0) x_->fake_key(dpy_, kc, e.kind == KeyEventKind::Down, CurrentTime);
    }
    x_->flush(dpy_);
    return true;
  }

  bool post_mouse(const MouseEvent& e) override {
    std::lock_guard lock(mu_);
    sync_flags(e.flags);
    // Buttons carry the pointer position; the pointer moves only when it is elsewhere.
    int x = static_cast<int>(e.x), y = static_cast<int>(e.y);
    if (!pointer_known_ || x != pointer_x_ || y != pointer_y_) {
      x_->fake_motion(dpy_, -1, x, y, CurrentTime);
      pointer_known_ = true;
      pointer_x_ = x;
      pointer_y_ = y;
    }
    unsigned button = e.button == 0 ? 1 : e.button == 1 ? 3 : 2;
    switch (e.type) {
      case MouseEventType::LeftDown:
      case MouseEventType::RightDown:
      case MouseEventType::OtherDown:
        x_->fake_button(dpy_, button, True, CurrentTime);
        break;
      case MouseEventType::LeftUp:
      case MouseEventType::RightUp:
      case MouseEventType::OtherUp:
        x_->fake_button(dpy_, button, False, CurrentTime);
        break;
      default:
        break;
    }
    x_->flush(dpy_);
    return true;
  }

  bool post_scroll(const ScrollEvent& e) override {
    std::lock_guard lock(mu_);
    sync_flags(e.flags);
    auto clicks = [&](std::int32_t lines, unsigned positive, unsigned negative) {
      unsigned b = lines > 0 ? positive : negative;
      for (std::int32_t i = 0; i < (lines > 0 ? lines : -lines); ++i) {
        x_->fake_button(dpy_, b, True, CurrentTime);
        x_->fake_button(dpy_, b, False, CurrentTime);
      }
    };
    clicks(e.wheel1, 4, 5);  // positive wheel 1 scrolls up
    clicks(e.wheel2, 6, 7);  // positive wheel 2 scrolls left
    x_->flush(dpy_);
    return true;
  }

 private:
  static bool is_modifier(std::uint16_t keycode) { return keycode >= 54 && keycode <= 62; }

  KeyCode by_key_name(const char* name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? 0 : it->second;
  }
  KeyCode keycode_for(std::uint16_t mac_keycode) const {
    auto name = xkb_key_name_for_mac_keycode(mac_keycode);
    return name ? by_key_name(name->c_str()) : 0;
  }

  // Which modifier keys the flags hold: a device bit names its side; a generic bit without
  // either device bit means the left key.
  static std::uint64_t wanted_keys(std::uint64_t flags) {
    std::uint64_t held = 0;
    for (std::size_t i = 0; i < std::size(kModifierKeys); ++i) {
      const auto& m = kModifierKeys[i];
      bool device = (flags & m.device_bit) != 0;
      bool generic_only = m.left && (flags & m.generic_bit) != 0 &&
                          (flags & kModifierKeys[i + 1].device_bit) == 0 &&
                          (flags & m.device_bit) == 0;
      if (device || generic_only) held |= 1u << i;
    }
    return held;
  }
  void set_held(std::uint64_t want) {
    for (std::size_t i = 0; i < std::size(kModifierKeys); ++i) {
      bool w = (want >> i) & 1;
      bool h = (held_ >> i) & 1;
      if (w == h) continue;
      if (KeyCode kc = by_key_name(kModifierKeys[i].name))
        x_->fake_key(dpy_, kc, w ? True : False, CurrentTime);
    }
    held_ = want;
  }
  void sync_flags(std::uint64_t flags) {
    set_held(wanted_keys(flags));
    bool caps = (flags & kCapsFlag) != 0;
    if (caps != caps_on_) {
      if (KeyCode kc = by_key_name("CAPS")) {
        x_->fake_key(dpy_, kc, True, CurrentTime);
        x_->fake_key(dpy_, kc, False, CurrentTime);
      }
      caps_on_ = caps;
    }
  }

  void load_mapping() {
    int count = max_kc_ - min_kc_ + 1;
    KeySym* syms = x_->get_mapping(dpy_, static_cast<KeyCode>(min_kc_), count, &per_);
    mapping_.clear();
    if (!syms) return;
    mapping_.assign(syms, syms + std::size_t(count) * std::size_t(per_));
    x_->free(syms);
  }
  KeySym sym_at(int kc, int level) const {
    if (per_ <= level) return NoSymbol;
    return static_cast<KeySym>(mapping_[std::size_t(kc - min_kc_) * std::size_t(per_) + level]);
  }

  static KeySym keysym_for(char32_t cp) {
    switch (cp) {
      case U'\r':
      case U'\n':
        return 0xFF0D;  // Return
      case U'\t':
        return 0xFF09;
      case U'\b':
        return 0xFF08;
      case 0x1B:
        return 0xFF1B;
      case 0x7F:
        return 0xFFFF;
      default:
        break;
    }
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
    return 0x01000000 | cp;
  }

  // A keycode and level (0 plain, 1 shifted) that types `sym`; binds a spare keycode when the
  // keymap has none.
  std::pair<KeyCode, int> locate(KeySym sym) {
    for (int kc = min_kc_; kc <= max_kc_ && !mapping_.empty(); ++kc)
      for (int level = 0; level < 2; ++level)
        if (sym_at(kc, level) == sym) return {static_cast<KeyCode>(kc), level};
    if (auto it = bound_.find(sym); it != bound_.end()) return {it->second, 0};
    // Spare keycodes: those without any symbol; used round-robin.
    std::vector<KeyCode> spares;
    for (int kc = max_kc_; kc >= min_kc_; --kc) {
      bool empty = true;
      for (int l = 0; l < per_; ++l) empty = empty && sym_at(kc, l) == NoSymbol;
      if (empty || spare_of_.count(static_cast<KeyCode>(kc)))
        spares.push_back(static_cast<KeyCode>(kc));
      if (spares.size() >= 8) break;
    }
    if (spares.empty()) return {0, 0};
    KeyCode kc = spares[next_spare_++ % spares.size()];
    if (auto old = spare_of_.find(kc); old != spare_of_.end()) bound_.erase(old->second);
    std::vector<KeySym> row(std::size_t(per_), NoSymbol);
    row[0] = sym;
    if (per_ > 1) row[1] = sym;
    x_->change_mapping(dpy_, kc, per_, row.data(), 1);
    x_->sync(dpy_, False);
    spare_of_[kc] = sym;
    bound_[sym] = kc;
    return {kc, 0};
  }
  void restore_spares() {
    for (auto& [kc, sym] : spare_of_) {
      std::vector<KeySym> row(std::size_t(per_), NoSymbol);
      x_->change_mapping(dpy_, kc, per_, row.data(), 1);
    }
    spare_of_.clear();
    bound_.clear();
  }

  static bool cased_letter(KeySym sym) {
    return (sym >= 'a' && sym <= 'z') || (sym >= 'A' && sym <= 'Z') ||
           (sym >= 0xC0 && sym <= 0xFE && sym != 0xD7 && sym != 0xF7 && sym != 0xDF);
  }

  // Types the text whatever modifiers the client holds: they are let go for the text and taken
  // again afterwards.
  void type_text(const std::u16string& text) {
    std::uint64_t saved = held_;
    set_held(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      char32_t cp = text[i];
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
          text[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        ++i;
      }
      KeySym sym = keysym_for(cp);
      auto [kc, level] = locate(sym);
      if (kc == 0) continue;
      bool shift = level == 1;
      if (caps_on_ && cased_letter(sym) && bound_.count(sym) == 0) shift = !shift;
      KeyCode shift_kc = by_key_name("LFSH");
      if (shift && shift_kc) x_->fake_key(dpy_, shift_kc, True, CurrentTime);
      x_->fake_key(dpy_, kc, True, CurrentTime);
      x_->fake_key(dpy_, kc, False, CurrentTime);
      if (shift && shift_kc) x_->fake_key(dpy_, shift_kc, False, CurrentTime);
    }
    set_held(saved);
  }

  const XApi* x_;
  Display* dpy_;
  std::mutex mu_;
  int min_kc_ = 8;
  int max_kc_ = 255;
  int per_ = 0;
  std::vector<KeySym> mapping_;
  std::map<std::string, KeyCode, std::less<>> by_name_;
  std::map<KeySym, KeyCode> bound_;
  std::map<KeyCode, KeySym> spare_of_;
  std::size_t next_spare_ = 0;
  std::uint64_t held_ = 0;
  bool caps_on_ = false;
  bool pointer_known_ = false;
  int pointer_x_ = 0;
  int pointer_y_ = 0;
};

}  // namespace

std::unique_ptr<EventPoster> open_x11_event_poster(const std::string& name) {
  const XApi* x = xapi();
  if (!x) return nullptr;
  Display* dpy = x->open(name.empty() ? nullptr : name.c_str());
  if (!dpy) return nullptr;
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!x->query_xtest(dpy, &ev, &err, &major, &minor)) {
    x->close(dpy);
    return nullptr;
  }
  return std::make_unique<X11EventPoster>(x, dpy);
}

EventPoster& event_poster() {
  static std::unique_ptr<EventPoster> p = []() -> std::unique_ptr<EventPoster> {
    if (selected_platform() == PlatformKind::X11) {
      if (auto x = open_x11_event_poster(base::env::get("DISPLAY").value_or(""))) return x;
    }
    return std::make_unique<SimEventPoster>();
  }();
  return *p;
}

}  // namespace quorix::platform
