// The process entry point of kx-rdpd: chooses the helper mode or the server from the first
// argument, reports an error that reaches the top, and sets the exit status.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

namespace quorix {

// Runs the process; returns its exit status (0 success, 1 error, 2 usage error).
int main(int argc, char** argv);
// The same over an argument list, program path first (tests drive this).
int main(std::span<const std::string> args);

// Thread-start hook of the runtime: raises a worker to the user-initiated quality-of-service
// class where the platform has one; nothing to do on this machine.
void set_thread_qos();

// The raw "kern.osproductversion" bytes, or nullopt when the probe fails.
using OsVersionSource = std::function<std::optional<std::string>()>;

// True on macOS 13 or later, and whenever the version cannot be read or parsed.
bool is_macos_13_or_later();
bool is_macos_13_or_later(const OsVersionSource& source);

}  // namespace quorix
