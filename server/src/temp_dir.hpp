// The per-user temporary directory where the server makes its paste folders, fallback drive
// mount points and dumps, and where the start-up sweep looks for the leftovers of dead processes.
#pragma once

#include <filesystem>

namespace quorix {

// TMPDIR when set and not empty, else "/tmp/quorix-<uid>" (created with mode 0700 when missing;
// used only when it is a real directory owned by this user and closed to others), else "/tmp".
std::filesystem::path user_temp_dir();

}  // namespace quorix
