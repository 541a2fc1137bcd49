#include "server/src/autostart/autostart.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorix::autostart {

const std::string_view kUsage =
    "usage: quorix autostart <install|uninstall|start|stop|status|run> [--no-start] [-- <server "
    "args>...]\n"
    "\n"
    "  install [--no-start] -- <server args>  register the logon task (and start it now unless "
    "--no-start)\n"
    "  uninstall                              stop the server and remove the task\n"
    "  start | stop                           run / end the task now\n"
    "  status                                 show the task as Task Scheduler sees it\n"
    "  run -- <server args>                   the task's own entry point (supervisor)\n"
    "\n"
    "The server must not need a terminal: pass --token-only, or --keychain with a\n"
    "credential created by `cmdkey /generic:quorix /user:<you> /pass`, or --config <file>.";

namespace {

base::Error with_usage(std::string first_line) {
  return base::Error(first_line + "\n\n" + std::string(kUsage));
}

base::Error unexpected(std::string_view arg, std::string_view word) {
  return with_usage(fmt::format("unexpected argument `{}` for `autostart {}`", arg, word));
}

}  // namespace

base::Result<AutostartCommand> parse(std::span<const std::string> args) {
  if (args.empty()) return base::Error(std::string(kUsage));
  const std::string& word = args[0];
  auto rest = args.subspan(1);
  auto dashdash = std::find(rest.begin(), rest.end(), std::string("--"));
  std::vector<std::string> own(rest.begin(), dashdash);
  std::vector<std::string> server;
  bool has_server_part = dashdash != rest.end();
  if (has_server_part) server.assign(dashdash + 1, rest.end());

  AutostartCommand cmd;
  if (word == "run") {
    if (!own.empty()) return unexpected(own[0], word);
    cmd.kind = AutostartCommand::Kind::Run;
    cmd.server_args = std::move(server);
    return cmd;
  }
  if (word == "install") {
    for (const auto& a : own) {
      if (a != "--no-start") return unexpected(a, word);
    }
    cmd.kind = AutostartCommand::Kind::Install;
    cmd.start_now = own.empty();
    cmd.server_args = std::move(server);
    return cmd;
  }
  if (!server.empty())
    return with_usage(fmt::format("`autostart {}` takes no server arguments", word));
  if (!own.empty()) return unexpected(own[0], word);
  if (word == "uninstall")
    cmd.kind = AutostartCommand::Kind::Uninstall;
  else if (word == "start")
    cmd.kind = AutostartCommand::Kind::Start;
  else if (word == "stop")
    cmd.kind = AutostartCommand::Kind::Stop;
  else if (word == "status")
    cmd.kind = AutostartCommand::Kind::Status;
  else if (word == "help" || word == "--help" || word == "-h")
    return base::Error(std::string(kUsage));
  else
    return with_usage(fmt::format("unknown autostart command `{}`", word));
  return cmd;
}

base::Status run(const AutostartCommand& /*command*/) {
  return base::Error(
      "`quorix autostart` is Windows-only; on macOS use the LaunchAgent (see docs/cli.md, "
      "`--config`)");
}

base::Status autostart_main(std::span<const std::string> args) {
  auto cmd = KX_TRY(parse(args));
  return run(cmd);
}

}  // namespace quorix::autostart
