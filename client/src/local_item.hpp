// The shared local item: what the parent last offered to the clipboard, in one mutex-guarded
// slot created once per process and shared with every connection attempt, so that it survives
// reconnections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/rdp/cliprdr/cliprdr.hpp"

namespace kx_rdp {

struct LocalText {
  std::string text;
};
// A complete CF_DIB: BITMAPINFOHEADER and pixel rows.
struct LocalImage {
  std::vector<std::uint8_t> dib;
};
// Where the bytes of one offered entry come from: a local path, or the entry of the parent's
// peer list with this index (its bytes are asked of the parent).
struct FileSource {
  std::optional<std::string> disk;
  std::uint32_t peer = 0;
  // The leading bytes of `disk` taken as the parent gave them (the folder of the offered path,
  // links followed); every component after them was found not to be a link when offered and
  // is opened without following one.
  std::size_t given = 0;
};
// An offered file list: descriptors in offer order (the server's lindex indexes them) and the
// source of each.
struct LocalFiles {
  std::vector<rdp::cliprdr::FileDescriptor> descriptors;
  std::vector<FileSource> sources;
};
using LocalItem = std::variant<LocalText, LocalImage, LocalFiles>;

struct LocalItemSlot {
  std::mutex mu;
  std::optional<LocalItem> item;
};

using SharedLocalItem = std::shared_ptr<LocalItemSlot>;

inline SharedLocalItem make_shared_local_item() { return std::make_shared<LocalItemSlot>(); }

}  // namespace kx_rdp
