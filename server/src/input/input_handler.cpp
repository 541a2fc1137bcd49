#include "server/src/input/input_handler.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "common/base/log.hpp"
#include "server/src/input/app_switcher.hpp"
#include "server/src/input/mac_hotkeys.hpp"
#include "server/src/input/remap.hpp"
#include "server/src/input/window_focus.hpp"

namespace quorix::input {
namespace {

constexpr std::string_view kTarget = "quorix::input";
constexpr std::string_view kMacTarget = "quorix::input::macos";
constexpr std::uint64_t kClickWindowMs = 500;
constexpr double kClickSlop = 5.0;
constexpr auto kBoundsLifetime = std::chrono::milliseconds(250);

std::string hex8(std::uint64_t v) { return fmt::format("0x{:08X}", v); }

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  std::int64_t s = std::int64_t(a) + std::int64_t(b);
  return std::int32_t(std::clamp<std::int64_t>(s, std::numeric_limits<std::int32_t>::min(),
                                               std::numeric_limits<std::int32_t>::max()));
}

// The kind of a mouse event, for the log (no coordinates).
const char* mouse_kind(const tessel::MouseEvent& e) {
  static constexpr const char* kNames[] = {"Move",           "RightPressed",    "RightReleased",
                                           "LeftPressed",    "LeftReleased",    "MiddlePressed",
                                           "MiddleReleased", "Button4Pressed",  "Button4Released",
                                           "Button5Pressed", "Button5Released", "VerticalScroll",
                                           "Scroll",         "RelMove"};
  return kNames[e.index()];
}

}  // namespace

MacInputHandler::MacInputHandler(std::shared_ptr<InputContext> ctx, InputHandlerConfig config)
    : ctx_(std::move(ctx)), config_(std::move(config)), layout_(config_.layout) {
  bounds_read_at_ = ctx_->platform.clock->now();
  if (!config_.input_reset) config_.input_reset = std::make_shared<std::atomic<bool>>(false);
  if (!config_.client_layout)
    config_.client_layout = std::make_shared<std::atomic<std::uint32_t>>(0);
  if (!config_.client_size) config_.client_size = std::make_shared<std::atomic<std::uint32_t>>(0);
  if (!config_.letterbox) config_.letterbox = std::make_shared<std::atomic<bool>>(false);
}

void MacInputHandler::touch_input() {
  ctx_->state.last_input_ms.store(ctx_->ms_since_base(), std::memory_order_relaxed);
}

// ---- keyboard ----------------------------------------------------------------------------

void MacInputHandler::keyboard(const tessel::KeyboardEvent& event) {
  if (ctx_->state.injection_paused.load(std::memory_order_acquire) > 0) return;
  touch_input();
  clear_stale_modifiers();
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, tessel::KeyPressed>) {
          handle_scancode(e.scancode, e.extended, true);
        } else if constexpr (std::is_same_v<T, tessel::KeyReleased>) {
          handle_scancode(e.scancode, e.extended, false);
        } else if constexpr (std::is_same_v<T, tessel::UnicodePressed>) {
          platform::KeyEvent k{platform::KeyEventKind::Down, 0, 0,
                               std::u16string(1, char16_t(e.unit)),
                               platform::EventSource::CombinedSession};
          if (!ctx_->platform.poster->post_key(k))
            KX_WARN(kMacTarget, "unicode CGEvent create failed");
        } else if constexpr (std::is_same_v<T, tessel::UnicodeReleased>) {
          // The press typed the character; a release has nothing to post.
        } else {
          bool want = (e.lock_flags & 0x04) != 0;
          if (want != mods_.caps_lock) {
            KX_DEBUG(kMacTarget, "syncing CapsLock to client state", kv("have", mods_.caps_lock),
                     kv("want", want));
            mods_.caps_lock = want;
            post_modifier_key(vk::kCapsLock);
          }
        }
      },
      event);
}

