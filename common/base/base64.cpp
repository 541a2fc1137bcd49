#include "common/base/base64.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();

// Pairs of output symbols for every 12-bit value, so the encoder writes two symbols per lookup.
struct PairTable {
  std::array<std::uint16_t, 4096> v{};
  PairTable() {
    for (int i = 0; i < 4096; ++i) {
      auto a = static_cast<std::uint8_t>(kAlphabet[i >> 6]);
      auto b = static_cast<std::uint8_t>(kAlphabet[i & 63]);
      v[i] = static_cast<std::uint16_t>(a | (b << 8));
    }
  }
};
const PairTable kPairs;

}  // namespace

size_t base64_encoded_size(size_t n) { return (n + 2) / 3 * 4; }

void base64_encode_append(std::string& out, std::span<const std::uint8_t> data) {
  size_t start = out.size();
  out.resize(start + base64_encoded_size(data.size()));
  char* dst = out.data() + start;
  const std::uint8_t* src = data.data();
  size_t n = data.size();
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Six input bytes to eight symbols per step: one 64-bit load, four pair lookups, one
    // 64-bit store. Needs eight readable bytes, so the last few go through the loop below.
    for (; i + 8 <= n; i += 6) {
      std::uint64_t w;
      std::memcpy(&w, src + i, 8);
      w = __builtin_bswap64(w);
      std::uint64_t o = std::uint64_t{kPairs.v[(w >> 52) & 0xFFF]} | (std::uint64_t{kPairs.v[(w >> 40) & 0xFFF]} << 16) |
                        (std::uint64_t{kPairs.v[(w >> 28) & 0xFFF]} << 32) |
                        (std::uint64_t{kPairs.v[(w >> 16) & 0xFFF]} << 48);
      std::memcpy(dst, &o, 8);
      dst += 8;
    }
  }
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t(src[i]) << 16) | (std::uint32_t(src[i + 1]) << 8) | src[i + 2];
    std::uint16_t hi = kPairs.v[v >> 12];
    std::uint16_t lo = kPairs.v[v & 0xFFF];
    dst[0] = static_cast<char>(hi & 0xFF);
    dst[1] = static_cast<char>(hi >> 8);
    dst[2] = static_cast<char>(lo & 0xFF);
    dst[3] = static_cast<char>(lo >> 8);
    dst += 4;
  }
  size_t left = n - i;
  if (left == 1) {
    std::uint32_t v = std::uint32_t(src[i]) << 16;
    dst[0] = kAlphabet[(v >> 18) & 63];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = '=';
    dst[3] = '=';
  } else if (left == 2) {
    std::uint32_t v = (std::uint32_t(src[i]) << 16) | (std::uint32_t(src[i + 1]) << 8);
    dst[0] = kAlphabet[(v >> 18) & 63];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = kAlphabet[(v >> 6) & 63];
    dst[3] = '=';
  }
}

std::string base64_encode(std::span<const std::uint8_t> data) {
  std::string out;
  base64_encode_append(out, data);
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return Error("invalid base64 length");
  std::vector<std::uint8_t> out;
  if (text.empty()) return out;
  size_t pad = 0;
  if (text.back() == '=') pad = (text[text.size() - 2] == '=') ? 2 : 1;
  out.reserve(text.size() / 4 * 3);
  size_t full = text.size() - (pad ? 4 : 0);
  for (size_t i = 0; i < full; i += 4) {
    int a = kDecode[static_cast<unsigned char>(text[i])];
    int b = kDecode[static_cast<unsigned char>(text[i + 1])];
    int c = kDecode[static_cast<unsigned char>(text[i + 2])];
    int d = kDecode[static_cast<unsigned char>(text[i + 3])];
    if ((a | b | c | d) < 0) return Error("invalid base64 symbol");
    std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  if (pad) {
    const char* q = text.data() + full;
    int a = kDecode[static_cast<unsigned char>(q[0])];
    int b = kDecode[static_cast<unsigned char>(q[1])];
    if ((a | b) < 0) return Error("invalid base64 symbol");
    if (pad == 2) {
      if (b & 0x0F) return Error("invalid base64 padding");
      out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
    } else {
      int c = kDecode[static_cast<unsigned char>(q[2])];
      if (c < 0) return Error("invalid base64 symbol");
      if (c & 0x03) return Error("invalid base64 padding");
      std::uint32_t v = (a << 18) | (b << 12) | (c << 6);
      out.push_back(static_cast<std::uint8_t>(v >> 16));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  }
  return out;
}

}  // namespace base
