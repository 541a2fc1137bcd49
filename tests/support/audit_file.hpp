// Reading the audit file kx-rdpd writes (--audit-file): one JSON object a line.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/support/host.hpp"

namespace kxtest::peer {

// How many records of the audit file have "event" equal to `event` (lines that do not parse
// are passed over).
inline size_t audit_count(const std::filesystem::path& audit, const std::string& event) {
  size_t n = 0;
  std::istringstream in(host::slurp(audit));
  for (std::string line; std::getline(in, line);) {
    auto e = nlohmann::json::parse(line, nullptr, false);
    if (!e.is_discarded() && e.value("event", "") == event) ++n;
  }
  return n;
}

}  // namespace kxtest::peer
