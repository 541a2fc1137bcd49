// The server's start-up body. For now it reports the parsed state; the server assembly
// replaces it.
#pragma once

#include "common/base/result.hpp"
#include "server/src/args.hpp"

namespace quorix {

// Runs the server with these options; returns when it stops.
base::Status run(const Args& args);

}  // namespace quorix
