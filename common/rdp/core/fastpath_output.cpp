#include "common/rdp/core/fastpath_output.hpp"

#include <algorithm>
#include <cstring>

#include "common/rdp/core/fastpath_header.hpp"

namespace rdp::core {

namespace {

// Header bytes in front of a fragment of `n` payload bytes: header byte, length field,
// updateHeader, size.
constexpr size_t fragment_header_size(size_t n) { return fastpath_length_size(n + 5) == 1 ? 5 : 6; }

constexpr std::uint8_t update_header(std::uint8_t code, Fragmentation frag) {
  return static_cast<std::uint8_t>((code & 0x0F) | (static_cast<std::uint8_t>(frag) << 4));
}

Fragmentation fragmentation_for(size_t index, bool last) {
  if (index == 0) return last ? Fragmentation::Single : Fragmentation::First;
  return last ? Fragmentation::Last : Fragmentation::Next;
}

// Writes one fragment PDU at `out` (which holds at least header + n bytes); returns its length.
size_t write_fragment(std::uint8_t* out, std::uint8_t code, Fragmentation frag,
                      const std::uint8_t* payload, size_t n) {
  const size_t total = fragment_header_size(n) + n;
  size_t pos = 0;
  out[pos++] = join_fastpath_header({});
  pos += encode_fastpath_length(total, out + pos);
  out[pos++] = update_header(code, frag);
  out[pos++] = static_cast<std::uint8_t>(n);
  out[pos++] = static_cast<std::uint8_t>(n >> 8);
  if (n) std::memcpy(out + pos, payload, n);
  return pos + n;
}

}  // namespace

FastPathFragmenter::FastPathFragmenter(std::uint8_t code, base::ByteView data, size_t max_fragment)
    : code_(code),
      data_(data),
      max_fragment_(std::clamp<size_t>(max_fragment, 1, kFastPathMaxFragmentPayload)) {}

size_t FastPathFragmenter::buffer_size_needed() const {
  return std::min(data_.size(), max_fragment_) + kFastPathMaxFragmentHeader;
}

std::optional<size_t> FastPathFragmenter::next(std::span<std::uint8_t> out) {
  const size_t remaining = data_.size() - position_;
  if (remaining == 0 && index_ > 0) return std::nullopt;
  const size_t n = std::min(remaining, max_fragment_);
  if (out.size() < fragment_header_size(n) + n) return std::nullopt;
  const bool last = position_ + n == data_.size();
  const size_t written = write_fragment(out.data(), code_, fragmentation_for(index_, last),
                                        data_.data() + position_, n);
  position_ += n;
  ++index_;
  return written;
}

size_t fastpath_fragments_size(size_t len, size_t max_fragment) {
  max_fragment = std::clamp<size_t>(max_fragment, 1, kFastPathMaxFragmentPayload);
  if (len == 0) return fragment_header_size(0);
  const size_t full = len / max_fragment;
  const size_t tail = len % max_fragment;
  size_t total = full * (fragment_header_size(max_fragment) + max_fragment);
  if (tail) total += fragment_header_size(tail) + tail;
  return total;
}

base::Result<size_t> encode_fastpath_fragments(std::uint8_t code, base::ByteView data,
                                               std::span<std::uint8_t> out, size_t max_fragment) {
  const size_t need = fastpath_fragments_size(data.size(), max_fragment);
  if (out.size() < need)
    return base::Error::msg(
        "Fast-Path Update PDU: buffer of {} bytes is shorter than the {} bytes needed", out.size(),
        need);
  FastPathFragmenter f(code, data, max_fragment);
  size_t pos = 0;
  while (auto n = f.next(out.subspan(pos))) pos += *n;
  return pos;
}

base::Status encode_fastpath_update(std::uint8_t code, Fragmentation frag, base::ByteView data,
                                    base::ByteWriter& w) {
  if (data.size() > 0xFFFF)
    return base::Error::msg("Fast-Path Update PDU: size: {} exceeds 65535", data.size());
  auto total = fastpath_total_length(data.size() + 3);
  if (!total)
    return base::Error::msg("Fast-Path Update PDU: length: {} payload bytes do not fit",
                            data.size());
  w.u8(join_fastpath_header({}));
  KX_TRY(write_fastpath_length(w, *total));
  w.u8(update_header(code, frag));
  w.u16le(static_cast<std::uint16_t>(data.size()));
  w.bytes(data);
  return {};
}

base::Status decode_fastpath_output_into(base::ByteView pdu, std::vector<FastPathUpdate>& out) {
  out.clear();
  base::ByteReader hr(pdu, "Fast-Path Update PDU");
  auto header = split_fastpath_header(hr.u8("fpOutputHeader"));
  std::uint16_t length = read_fastpath_length(hr);
  if (!hr.ok()) return hr.error();
  if (header.action != kFastPathActionFastPath)
    return base::Error::msg("Fast-Path Update PDU: action: {} is not fast-path", header.action);
  if (header.flags & kFastPathEncrypted)
    return base::Error("Fast-Path Update PDU: fpOutputHeader: encrypted output is not supported");
  if (length < hr.position() || length > pdu.size())
    return base::Error::msg("Fast-Path Update PDU: length: {} does not match the {} bytes received",
                            length, pdu.size());
  base::ByteReader r(pdu.subspan(hr.position(), length - hr.position()), "Fast-Path Update PDU");
  while (r.ok() && !r.empty()) {
    FastPathUpdate u;
    std::uint8_t uh = r.u8("updateHeader");
    u.code = uh & 0x0F;
    u.fragmentation = static_cast<Fragmentation>((uh >> 4) & 0x3);
    if (((uh >> 6) & 0x3) == kFastPathCompressionUsed)
      u.compression_flags = r.u8("compressionFlags");
    std::uint16_t size = r.u16le("size");
    u.data = r.bytes(size, "updateData");
    if (r.ok()) out.push_back(u);
  }
  if (!r.ok()) return r.error();
  return {};
}

base::Result<std::vector<FastPathUpdate>> decode_fastpath_output(base::ByteView pdu) {
  std::vector<FastPathUpdate> out;
  KX_TRY(decode_fastpath_output_into(pdu, out));
  return out;
}

void FastPathReassembler::reset() {
  open_ = false;
  buffer_.clear();
}

base::Result<std::optional<FastPathReassembler::Complete>> FastPathReassembler::push(
    const FastPathUpdate& u) {
  if (u.compression_flags && (*u.compression_flags & kPacketCompressed)) {
    reset();
    return base::Error(
        "Fast-Path Update PDU: compressionFlags: compressed updates were not negotiated");
  }
  auto fail = [&](std::string reason) -> base::Error {
    reset();
    return base::Error(fmt::format("Fast-Path Update PDU: fragmentation: {}", reason));
  };
  switch (u.fragmentation) {
    case Fragmentation::Single:
      if (open_) return fail("an unfragmented update arrived inside a fragmented one");
      return std::optional<Complete>(Complete{u.code, u.data});
    case Fragmentation::First:
      if (open_) return fail("a first fragment arrived inside a fragmented update");
      if (u.data.size() > max_size_) return fail(fmt::format("update exceeds {} bytes", max_size_));
      open_ = true;
      code_ = u.code;
      buffer_.assign(u.data.begin(), u.data.end());
      return std::optional<Complete>();
    case Fragmentation::Next:
    case Fragmentation::Last:
      if (!open_) return fail("a continuation fragment arrived without a first fragment");
      if (u.code != code_)
        return fail(fmt::format("fragment of update {} inside update {}", u.code, code_));
      if (buffer_.size() + u.data.size() > max_size_)
        return fail(fmt::format("update exceeds {} bytes", max_size_));
      buffer_.insert(buffer_.end(), u.data.begin(), u.data.end());
      if (u.fragmentation == Fragmentation::Next) return std::optional<Complete>();
      open_ = false;
      return std::optional<Complete>(Complete{code_, base::ByteView(buffer_)});
  }
  return fail("invalid value");
}

}  // namespace rdp::core
