// The shared folder over a live session: the real kx-rdp binary, given a drive on its connection
// line, against a scripted TLS server on loopback that runs the connection sequence, joins
// "rdpdr", runs the device-redirection set-up exchange and then sends device I/O requests. The
// drive appears in the client's device list; operations, listings and a 100 MB file give what
// the folder itself gives; hostile requests are refused with nothing outside touched while the
// session goes on.
#include <gtest/gtest.h>

#include <map>

#include "common/base/utf16.hpp"
#include "common/rdp/rdpdr/pdu.hpp"
#include "common/rdp/rdpdr/server.hpp"
#include "tests/client/peer_harness.hpp"
#include "tests/client/scripted_rdp.hpp"
#include "tests/client_drive/drive_scenarios.hpp"
#include "tests/support/tls_test_context.hpp"

namespace kx_rdp_test {
namespace {

using namespace std::chrono_literals;
using namespace drive_test;
namespace core = rdp::core;
const std::string kClient = KX_RDP_BINARY;

// The server's end of "rdpdr" on one connection: whole messages from the client, the set-up
// exchange of the server sequence, and one request at a time answered by its completion.
class RdpdrPeer {
 public:
  RdpdrPeer(ServerConn& c, std::uint16_t channel_id) : c_(c), channel_(channel_id) {}

  // Server announce, and the answers to the client's messages up to its device list; the
  // devices as the client announced them, or nullopt when the exchange failed.
  std::optional<std::vector<rd::DeviceAnnounceHeader>> set_up() {
    auto first = seq_.start();
    if (!first.ok()) return std::nullopt;
    c_.send_svc(channel_, *first);
    while (auto m = next_message()) {
      auto step = seq_.process(*m);
      if (!step.ok()) return std::nullopt;
      if (!step->replies.empty()) c_.send_svc(channel_, step->replies);
      if (std::holds_alternative<std::vector<rd::AnnouncedDevice>>(step->event)) {
        base::ByteReader r(*m);
        if (!rd::decode_shared_header(r).ok()) return std::nullopt;
        auto list = rd::ClientDeviceListAnnounce::decode(r);
        if (!list.ok()) return std::nullopt;
        return list->devices;
      }
    }
    return std::nullopt;
  }

  // Sends one encoded request; the client's completion (the whole message).
  std::optional<base::Bytes> round_trip(const base::Bytes& request) {
    c_.send_svc(channel_, {rdp::SvcMessage{request, 0}});
    while (auto m = next_message()) {
      auto step = seq_.process(*m);
      if (!step.ok()) return std::nullopt;
      if (!step->replies.empty()) c_.send_svc(channel_, step->replies);
      if (std::holds_alternative<rd::Completion>(step->event)) return m;
    }
    return std::nullopt;
  }

 private:
  // The next whole message the client sent on the channel; other frames are skipped.
  std::optional<base::Bytes> next_message() {
    while (auto f = c_.frame()) {
      if (f->empty() || (*f)[0] != 0x03) continue;  // fast-path input
      auto pdu = core::decode_mcs_frame(*f);
      if (!pdu.ok()) continue;
      auto* sdr = std::get_if<core::SendDataRequest>(&*pdu);
      if (!sdr || sdr->channel_id != channel_) continue;
      auto whole = reassembler_.push(sdr->user_data);
      if (!whole.ok()) return std::nullopt;
      if (*whole) return base::Bytes((*whole)->begin(), (*whole)->end());
    }
    return std::nullopt;
  }

  ServerConn& c_;
  std::uint16_t channel_;
  core::SvcReassembler reassembler_;
  rd::ServerSequence seq_;
};

// kx-rdp sharing `folder` as `name`, connected to a scripted server that has run the set-up
// exchange; requests go through `server`.
struct LiveDrive {
  explicit LiveDrive(const fs::path& folder, const std::string& name = "Projekte-2026",
                     std::map<std::string, std::string> env = {})
      : ctx(kx_test::make_tls_server_context()) {
    env["HOME"] = home.path;
    client = std::make_unique<Client>(kClient, env);
    std::string line = connect_line(listener.port(), "bob", "pw", 1024, 768);
    line.insert(line.size() - 1,
                R"(,"drive":{"name":")" + name + R"(","path":")" + folder.string() + R"("})");
    client->send(line);
    int fd = listener.accept_one(20000);
    if (fd < 0) return;
    conn = std::make_unique<ServerConn>(fd);
    auto a = serve_connection(*conn, ctx, 1024, 768);
    if (!a) return;
    asked = *a;
    if (!client->wait_event("\"connected\"", 20s)) return;
    peer = std::make_unique<RdpdrPeer>(*conn, asked.channel_id("rdpdr"));
    auto d = peer->set_up();
    if (!d) return;
    devices = *d;
    server = std::make_unique<Server>(
        [this](const base::Bytes& request) { return peer->round_trip(request); });
  }
  bool ready() const { return server != nullptr; }
  // "quit" ends the session as usual: the session went on through everything before it.
  void quit() {
    client->send(R"({"cmd":"quit"})");
    EXPECT_TRUE(client->wait_event(R"({"event":"disconnected","reason":"quit"})", 10s));
    EXPECT_EQ(client->wait_exit(10s), 0);
    for (const auto& e : client->seen()) EXPECT_EQ(e.find("\"error\""), std::string::npos) << e;
  }

