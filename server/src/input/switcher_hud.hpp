// The app-switcher overlay link: a process-wide queue of overlay messages and the thread
// "quorix-hud" that writes them as binary frames to the overlay helper on 127.0.0.1. Sending
// never blocks and never fails for the caller; without a helper, or with a slow one, messages
// are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/runtime/channel.hpp"

namespace quorix::switcher_hud {

struct HudEntry {
  std::int32_t pid = 0;
  std::string name;
};
struct HudShow {
  std::vector<HudEntry> entries;  // in switch order
  std::uint32_t display_id = 0;
  std::uint16_t selected = 0;
};
struct HudSelect {
  std::uint16_t index = 0;
};
struct HudHide {};
using HudMessage = std::variant<HudShow, HudSelect, HudHide>;

inline constexpr std::uint16_t kDefaultPort = 40243;
inline constexpr std::size_t kQueueCapacity = 64;

// One frame, big-endian: SHOW 0x01 display(4) selected(2) n(2) {pid(4) len(2) name}; SELECT
// 0x02 index(2); HIDE 0x03. At most 65,535 entries and 65,535 name bytes each.
std::vector<std::uint8_t> encode_frame(const HudMessage& message);

// The helper's port from the value of QUORIX_HUD_PORT: decimal, optional leading "+", at most
// 65,535; anything else (or no value) gives 40243.
std::uint16_t port_from(const std::optional<std::string>& value);

// One link: a queue of 64 messages and the thread that owns the connection. Destroying the
// link closes the queue and joins the thread.
class HudLink {
 public:
  // Without `start_thread` nothing consumes the queue (for tests of the queue bound).
  explicit HudLink(std::uint16_t port, bool start_thread = true);
  ~HudLink();
  HudLink(const HudLink&) = delete;
  HudLink& operator=(const HudLink&) = delete;
  // False when the message was dropped (queue full or closed).
  bool send(HudMessage message);

 private:
  runtime::Sender<HudMessage> tx_;
  std::optional<runtime::Receiver<HudMessage>> idle_rx_;
  std::thread thread_;
};

// The process-wide link; the first call starts it with the port from QUORIX_HUD_PORT.
void send(HudMessage message);

}  // namespace quorix::switcher_hud