void MacInputHandler::handle_scancode(std::uint8_t scancode, bool extended, bool down) {
  std::uint16_t keycode = keycode_for_scancode(scancode, extended);
  if (keycode == kUnmapped) {
    // Which key it was stays out of the log.
    KX_DEBUG(kMacTarget, "unmapped scancode", kv("extended", extended), kv("down", down));
    return;
  }
  auto_select_layout();
  if (is_modifier_keycode(keycode))
    modifier_path(keycode, down);
  else
    key_path(keycode, down);
}

void MacInputHandler::auto_select_layout() {
  if (!config_.auto_layout) return;
  std::uint32_t klid = config_.client_layout->load(std::memory_order_relaxed);
  if (klid == last_klid_) return;
  last_klid_ = klid;
  if (klid == 0 || (klid & 0xFFFF) == 0x0409) {
    layout_.reset();
    return;
  }
  std::string klid_text = fmt::format("0x{:04X}", klid);
  auto found = resolve_layout(fmt::format("0x{:04x}", klid & 0xFFFF), *ctx_->platform.sources);
  if (found) {
    KX_INFO(kMacTarget, "auto-selected the client's keyboard layout", kv("klid", klid_text),
            kv("layout", found->id));
  } else {
    KX_WARN(kMacTarget,
            "client announced a keyboard layout with no installed macOS match; using positional "
            "keycodes",
            kv("klid", klid_text));
  }
  layout_ = std::move(found);
}

void MacInputHandler::modifier_path(std::uint16_t keycode, bool down) {
  bool changed = false;
  if (keycode == vk::kCapsLock) {
    if (down) {
      mods_.caps_lock = !mods_.caps_lock;
      changed = true;
    }
  } else if (bool* held = mods_.held_flag(keycode); held && *held != down) {
    *held = down;
    changed = true;
  }
  KX_DEBUG(kMacTarget, "key post (modifier)", kv("down", down), kv("is_modifier", true),
           kv("changed", changed));
  if (changed) post_modifier_key(keycode);
  bool command_released =
      (keycode == vk::kCommand || keycode == vk::kRightCommand) && !down && !mods_.command();
  bool option_released = ctx_->switches.alt_tab_switch &&
                         (keycode == vk::kOption || keycode == vk::kRightOption) && !down &&
                         !mods_.option();
  if (command_released || option_released) commit_switch(ctx_);
}

bool MacInputHandler::run_hotkey(std::uint16_t k) {
  const bool ctrl = mods_.control(), opt = mods_.option(), cmd = mods_.command(),
             shift = mods_.shift();
  const auto& sw = ctx_->switches;
  // 1: Control-Option-G gathers the windows onto the target display.
  if (k == vk::kG && ctrl && opt && !cmd) {
    if (!config_.target_display) return false;
    auto display = *config_.target_display;
    auto gather = config_.gather_windows;
    if (gather) {
      try {
        std::thread([gather, display] { gather(display); }).detach();
      } catch (const std::system_error&) {
        // The key is consumed either way.
      }
    }
    return true;
  }
  // 2: Control-Option-Shift-R asks for a fresh picture and rebuilt audio.
  if (k == vk::kR && ctrl && opt && !cmd && shift) {
    ctx_->state.video_resync_requested.store(true);
    ctx_->state.audio_resync_requested.store(true);
    KX_INFO(kTarget,
            "on-demand A/V resync hotkey (Ctrl+Option+Shift+R) — refreshing video (IDR) + "
            "rebuilding audio");
    return true;
  }
  // 3, 4: Option-Tab and Option-grave when switched on.
  if (k == vk::kTab && opt && !ctrl && !cmd && sw.alt_tab_switch) {
    cycle_apps(ctx_, shift);
    return true;
  }
  if (k == vk::kGrave && opt && !ctrl && !cmd && sw.alt_backtick_switch) {
    ax_cycle_windows_of_front(*ctx_, shift);
    return true;
  }
  // 5: the arrows step an open switch.
  if ((k == vk::kLeft || k == vk::kRight) && (opt || cmd) && !ctrl) {
    bool open;
    {
      std::lock_guard lock(ctx_->state.switch_mutex);
      open = ctx_->state.switch_session.has_value();
    }
    if (open) {
      cycle_apps(ctx_, k == vk::kLeft);
      return true;
    }
  }
  if (ctrl || !cmd || opt) return false;
  if (!shift) {
    // 6-8: Command-Tab, Command-Space, Command-grave.
    if (k == vk::kTab)
      cycle_apps(ctx_, false);
    else if (k == vk::kSpace)
      invoke_spotlight(ctx_);
    else if (k == vk::kGrave)
      ax_cycle_windows_of_front(*ctx_, false);
    else
      return false;
    return true;
  }
  // 9-13: Command-Shift-3/4/5, Command-Shift-Tab, Command-Shift-grave.
  if (k == vk::kThree)
    take_screenshot(*ctx_, "-x");
  else if (k == vk::kFour)
    take_screenshot(*ctx_, "-i");
  else if (k == vk::kFive)
    open_screenshot_app(*ctx_);
  else if (k == vk::kTab)
    cycle_apps(ctx_, true);
  else if (k == vk::kGrave)
    ax_cycle_windows_of_front(*ctx_, true);
  else
    return false;
  return true;
}

