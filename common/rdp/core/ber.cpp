#include "common/rdp/core/ber.hpp"

namespace rdp::core::ber {

std::size_t length_size(std::size_t length) {
  if (length < 0x80) return 1;
  std::size_t n = 0;
  for (std::size_t v = length; v != 0; v >>= 8) ++n;
  return 1 + n;
}

void write_length(base::ByteWriter& w, std::size_t length) {
  if (length < 0x80) {
    w.u8(static_cast<std::uint8_t>(length));
    return;
  }
  std::size_t n = length_size(length) - 1;
  w.u8(static_cast<std::uint8_t>(0x80 | n));
  for (std::size_t i = n; i-- > 0;) w.u8(static_cast<std::uint8_t>(length >> (8 * i)));
}

std::size_t read_length(base::ByteReader& r, std::string_view field) {
  std::uint8_t b = r.u8(field);
  if (!r.ok()) return 0;
  std::size_t len = b;
  if (b & 0x80) {
    std::size_t n = b & 0x7F;
    if (n == 0) {
      r.fail(field, "indefinite length is not allowed");
      return 0;
    }
    if (n > 4) {
      r.fail(field, fmt::format("length of {} bytes is not supported", n));
      return 0;
    }
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | r.u8(field);
    if (!r.ok()) return 0;
  }
  if (len > r.remaining()) {
    r.fail(field, fmt::format("length {} exceeds the {} bytes left", len, r.remaining()));
    return 0;
  }
  return len;
}

void write_application_tag(base::ByteWriter& w, std::uint8_t tag, std::size_t length) {
  if (tag >= 31) {
    w.u8(0x7F);
    w.u8(tag);
  } else {
    w.u8(static_cast<std::uint8_t>(0x60 | tag));
  }
  write_length(w, length);
}

std::size_t read_application_tag(base::ByteReader& r, std::uint8_t tag, std::string_view field) {
  std::uint8_t b = r.u8(field);
  if (!r.ok()) return 0;
  if (tag >= 31) {
    std::uint8_t n = r.u8(field);
    if (!r.ok()) return 0;
    if (b != 0x7F || n != tag) {
      r.fail(field, fmt::format("expected application tag {}, got 0x{:02X} 0x{:02X}", tag, b, n));
      return 0;
    }
  } else if (b != (0x60 | tag)) {
    r.fail(field, fmt::format("expected application tag {}, got 0x{:02X}", tag, b));
    return 0;
  }
  return read_length(r, field);
}

std::size_t read_tag(base::ByteReader& r, std::uint8_t tag, std::string_view field) {
  std::uint8_t b = r.u8(field);
  if (!r.ok()) return 0;
  if (b != tag) {
    r.fail(field, fmt::format("expected tag 0x{:02X}, got 0x{:02X}", tag, b));
    return 0;
  }
  return read_length(r, field);
}

void write_boolean(base::ByteWriter& w, bool v) {
  w.u8(kTagBoolean);
  w.u8(1);
  w.u8(v ? 0xFF : 0x00);
}

bool read_boolean(base::ByteReader& r, std::string_view field) {
  std::size_t len = read_tag(r, kTagBoolean, field);
  if (!r.ok()) return false;
  if (len != 1) {
    r.fail(field, fmt::format("boolean of {} bytes", len));
    return false;
  }
  return r.u8(field) != 0;
}

void write_integer(base::ByteWriter& w, std::uint32_t v) {
  std::size_t n = v < 0x100 ? 1 : v < 0x10000 ? 2 : v < 0x1000000 ? 3 : 4;
  w.u8(kTagInteger);
  w.u8(static_cast<std::uint8_t>(n));
  for (std::size_t i = n; i-- > 0;) w.u8(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t read_integer(base::ByteReader& r, std::string_view field) {
  std::size_t len = read_tag(r, kTagInteger, field);
  if (!r.ok()) return 0;
  if (len == 0 || len > 4) {
    // A five-byte form with a leading zero sign octet still fits 32 bits.
    if (len == 5 && r.peek_u8(field) == 0) {
      r.u8(field);
      len = 4;
    } else {
      r.fail(field, fmt::format("integer of {} bytes is not supported", len));
      return 0;
    }
  }
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < len; ++i) v = (v << 8) | r.u8(field);
  return v;
}

void write_enumerated(base::ByteWriter& w, std::uint8_t v) {
  w.u8(kTagEnumerated);
  w.u8(1);
  w.u8(v);
}

std::uint8_t read_enumerated(base::ByteReader& r, std::string_view field) {
  std::size_t len = read_tag(r, kTagEnumerated, field);
  if (!r.ok()) return 0;
  if (len != 1) {
    r.fail(field, fmt::format("enumerated of {} bytes", len));
    return 0;
  }
  return r.u8(field);
}

void write_octet_string(base::ByteWriter& w, base::ByteView v) {
  w.u8(kTagOctetString);
  write_length(w, v.size());
  w.bytes(v);
}

base::ByteView read_octet_string(base::ByteReader& r, std::string_view field) {
  std::size_t len = read_tag(r, kTagOctetString, field);
  if (!r.ok()) return {};
  return r.bytes(len, field);
}

}  // namespace rdp::core::ber
