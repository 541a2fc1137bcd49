// Environment lookup with an in-process overlay. Values a settings file sets are put in the
// overlay at start-up and read before the real environment, so the process never calls setenv
// once threads run. Tuning-knob readers (knobs.hpp) build on get().
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::env {

// Replaces the overlay. Meant for start-up, before anything reads knobs.
void set_overlay(std::map<std::string, std::string, std::less<>> values);
// Sets (or replaces) one overlay value.
void set(std::string_view name, std::string_view value);
// Clears the overlay (tests).
void clear_overlay();
// A copy of the overlay, for passing it on to child processes.
std::vector<std::pair<std::string, std::string>> overlay_entries();

// The raw value: the overlay's, else the environment's; nullopt when unset in both.
std::optional<std::string> get_raw(std::string_view name);
// As get_raw, but nullopt also when the value is not valid UTF-8.
std::optional<std::string> get(std::string_view name);

}  // namespace base::env
