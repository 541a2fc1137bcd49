// The key=value settings file of --config: its keys become an ordinary argument list parsed by
// the option parser, and its tuning keys become QUORIX_ knobs in the environment overlay.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/result.hpp"
#include "server/src/args.hpp"

namespace quorix {

// Key → value of the last occurrence, after trimming, "export " and quote removal.
using SettingsTable = std::map<std::string, std::string, std::less<>>;

struct SettingsPlan {
  std::vector<std::string> argv;  // "quorix" first
  std::vector<std::pair<std::string, std::string>>
      exports;  // (QUORIX_ variable, value), in table order
};

// Reads the lines of a settings file. Never fails: lines it cannot use are skipped.
SettingsTable parse_settings_text(std::string_view text);

// Builds the argument list and the exports. `user` is the USER variable (consulted only when
// the file has no USERNAME key).
SettingsPlan plan_settings(const SettingsTable& table, const std::optional<std::string>& user);

// Parses a plan's argument list; `path` names the file in the error.
base::Result<Args> args_from_plan(const SettingsPlan& plan, const std::filesystem::path& path);

// Reads the file, puts its exports into the environment overlay (base::env::set, so call it
// while the process is still single-threaded) and returns the record its keys give.
base::Result<Args> load_config_file(const std::filesystem::path& path);

}  // namespace quorix
