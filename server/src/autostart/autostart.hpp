// The `autostart` subcommand: accepts the commands of a logon-task installer that exists only
// on another platform; here every valid command ends with a pointer to the launchd agent.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.hpp"

namespace quorix::autostart {

struct AutostartCommand {
  enum class Kind : unsigned char { Install, Uninstall, Start, Stop, Status, Run };
  Kind kind = Kind::Status;
  bool start_now = true;                 // Install: false when --no-start was given
  std::vector<std::string> server_args;  // Install and Run: the words after "--"
};

// The usage text (no final line feed).
extern const std::string_view kUsage;

// Parses the arguments after "autostart".
base::Result<AutostartCommand> parse(std::span<const std::string> args);
// Carries out a command; on this platform always the launchd-agent error.
base::Status run(const AutostartCommand& command);
// parse, then run.
base::Status autostart_main(std::span<const std::string> args);

}  // namespace quorix::autostart
