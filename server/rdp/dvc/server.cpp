/*
 * Runs the server side of dynamic virtual channels: it hands out channel ids, asks the client to
 * create each channel, and passes reassembled client messages to the channel's processor. Control
 * starts with start(), which sends the capabilities request; the client's answer to it makes
 * process() send the create requests for the waiting channels, and a successful create response
 * opens the channel and starts its processor. Data then goes through complete_data(), which holds
 * fragments in the channel's entry, and the replies go out through encode_out(). The channels_ map
 * owns the processors, while type_index_ is a lookup beside it that remove() must keep in step.
 */
#include "server/rdp/dvc/server.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/base/log.hpp"
#include "common/rdp/core/pdu_error.hpp"
#include "common/rdp/drdynvc/pdu.hpp"

namespace tessel::dvc {
namespace {

constexpr std::string_view kTarget = "tessel_dvc::server";
constexpr std::string_view kDataTarget = "tessel_dvc::complete_data";

namespace pdu = rdp::drdynvc;

base::Error invalid_channel_id() {
  return rdp::invalid_field("DRDYNVC", "", "invalid channel id").context("drdynvc: decode");
}
base::Error invalid_channel_state() { return rdp::other_error("drdynvc", "invalid channel state"); }

rdp::SvcMessage create_request(std::uint32_t id, std::string_view name) {
  auto bytes = pdu::encode_pdu(pdu::DrdynvcServerPdu(pdu::CreateRequestPdu{id, std::string(name)}));
  return rdp::SvcMessage{std::move(*bytes), kDrdynvcFlags};
}

}  // namespace

std::string DynamicChannelState::debug() const {
  switch (kind) {
    case Pending:
      return "Pending";
    case Creation:
      return "Creation";
    case Opened:
      return "Opened";
    case CreationFailed:
      return fmt::format("CreationFailed({})", status);
  }
  return "Pending";
}

DrdynvcServer::~DrdynvcServer() {
  while (!channels_.empty()) remove(channels_.begin());
}

// Ids only climb, so a removed channel's id is not handed out again by this server. The process
// aborts at 4294967295 instead of wrapping round to ids that may still be in use.
std::uint32_t DrdynvcServer::take_id() {
  if (next_id_ == std::numeric_limits<std::uint32_t>::max()) {
    std::fputs("fatal: dynamic channels reaches `u32::MAX`\n", stderr);
    std::abort();
  }
  return next_id_++;
}

// Registers a channel without sending anything: it stays Pending until the next Capabilities
// Response reaches process(). A second processor of the same concrete type takes over the type
// lookup, while both channels stay in the map.
DrdynvcServer& DrdynvcServer::with_dynamic_channel(std::unique_ptr<DvcProcessor> processor) {
  std::uint32_t id = take_id();
  const DvcProcessor& concrete = *processor;
  type_index_.insert_or_assign(std::type_index(typeid(concrete)), id);
  DynamicChannelEntry e;
  e.processor = std::move(processor);
  e.channel_id = id;
  channels_.emplace(id, std::move(e));
  return *this;
}

// For a channel added once the client can take create requests: the entry starts in Creation, and
// the caller must send the returned message, since process() sends requests for Pending entries
// only. The type index is not touched, so the channel can be found by id or name.
rdp::SvcMessage DrdynvcServer::add_dynamic_channel(std::unique_ptr<DvcProcessor> processor) {
  std::uint32_t id = take_id();
  // The name has to be read before the processor is moved into the entry below.
  auto msg = create_request(id, processor->channel_name());
  DynamicChannelEntry e;
  e.processor = std::move(processor);
  e.channel_id = id;
  e.state.kind = DynamicChannelState::Creation;
  channels_.emplace(id, std::move(e));
  return msg;
}

std::optional<std::uint32_t> DrdynvcServer::channel_id_of_type(std::type_index type) const {
  auto it = type_index_.find(type);
  if (it == type_index_.end()) return std::nullopt;
  return it->second;
}

// The map is ordered by id, so with duplicate names the lowest id wins. The state is not looked
// at: a channel whose creation failed is still found.
std::optional<std::uint32_t> DrdynvcServer::get_channel_id_by_name(std::string_view name) const {
  for (auto& [id, e] : channels_)
    if (e.processor->channel_name() == name) return id;
  return std::nullopt;
}

const DynamicChannelEntry* DrdynvcServer::entry(std::uint32_t channel_id) const {
  auto it = channels_.find(channel_id);
  return it == channels_.end() ? nullptr : &it->second;
}

// The entry keeps ownership, so the pointer is good only until the channel is removed.
DvcProcessor* DrdynvcServer::processor(std::uint32_t channel_id) {
  auto it = channels_.find(channel_id);
  return it == channels_.end() ? nullptr : it->second.processor.get();
}

// Takes the entry out of both maps before close() runs, so the processor is called when lookups no
// longer find its channel. A channel that never opened gets no close() call.
void DrdynvcServer::remove(std::map<std::uint32_t, DynamicChannelEntry>::iterator it) {
  DynamicChannelEntry e = std::move(it->second);
  channels_.erase(it);
  const DvcProcessor& concrete = *e.processor;
  auto t = type_index_.find(std::type_index(typeid(concrete)));
  // The index may already point at a newer channel of the same type: with ids 4 and 5 of one type
  // it holds 5, and removing 4 must leave it alone.
  if (t != type_index_.end() && t->second == e.channel_id) type_index_.erase(t);
  if (e.state.kind == DynamicChannelState::Opened) e.processor->close(e.channel_id);
}

std::vector<rdp::SvcMessage> DrdynvcServer::start() {
  auto bytes = pdu::encode_pdu(pdu::DrdynvcServerPdu(pdu::CapabilitiesRequestPdu{}));
  std::vector<rdp::SvcMessage> out;
  out.push_back(rdp::SvcMessage{std::move(*bytes), kDrdynvcFlags});
  return out;
}

// Appends to `out`, so replies already gathered stay in front. A processor's own error passes
// through as it is; only an encoding failure gets the context.
base::Status DrdynvcServer::encode_out(std::uint32_t id, base::Result<DvcMessages> msgs,
                                       std::vector<rdp::SvcMessage>& out) {
  if (!msgs) return std::move(msgs).take_error();
  auto encoded = pdu::encode_dvc_messages(id, *msgs, kDrdynvcFlags);
  if (!encoded) return std::move(encoded).take_error().context("drdynvc: encode");
  for (auto& m : *encoded) out.push_back(std::move(m));
  return {};
}

// Has three outcomes: a whole message, an empty optional while there is nothing to deliver, or an
// error. For example, a first fragment declaring 3000 bytes and carrying 1600 is buffered, and a
// following one of 1400 brings the total to 3000 and releases the message.
base::Result<std::optional<base::Bytes>> DrdynvcServer::complete_data(DynamicChannelEntry& e,
                                                                      bool first,
                                                                      std::uint32_t length,
                                                                      base::Bytes data) {
  using Out = std::optional<base::Bytes>;
  if (first) {
    // A new first fragment while an older message is unfinished drops the old one and its
    // counters, so the two are never joined.
    if (e.expected_total != 0 || !e.buffer.empty() || e.discard_left != 0) {
      KX_ERROR(kDataTarget, "Incomplete DVC message, it will be skipped");
      e.buffer.clear();
      e.expected_total = 0;
      e.discard_left = 0;
    }
    if (length > kMaxDvcMessage) {
      // Too large to keep: drop this message's bytes as they arrive, for this channel only.
      e.discard_left = length > data.size() ? length - data.size() : 0;
      return base::Error::msg("DVC message of {} bytes exceeds the {}-byte limit", length,
                              kMaxDvcMessage);
    }
    if (length == data.size()) return Out(std::move(data));
    e.buffer = std::move(data);
    e.expected_total = length;
    return Out{};
  }
  if (e.discard_left != 0) {
    // The counter is unsigned, so it is clamped: with 500 bytes left and 1600 arriving it becomes
    // 0, and the whole fragment is dropped.
    e.discard_left = data.size() >= e.discard_left ? 0 : e.discard_left - data.size();
    return Out{};
  }
  // With no message in progress, a plain data PDU is a complete message by itself.
  if (e.expected_total == 0 && e.buffer.empty()) return Out(std::move(data));
  size_t have = e.buffer.size();
  // Compared by subtraction because the sum itself could wrap.
  if (data.size() > std::numeric_limits<size_t>::max() - have)
    return rdp::invalid_field("DVC message", "data", "overflow occurred")
        .context("drdynvc: decode");
  size_t total = have + data.size();
  if (total < e.expected_total) {
    e.buffer.insert(e.buffer.end(), data.begin(), data.end());
    return Out{};
  }
  if (total == e.expected_total) {
    e.buffer.insert(e.buffer.end(), data.begin(), data.end());
    e.expected_total = 0;
    base::Bytes whole = std::move(e.buffer);
    // A moved-from buffer has no guaranteed content; it must be empty for the next plain data PDU
    // to count as a whole message.
    e.buffer.clear();
    return Out(std::move(whole));
  }
  KX_ERROR(kDataTarget, "Actual DVC message size is grater than expected total DVC message size");
  // Too many bytes, such as 1600 held plus 1500 against 3000 expected, lose the whole message but
  // not the channel: the caller sees an empty result, and the next message starts afresh.
  e.expected_total = 0;
  e.buffer.clear();
  return Out{};
}

base::Result<std::vector<rdp::SvcMessage>> DrdynvcServer::process(base::ByteView payload) {
  auto decoded = pdu::decode_client_pdu(payload);
  if (!decoded) return std::move(decoded).take_error().context("drdynvc: decode");
  std::vector<rdp::SvcMessage> out;

  if (auto* caps = std::get_if<pdu::CapabilitiesResponsePdu>(&*decoded)) {
    KX_DEBUG(kTarget,
             fmt::format("Got DVC Capabilities Response PDU: {}", pdu::debug_string(*decoded)));
    (void)caps;
    for (auto& [id, e] : channels_) {
      // Skipping entries past Pending keeps a repeated response from requesting the same channel
      // twice.
      if (e.state.kind != DynamicChannelState::Pending) continue;
      out.push_back(create_request(id, e.processor->channel_name()));
      e.state.kind = DynamicChannelState::Creation;
    }
    return out;
  }
  if (auto* rsp = std::get_if<pdu::CreateResponsePdu>(&*decoded)) {
    KX_DEBUG(kTarget, fmt::format("Got DVC Create Response PDU: {}", pdu::debug_string(*decoded)));
    auto it = channels_.find(rsp->channel_id);
    if (it == channels_.end()) return invalid_channel_id();
    auto& e = it->second;
    if (e.state.kind != DynamicChannelState::Creation) return invalid_channel_state();
    if (rsp->creation_status.succeeded()) {
      // Set before start() runs, and it stays Opened even if start() or the encoding of its
      // messages fails.
      e.state.kind = DynamicChannelState::Opened;
      KX_TRY(encode_out(rsp->channel_id, e.processor->start(rsp->channel_id), out));
    } else {
      // The entry stays in the map with the client's status, so later data for this id is answered
      // with a state error, not an unknown id.
      e.state =
          DynamicChannelState{DynamicChannelState::CreationFailed, rsp->creation_status.value};
      e.processor->refused(rsp->channel_id);
    }
    return out;
  }
  if (auto* close = std::get_if<pdu::ClosePdu>(&*decoded)) {
    KX_DEBUG(kTarget, fmt::format("Got DVC Close PDU: {}", pdu::debug_string(*decoded)));
    // Unlike data or a create response, a close for an unknown id is ignored, so one for a channel
    // already removed does no harm.
    if (auto it = channels_.find(close->channel_id); it != channels_.end()) remove(it);
    return out;
  }
  if (auto* data = std::get_if<pdu::DrdynvcDataPdu>(&*decoded)) {
    bool first = std::holds_alternative<pdu::DataFirstPdu>(*data);
    std::uint32_t id = first ? std::get<pdu::DataFirstPdu>(*data).channel_id
                             : std::get<pdu::DataPdu>(*data).channel_id;
    auto it = channels_.find(id);
    if (it == channels_.end()) return invalid_channel_id();
    auto& e = it->second;
    if (e.state.kind != DynamicChannelState::Opened) {
      KX_DEBUG(kTarget, "Invalid channel state", kv("channel_id", id),
               kv("c.state", e.state.debug()));
      return invalid_channel_state();
    }
    std::uint32_t length = first ? std::get<pdu::DataFirstPdu>(*data).length : 0;
    base::Bytes bytes = first ? std::move(std::get<pdu::DataFirstPdu>(*data).data)
                              : std::move(std::get<pdu::DataPdu>(*data).data);
    auto complete = KX_TRY(complete_data(e, first, length, std::move(bytes)));
    // Nothing reaches the processor until a message is whole, so a middle fragment yields no
    // replies.
    if (complete) KX_TRY(encode_out(id, e.processor->process(id, *complete), out));
    return out;
  }
  KX_DEBUG(kTarget, fmt::format("Got DVC Soft-Sync Response PDU: {}", pdu::debug_string(*decoded)));
  return out;
}

std::string DrdynvcServer::debug_string() const {
  std::string s = "DrdynvcServer([";
  bool sep = false;
  for (auto& [id, e] : channels_) {
    if (sep) s += ", ";
    sep = true;
    s += fmt::format("{}:{} ({})", id, e.processor->channel_name(), e.state.debug());
  }
  return s + "])";
}

}  // namespace tessel::dvc
