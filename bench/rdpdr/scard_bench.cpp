// An APDU round trip through the smart-card bridge: the reader driver's TRANSMIT on the loopback
// wire, the Transmit call to the client over the in-process channel (a scripted client answering
// with the card's status word) and the reply back to the driver. Beside it, the floor: one
// request/reply of the same sizes over a plain loopback TCP connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "server/src/rdpdr/smartcard.hpp"
#include "tests/rdpdr_server/harness.hpp"

namespace {

using namespace rdpdr_test;
namespace esc = rdp::rdpdr::esc;
namespace sc = quorix::rdpdr::smartcard;
using base::Bytes;

Bytes ret(const std::string& body) {
  return base::from_hex("01100800cccccccc0000000000000000" + body);
}

std::optional<dr::IoCompletion> card(const dr::DriveIoRequest& req) {
  auto* c = std::get_if<dr::DeviceControlRequest>(&req);
  if (!c) return std::nullopt;
  Bytes out;
  switch (c->io_control_code) {
    case esc::SCARD_IOCTL_ESTABLISHCONTEXT:
      out = ret("00000000 04000000 00000200 04000000 0a0b0c0d");
      break;
    case esc::SCARD_IOCTL_LISTREADERSW:
      out = ret("00000000 06000000 00000200 06000000 4100 0000 0000 0000");
      break;
    case esc::SCARD_IOCTL_GETSTATUSCHANGEW:
      out = ret("00000000 01000000 00000200 01000000 00000000 22000000 02000000 3b80");
      out.resize(out.size() + 34, 0);
      break;
    case esc::SCARD_IOCTL_CONNECTW:
      out =
          ret("00000000 04000000 00000200 04000000 04000200 02000000 04000000 0a0b0c0d "
              "04000000 05060708");
      break;
    case esc::SCARD_IOCTL_TRANSMIT:
      out = ret("00000000 00000000 02000000 00000200 02000000 9000 0000");
      break;
    default:
      out = ret("00000000");
  }
  return dr::DeviceControlResponse{{c->io.device_id, c->io.completion_id, 0}, out};
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}
void read_n(int fd, std::uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) std::abort();
    p += r;
    n -= static_cast<size_t>(r);
  }
}

const Bytes kSelect = base::from_hex("030000000700a4000c023f0000000102");  // L=7, M=258

void BM_ApduRoundTripThroughBridge(benchmark::State& state) {
  Session session;
  session.connect_scripted(card);
  auto bridge = sc::IfdBridge::start(session.io(), 1, 0).value();
  int fd = connect_to(bridge->port());
  std::uint8_t b[64];
  (void)!::write(fd, "\x01", 1);
  read_n(fd, b, 4);  // 00, 2, ATR
  const std::uint64_t before = session.io().requests_sent();
  for (auto _ : state) {
    (void)!::write(fd, kSelect.data(), kSelect.size());
    read_n(fd, b, 7);  // 00, R = 2, 90 00
    if (b[5] != 0x90) std::abort();
  }
  state.counters["calls_per_apdu"] =
      benchmark::Counter(static_cast<double>(session.io().requests_sent() - before) /
                         static_cast<double>(state.iterations()));
  ::close(fd);
}
BENCHMARK(BM_ApduRoundTripThroughBridge)->UseRealTime();

// The floor: the same request and reply sizes echoed by a thread over loopback TCP.
void BM_LoopbackTcpRequestReply(benchmark::State& state) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 1);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread echo([l] {
    int c = ::accept(l, nullptr, nullptr);
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::uint8_t b[64];
    for (;;) {
      ssize_t got = 0;
      while (got < static_cast<ssize_t>(kSelect.size())) {
        ssize_t r = ::recv(c, b + got, kSelect.size() - static_cast<size_t>(got), 0);
        if (r <= 0) {
          ::close(c);
          return;
        }
        got += r;
      }
      (void)!::write(c, "\x00\x00\x00\x00\x02\x90\x00", 7);
    }
  });
  int fd = connect_to(ntohs(a.sin_port));
  std::uint8_t b[64];
  for (auto _ : state) {
    (void)!::write(fd, kSelect.data(), kSelect.size());
    read_n(fd, b, 7);
  }
  ::close(fd);
  echo.join();
  ::close(l);
}
BENCHMARK(BM_LoopbackTcpRequestReply)->UseRealTime();

}  // namespace