void MacInputHandler::key_path(std::uint16_t keycode, bool down) {
  KX_DEBUG(kMacTarget, "key post", kv("down", down), kv("is_modifier", false));
  if (down && run_hotkey(keycode)) {
    swallowed_keys_.insert(keycode);
    return;
  }
  if (!down) {
    if (swallowed_keys_.erase(keycode)) return;
    if (remapped_keys_.erase(keycode)) {
      post_remapped_key(keycode, false);
      return;
    }
  }
  if (down && ctx_->switches.map_ctrl_to_cmd && !mods_.option() && !mods_.command() &&
      mods_.control() && is_remap_keycode(keycode) && !remap_excluded(*ctx_)) {
    post_remapped_key(keycode, true);
    remapped_keys_.insert(keycode);
    return;
  }
  if (layout_ && !mods_.command() && !mods_.control() && keycode <= 50 && keycode != vk::kReturn &&
      keycode != vk::kTab && keycode != vk::kSpace) {
    if (!down) return;
    auto text = layout_->translate(keycode, mods_.shift(), mods_.option(), mods_.caps_lock);
    if (!text || text->empty()) return;
    post_text(*text);
    return;
  }
  post_positional(keycode, down);
}

void MacInputHandler::post_text(const std::u16string& text) {
  platform::KeyEvent k{platform::KeyEventKind::Down, 0, 0, text,
                       platform::EventSource::CombinedSession};
  if (!ctx_->platform.poster->post_key(k)) KX_WARN(kMacTarget, "unicode CGEvent create failed");
}

void MacInputHandler::post_positional(std::uint16_t keycode, bool down) {
  std::uint64_t flags =
      modifier_flags(mods_) | (is_keypad_keycode(keycode) ? flag::kNumericPad : 0);
  platform::KeyEvent k{down ? platform::KeyEventKind::Down : platform::KeyEventKind::Up,
                       keycode,
                       flags,
                       {},
                       platform::EventSource::CombinedSession};
  if (!ctx_->platform.poster->post_key(k))
    KX_WARN(kMacTarget, "could not create the keyboard event", kv("down", down));
}

void MacInputHandler::post_modifier_key(std::uint16_t keycode) {
  platform::KeyEvent k{platform::KeyEventKind::FlagsChanged,
                       keycode,
                       modifier_flags(mods_),
                       {},
                       platform::EventSource::CombinedSession};
  if (!ctx_->platform.poster->post_key(k))
    KX_WARN(kMacTarget, "could not create the modifier key event");
}

