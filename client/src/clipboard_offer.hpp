// Offers files to the server on behalf of the parent: local paths walked into a file list, or the
// browser's own entries, and the server's File Contents Requests answered from disk or forwarded
// to the parent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/src/clipboard_files.hpp"
#include "client/src/local_item.hpp"
#include "common/base/error.hpp"
#include "common/rdp/cliprdr/cliprdr.hpp"

namespace kx_rdp::clipboard {

// Limits, inclusive.
inline constexpr std::size_t kMaxOfferEntries = 10000;
inline constexpr int kMaxWalkDepth = 64;
inline constexpr std::size_t kMaxPeerComponents = 65;
inline constexpr std::uint32_t kMaxServedRange = 4194304;

// Control characters and \ / : * ? " < > | become "_".
std::string wire_name(std::string_view name);

// The file list of local paths (folders walked, links skipped); an error message when a path
// cannot be read or the list grows too long.
base::Result<LocalFiles> offer_paths(const std::vector<std::string>& paths);
// The file list of the parent's entries.
base::Result<LocalFiles> offer_peer_entries(const std::vector<clipboard_files::PeerEntry>& entries);

// The answer to one File Contents Request against the offered item: a response to send now, or
// a range the parent must supply (a "fileread" event, answered later by "filedata").
struct ServeResult {
  std::optional<rdp::cliprdr::FileContentsResponse> response;
  struct Forward {
    std::uint32_t stream = 0, index = 0;
    std::uint64_t offset = 0;
    std::uint32_t len = 0;
  };
  std::optional<Forward> forward;
};
ServeResult serve_file_contents(const SharedLocalItem& local,
                                const rdp::cliprdr::FileContentsRequest& request);

}  // namespace kx_rdp::clipboard