  TempDir home;
  Listener listener;
  std::shared_ptr<const security::TlsServerContext> ctx;
  std::unique_ptr<Client> client;
  std::unique_ptr<ServerConn> conn;
  Asked asked;
  std::unique_ptr<RdpdrPeer> peer;
  std::vector<rd::DeviceAnnounceHeader> devices;
  std::unique_ptr<Server> server;
};

TEST(DriveSession, FolderAppearsAndOperationsMatchTheFolder) {
  Tree tree;
  LiveDrive s(tree.share);
  ASSERT_TRUE(s.ready());
  EXPECT_NE(s.asked.channel_id("rdpdr"), 0);
  // The drive in the client's device list: a file system with its id and its full name.
  ASSERT_EQ(s.devices.size(), 1u);
  EXPECT_EQ(s.devices[0].device_type, rd::RDPDR_DTYP_FILESYSTEM);
  EXPECT_EQ(s.devices[0].device_id, 1u);
  EXPECT_EQ(base::utf16le_to_utf8_lossy(s.devices[0].device_data, true), "Projekte-2026");

  operations_match_the_folder(*s.server, tree);
  listings_match_the_folder(*s.server, tree);
  s.quit();
}

TEST(DriveSession, HundredMegabyteFileRoundTripsIntact) {
  Tree tree;
  LiveDrive s(tree.share);
  ASSERT_TRUE(s.ready());
  hundred_megabyte_round_trip(*s.server, tree);
  s.quit();
}

TEST(DriveSession, HostileRequestsAreRefusedAndTheSessionGoesOn) {
  Tree tree;
  hostile_tree(tree);
  const auto before = snapshot(tree.outside);
  LiveDrive s(tree.share);
  ASSERT_TRUE(s.ready());
  creates_that_would_leave_are_refused(*s.server, tree);
  renames_and_deletes_stay_inside(*s.server, tree);
  listings_never_show_or_enter_links(*s.server, tree);
  huge_and_out_of_range_reads_and_writes(*s.server, tree);
  EXPECT_EQ(snapshot(tree.outside), before) << "something outside the shared folder changed";
  EXPECT_FALSE(fs::exists(tree.share / "etc"));
  EXPECT_FALSE(fs::exists(tree.base / "server"));
  still_serves(*s.server);
  s.quit();
}

// With the most detailed log, a live session's log holds no file name, no path and no data.
TEST(DriveSession, NamesAndDataNeverReachTheLog) {
  Tree tree;
  TempDir logs;
  const std::string log = logs.path + "/client.log";
  const std::string name = "Geheimnis-4711.txt", renamed = "Umbenannt-0815.txt";
  const std::string data = "payload-that-must-not-be-logged-31337";
  {
    LiveDrive s(tree.share, "Projekte-2026", {{"KX_RDP_LOG", "trace"}, {"KX_RDP_LOG_FILE", log}});
    ASSERT_TRUE(s.ready());
    auto f = s.server->create("\\" + name, rd::FILE_CREATE);
    ASSERT_EQ(f.status, rd::STATUS_SUCCESS);
    EXPECT_EQ(s.server->write(f.file_id, bytes(data), 0).first, rd::STATUS_SUCCESS);
    EXPECT_EQ(s.server->read(f.file_id, 100, 0).second, bytes(data));
    EXPECT_EQ(s.server->set(f.file_id, fscc::RenameInformation{0, 0, "\\" + renamed}),
              rd::STATUS_SUCCESS);
    s.server->close(f.file_id);
    EXPECT_EQ(s.server->list("\\", "\\*"), std::vector<std::string>{renamed});
    EXPECT_EQ(s.server->create("\\missing-9911\\x", rd::FILE_OPEN).status,
              rd::STATUS_OBJECT_PATH_NOT_FOUND);
    s.quit();
  }
  EXPECT_EQ(read_file(tree.share / renamed), data);
  const std::string text = kx_rdp_test::read_file(log);
  // The log is detailed: every request is there by its function and ids only.
  EXPECT_NE(text.find("handle_drive_io_request major=3"), std::string::npos) << text;
  for (const std::string& secret :
       {std::string("Geheimnis"), std::string("Umbenannt"), std::string("missing-9911"),
        std::string("payload-that"), tree.share.string(), std::string("Projekte")})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// A drive that cannot be shared ends the attempt with the reason, before any channel is joined.
TEST(DriveSession, UnusableDriveEndsTheAttemptWithItsReason) {
  Tree tree;
  struct Case {
    std::string name;
    std::string path;
    std::string reason;
  } cases[] = {
      {"bad/name", tree.share.string(), "驱动器名字不合法"},
      {"share", (tree.base / "missing").string(), "要共享的文件夹不存在，或不是绝对路径"},
  };
  for (const auto& k : cases) {
    TempDir home;
    Listener listener;
    Client c(kClient, {{"HOME", home.path}});
    std::string line = connect_line(listener.port(), "bob", "pw", 1024, 768);
    line.insert(line.size() - 1,
                R"(,"drive":{"name":")" + k.name + R"(","path":")" + k.path + R"("})");
    c.send(line);
    auto e = c.wait_event("\"error\"", 20s);
    ASSERT_TRUE(e) << k.name;
    EXPECT_NE(e->find(k.reason), std::string::npos) << *e;
    EXPECT_EQ(c.wait_exit(10s), 1);
  }
}

}  // namespace
}  // namespace kx_rdp_test
