// Standard base64 (RFC 4648 alphabet, "=" padding); decoding accepts only canonical text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.hpp"

namespace base {

size_t base64_encoded_size(size_t n);
std::string base64_encode(std::span<const std::uint8_t> data);
// Appends the encoding of `data` to `out`.
void base64_encode_append(std::string& out, std::span<const std::uint8_t> data);
// Decodes canonical base64: length a multiple of 4, "=" only as padding at the end, and the
// unused bits of the last symbol zero. Anything else is an error.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace base
