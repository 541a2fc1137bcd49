// Clipboard file lists: the parent's description of files it offers on behalf of a peer
// ("clipboardpeerfiles" entries).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kx_rdp::clipboard_files {

struct PeerEntry {
  std::vector<std::string> path;  // components, outermost first
  bool dir = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> mtime;  // milliseconds since 1970-01-01 UTC
  bool operator==(const PeerEntry&) const = default;
};

}  // namespace kx_rdp::clipboard_files
