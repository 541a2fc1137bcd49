#include "server/src/clipboard/process_state.hpp"

#include <mutex>

namespace quorix::clipboard {
namespace {

std::mutex g_mutex;
std::weak_ptr<Shared> g_published;

}  // namespace

void publish_process_state(const std::shared_ptr<Shared>& shared) {
  std::lock_guard lock(g_mutex);
  g_published = shared;
}

bool clear_published_pasteboard() {
  std::shared_ptr<Shared> shared;
  {
    std::lock_guard lock(g_mutex);
    shared = g_published.lock();
  }
  if (!shared) return false;
  // Not under the paste lock: an eager paste in progress holds it for its whole download, and
  // the process is about to end. The folder and pasteboard steps have their own locks.
  clear_pasteboard_if_ours(*shared);
  return true;
}

}  // namespace quorix::clipboard
