// Test support: a pcap file of Ethernet/IPv4/TCP frames between an RDP client and a server on
// port 3389, written from our encoders' bytes, and tshark's fields of each frame as a check by
// an independent decoder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/bytes.hpp"

namespace kx_test {

class PcapWriter {
 public:
  // `client_addr` is the client side's IPv4 address; the server is 127.0.0.1:3389.
  explicit PcapWriter(std::uint32_t client_addr = 0x7F000001) : client_addr_(client_addr) {
    base::ByteWriter w(buf_);
    w.u32le(0xA1B2C3D4);
    w.u16le(2);
    w.u16le(4);
    w.u32le(0);
    w.u32le(0);
    w.u32le(65535);
    w.u32le(1);  // Ethernet
  }

  // One TCP segment from the client (to_server) or the server.
  void segment(bool to_server, std::uint8_t flags, base::ByteView payload) {
    std::uint32_t& seq = to_server ? client_seq_ : server_seq_;
    std::uint32_t ack = to_server ? server_seq_ : client_seq_;
    base::ByteWriter tcp;
    tcp.u16be(to_server ? kClientPort : kServerPort);
    tcp.u16be(to_server ? kServerPort : kClientPort);
    tcp.u32be(seq);
    tcp.u32be((flags & 0x10) ? ack : 0);
    tcp.u8(0x50);
    tcp.u8(flags);
    tcp.u16be(65535);
    tcp.u16be(0);  // checksum, filled below
    tcp.u16be(0);
    tcp.bytes(payload);
    seq += static_cast<std::uint32_t>(payload.size()) + ((flags & 0x02) ? 1 : 0);

    base::ByteWriter ip;
    ip.u8(0x45);
    ip.u8(0);
    ip.u16be(static_cast<std::uint16_t>(20 + tcp.size()));
    ip.u16be(id_++);
    ip.u16be(0x4000);
    ip.u8(64);
    ip.u8(6);
    ip.u16be(0);
    ip.u32be(to_server ? client_addr_ : kServerAddr);
    ip.u32be(to_server ? kServerAddr : client_addr_);
    ip.patch_u16be(10, checksum(ip.buffer(), 0));
    std::uint32_t pseudo = (client_addr_ >> 16) + (client_addr_ & 0xFFFF) + (kServerAddr >> 16) +
                           (kServerAddr & 0xFFFF) + 6 + static_cast<std::uint32_t>(tcp.size());
    tcp.patch_u16be(16, checksum(tcp.buffer(), pseudo));

    base::ByteWriter w(buf_);
    std::uint32_t len = static_cast<std::uint32_t>(14 + ip.size() + tcp.size());
    w.u32le(1700000000 + packets_);
    w.u32le(0);
    w.u32le(len);
    w.u32le(len);
    w.zeros(12);  // MAC addresses
    w.u16be(0x0800);
    w.bytes(ip.buffer());
    w.bytes(tcp.buffer());
    ++packets_;
  }

  // One data segment (PSH, ACK) carrying a whole PDU.
  void pdu(bool to_server, base::ByteView payload) { segment(to_server, 0x18, payload); }

  const base::Bytes& bytes() const { return buf_; }

 private:
  static std::uint16_t checksum(const base::Bytes& data, std::uint32_t sum) {
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += (data[i] << 8) | data[i + 1];
    if (data.size() % 2) sum += data.back() << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
  }
  static constexpr std::uint16_t kClientPort = 50123;
  static constexpr std::uint16_t kServerPort = 3389;
  static constexpr std::uint32_t kServerAddr = 0x7F000001;
  std::uint32_t client_addr_;
  base::Bytes buf_;
  std::uint32_t client_seq_ = 1000;
  std::uint32_t server_seq_ = 5000;
  std::uint16_t id_ = 1;
  std::uint32_t packets_ = 0;
};

bool have_tshark() { return std::system("tshark --version >/dev/null 2>&1") == 0; }

// Runs tshark over `file` and returns, per frame, the named fields (occurrences joined by ',').
std::vector<std::map<std::string, std::string>> dissect(const std::string& file,
                                                        const std::vector<std::string>& fields) {
  std::string cmd = "tshark -n -r '" + file +
                    "' -d tcp.port==3389,tpkt -T fields -E header=y -E separator=/t"
                    " -E occurrence=a -E aggregator=,";
  for (const auto& f : fields) cmd += " -e " + f;
  cmd += " 2>/dev/null";
  std::vector<std::map<std::string, std::string>> rows;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return rows;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  std::istringstream in(out);
  std::string line;
  std::vector<std::string> header;
  bool first = true;
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::size_t start = 0;
    for (;;) {
      std::size_t tab = line.find('\t', start);
      cols.push_back(
          line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (first) {
      header = cols;
      first = false;
      continue;
    }
    std::map<std::string, std::string> row;
    for (std::size_t i = 0; i < header.size() && i < cols.size(); ++i) row[header[i]] = cols[i];
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kx_test
