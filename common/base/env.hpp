// Environment lookup with an in-process overlay. Values a settings file sets are put in the
// overlay at start-up (before any thread starts) and read before the real environment, so the
// process never calls setenv once threads run. Tuning-knob readers build on get().
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace base::env {

// Replaces the overlay. Call only while the process is single-threaded.
void set_overlay(std::map<std::string, std::string, std::less<>> values);
// Clears the overlay (tests).
void clear_overlay();

// The raw value: the overlay's, else the environment's; nullopt when unset in both.
std::optional<std::string> get_raw(std::string_view name);
// As get_raw, but nullopt also when the value is not valid UTF-8.
std::optional<std::string> get(std::string_view name);

}  // namespace base::env
