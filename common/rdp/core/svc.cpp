#include "common/rdp/core/svc.hpp"

#include <algorithm>
#include <cstring>

#include "common/rdp/core/framing.hpp"
#include "common/rdp/core/mcs.hpp"

namespace rdp::core {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  // Names in the network data are NUL padded to 8 bytes.
  auto trim = [](std::string_view s) {
    auto nul = s.find('\0');
    return nul == std::string_view::npos ? s : s.substr(0, nul);
  };
  a = trim(a);
  b = trim(b);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Calls `f(header_flags, data_view)` for every chunk of the message.
template <class F>
void for_each_chunk(const SvcMessage& m, size_t chunk_size, F&& f) {
  chunk_size = std::max<size_t>(chunk_size, 1);
  const std::uint32_t base_flags = m.flags & ~(kChannelFlagFirst | kChannelFlagLast);
  const size_t total = m.data.size();
  size_t pos = 0;
  do {
    const size_t n = std::min(chunk_size, total - pos);
    std::uint32_t flags = base_flags;
    if (pos == 0) flags |= kChannelFlagFirst;
    if (pos + n == total) flags |= kChannelFlagLast;
    f(flags, base::ByteView(m.data).subspan(pos, n));
    pos += n;
  } while (pos < total);
}

}  // namespace

void encode_channel_pdu_header(const ChannelPduHeader& h, base::ByteWriter& w) {
  w.u32le(h.length);
  w.u32le(h.flags);
}

base::Result<SvcChunk> decode_svc_chunk(base::ByteView chunk) {
  base::ByteReader r(chunk, "CHANNEL_PDU_HEADER");
  SvcChunk c;
  c.header.length = r.u32le("length");
  c.header.flags = r.u32le("flags");
  if (!r.ok()) return r.error();
  c.data = r.rest();
  return c;
}

void chunk_svc_message(const SvcMessage& m, std::vector<base::Bytes>& out, size_t chunk_size) {
  for_each_chunk(m, chunk_size, [&](std::uint32_t flags, base::ByteView data) {
    base::Bytes b;
    b.reserve(kChannelPduHeaderSize + data.size());
    base::ByteWriter w(b);
    encode_channel_pdu_header({static_cast<std::uint32_t>(m.data.size()), flags}, w);
    w.bytes(data);
    out.push_back(std::move(b));
  });
}

base::Status encode_svc_messages(std::span<const SvcMessage> messages, std::uint16_t initiator,
                                 std::uint16_t channel_id, bool indication, base::ByteWriter& w,
                                 size_t chunk_size) {
  const size_t start = w.size();
  for (const auto& m : messages) {
    if (m.data.size() > 0xFFFFFFFFu) {
      w.buffer().resize(start);
      return base::Error::msg("CHANNEL_PDU_HEADER: length: {} bytes exceed 4294967295",
                              m.data.size());
    }
    base::Status st;
    for_each_chunk(m, chunk_size, [&](std::uint32_t flags, base::ByteView data) {
      if (!st) return;
      X224DataFrame frame(w);
      st = encode_send_data_header(w, indication, initiator, channel_id,
                                   kChannelPduHeaderSize + data.size());
      if (!st) return;
      encode_channel_pdu_header({static_cast<std::uint32_t>(m.data.size()), flags}, w);
      w.bytes(data);
      st = frame.finish();
    });
    if (!st) {
      w.buffer().resize(start);
      return std::move(st).take_error().context("static channel message");
    }
  }
  return {};
}

base::Result<base::Bytes> encode_svc_messages(std::span<const SvcMessage> messages,
                                              std::uint16_t initiator, std::uint16_t channel_id,
                                              bool indication, size_t chunk_size) {
  // Sized once: each chunk's TPKT, X.224, Send Data and channel headers fit in 32 bytes.
  const size_t per_chunk = std::max<size_t>(chunk_size, 1);
  size_t bound = 0;
  for (const auto& m : messages) bound += m.data.size() + (m.data.size() / per_chunk + 1) * 32;
  base::ByteWriter w;
  w.reserve(bound);
  KX_TRY(encode_svc_messages(messages, initiator, channel_id, indication, w, chunk_size));
  return w.take();
}

