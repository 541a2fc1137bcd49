// The process-wide list of running capture streams, so that shutdown can stop every stream
// before the process exits and each capture session can remove its own entry.
#pragma once

#include <cstdint>
#include <memory>

#include "server/platform/screen_capture.hpp"

namespace quorix::capture {

// Keys start at 1; 0 means "not registered".
std::uint64_t register_stream(std::shared_ptr<platform::CaptureStream> stream);
void unregister_stream(std::uint64_t key);
// Empties the registry, then stops each stream (errors ignored), outside the lock.
void stop_all_streams();
size_t registered_stream_count();

}  // namespace quorix::capture
