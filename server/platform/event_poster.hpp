// EventPoster: posts native keyboard, mouse and scroll-wheel events at the HID level, in the
// Mac's terms (virtual keycodes, event flags, click counts, wheel lines). `sim` records every
// event for tests; `x11` injects them with XTest into an X display, mapping virtual keycodes to
// X keycodes through the display's active keymap.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorix::platform {

// The two event-source states the input path creates its events from.
enum class EventSource : std::uint8_t { CombinedSession, HidSystem };

enum class KeyEventKind : std::uint8_t { Down, Up, FlagsChanged };

struct KeyEvent {
  KeyEventKind kind = KeyEventKind::Down;
  std::uint16_t keycode = 0;
  std::uint64_t flags = 0;
  // The event's Unicode string; when set it is what the key types, whatever the keycode.
  std::u16string text;
  EventSource source = EventSource::CombinedSession;
  bool operator==(const KeyEvent&) const = default;
};

// Event type numbers as the Mac defines them.
enum class MouseEventType : std::uint8_t {
  LeftDown = 1,
  LeftUp = 2,
  RightDown = 3,
  RightUp = 4,
  Moved = 5,
  LeftDragged = 6,
  RightDragged = 7,
  OtherDown = 25,
  OtherUp = 26,
  OtherDragged = 27,
};

struct MouseEvent {
  MouseEventType type = MouseEventType::Moved;
  double x = 0;  // global display points
  double y = 0;
  std::uint8_t button = 0;  // 0 left, 1 right, 2 middle
  std::int64_t click_count = 0;
  std::uint64_t flags = 0;
  bool operator==(const MouseEvent&) const = default;
};

// A scroll in whole lines: wheel 1 vertical (positive scrolls up), wheel 2 horizontal.
struct ScrollEvent {
  std::int32_t wheel1 = 0;
  std::int32_t wheel2 = 0;
  std::uint64_t flags = 0;
  bool operator==(const ScrollEvent&) const = default;
};

using PostedEvent = std::variant<KeyEvent, MouseEvent, ScrollEvent>;

// Posting never blocks for long. A false result means the event could not be created (the
// caller logs and drops it).
class EventPoster {
 public:
  virtual ~EventPoster() = default;
  virtual bool post_key(const KeyEvent& event) = 0;
  virtual bool post_mouse(const MouseEvent& event) = 0;
  virtual bool post_scroll(const ScrollEvent& event) = 0;
};

// Records every event in order; tests read and clear the record, and can make creation fail.
class SimEventPoster final : public EventPoster {
 public:
  bool post_key(const KeyEvent& event) override;
  bool post_mouse(const MouseEvent& event) override;
  bool post_scroll(const ScrollEvent& event) override;

  std::vector<PostedEvent> take();
  std::size_t size() const;
  void fail_creation(bool on);

 private:
  bool record(PostedEvent e);
  mutable std::mutex mu_;
  std::vector<PostedEvent> events_;
  bool fail_ = false;
};

// Injects into the X display `name` (empty: DISPLAY) with XTest; nothing when the display or
// the XTest extension is unavailable. libX11 and libXtst are loaded at run time.
std::unique_ptr<EventPoster> open_x11_event_poster(const std::string& name);

// The XKB key name ("AC01", "RTRN", ...) at the position of a Mac virtual keycode; nothing for
// a keycode without a PC key.
std::optional<std::string> xkb_key_name_for_mac_keycode(std::uint16_t keycode);

// The process's poster for the selected platform (sim when the X display cannot be used).
EventPoster& event_poster();

}  // namespace quorix::platform
