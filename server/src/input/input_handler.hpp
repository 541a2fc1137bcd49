// MacInputHandler: the server's input handler. Every keyboard and mouse event of the live
// connection becomes a native event: scancodes map to Mac virtual keycodes, the client's
// layout translates text, Control shortcuts can be posted as Command shortcuts, certain chords
// run Mac actions (app switching, window cycling, Spotlight, screenshots, A/V resync), and
// pointer coordinates map onto the captured display with stretch or letterbox scaling.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>

#include "server/rdp/server/plugins.hpp"
#include "server/src/input/context.hpp"
#include "server/src/input/keyboard_layout.hpp"
#include "server/src/input/keymap.hpp"

namespace quorix::input {

// Time of the latest mouse-button press, for the capture side's key-frame-on-change rule.
struct ClickStamp {
  base::MonoTime epoch;
  std::atomic<std::uint64_t> stamp_ms{0};  // 0: never
};

struct ClickTracker {
  double x = 0;
  double y = 0;
  std::uint64_t count = 0;
  std::optional<base::MonoTime> at;
};

struct InputHandlerConfig {
  // The layout from --keyboard-layout (resolved by start-up), and whether to follow the
  // layout the client announces (true exactly when the option was not given).
  std::optional<KeyboardLayout> layout;
  bool auto_layout = true;
  std::optional<platform::DisplayId> target_display;
  std::shared_ptr<std::atomic<bool>> input_reset;
  std::shared_ptr<std::atomic<std::uint32_t>> client_layout;
  std::shared_ptr<std::atomic<std::uint32_t>> client_size;  // width << 16 | height
  std::shared_ptr<std::atomic<bool>> letterbox;
  std::shared_ptr<ClickStamp> click_stamp;  // may be null
  // The gather-windows action of Control-Option-G; runs on a detached thread.
  std::function<void(platform::DisplayId)> gather_windows;
};

class MacInputHandler final : public tessel::RdpServerInputHandler {
 public:
  MacInputHandler(std::shared_ptr<InputContext> ctx, InputHandlerConfig config);

  void keyboard(const tessel::KeyboardEvent& event) override;
  void mouse(const tessel::MouseEvent& event) override;

  // State for tests and diagnostics.
  const ModifierState& modifiers() const { return mods_; }
  const std::optional<KeyboardLayout>& layout() const { return layout_; }
  std::pair<std::int32_t, std::int32_t> scroll_remainder() const { return {scroll_v_, scroll_h_}; }
  std::pair<double, double> cursor() const { return {cursor_x_, cursor_y_}; }

 private:
  void handle_scancode(std::uint8_t scancode, bool extended, bool down);
  void auto_select_layout();
  void modifier_path(std::uint16_t keycode, bool down);
  void key_path(std::uint16_t keycode, bool down);
  bool run_hotkey(std::uint16_t keycode);
  void post_modifier_key(std::uint16_t keycode);
  void post_remapped_key(std::uint16_t keycode, bool down);
  void post_positional(std::uint16_t keycode, bool down);
  void post_text(const std::u16string& text);
  void clear_stale_modifiers();
  void touch_input();

  void post_mouse_button(std::uint8_t button, bool down);
  void post_mouse_move(double x, double y);
  void post_scroll(std::int32_t vertical, std::int32_t horizontal);
  std::uint64_t mouse_event_flags(bool remap) const;
  std::optional<platform::DisplayRect> target_bounds();
  void map_move(std::uint16_t x, std::uint16_t y);
  void rel_move(std::int32_t dx, std::int32_t dy);

  std::shared_ptr<InputContext> ctx_;
  InputHandlerConfig config_;
  std::optional<KeyboardLayout> layout_;
  std::optional<platform::DisplayRect> display_bounds_;
  base::MonoTime bounds_read_at_;
  ClickTracker left_click_, right_click_, middle_click_;
  std::unordered_set<std::uint16_t> swallowed_keys_;
  std::unordered_set<std::uint16_t> remapped_keys_;
  double cursor_x_ = 0;
  double cursor_y_ = 0;
  std::optional<std::uint64_t> last_event_ms_;
  std::int32_t scroll_v_ = 0;
  std::int32_t scroll_h_ = 0;
  std::uint32_t last_klid_ = 0;
  bool left_button_ = false, right_button_ = false, middle_button_ = false;
  ModifierState mods_;
  bool ctrl_click_ = false;
  std::optional<base::MonoTime> last_bounds_warning_;
};

// The process's handler on the process context; starts the focus poller and gathers windows
// onto the target display for Control-Option-G.
std::unique_ptr<MacInputHandler> build_process_input_handler(InputHandlerConfig config);

}  // namespace quorix::input