void MacInputHandler::post_remapped_key(std::uint16_t keycode, bool down) {
  std::uint64_t f = remapped_flags(mods_);
  auto& poster = *ctx_->platform.poster;
  if (down) {
    for (auto source : {platform::EventSource::CombinedSession, platform::EventSource::HidSystem}) {
      platform::KeyEvent cmd{platform::KeyEventKind::FlagsChanged, vk::kCommand, f, {}, source};
      if (!poster.post_key(cmd)) KX_WARN(kTarget, "could not create the Command flags event");
    }
  }
  platform::KeyEvent key{down ? platform::KeyEventKind::Down : platform::KeyEventKind::Up,
                         keycode,
                         f,
                         {},
                         platform::EventSource::CombinedSession};
  if (!poster.post_key(key)) KX_WARN(kTarget, "could not create the remapped key event");
  if (!down) post_modifier_key(vk::kCommand);
}

void MacInputHandler::clear_stale_modifiers() {
  std::uint64_t now = ctx_->ms_since_base();
  std::uint64_t idle = ctx_->mods_resync_idle_ms;
  const char* reason = nullptr;
  if (idle == 0 || !last_event_ms_) {
    last_event_ms_ = now;
    if (config_.input_reset->exchange(false)) reason = "new connection";
  } else {
    std::uint64_t gap = now > *last_event_ms_ ? now - *last_event_ms_ : 0;
    last_event_ms_ = now;
    if (config_.input_reset->exchange(false))
      reason = "new connection";
    else if (gap >= idle)
      reason = "idle gap";
  }
  if (!reason) return;
  bool new_connection = reason[0] == 'n';
  if (new_connection) {
    if (left_button_) post_mouse_button(0, false);
    if (right_button_) post_mouse_button(1, false);
    if (middle_button_) post_mouse_button(2, false);
  }
  std::uint64_t stuck = modifier_flags(mods_);
  bool any = mods_.any_held();
  mods_.release_all();
  if (new_connection) {
    remapped_keys_.clear();
    ctrl_click_ = false;
  }
  if (any) {
    KX_DEBUG(kMacTarget, "clearing stale held modifiers", kv("reason", reason),
             kv("stuck_flags", hex8(stuck)));
    post_modifier_key(vk::kCommand);
  }
}

// ---- mouse -------------------------------------------------------------------------------

void MacInputHandler::mouse(const tessel::MouseEvent& event) {
  if (ctx_->state.injection_paused.load(std::memory_order_acquire) > 0) return;
  const bool press = std::holds_alternative<tessel::mouse::LeftPressed>(event) ||
                     std::holds_alternative<tessel::mouse::RightPressed>(event) ||
                     std::holds_alternative<tessel::mouse::MiddlePressed>(event);
  if (press && config_.click_stamp) {
    auto now = ctx_->platform.clock->now();
    std::uint64_t ms = 1;
    if (now > config_.click_stamp->epoch)
      ms = std::max<std::uint64_t>(
          1, std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                               now - config_.click_stamp->epoch)
                               .count()));
    config_.click_stamp->stamp_ms.store(ms, std::memory_order_relaxed);
  }
  KX_DEBUG(kMacTarget, "mouse event received from client", kv("event", mouse_kind(event)));
  touch_input();
  clear_stale_modifiers();
  namespace m = tessel::mouse;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, m::Move>)
          map_move(e.x, e.y);
        else if constexpr (std::is_same_v<T, m::RelMove>)
          rel_move(e.x, e.y);
        else if constexpr (std::is_same_v<T, m::LeftPressed>)
          post_mouse_button(0, true);
        else if constexpr (std::is_same_v<T, m::LeftReleased>)
          post_mouse_button(0, false);
        else if constexpr (std::is_same_v<T, m::RightPressed>)
          post_mouse_button(1, true);
        else if constexpr (std::is_same_v<T, m::RightReleased>)
          post_mouse_button(1, false);
        else if constexpr (std::is_same_v<T, m::MiddlePressed>)
          post_mouse_button(2, true);
        else if constexpr (std::is_same_v<T, m::MiddleReleased>)
          post_mouse_button(2, false);
        else if constexpr (std::is_same_v<T, m::VerticalScroll>)
          post_scroll(e.value, 0);
        else if constexpr (std::is_same_v<T, m::Scroll>)
          post_scroll(e.y, e.x);
        else
          KX_TRACE(kMacTarget, "extra mouse buttons not implemented",
                   kv("event", mouse_kind(event)));
      },
      event);
}

