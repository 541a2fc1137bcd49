// Static virtual channels: CHANNEL_PDU_HEADER chunking and reassembly, the channel-processor
// interface both directions implement, and the set of a connection's static channels.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <typeindex>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/core/encodable.hpp"
#include "common/rdp/core/gcc_blocks.hpp"

namespace rdp::core {

// CHANNEL_PDU_HEADER flags.
constexpr std::uint32_t kChannelFlagFirst = 0x00000001;
constexpr std::uint32_t kChannelFlagLast = 0x00000002;
constexpr std::uint32_t kChannelFlagShowProtocol = 0x00000010;
constexpr std::uint32_t kChannelFlagSuspend = 0x00000020;
constexpr std::uint32_t kChannelFlagResume = 0x00000040;
constexpr std::uint32_t kChannelFlagShadowPersistent = 0x00000080;
constexpr std::uint32_t kChannelPacketCompressed = 0x00200000;
constexpr std::uint32_t kChannelPacketAtFront = 0x00400000;
constexpr std::uint32_t kChannelPacketFlushed = 0x00800000;

// CHANNEL_DEF options (kChannelOption*) are in gcc_blocks.hpp.

// CHANNEL_CHUNK_LENGTH: the chunk size when the peer announced no VCChunkSize.
constexpr size_t kChannelChunkLength = 1600;
// The largest reassembled message we accept on one static channel.
constexpr size_t kMaxSvcMessageSize = 8388608;
constexpr size_t kChannelPduHeaderSize = 8;

// Error code of a message refused for its size (the channel stays usable).
constexpr int kSvcMessageTooLarge = 0x5101;

struct ChannelPduHeader {
  std::uint32_t length = 0;  // the whole message's length, the same in every chunk
  std::uint32_t flags = 0;
  bool operator==(const ChannelPduHeader&) const = default;
};

// One chunk as received: its header and the data after it (a view).
struct SvcChunk {
  ChannelPduHeader header;
  base::ByteView data;
};

void encode_channel_pdu_header(const ChannelPduHeader& h, base::ByteWriter& w);
base::Result<SvcChunk> decode_svc_chunk(base::ByteView chunk);

// The chunks of one message: CHANNEL_PDU_HEADER (with FIRST on the first chunk and LAST on the
// last, plus the message's own flags) followed by at most `chunk_size` data bytes each. An empty
// message is one chunk with FIRST|LAST. Each chunk is appended to `out` as one buffer.
void chunk_svc_message(const SvcMessage& m, std::vector<base::Bytes>& out,
                       size_t chunk_size = kChannelChunkLength);

// Encodes messages for a static channel as complete frames (TPKT, X.224 Data, MCS Send Data
// Indication when `indication`, else Send Data Request, CHANNEL_PDU_HEADER, chunk), all appended
// to `w` in order. A message larger than 4 GiB - 1 is refused.
base::Status encode_svc_messages(std::span<const SvcMessage> messages, std::uint16_t initiator,
                                 std::uint16_t channel_id, bool indication, base::ByteWriter& w,
                                 size_t chunk_size = kChannelChunkLength);
base::Result<base::Bytes> encode_svc_messages(std::span<const SvcMessage> messages,
                                              std::uint16_t initiator, std::uint16_t channel_id,
                                              bool indication,
                                              size_t chunk_size = kChannelChunkLength);

// Joins the chunks of one channel. A complete message is returned as a view valid until the
// next push(). A message announcing or reaching more than `max_size` bytes is refused with code
// kSvcMessageTooLarge; its remaining chunks are skipped and the channel goes on with the next
// FIRST chunk. Compressed chunks are refused (channel compression is never negotiated).
class SvcReassembler {
 public:
  explicit SvcReassembler(size_t max_size = kMaxSvcMessageSize) : max_size_(max_size) {}

  base::Result<std::optional<base::ByteView>> push(base::ByteView chunk);
  bool in_progress() const { return open_; }

 private:
  size_t max_size_;
  bool open_ = false;
  bool skipping_ = false;
  std::uint32_t expected_ = 0;
  base::Bytes buffer_;
};

// The processor of one static channel, used by the server and the client alike. The session
// calls start() once when the channel is joined and the session runs, and process() with every
// complete (reassembled) message; both return the messages to send back on the channel.
class SvcProcessor {
 public:
  virtual ~SvcProcessor() = default;
  // The channel name as announced in the network data (at most 7 ASCII characters).
  virtual std::string_view channel_name() const = 0;
  // CHANNEL_DEF options a client announces for this channel.
  virtual std::uint32_t channel_options() const {
    return kChannelOptionInitialized | kChannelOptionEncryptRdp;
  }
  virtual base::Result<std::vector<SvcMessage>> start() { return std::vector<SvcMessage>{}; }
  virtual base::Result<std::vector<SvcMessage>> process(base::ByteView payload) = 0;
  // The largest reassembled message this channel accepts.
  virtual size_t max_message_size() const { return kMaxSvcMessageSize; }
  // A message of this channel was refused for its size (kSvcMessageTooLarge); `head` is the data
  // of its first chunk, so the channel can tell which request went unanswered. Returns the
  // messages to send back.
  virtual base::Result<std::vector<SvcMessage>> refused(base::ByteView /*head*/) {
    return std::vector<SvcMessage>{};
  }
};

// The static channels of one connection: at most one processor per concrete type, in the order
// they were added, each with its joined channel id once known and its own reassembler.
// Channel names compare without regard to ASCII case.
class StaticChannelSet {
 public:
  struct Entry {
    std::type_index type;
    std::unique_ptr<SvcProcessor> processor;
    std::optional<std::uint16_t> channel_id;
    SvcReassembler reassembler;
  };

  // Adds a processor, replacing (and returning) one of the same concrete type.
  std::unique_ptr<SvcProcessor> insert(std::unique_ptr<SvcProcessor> processor);
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool contains_type(std::type_index type) const { return find_type(type) != nullptr; }
  // The type of the processor registered under `name`, if any.
  std::optional<std::type_index> type_of_name(std::string_view name) const;

  SvcProcessor* get_by_name(std::string_view name);
  SvcProcessor* get_by_channel_id(std::uint16_t channel_id);
  std::optional<std::uint16_t> channel_id_by_name(std::string_view name) const;
  std::optional<std::uint16_t> channel_id_of_type(std::type_index type) const;
  // Attaches a joined channel id to the processor registered under `name`; false when none is.
  bool attach_channel_id(std::string_view name, std::uint16_t channel_id);

  template <class T>
  T* get() {
    Entry* e = find_type(typeid(T));
    return e ? static_cast<T*>(e->processor.get()) : nullptr;
  }
  template <class T>
  std::optional<std::uint16_t> channel_id_of() const {
    return channel_id_of_type(typeid(T));
  }

  std::vector<Entry>& entries() { return entries_; }
  const std::vector<Entry>& entries() const { return entries_; }

  // Feeds one chunk received on `channel_id` to that channel's reassembler and, when it completes
  // a message, to the processor. Returns the processor's replies (empty while a message is still
  // incomplete), or nullopt when no processor has that channel id.
  base::Result<std::optional<std::vector<SvcMessage>>> process_chunk(std::uint16_t channel_id,
                                                                     base::ByteView chunk);

 private:
  Entry* find_type(std::type_index type);
  const Entry* find_type(std::type_index type) const;
  const Entry* find_name(std::string_view name) const;

  std::vector<Entry> entries_;
};

}  // namespace rdp::core
