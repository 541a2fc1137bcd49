// The error kinds of PDU encoding and decoding, carried as base::Error codes, with builders
// that render them as "<context>: <kind details>".
#pragma once

#include <cstddef>
#include <string_view>

#include "common/base/error.hpp"

namespace rdp {

enum class PduErrorKind : int {
  NotEnoughBytes = 0x5001,
  InvalidField = 0x5002,
  UnsupportedValue = 0x5003,
  Other = 0x5004,
};

inline bool is_kind(const base::Error& e, PduErrorKind k) { return e.code() == static_cast<int>(k); }

inline base::Error not_enough_bytes(std::string_view context, size_t received, size_t expected) {
  return base::Error(fmt::format("{}: not enough bytes (received {}, expected {})", context, received, expected),
                     static_cast<int>(PduErrorKind::NotEnoughBytes));
}

inline base::Error invalid_field(std::string_view context, std::string_view field, std::string_view reason) {
  return base::Error(fmt::format("{}: invalid field {}: {}", context, field, reason),
                     static_cast<int>(PduErrorKind::InvalidField));
}

inline base::Error unsupported_value(std::string_view context, std::string_view name, std::string_view value) {
  return base::Error(fmt::format("{}: unsupported {} value: {}", context, name, value),
                     static_cast<int>(PduErrorKind::UnsupportedValue));
}

inline base::Error other_error(std::string_view context, std::string_view description) {
  return base::Error(fmt::format("{}: {}", context, description), static_cast<int>(PduErrorKind::Other));
}

}  // namespace rdp