base::Result<std::optional<base::ByteView>> SvcReassembler::push(base::ByteView raw) {
  auto chunk = KX_TRY(decode_svc_chunk(raw));
  const auto& h = chunk.header;
  if (h.flags & kChannelPacketCompressed) {
    open_ = false;
    skipping_ = !(h.flags & kChannelFlagLast);
    buffer_.clear();
    return base::Error("CHANNEL_PDU_HEADER: flags: compressed channel data was not negotiated");
  }
  const bool first = h.flags & kChannelFlagFirst;
  const bool last = h.flags & kChannelFlagLast;
  if (first) {
    // A new message; an unfinished one before it is dropped.
    open_ = false;
    skipping_ = false;
    buffer_.clear();
    if (h.length > max_size_ || chunk.data.size() > max_size_) {
      skipping_ = !last;
      return base::Error(fmt::format("CHANNEL_PDU_HEADER: length: message of {} bytes exceeds {}",
                                     h.length, max_size_),
                         kSvcMessageTooLarge);
    }
    if (last) {
      if (chunk.data.size() != h.length)
        return base::Error::msg("CHANNEL_PDU_HEADER: length: {} announced, {} received", h.length,
                                chunk.data.size());
      return std::optional<base::ByteView>(chunk.data);
    }
    open_ = true;
    expected_ = h.length;
    buffer_.reserve(std::min<size_t>(h.length, 64 * 1024));
    buffer_.assign(chunk.data.begin(), chunk.data.end());
    if (buffer_.size() > expected_) {
      open_ = false;
      skipping_ = true;
      buffer_.clear();
      return base::Error::msg("CHANNEL_PDU_HEADER: length: chunk runs past the announced {} bytes",
                              expected_);
    }
    return std::optional<base::ByteView>();
  }
  if (skipping_) {
    if (last) skipping_ = false;
    return std::optional<base::ByteView>();
  }
  if (!open_)
    return base::Error(
        "CHANNEL_PDU_HEADER: flags: a continuation chunk arrived without a first chunk");
  if (buffer_.size() + chunk.data.size() > expected_) {
    open_ = false;
    skipping_ = !last;
    buffer_.clear();
    return base::Error::msg("CHANNEL_PDU_HEADER: length: chunks run past the announced {} bytes",
                            expected_);
  }
  buffer_.insert(buffer_.end(), chunk.data.begin(), chunk.data.end());
  if (!last) return std::optional<base::ByteView>();
  open_ = false;
  if (buffer_.size() != expected_) {
    buffer_.clear();
    return base::Error::msg("CHANNEL_PDU_HEADER: length: {} announced, {} received", expected_,
                            buffer_.size());
  }
  return std::optional<base::ByteView>(base::ByteView(buffer_));
}

std::unique_ptr<SvcProcessor> StaticChannelSet::insert(std::unique_ptr<SvcProcessor> processor) {
  if (!processor) return nullptr;
  const SvcProcessor& ref = *processor;
  std::type_index type(typeid(ref));
  if (Entry* e = find_type(type)) {
    auto old = std::move(e->processor);
    e->processor = std::move(processor);
    e->channel_id.reset();
    e->reassembler = SvcReassembler(e->processor->max_message_size());
    return old;
  }
  size_t max_size = processor->max_message_size();
  entries_.push_back(Entry{type, std::move(processor), std::nullopt, SvcReassembler(max_size)});
  return nullptr;
}

StaticChannelSet::Entry* StaticChannelSet::find_type(std::type_index type) {
  for (auto& e : entries_)
    if (e.type == type) return &e;
  return nullptr;
}

const StaticChannelSet::Entry* StaticChannelSet::find_type(std::type_index type) const {
  for (const auto& e : entries_)
    if (e.type == type) return &e;
  return nullptr;
}

const StaticChannelSet::Entry* StaticChannelSet::find_name(std::string_view name) const {
  for (const auto& e : entries_)
    if (same_name(e.processor->channel_name(), name)) return &e;
  return nullptr;
}

std::optional<std::type_index> StaticChannelSet::type_of_name(std::string_view name) const {
  if (const Entry* e = find_name(name)) return e->type;
  return std::nullopt;
}

SvcProcessor* StaticChannelSet::get_by_name(std::string_view name) {
  const Entry* e = find_name(name);
  return e ? e->processor.get() : nullptr;
}

SvcProcessor* StaticChannelSet::get_by_channel_id(std::uint16_t channel_id) {
  for (auto& e : entries_)
    if (e.channel_id == channel_id) return e.processor.get();
  return nullptr;
}

std::optional<std::uint16_t> StaticChannelSet::channel_id_by_name(std::string_view name) const {
  const Entry* e = find_name(name);
  return e ? e->channel_id : std::nullopt;
}

std::optional<std::uint16_t> StaticChannelSet::channel_id_of_type(std::type_index type) const {
  const Entry* e = find_type(type);
  return e ? e->channel_id : std::nullopt;
}

bool StaticChannelSet::attach_channel_id(std::string_view name, std::uint16_t channel_id) {
  for (auto& e : entries_) {
    if (same_name(e.processor->channel_name(), name)) {
      e.channel_id = channel_id;
      return true;
    }
  }
  return false;
}

base::Result<std::optional<std::vector<SvcMessage>>> StaticChannelSet::process_chunk(
    std::uint16_t channel_id, base::ByteView chunk) {
  for (auto& e : entries_) {
    if (e.channel_id != channel_id) continue;
    auto complete = e.reassembler.push(chunk);
    if (!complete)
      return std::move(complete).take_error().context(
          fmt::format("static channel {}", e.processor->channel_name()));
    if (!complete->has_value())
      return std::optional<std::vector<SvcMessage>>(std::vector<SvcMessage>{});
    auto replies = e.processor->process(**complete);
    if (!replies) return std::move(replies).take_error();
    return std::optional<std::vector<SvcMessage>>(std::move(replies).value());
  }
  return std::optional<std::vector<SvcMessage>>();
}

}  // namespace rdp::core
