// The shared local item: what the parent last offered to the clipboard, in one mutex-guarded
// slot created once per process and shared with every connection attempt, so that it survives
// reconnections.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kx_rdp {

struct LocalText {
  std::string text;
};
// A complete CF_DIB: BITMAPINFOHEADER and pixel rows.
struct LocalImage {
  std::vector<std::uint8_t> dib;
};
// The file-list variant joins with clipboard file transfer.
using LocalItem = std::variant<LocalText, LocalImage>;

struct LocalItemSlot {
  std::mutex mu;
  std::optional<LocalItem> item;
};

using SharedLocalItem = std::shared_ptr<LocalItemSlot>;

inline SharedLocalItem make_shared_local_item() { return std::make_shared<LocalItemSlot>(); }

}  // namespace kx_rdp
