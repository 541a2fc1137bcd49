// Encodable: a PDU that knows its name, its encoded size and how to write itself. Dynamic-
// channel messages and the messages queued for static channels are handled through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace rdp {

class Encodable {
 public:
  virtual ~Encodable() = default;
  virtual std::string_view name() const = 0;
  virtual size_t size() const = 0;
  // Writes exactly size() bytes at the start of `out`; fails when `out` is shorter.
  virtual base::Status encode(std::span<std::uint8_t> out) const = 0;
};

// Encodes into a fresh buffer of exactly size() bytes.
base::Result<base::Bytes> encode_to_vec(const Encodable& pdu);

// An already encoded PDU, for callers that have the bytes at hand.
class RawEncodable final : public Encodable {
 public:
  RawEncodable(std::string_view name, base::Bytes bytes) : name_(name), bytes_(std::move(bytes)) {}
  std::string_view name() const override { return name_; }
  size_t size() const override { return bytes_.size(); }
  base::Status encode(std::span<std::uint8_t> out) const override;
  const base::Bytes& bytes() const { return bytes_; }

 private:
  std::string_view name_;
  base::Bytes bytes_;
};

// One message for a static virtual channel: its payload and the CHANNEL_PDU_HEADER flags to put
// in each of its chunks (CHANNEL_FLAG_SHOW_PROTOCOL and the like; FIRST/LAST are added when
// the payload is chunked).
struct SvcMessage {
  base::Bytes data;
  std::uint32_t flags = 0;
};

}  // namespace rdp
