// Runs arbitrary reader-driver bytes through the smart-card bridge's request loop, with the
// client's answers to each smart-card call also taken from the input: the first two bytes split
// the input into the driver's wire bytes and the answers; each answer is a length byte and that
// many bytes of output buffer (an answer whose length byte has the top bit set carries a failure
// status). Answers run out into failure statuses. The calls go through the real channel backend
// and its waiter table to a scripted client.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <mutex>

#include "server/src/rdpdr/smartcard.hpp"
#include "tests/rdpdr_server/harness.hpp"

namespace sc = quorix::rdpdr::smartcard;
using namespace rdpdr_test;

namespace {

std::mutex g_mutex;
std::deque<std::pair<bool, base::Bytes>> g_answers;

std::optional<dr::IoCompletion> answer(const dr::DriveIoRequest& req) {
  const auto& io = dr::io_header(req);
  std::lock_guard l(g_mutex);
  if (g_answers.empty())
    return dr::DeviceControlResponse{{io.device_id, io.completion_id, dr::STATUS_UNSUCCESSFUL}, {}};
  auto [fail, bytes] = std::move(g_answers.front());
  g_answers.pop_front();
  return dr::DeviceControlResponse{
      {io.device_id, io.completion_id, fail ? dr::STATUS_UNSUCCESSFUL : dr::STATUS_SUCCESS},
      std::move(bytes)};
}

struct Rig {
  Session session{std::chrono::milliseconds(2000)};
  Rig() { session.connect_scripted(answer); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static Rig* rig = new Rig();
  if (size < 2 || size > 8192) return 0;
  size_t split = std::min<size_t>(size - 2, (size_t{data[0]} << 8) | data[1]);
  const std::uint8_t* wire = data + 2;
  const std::uint8_t* rest = wire + split;
  size_t left = size - 2 - split;
  {
    std::lock_guard l(g_mutex);
    g_answers.clear();
    while (left > 0) {
      size_t n = std::min<size_t>(rest[0] & 0x7f, left - 1);
      g_answers.emplace_back((rest[0] & 0x80) != 0, base::Bytes(rest + 1, rest + 1 + n));
      rest += 1 + n;
      left -= 1 + n;
    }
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int big = 1 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  (void)!::write(fds[1], wire, split);
  ::shutdown(fds[1], SHUT_WR);
  {
    sc::BridgeState st(
        sc::ScardIo(rig->session.io(), 1, std::make_shared<std::atomic<bool>>(false)));
    (void)sc::serve_bridge(fds[0], st);
    sc::close_bridge_state(st);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
