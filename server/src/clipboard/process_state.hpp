// The clipboard state that the process-wide clean-ups reach (the shutdown task and the exits of
// the headless-desktop watchers): start-up publishes the factory's shared state once; the
// clean-up removes the last paste's folder and clears the pasteboard while it still shows it.
#pragma once

#include <memory>

#include "server/src/clipboard/clipboard.hpp"

namespace quorix::clipboard {

// Records `shared` for the clean-ups (held weakly: the factory owns it). A later call replaces it.
void publish_process_state(const std::shared_ptr<Shared>& shared);

// clear_pasteboard_if_ours on the published state. False, and nothing touched, when no state
// was published or its factory is gone.
bool clear_published_pasteboard();

}  // namespace quorix::clipboard
