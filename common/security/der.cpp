// A small DER reader and writer (see der.hpp).
#include "common/security/der.hpp"

#include <fmt/format.h>

namespace security::der {
namespace {

struct Header {
  std::uint8_t tag;
  size_t header_len;
  size_t content_len;
};

// nullopt: more bytes needed.
base::Result<std::optional<Header>> parse_header(base::ByteView d) {
  if (d.empty()) return std::optional<Header>{};
  std::uint8_t tag = d[0];
  if ((tag & 0x1f) == 0x1f) return base::Error(fmt::format("unsupported multi-byte tag 0x{:02x}", tag));
  if (d.size() < 2) return std::optional<Header>{};
  std::uint8_t b = d[1];
  if (b < 0x80) return std::optional<Header>{Header{tag, 2, b}};
  size_t n = b & 0x7f;
  if (n == 0) return base::Error("indefinite length is not allowed");
  if (n > 4) return base::Error(fmt::format("length of {} bytes is too long", n));
  if (d.size() < 2 + n) return std::optional<Header>{};
  size_t len = 0;
  for (size_t i = 0; i < n; ++i) len = (len << 8) | d[2 + i];
  return std::optional<Header>{Header{tag, 2 + n, len}};
}

}  // namespace

base::Result<std::optional<size_t>> element_size(base::ByteView data) {
  auto h = KX_TRY(parse_header(data));
  if (!h) return std::optional<size_t>{};
  return std::optional<size_t>{h->header_len + h->content_len};
}

std::optional<std::uint8_t> Reader::peek_tag() const {
  if (empty()) return std::nullopt;
  return data_[pos_];
}

base::Result<Tlv> Reader::next(std::string_view field) {
  auto rest = data_.subspan(pos_);
  auto h = parse_header(rest);
  if (!h) return base::Error(fmt::format("{}: {}: {}", what_, field, h.error().message()));
  if (!*h || (*h)->content_len > rest.size() - (*h)->header_len)
    return base::Error(fmt::format("{}: {}: truncated element", what_, field));
  const Header& hd = **h;
  Tlv t{hd.tag, rest.subspan(hd.header_len, hd.content_len), rest.subspan(0, hd.header_len + hd.content_len)};
  pos_ += hd.header_len + hd.content_len;
  return t;
}

base::Result<Tlv> Reader::expect(std::uint8_t tag, std::string_view field) {
  auto t = KX_TRY(next(field));
  if (t.tag != tag)
    return base::Error(fmt::format("{}: {}: expected tag 0x{:02x}, found 0x{:02x}", what_, field, tag, t.tag));
  return t;
}

base::Result<std::optional<Tlv>> Reader::optional(std::uint8_t tag, std::string_view field) {
  if (peek_tag() != tag) return std::optional<Tlv>{};
  auto t = KX_TRY(next(field));
  return std::optional<Tlv>{t};
}

base::Result<std::int64_t> decode_integer(base::ByteView c, std::string_view field) {
  if (c.empty() || c.size() > 8) return base::Error(fmt::format("{}: invalid INTEGER of {} bytes", field, c.size()));
  std::uint64_t v = (c[0] & 0x80) ? ~std::uint64_t{0} : 0;
  for (auto b : c) v = (v << 8) | b;
  return static_cast<std::int64_t>(v);
}

base::Result<base::ByteView> unwrap(const Tlv& tagged, std::uint8_t inner_tag, std::string_view field) {
  Reader r(tagged.content, field);
  auto inner = KX_TRY(r.expect(inner_tag, "value"));
  if (!r.empty()) return base::Error(fmt::format("{}: trailing bytes after the value", field));
  return inner.content;
}

base::Result<std::int64_t> unwrap_integer(const Tlv& tagged, std::string_view field) {
  auto c = KX_TRY(unwrap(tagged, kInteger, field));
  return decode_integer(c, field);
}

void append_header(base::Bytes& out, std::uint8_t tag, size_t len) {
  out.push_back(tag);
  if (len < 0x80) {
    out.push_back(static_cast<std::uint8_t>(len));
    return;
  }
  int n = 0;
  for (size_t v = len; v; v >>= 8) ++n;
  out.push_back(static_cast<std::uint8_t>(0x80 | n));
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
}

base::Bytes tlv(std::uint8_t tag, base::ByteView content) {
  base::Bytes out;
  out.reserve(content.size() + 6);
  append_header(out, tag, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

base::Bytes integer(std::int64_t v) {
  // Minimal two's complement: drop leading bytes that only repeat the sign.
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (56 - 8 * i));
  int start = 0;
  while (start < 7 && ((b[start] == 0x00 && !(b[start + 1] & 0x80)) || (b[start] == 0xff && (b[start + 1] & 0x80))))
    ++start;
  return tlv(kInteger, base::ByteView(b + start, static_cast<size_t>(8 - start)));
}

base::Bytes octet_string(base::ByteView content) { return tlv(kOctetString, content); }

base::Bytes wrap(std::uint8_t tag, std::initializer_list<base::ByteView> elements) {
  size_t len = 0;
  for (auto e : elements) len += e.size();
  base::Bytes out;
  out.reserve(len + 6);
  append_header(out, tag, len);
  for (auto e : elements) out.insert(out.end(), e.begin(), e.end());
  return out;
}

base::Bytes sequence(std::initializer_list<base::ByteView> elements) { return wrap(kSequence, elements); }

}  // namespace security::der
