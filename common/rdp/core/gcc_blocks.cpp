#include "common/rdp/core/gcc_blocks.hpp"

#include <algorithm>

#include "common/rdp/core/wire_text.hpp"

namespace rdp::core {

namespace {

// Opens a block for writing; close() patches its length.
class BlockWriter {
 public:
  BlockWriter(base::ByteWriter& w, std::uint16_t type) : w_(w), start_(w.size()) {
    w_.u16le(type);
    w_.u16le(0);
  }
  base::Status close() {
    std::size_t len = w_.size() - start_;
    if (len > 0xFFFF) return base::Error::msg("GCC block: length {} exceeds 65535", len);
    w_.patch_u16le(start_ + 2, static_cast<std::uint16_t>(len));
    return {};
  }

 private:
  base::ByteWriter& w_;
  std::size_t start_;
};

// ---- client blocks ----

void encode_body(base::ByteWriter& w, const ClientCoreData& c) {
  w.u32le(c.version);
  w.u16le(c.desktop_width);
  w.u16le(c.desktop_height);
  w.u16le(c.color_depth);
  w.u16le(c.sas_sequence);
  w.u32le(c.keyboard_layout);
  w.u32le(c.client_build);
  write_fixed_utf16(w, c.client_name, 32);
  w.u32le(c.keyboard_type);
  w.u32le(c.keyboard_sub_type);
  w.u32le(c.keyboard_function_key);
  write_fixed_utf16(w, c.ime_file_name, 64);
  // The optional tail: everything up to the last field present.
  int last = -1;
  const bool present[] = {c.post_beta2_color_depth.has_value(),
                          c.client_product_id.has_value(),
                          c.serial_number.has_value(),
                          c.high_color_depth.has_value(),
                          c.supported_color_depths.has_value(),
                          c.early_capability_flags.has_value(),
                          c.client_dig_product_id.has_value(),
                          c.connection_type.has_value(),
                          c.pad1octet.has_value(),
                          c.server_selected_protocol.has_value(),
                          c.desktop_physical_width.has_value(),
                          c.desktop_physical_height.has_value(),
                          c.desktop_orientation.has_value(),
                          c.desktop_scale_factor.has_value(),
                          c.device_scale_factor.has_value()};
  for (int i = 0; i < static_cast<int>(std::size(present)); ++i)
    if (present[i]) last = i;
  int i = 0;
  auto more = [&] { return i++ <= last; };
  if (more()) w.u16le(c.post_beta2_color_depth.value_or(0));
  if (more()) w.u16le(c.client_product_id.value_or(0));
  if (more()) w.u32le(c.serial_number.value_or(0));
  if (more()) w.u16le(c.high_color_depth.value_or(0));
  if (more()) w.u16le(c.supported_color_depths.value_or(0));
  if (more()) w.u16le(c.early_capability_flags.value_or(0));
  if (more()) write_fixed_utf16(w, c.client_dig_product_id.value_or(""), 64);
  if (more()) w.u8(c.connection_type.value_or(0));
  if (more()) w.u8(c.pad1octet.value_or(0));
  if (more()) w.u32le(c.server_selected_protocol.value_or(0));
  if (more()) w.u32le(c.desktop_physical_width.value_or(0));
  if (more()) w.u32le(c.desktop_physical_height.value_or(0));
  if (more()) w.u16le(c.desktop_orientation.value_or(0));
  if (more()) w.u32le(c.desktop_scale_factor.value_or(0));
  if (more()) w.u32le(c.device_scale_factor.value_or(0));
}

base::Status decode_body(base::ByteReader& r, ClientCoreData& c) {
  c.version = r.u32le("version");
  c.desktop_width = r.u16le("desktopWidth");
  c.desktop_height = r.u16le("desktopHeight");
  c.color_depth = r.u16le("colorDepth");
  c.sas_sequence = r.u16le("SASSequence");
  c.keyboard_layout = r.u32le("keyboardLayout");
  c.client_build = r.u32le("clientBuild");
  c.client_name = read_fixed_utf16(r, 32, "clientName");
  c.keyboard_type = r.u32le("keyboardType");
  c.keyboard_sub_type = r.u32le("keyboardSubType");
  c.keyboard_function_key = r.u32le("keyboardFunctionKey");
  c.ime_file_name = read_fixed_utf16(r, 64, "imeFileName");
  if (!r.ok()) return r.error();
  // Each optional field is present when the block still holds all of its bytes; a peer that
  // stops early simply leaves the rest absent.
  auto has = [&](std::size_t n) { return r.remaining() >= n; };
  if (!has(2)) return {};
  c.post_beta2_color_depth = r.u16le("postBeta2ColorDepth");
  if (!has(2)) return {};
  c.client_product_id = r.u16le("clientProductId");
  if (!has(4)) return {};
  c.serial_number = r.u32le("serialNumber");
  if (!has(2)) return {};
  c.high_color_depth = r.u16le("highColorDepth");
  if (!has(2)) return {};
  c.supported_color_depths = r.u16le("supportedColorDepths");
  if (!has(2)) return {};
  c.early_capability_flags = r.u16le("earlyCapabilityFlags");
  if (!has(64)) return {};
  c.client_dig_product_id = read_fixed_utf16(r, 64, "clientDigProductId");
  if (!has(1)) return {};
  c.connection_type = r.u8("connectionType");
  if (!has(1)) return {};
  c.pad1octet = r.u8("pad1octet");
  if (!has(4)) return {};
  c.server_selected_protocol = r.u32le("serverSelectedProtocol");
  if (!has(4)) return {};
  c.desktop_physical_width = r.u32le("desktopPhysicalWidth");
  if (!has(4)) return {};
  c.desktop_physical_height = r.u32le("desktopPhysicalHeight");
  if (!has(2)) return {};
  c.desktop_orientation = r.u16le("desktopOrientation");
  if (!has(4)) return {};
  c.desktop_scale_factor = r.u32le("desktopScaleFactor");
  if (!has(4)) return {};
  c.device_scale_factor = r.u32le("deviceScaleFactor");
  return r.status();
}

void encode_body(base::ByteWriter& w, const ClientSecurityData& s) {
  w.u32le(s.encryption_methods);
  w.u32le(s.ext_encryption_methods);
}

base::Status decode_body(base::ByteReader& r, ClientSecurityData& s) {
  s.encryption_methods = r.u32le("encryptionMethods");
  s.ext_encryption_methods = r.u32le("extEncryptionMethods");
  return r.status();
}

base::Status check_count(std::size_t count, std::size_t max, std::string_view what) {
  if (count > max) return base::Error::msg("{}: count {} exceeds {}", what, count, max);
  return {};
}

base::Status encode_body(base::ByteWriter& w, const ClientNetworkData& n) {
  KX_TRY(check_count(n.channels.size(), kMaxStaticChannels, "CS_NET: channelCount"));
  w.u32le(static_cast<std::uint32_t>(n.channels.size()));
  for (const auto& c : n.channels) {
    write_fixed_ansi(w, c.name, 8);
    w.u32le(c.options);
  }
  return {};
}

base::Status decode_body(base::ByteReader& r, ClientNetworkData& n) {
  std::uint32_t count = r.u32le("channelCount");
  if (!r.ok()) return r.error();
  if (count > kMaxStaticChannels)
    return base::Error::msg("CS_NET: channelCount: {} exceeds {}", count, kMaxStaticChannels);
  if (!r.need(static_cast<std::size_t>(count) * 12, "channelDefArray")) return r.error();
  for (std::uint32_t i = 0; i < count; ++i) {
    ChannelDef d;
    d.name = read_fixed_ansi(r, 8, "name");
    d.options = r.u32le("options");
    n.channels.push_back(std::move(d));
  }
  return r.status();
}

void encode_body(base::ByteWriter& w, const ClientClusterData& c) {
  w.u32le(c.flags);
  w.u32le(c.redirected_session_id);
}

base::Status decode_body(base::ByteReader& r, ClientClusterData& c) {
  c.flags = r.u32le("Flags");
  c.redirected_session_id = r.u32le("RedirectedSessionID");
  return r.status();
}

base::Status encode_body(base::ByteWriter& w, const ClientMonitorData& m) {
  KX_TRY(check_count(m.monitors.size(), kMaxMonitors, "CS_MONITOR: monitorCount"));
  w.u32le(m.flags);
  w.u32le(static_cast<std::uint32_t>(m.monitors.size()));
  for (const auto& d : m.monitors) {
    w.i32le(d.left);
    w.i32le(d.top);
    w.i32le(d.right);
    w.i32le(d.bottom);
    w.u32le(d.flags);
  }
  return {};
}

base::Status decode_body(base::ByteReader& r, ClientMonitorData& m) {
  m.flags = r.u32le("flags");
  std::uint32_t count = r.u32le("monitorCount");
  if (!r.ok()) return r.error();
  if (count > kMaxMonitors)
    return base::Error::msg("CS_MONITOR: monitorCount: {} exceeds {}", count, kMaxMonitors);
  if (!r.need(static_cast<std::size_t>(count) * 20, "monitorDefArray")) return r.error();
  for (std::uint32_t i = 0; i < count; ++i) {
    MonitorDef d;
    d.left = r.i32le("left");
    d.top = r.i32le("top");
    d.right = r.i32le("right");
    d.bottom = r.i32le("bottom");
    d.flags = r.u32le("flags");
    m.monitors.push_back(d);
  }
  return r.status();
}

base::Status encode_body(base::ByteWriter& w, const ClientMonitorExtendedData& m) {
  KX_TRY(check_count(m.monitors.size(), kMaxMonitors, "CS_MONITOR_EX: monitorCount"));
  w.u32le(m.flags);
  w.u32le(20);
  w.u32le(static_cast<std::uint32_t>(m.monitors.size()));
  for (const auto& a : m.monitors) {
    w.u32le(a.physical_width);
    w.u32le(a.physical_height);
    w.u32le(a.orientation);
    w.u32le(a.desktop_scale_factor);
    w.u32le(a.device_scale_factor);
  }
  return {};
}

base::Status decode_body(base::ByteReader& r, ClientMonitorExtendedData& m) {
  m.flags = r.u32le("flags");
  std::uint32_t size = r.u32le("monitorAttributeSize");
  std::uint32_t count = r.u32le("monitorCount");
  if (!r.ok()) return r.error();
  if (size != 20)
    return base::Error::msg("CS_MONITOR_EX: monitorAttributeSize: expected 20, got {}", size);
  if (count > kMaxMonitors)
    return base::Error::msg("CS_MONITOR_EX: monitorCount: {} exceeds {}", count, kMaxMonitors);
  if (!r.need(static_cast<std::size_t>(count) * 20, "monitorAttributesArray")) return r.error();
  for (std::uint32_t i = 0; i < count; ++i) {
    MonitorAttributes a;
    a.physical_width = r.u32le("physicalWidth");
    a.physical_height = r.u32le("physicalHeight");
    a.orientation = r.u32le("orientation");
    a.desktop_scale_factor = r.u32le("desktopScaleFactor");
    a.device_scale_factor = r.u32le("deviceScaleFactor");
    m.monitors.push_back(a);
  }
  return r.status();
}

void encode_body(base::ByteWriter& w, const ClientMessageChannelData& m) { w.u32le(m.flags); }
base::Status decode_body(base::ByteReader& r, ClientMessageChannelData& m) {
  m.flags = r.u32le("flags");
  return r.status();
}

void encode_body(base::ByteWriter& w, const MultitransportChannelData& m) { w.u32le(m.flags); }
base::Status decode_body(base::ByteReader& r, MultitransportChannelData& m) {
  m.flags = r.u32le("flags");
  return r.status();
}

// ---- server blocks ----

void encode_body(base::ByteWriter& w, const ServerCoreData& c) {
  w.u32le(c.version);
  if (c.client_requested_protocols || c.early_capability_flags)
    w.u32le(c.client_requested_protocols.value_or(0));
  if (c.early_capability_flags) w.u32le(*c.early_capability_flags);
}

base::Status decode_body(base::ByteReader& r, ServerCoreData& c) {
  c.version = r.u32le("version");
  if (r.remaining() >= 4) c.client_requested_protocols = r.u32le("clientRequestedProtocols");
  if (r.remaining() >= 4) c.early_capability_flags = r.u32le("earlyCapabilityFlags");
  return r.status();
}

base::Status encode_body(base::ByteWriter& w, const ServerSecurityData& s) {
  w.u32le(s.encryption_method);
  w.u32le(s.encryption_level);
  if (s.encryption_method == 0 && s.encryption_level == 0 && s.server_random.empty() &&
      s.server_certificate.empty())
    return {};
  w.u32le(static_cast<std::uint32_t>(s.server_random.size()));
  w.u32le(static_cast<std::uint32_t>(s.server_certificate.size()));
  w.bytes(s.server_random);
  w.bytes(s.server_certificate);
  return {};
}

base::Status decode_body(base::ByteReader& r, ServerSecurityData& s) {
  s.encryption_method = r.u32le("encryptionMethod");
  s.encryption_level = r.u32le("encryptionLevel");
  if (!r.ok()) return r.error();
  if (r.remaining() == 0) return {};
  std::uint32_t random_len = r.u32le("serverRandomLen");
  std::uint32_t cert_len = r.u32le("serverCertLen");
  auto random = r.bytes(random_len, "serverRandom");
  auto cert = r.bytes(cert_len, "serverCertificate");
  if (!r.ok()) return r.error();
  s.server_random.assign(random.begin(), random.end());
  s.server_certificate.assign(cert.begin(), cert.end());
  return {};
}

base::Status encode_body(base::ByteWriter& w, const ServerNetworkData& n) {
  KX_TRY(check_count(n.channel_ids.size(), kMaxStaticChannels, "SC_NET: channelCount"));
  w.u16le(n.mcs_channel_id);
  w.u16le(static_cast<std::uint16_t>(n.channel_ids.size()));
  for (std::uint16_t id : n.channel_ids) w.u16le(id);
  if (n.channel_ids.size() % 2 == 1) w.u16le(0);
  return {};
}

base::Status decode_body(base::ByteReader& r, ServerNetworkData& n) {
  n.mcs_channel_id = r.u16le("MCSChannelId");
  std::uint16_t count = r.u16le("channelCount");
  if (!r.ok()) return r.error();
  if (count > kMaxStaticChannels)
    return base::Error::msg("SC_NET: channelCount: {} exceeds {}", count, kMaxStaticChannels);
  if (!r.need(static_cast<std::size_t>(count) * 2, "channelIdArray")) return r.error();
  for (std::uint16_t i = 0; i < count; ++i) n.channel_ids.push_back(r.u16le("channelIdArray"));
  if (count % 2 == 1 && r.remaining() >= 2) r.u16le("Pad");
  return r.status();
}

void encode_body(base::ByteWriter& w, const ServerMessageChannelData& m) {
  w.u16le(m.mcs_channel_id);
}
base::Status decode_body(base::ByteReader& r, ServerMessageChannelData& m) {
  m.mcs_channel_id = r.u16le("MCSChannelID");
  return r.status();
}

// ---- the block list ----

template <class T>
base::Status write_block(base::ByteWriter& w, std::uint16_t type, const std::optional<T>& block) {
  if (!block) return {};
  BlockWriter bw(w, type);
  if constexpr (std::is_same_v<decltype(encode_body(w, *block)), void>) {
    encode_body(w, *block);
  } else {
    KX_TRY(encode_body(w, *block));
  }
  return bw.close();
}

template <class T>
base::Status read_block(std::optional<T>& slot, std::uint16_t type, std::string_view name,
                        base::ByteView body) {
  if (slot) return base::Error::msg("GCC blocks: block 0x{:04X} ({}) appears twice", type, name);
  T v;
  base::ByteReader r(body, name);
  auto st = decode_body(r, v);
  if (!st) return std::move(st).take_error().context(fmt::format("GCC blocks: {}", name));
  slot = std::move(v);
  return {};
}

struct BlockHeader {
  std::uint16_t type;
  base::ByteView body;
};

// Splits `data` into blocks.
base::Result<std::vector<BlockHeader>> split_blocks(base::ByteView data) {
  std::vector<BlockHeader> out;
  base::ByteReader r(data, "GCC blocks");
  while (r.remaining() > 0) {
    std::uint16_t type = r.u16le("block type");
    std::uint16_t length = r.u16le("block length");
    if (!r.ok()) return r.error();
    if (length < 4)
      return base::Error::msg("GCC blocks: block 0x{:04X}: length {} is below 4", type, length);
    auto body = r.bytes(length - 4u, "block body");
    if (!r.ok()) return r.error();
    out.push_back({type, body});
  }
  return out;
}

template <class Blocks>
base::Status write_raw(base::ByteWriter& w, const RawGccBlock& b) {
  if (b.body.size() + 4 > 0xFFFF) return base::Error::msg("GCC block 0x{:04X}: too long", b.type);
  w.u16le(b.type);
  w.u16le(static_cast<std::uint16_t>(b.body.size() + 4));
  w.bytes(b.body);
  return {};
}

// Writes the known blocks in `order`, then the rest in `defaults`, and every unknown block in
// its place in `order` (or at the end).
template <class Blocks, class WriteKnown>
base::Status write_blocks(base::ByteWriter& w, const Blocks& b,
                          std::span<const std::uint16_t> defaults, WriteKnown write_known) {
  std::vector<std::uint16_t> done;
  std::size_t next_unknown = 0;
  for (std::uint16_t t : b.order) {
    if (std::find(defaults.begin(), defaults.end(), t) != defaults.end()) {
      if (std::find(done.begin(), done.end(), t) != done.end()) continue;
      KX_TRY(write_known(t));
      done.push_back(t);
    } else if (next_unknown < b.unknown.size()) {
      KX_TRY(write_raw<Blocks>(w, b.unknown[next_unknown++]));
    }
  }
  for (std::uint16_t t : defaults)
    if (std::find(done.begin(), done.end(), t) == done.end()) KX_TRY(write_known(t));
  while (next_unknown < b.unknown.size()) KX_TRY(write_raw<Blocks>(w, b.unknown[next_unknown++]));
  return {};
}

constexpr std::uint16_t kClientDefaults[] = {kCsCore,           kCsSecurity, kCsNet,
                                             kCsCluster,        kCsMonitor,  kCsMcsMsgChannel,
                                             kCsMultitransport, kCsMonitorEx};
constexpr std::uint16_t kServerDefaults[] = {kScCore, kScNet, kScSecurity, kScMcsMsgChannel,
                                             kScMultitransport};

}  // namespace

base::Status ClientGccBlocks::encode(base::ByteWriter& w) const {
  return write_blocks(w, *this, kClientDefaults, [&](std::uint16_t t) -> base::Status {
    switch (t) {
      case kCsCore:
        return write_block(w, t, core);
      case kCsSecurity:
        return write_block(w, t, security);
      case kCsNet:
        return write_block(w, t, network);
      case kCsCluster:
        return write_block(w, t, cluster);
      case kCsMonitor:
        return write_block(w, t, monitor);
      case kCsMcsMsgChannel:
        return write_block(w, t, message_channel);
      case kCsMultitransport:
        return write_block(w, t, multitransport);
      case kCsMonitorEx:
        return write_block(w, t, monitor_extended);
      default:
        return {};
    }
  });
}

base::Result<ClientGccBlocks> ClientGccBlocks::decode(base::ByteView data) {
  ClientGccBlocks b;
  for (const auto& h : KX_TRY(split_blocks(data))) {
    b.order.push_back(h.type);
    switch (h.type) {
      case kCsCore:
        KX_TRY(read_block(b.core, h.type, "CS_CORE", h.body));
        break;
      case kCsSecurity:
        KX_TRY(read_block(b.security, h.type, "CS_SECURITY", h.body));
        break;
      case kCsNet:
        KX_TRY(read_block(b.network, h.type, "CS_NET", h.body));
        break;
      case kCsCluster:
        KX_TRY(read_block(b.cluster, h.type, "CS_CLUSTER", h.body));
        break;
      case kCsMonitor:
        KX_TRY(read_block(b.monitor, h.type, "CS_MONITOR", h.body));
        break;
      case kCsMcsMsgChannel:
        KX_TRY(read_block(b.message_channel, h.type, "CS_MCS_MSGCHANNEL", h.body));
        break;
      case kCsMultitransport:
        KX_TRY(read_block(b.multitransport, h.type, "CS_MULTITRANSPORT", h.body));
        break;
      case kCsMonitorEx:
        KX_TRY(read_block(b.monitor_extended, h.type, "CS_MONITOR_EX", h.body));
        break;
      default:
        b.unknown.push_back(RawGccBlock{h.type, base::Bytes(h.body.begin(), h.body.end())});
    }
  }
  return b;
}

bool ClientGccBlocks::operator==(const ClientGccBlocks& o) const {
  return core == o.core && security == o.security && network == o.network && cluster == o.cluster &&
         monitor == o.monitor && message_channel == o.message_channel &&
         multitransport == o.multitransport && monitor_extended == o.monitor_extended &&
         unknown == o.unknown;
}

base::Status ServerGccBlocks::encode(base::ByteWriter& w) const {
  return write_blocks(w, *this, kServerDefaults, [&](std::uint16_t t) -> base::Status {
    switch (t) {
      case kScCore:
        return write_block(w, t, core);
      case kScSecurity:
        return write_block(w, t, security);
      case kScNet:
        return write_block(w, t, network);
      case kScMcsMsgChannel:
        return write_block(w, t, message_channel);
      case kScMultitransport:
        return write_block(w, t, multitransport);
      default:
        return {};
    }
  });
}

base::Result<ServerGccBlocks> ServerGccBlocks::decode(base::ByteView data) {
  ServerGccBlocks b;
  for (const auto& h : KX_TRY(split_blocks(data))) {
    b.order.push_back(h.type);
    switch (h.type) {
      case kScCore:
        KX_TRY(read_block(b.core, h.type, "SC_CORE", h.body));
        break;
      case kScSecurity:
        KX_TRY(read_block(b.security, h.type, "SC_SECURITY", h.body));
        break;
      case kScNet:
        KX_TRY(read_block(b.network, h.type, "SC_NET", h.body));
        break;
      case kScMcsMsgChannel:
        KX_TRY(read_block(b.message_channel, h.type, "SC_MCS_MSGCHANNEL", h.body));
        break;
      case kScMultitransport:
        KX_TRY(read_block(b.multitransport, h.type, "SC_MULTITRANSPORT", h.body));
        break;
      default:
        b.unknown.push_back(RawGccBlock{h.type, base::Bytes(h.body.begin(), h.body.end())});
    }
  }
  return b;
}

bool ServerGccBlocks::operator==(const ServerGccBlocks& o) const {
  return core == o.core && security == o.security && network == o.network &&
         message_channel == o.message_channel && multitransport == o.multitransport &&
         unknown == o.unknown;
}

}  // namespace rdp::core
