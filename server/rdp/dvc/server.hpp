// DrdynvcServer: the server side of the "drdynvc" static channel — the table of a connection's
// dynamic channels, capability exchange, channel creation, per-channel reassembly and close —
// and DvcProcessor, the interface every dynamic channel implements.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/core/encodable.hpp"

namespace tessel::dvc {

// One message a dynamic channel sends; encode_dvc_messages cuts it into DATA PDUs.
using DynamicChannelMessage = std::unique_ptr<rdp::Encodable>;
using DvcMessages = std::vector<DynamicChannelMessage>;

// One dynamic-channel endpoint, owned by the server for the life of its channel. Called only
// from the connection's session thread; must not block.
class DvcProcessor {
 public:
  virtual ~DvcProcessor() = default;
  virtual std::string_view channel_name() const = 0;
  // Called once when the client reports the channel created.
  virtual base::Result<DvcMessages> start(std::uint32_t channel_id) = 0;
  // Called with every complete (reassembled) message the client sends on the channel.
  virtual base::Result<DvcMessages> process(std::uint32_t channel_id, base::ByteView payload) = 0;
  // Called when an opened channel is removed.
  virtual void close(std::uint32_t /*channel_id*/) {}
  // Called when the client answers the channel's creation with a failure (it has nothing that
  // serves the channel).
  virtual void refused(std::uint32_t /*channel_id*/) {}
};

struct DynamicChannelState {
  enum Kind { Pending, Creation, Opened, CreationFailed };
  Kind kind = Pending;
  std::uint32_t status = 0;  // the client's CreationStatus, for CreationFailed
  std::string debug() const;
  bool operator==(const DynamicChannelState&) const = default;
};

struct DynamicChannelEntry {
  base::Bytes buffer;         // bytes of the message in progress
  size_t expected_total = 0;  // Length of the DATA_FIRST in progress, 0 when none
  size_t discard_left = 0;    // bytes still to drop of an oversized message
  DynamicChannelState state;
  std::unique_ptr<DvcProcessor> processor;
  std::uint32_t channel_id = 0;
};

// The largest message a dynamic channel reassembles; a larger one is refused for its channel.
inline constexpr size_t kMaxDvcMessage = 8'388'608;
// CHANNEL_FLAG_SHOW_PROTOCOL, carried by every message of this channel.
inline constexpr std::uint32_t kDrdynvcFlags = 0x10;

class DrdynvcServer {
 public:
  DrdynvcServer() = default;
  DrdynvcServer(DrdynvcServer&&) = default;
  DrdynvcServer& operator=(DrdynvcServer&&) = delete;
  ~DrdynvcServer();

  // Registers a channel before the connection starts (state Pending, next id).
  DrdynvcServer& with_dynamic_channel(std::unique_ptr<DvcProcessor> processor);
  // Registers a channel at run time (state Creation) and returns its DYNVC_CREATE_REQ, to be
  // sent on the "drdynvc" static channel.
  rdp::SvcMessage add_dynamic_channel(std::unique_ptr<DvcProcessor> processor);

  // The id under which a processor of type T was registered with with_dynamic_channel, while
  // that channel exists.
  template <class T>
  std::optional<std::uint32_t> channel_id_of_type() const {
    return channel_id_of_type(std::type_index(typeid(T)));
  }
  std::optional<std::uint32_t> channel_id_of_type(std::type_index type) const;
  std::optional<std::uint32_t> get_channel_id_by_name(std::string_view name) const;
  const DynamicChannelEntry* entry(std::uint32_t channel_id) const;
  DvcProcessor* processor(std::uint32_t channel_id);
  size_t channel_count() const { return channels_.size(); }
  std::uint32_t next_channel_id() const { return next_id_; }
  // For tests of the id sequence: where the next registration starts.
  void set_next_channel_id_for_test(std::uint32_t id) { next_id_ = id; }

  // The static-channel processor: name, start (the capabilities request) and process (one
  // complete DRDYNVC PDU from the static channel or the UDP tunnel).
  std::string_view channel_name() const { return "drdynvc"; }
  std::vector<rdp::SvcMessage> start();
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView payload);

  // "DrdynvcServer([0:ECHO (Opened), 1:AUDIO_INPUT (Pending)])"
  std::string debug_string() const;

 private:
  std::uint32_t take_id();
  void remove(std::map<std::uint32_t, DynamicChannelEntry>::iterator it);
  // Feeds one data PDU to a channel's reassembly; returns the complete message, if any.
  base::Result<std::optional<base::Bytes>> complete_data(DynamicChannelEntry& e, bool first,
                                                         std::uint32_t length, base::Bytes data);
  base::Status encode_out(std::uint32_t id, base::Result<DvcMessages> msgs,
                          std::vector<rdp::SvcMessage>& out);

  std::map<std::uint32_t, DynamicChannelEntry> channels_;
  std::uint32_t next_id_ = 0;
  std::map<std::type_index, std::uint32_t> type_index_;
};

}  // namespace tessel::dvc
