#include "common/rdp/core/per.hpp"

namespace rdp::core::per {

std::size_t length_size(std::size_t length) { return length < 0x80 ? 1 : 2; }

base::Status write_length(base::ByteWriter& w, std::size_t length) {
  if (length > 0x7FFF) return base::Error::msg("PER length {} exceeds 32767", length);
  if (length < 0x80) {
    w.u8(static_cast<std::uint8_t>(length));
  } else {
    w.u8(static_cast<std::uint8_t>(0x80 | (length >> 8)));
    w.u8(static_cast<std::uint8_t>(length & 0xFF));
  }
  return {};
}

std::size_t read_length(base::ByteReader& r, std::string_view field) {
  std::uint8_t a = r.u8(field);
  if ((a & 0x80) == 0) return a;
  std::uint8_t b = r.u8(field);
  return (static_cast<std::size_t>(a & 0x7F) << 8) | b;
}

void write_integer16(base::ByteWriter& w, std::uint16_t value, std::uint16_t min) {
  w.u16be(static_cast<std::uint16_t>(value - min));
}

std::uint16_t read_integer16(base::ByteReader& r, std::uint16_t min, std::string_view field) {
  std::uint32_t v = static_cast<std::uint32_t>(r.u16be(field)) + min;
  if (v > 0xFFFF) {
    r.fail(field, fmt::format("value {} out of range", v));
    return 0;
  }
  return static_cast<std::uint16_t>(v);
}

void write_integer(base::ByteWriter& w, std::uint32_t value) {
  if (value < 0x100) {
    w.u8(1);
    w.u8(static_cast<std::uint8_t>(value));
  } else if (value < 0x10000) {
    w.u8(2);
    w.u16be(static_cast<std::uint16_t>(value));
  } else {
    w.u8(4);
    w.u32be(value);
  }
}

std::uint32_t read_integer(base::ByteReader& r, std::string_view field) {
  std::size_t len = read_length(r, field);
  switch (len) {
    case 1:
      return r.u8(field);
    case 2:
      return r.u16be(field);
    case 4:
      return r.u32be(field);
    default:
      if (r.ok()) r.fail(field, fmt::format("integer of {} bytes is not supported", len));
      return 0;
  }
}

void write_object_identifier(base::ByteWriter& w, std::span<const std::uint8_t, 6> arcs) {
  w.u8(5);
  w.u8(static_cast<std::uint8_t>(arcs[0] * 40 + arcs[1]));
  for (std::size_t i = 2; i < 6; ++i) w.u8(arcs[i]);
}

bool read_object_identifier(base::ByteReader& r, std::span<const std::uint8_t, 6> arcs,
                            std::string_view field) {
  std::size_t len = read_length(r, field);
  if (!r.ok()) return false;
  if (len != 5) {
    r.fail(field, fmt::format("object identifier of {} bytes", len));
    return false;
  }
  auto v = r.bytes(5, field);
  if (!r.ok()) return false;
  bool same = v[0] == arcs[0] * 40 + arcs[1];
  for (std::size_t i = 2; i < 6; ++i) same = same && v[i - 1] == arcs[i];
  if (!same) r.fail(field, "unexpected object identifier");
  return same;
}

base::Status write_octet_string(base::ByteWriter& w, base::ByteView v, std::size_t min) {
  if (v.size() < min)
    return base::Error::msg("PER octet string: {} bytes, at least {} needed", v.size(), min);
  KX_TRY(write_length(w, v.size() - min));
  w.bytes(v);
  return {};
}

base::ByteView read_octet_string(base::ByteReader& r, std::size_t min, std::string_view field) {
  std::size_t len = read_length(r, field) + min;
  if (!r.ok()) return {};
  return r.bytes(len, field);
}

base::Status write_numeric_string(base::ByteWriter& w, std::string_view digits, std::size_t min) {
  if (digits.size() < min)
    return base::Error::msg("PER numeric string: {} digits, at least {} needed", digits.size(),
                            min);
  for (char c : digits)
    if (c < '0' || c > '9') return base::Error("PER numeric string: only digits are allowed");
  KX_TRY(write_length(w, digits.size() - min));
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    std::uint8_t hi = static_cast<std::uint8_t>(digits[i] - '0');
    std::uint8_t lo = i + 1 < digits.size() ? static_cast<std::uint8_t>(digits[i + 1] - '0') : 0;
    w.u8(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return {};
}

std::string read_numeric_string(base::ByteReader& r, std::size_t min, std::string_view field) {
  std::size_t count = read_length(r, field) + min;
  auto packed = r.bytes((count + 1) / 2, field);
  std::string out;
  if (!r.ok()) return out;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t nib = (i % 2 == 0) ? (packed[i / 2] >> 4) : (packed[i / 2] & 0x0F);
    if (nib > 9) {
      r.fail(field, "invalid digit");
      return {};
    }
    out.push_back(static_cast<char>('0' + nib));
  }
  return out;
}

}  // namespace rdp::core::per