std::optional<platform::DisplayRect> MacInputHandler::target_bounds() {
  auto now = ctx_->platform.clock->now();
  if (!display_bounds_ || (now >= bounds_read_at_ && now - bounds_read_at_ >= kBoundsLifetime)) {
    auto* displays = ctx_->platform.displays;
    platform::DisplayId id = config_.target_display.value_or(displays->main_display());
    display_bounds_ = displays->bounds(id);
    bounds_read_at_ = now;
  }
  const auto& b = *display_bounds_;
  bool usable = std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.width) &&
                std::isfinite(b.height) && b.width >= 1 && b.height >= 1;
  if (usable) return b;
  // An empty display would give no position to post; the move is dropped, warned about at
  // most every 10 s.
  if (!last_bounds_warning_ || now - *last_bounds_warning_ >= std::chrono::seconds(10)) {
    last_bounds_warning_ = now;
    KX_WARN(kMacTarget, "target display has no usable bounds; pointer move dropped");
  }
  return std::nullopt;
}

void MacInputHandler::map_move(std::uint16_t x, std::uint16_t y) {
  auto bounds = target_bounds();
  if (!bounds) return;
  std::uint32_t packed = config_.client_size->load(std::memory_order_relaxed);
  bool letterbox = config_.letterbox->load(std::memory_order_relaxed);
  double sw = std::max<double>(packed >> 16, 1), sh = std::max<double>(packed & 0xFFFF, 1);
  double W = bounds->width, H = bounds->height;
  double px, py;
  if (!letterbox) {
    px = W * x / sw;
    py = H * y / sh;
  } else {
    double a = W / std::max(H, 1.0);
    double cw, ch;
    if (sw / sh > a) {
      cw = sh * a;
      ch = sh;
    } else {
      cw = sw;
      ch = sw / a;
    }
    double offx = (sw - cw) / 2, offy = (sh - ch) / 2;
    double u = std::clamp((x - offx) / cw, 0.0, 1.0);
    double v = std::clamp((y - offy) / ch, 0.0, 1.0);
    px = W * u;
    py = H * v;
  }
  px = std::clamp(px, 0.0, std::max(W - 1, 0.0));
  py = std::clamp(py, 0.0, std::max(H - 1, 0.0));
  post_mouse_move(bounds->x + px, bounds->y + py);
}

void MacInputHandler::rel_move(std::int32_t dx, std::int32_t dy) {
  auto b = target_bounds();
  if (!b) return;
  double x = std::clamp(cursor_x_ + dx, b->x, std::max(b->x + b->width - 1, b->x));
  double y = std::clamp(cursor_y_ + dy, b->y, std::max(b->y + b->height - 1, b->y));
  post_mouse_move(x, y);
}

std::uint64_t MacInputHandler::mouse_event_flags(bool remap) const {
  return remap ? remapped_flags(mods_) : modifier_flags(mods_);
}

