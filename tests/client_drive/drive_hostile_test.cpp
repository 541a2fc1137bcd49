// Hostile requests from a scripted server: escapes by "..", NUL, absolute paths, drive letters,
// links inside the folder that point out, huge reads. Each is refused, nothing outside the
// folder is touched, and the backend goes on serving.
#include "tests/client_drive/drive_scenarios.hpp"

namespace {

using namespace drive_test;
using kx_rdp::drive::NixRdpdrBackend;

struct HostileTest : ::testing::Test {
  Tree tree;
  std::unique_ptr<NixRdpdrBackend> backend;
  std::unique_ptr<Server> server;
  std::map<std::string, std::string> before;
  void SetUp() override {
    hostile_tree(tree);
    backend = std::make_unique<NixRdpdrBackend>(NixRdpdrBackend::open(tree.share.string()).value());
    server = std::make_unique<Server>(*backend);
    before = snapshot(tree.outside);
  }
  void TearDown() override {
    EXPECT_EQ(snapshot(tree.outside), before) << "something outside the shared folder changed";
    still_serves(*server);
  }
};

TEST_F(HostileTest, CreatesThatWouldLeaveTheFolderAreRefused) {
  creates_that_would_leave_are_refused(*server, tree);
  EXPECT_EQ(backend->open_handles(), 0u);
  EXPECT_FALSE(fs::exists(tree.share / "etc"));
  EXPECT_FALSE(fs::exists(tree.base / "server"));
}

TEST_F(HostileTest, RenamesAndDeletesStayInside) { renames_and_deletes_stay_inside(*server, tree); }

TEST_F(HostileTest, ListingsNeverShowOrEnterLinks) {
  listings_never_show_or_enter_links(*server, tree);
}

TEST_F(HostileTest, HugeAndOutOfRangeReadsAndWrites) {
  auto file_id = huge_and_out_of_range_reads_and_writes(*server, tree);
  // A write request announcing 4 GiB of data with little present is refused by the decoder.
  auto req = rd::encode_io_request(
                 rd::DeviceWriteRequest{server->io(rd::IRP_MJ_WRITE, file_id), 0, bytes("abc")})
                 .value();
  req[24] = req[25] = req[26] = req[27] = 0xFF;
  EXPECT_FALSE(backend->handle_encoded_request(base::ByteView(req).subspan(4)).ok());
}

TEST_F(HostileTest, HandleLimit) {
  std::vector<std::uint32_t> ids;
  for (size_t i = 0; i < kx_rdp::drive::kMaxOpenHandles; ++i) {
    auto r = server->create("\\a\\ok.txt", rd::FILE_OPEN, 0, 0x00120089);
    ASSERT_EQ(r.status, rd::STATUS_SUCCESS);
    ids.push_back(r.file_id);
  }
  EXPECT_EQ(server->create("\\a\\ok.txt", rd::FILE_OPEN).status,
            kx_rdp::drive::STATUS_INSUFFICIENT_RESOURCES);
  for (auto id : ids) server->close(id);
}

}  // namespace
