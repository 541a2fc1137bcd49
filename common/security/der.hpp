// A small DER reader and writer: the subset CredSSP and SPNEGO use (one-byte tags, definite
// lengths up to four length bytes, INTEGER, OCTET STRING, OID, SEQUENCE, tagged wrappers).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace security::der {

inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kOid = 0x06;
inline constexpr std::uint8_t kEnumerated = 0x0a;
inline constexpr std::uint8_t kSequence = 0x30;
// [n] constructed, context-specific (explicit tagging).
constexpr std::uint8_t context(int n) { return static_cast<std::uint8_t>(0xa0 | n); }
// [APPLICATION n] constructed.
constexpr std::uint8_t application(int n) { return static_cast<std::uint8_t>(0x60 | n); }

// One element: its tag, its content, and the whole encoding (header and content).
struct Tlv {
  std::uint8_t tag = 0;
  base::ByteView content;
  base::ByteView whole;
};

// Header of the element at the start of `data`: total size of header plus content, or
// nullopt when `data` is too short to tell. Errors on an unsupported tag or length form.
base::Result<std::optional<size_t>> element_size(base::ByteView data);

// Reads consecutive elements from a buffer; each error names `what` and the field.
class Reader {
 public:
  explicit Reader(base::ByteView data, std::string_view what) : data_(data), what_(what) {}
  bool empty() const { return pos_ >= data_.size(); }
  // The tag of the next element, if any.
  std::optional<std::uint8_t> peek_tag() const;
  base::Result<Tlv> next(std::string_view field);
  // The next element, which must carry `tag`.
  base::Result<Tlv> expect(std::uint8_t tag, std::string_view field);
  // The next element if it carries `tag`; nullopt (nothing consumed) otherwise.
  base::Result<std::optional<Tlv>> optional(std::uint8_t tag, std::string_view field);

 private:
  base::ByteView data_;
  size_t pos_ = 0;
  std::string_view what_;
};

// Content decoders. Integers may use up to eight content bytes (two's complement).
base::Result<std::int64_t> decode_integer(base::ByteView content, std::string_view field);
// The content of an explicit tag that wraps exactly one element of `inner_tag`.
base::Result<base::ByteView> unwrap(const Tlv& tagged, std::uint8_t inner_tag, std::string_view field);
base::Result<std::int64_t> unwrap_integer(const Tlv& tagged, std::string_view field);

// Writers. Each returns the complete encoding of one element.
void append_header(base::Bytes& out, std::uint8_t tag, size_t content_len);
base::Bytes tlv(std::uint8_t tag, base::ByteView content);
base::Bytes integer(std::int64_t v);
base::Bytes octet_string(base::ByteView content);
// The concatenation of already encoded elements, wrapped under `tag`.
base::Bytes wrap(std::uint8_t tag, std::initializer_list<base::ByteView> elements);
base::Bytes sequence(std::initializer_list<base::ByteView> elements);

}  // namespace security::der
