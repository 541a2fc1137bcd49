// The parts of a scripted RDP server for the client's tests, built from our protocol library: one
// accepted connection read frame by frame (plain until the TLS upgrade), and the connection
// sequence (TLS, no network-level authentication) up to the Font Map.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/rdp/core/framing.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/core/share.hpp"
#include "common/rdp/core/svc.hpp"
#include "common/security/tls.hpp"

namespace kx_rdp_test {

// The MCS ids the scripted server hands out: the user, the I/O channel, and the first static
// channel (the others follow in the order the client announced them).
inline constexpr std::uint16_t kServerUser = 1002;
inline constexpr std::uint16_t kIoChannel = 1003;
inline constexpr std::uint16_t kFirstStaticChannel = 1004;

class ServerConn {
 public:
  explicit ServerConn(int fd) : fd_(fd) {}
  ~ServerConn();
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;
  bool upgrade(std::shared_ptr<const security::TlsServerContext> ctx);
  // The next whole frame (TPKT or fast-path), or nullopt at the end or after 10 s without data
  // on the plain socket.
  std::optional<base::Bytes> frame();
  void send(const base::Bytes& b);
  template <class T>
  void send_pdu(const T& v) {
    base::ByteWriter w;
    (void)v.encode(w);
    send(w.take());
  }
  void send_mcs(const rdp::core::McsDomainPdu& pdu);
  void send_share(rdp::core::ShareControlPdu pdu);
  void send_data(rdp::core::ShareDataPdu pdu);
  // Messages on a static channel, as Send Data Indications in chunks of the default size.
  void send_svc(std::uint16_t channel_id, const std::vector<rdp::SvcMessage>& messages);

 private:
  int fd_;
  rdp::core::FrameReader reader_;
  std::optional<security::TlsFdStream> tls_;
};

// What the client asked for in one connection.
struct Asked {
  std::uint16_t width = 0, height = 0;
  std::vector<std::string> channels;  // static channel names, in order (ids from 1004)
  // The MCS id of a static channel, or 0 when the client did not announce it.
  std::uint16_t channel_id(const std::string& name) const;
};

// Runs the connection sequence as the server on an accepted connection: the desktop accepted at
// `width` x `height`, fast-path input announced when `fastpath`. What the client asked for, or
// nullopt when the client did not follow the sequence.
std::optional<Asked> serve_connection(ServerConn& c,
                                      std::shared_ptr<const security::TlsServerContext> ctx,
                                      std::uint16_t width, std::uint16_t height,
                                      bool fastpath = true);

// A listening socket on 127.0.0.1 with a port of the system's choosing.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }
  // An accepted connection's socket, or -1 after `timeout_ms` or when shut down.
  int accept_one(int timeout_ms);
  void shut_down();

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace kx_rdp_test