void MacInputHandler::post_mouse_button(std::uint8_t button, bool down) {
  bool& held = button == 0 ? left_button_ : button == 1 ? right_button_ : middle_button_;
  ClickTracker& t = button == 0 ? left_click_ : button == 1 ? right_click_ : middle_click_;
  held = down;
  std::uint64_t count;
  bool remap = false;
  if (down) {
    auto now = ctx_->platform.clock->now();
    bool near = std::abs(cursor_x_ - t.x) <= kClickSlop && std::abs(cursor_y_ - t.y) <= kClickSlop;
    bool recent = t.at && (now < *t.at || now - *t.at <= std::chrono::milliseconds(kClickWindowMs));
    count = recent && near ? t.count + 1 : 1;
    t = ClickTracker{cursor_x_, cursor_y_, count, now};
    if (button == 0) {
      ctrl_click_ = ctx_->switches.map_ctrl_to_cmd && !mods_.option() && !mods_.command() &&
                    mods_.control() && !remap_excluded(*ctx_);
      remap = ctrl_click_;
    }
  } else {
    count = t.at ? t.count : 1;
    if (button == 0) {
      remap = ctrl_click_;
      ctrl_click_ = false;
    }
  }
  using T = platform::MouseEventType;
  T type = button == 0   ? (down ? T::LeftDown : T::LeftUp)
           : button == 1 ? (down ? T::RightDown : T::RightUp)
                         : (down ? T::OtherDown : T::OtherUp);
  platform::MouseEvent e{type,   cursor_x_,           cursor_y_,
                         button, std::int64_t(count), mouse_event_flags(remap)};
  if (!ctx_->platform.poster->post_mouse(e)) {
    KX_WARN(kMacTarget, "CGEvent mouse button create failed");
    return;
  }
  if (down && ctx_->switches.map_ctrl_to_cmd && ctx_->platform.run_on_loop) {
    std::weak_ptr<InputContext> weak = ctx_;
    double x = cursor_x_, y = cursor_y_;
    ctx_->platform.run_on_loop([weak, x, y] {
      if (auto c = weak.lock()) click_focus(*c, x, y);
    });
  }
}

void MacInputHandler::post_scroll(std::int32_t vertical, std::int32_t horizontal) {
  scroll_v_ = saturating_add(scroll_v_, vertical);
  scroll_h_ = saturating_add(scroll_h_, horizontal);
  auto lines = [](std::int32_t& rem) {
    std::int32_t l = std::clamp(rem / 60, -5, 5);
    rem -= l * 60;
    return l;
  };
  std::int32_t lv = lines(scroll_v_), lh = lines(scroll_h_);
  if (lv == 0 && lh == 0) return;
  (void)ctx_->platform.poster->post_scroll({lv, lh, mouse_event_flags(false)});
}

void MacInputHandler::post_mouse_move(double x, double y) {
  cursor_x_ = x;
  cursor_y_ = y;
  using T = platform::MouseEventType;
  T type = left_button_     ? T::LeftDragged
           : right_button_  ? T::RightDragged
           : middle_button_ ? T::OtherDragged
                            : T::Moved;
  std::uint8_t button = middle_button_  ? 2
                        : left_button_  ? (right_button_ ? 1 : 0)
                        : right_button_ ? 1
                                        : 0;
  KX_DEBUG(kMacTarget, "posting mouse move to HID tap", kv("etype", int(type)));
  platform::MouseEvent e{type, x, y, button, 0, mouse_event_flags(ctrl_click_ && left_button_)};
  if (!ctx_->platform.poster->post_mouse(e))
    KX_WARN(kMacTarget, "creating the mouse event failed; move dropped");
}

std::unique_ptr<MacInputHandler> build_process_input_handler(InputHandlerConfig config) {
  auto ctx = process_context();
  if (!config.gather_windows) {
    std::weak_ptr<InputContext> weak = ctx;
    config.gather_windows = [weak](platform::DisplayId display) {
      auto c = weak.lock();
      if (!c) return;
      std::size_t moved = ax_app_windows(*c, display);
      KX_INFO(kMacTarget, "on-demand gather-windows hotkey (Ctrl+Option+G)", kv("moved", moved),
              kv("display_id", display));
    };
  }
  start_focus_poller(ctx);
  return std::make_unique<MacInputHandler>(ctx, std::move(config));
}

}  // namespace quorix::input
