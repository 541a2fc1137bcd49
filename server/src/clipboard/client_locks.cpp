// The locks this server takes on the client's clipboard data while it may still fetch a file
// list's contents, and the clean-up of published files when the client's clipboard moves on.
#include <algorithm>

#include "common/base/log.hpp"
#include "server/src/clipboard/clipboard.hpp"

namespace quorix::clipboard {
namespace cb = rdp::cliprdr;

void ClipboardBackend::on_client_format_list(const std::vector<cb::ClipboardFormat>& formats) {
  if (!client_locks_.empty()) {
    KX_DEBUG("quorix::clipboard", "Expiring locks due to clipboard change",
             kv("locks", client_locks_.size()));
    auto expired = std::exchange(client_locks_, {});
    for (auto id : expired) send(cb::encode_unlock_clipdata(id));
    on_file_list_missing(expired);
  }
  if (!client_can_lock_ || client_locks_.size() >= kMaxLocks) return;
  const bool files = std::any_of(formats.begin(), formats.end(), [](const cb::ClipboardFormat& f) {
    return f.name == cb::kFileGroupDescriptorW;
  });
  if (!files) return;
  // The client keeps this copy's file streams until the lock is released.
  const std::uint32_t id = next_clip_data_id_++;
  client_locks_.push_back(id);
  send(cb::encode_lock_clipdata(id));
}

void ClipboardBackend::on_file_list_missing(const std::vector<std::uint32_t>& /*expired*/) {
  clear_published_files(*shared_);
}

void clear_published_files(Shared& shared) {
  const auto ours = shared.self_change_count.load();
  if (ours < 0) return;  // nothing published
  std::lock_guard lock(shared.pasteboard_mutex);
  if (shared.pasteboard->change_count() != ours) return;  // something else owns it now
  if (shared.pasteboard->types().empty()) return;         // cleared already
  shared.self_change_count.store(shared.pasteboard->write({}));
  KX_INFO("quorix::file_promise_lazy",
          "pasteboard cleared: Windows clipboard transitioned but no FileGroupDescriptorW "
          "followed (likely a shell-extension archive type — .zip/.gz/.7z/etc)",
          kv("cleared_cc", ours));
}

}  // namespace quorix::clipboard
