// Hostile requests from a scripted server: escapes by "..", NUL, absolute paths, drive letters,
// links inside the folder that point out, huge reads. Each is refused, nothing outside the
// folder is touched, and the backend goes on serving.
#include "tests/client_drive/drive_test_util.hpp"

namespace {

using namespace drive_test;
using kx_rdp::drive::NixRdpdrBackend;

struct HostileTest : ::testing::Test {
  Tree tree;
  std::unique_ptr<NixRdpdrBackend> backend;
  std::unique_ptr<Server> server;
  std::map<std::string, std::string> before;
  void SetUp() override {
    write_file(tree.outside / "secret.txt", "outside secret");
    fs::create_directory(tree.outside / "dir");
    write_file(tree.outside / "dir" / "inner.txt", "inner");
    fs::create_directory(tree.share / "a");
    write_file(tree.share / "a" / "ok.txt", "inside");
    fs::create_directory_symlink(tree.outside, tree.share / "link");
    fs::create_symlink(tree.outside / "secret.txt", tree.share / "flink");
    fs::create_symlink(tree.outside / "missing.txt", tree.share / "dangling");
    backend = std::make_unique<NixRdpdrBackend>(NixRdpdrBackend::open(tree.share.string()).value());
    server = std::make_unique<Server>(*backend);
    before = snapshot(tree.outside);
  }
  void TearDown() override {
    EXPECT_EQ(snapshot(tree.outside), before) << "something outside the shared folder changed";
    // The backend still serves ordinary requests.
    auto ok = server->create("\\a\\ok.txt", rd::FILE_OPEN, 0, 0x00120089);
    EXPECT_EQ(ok.status, rd::STATUS_SUCCESS);
    EXPECT_EQ(server->read(ok.file_id, 100, 0).second, bytes("inside"));
    server->close(ok.file_id);
  }
};

const std::string kNul("a\0b", 3);

TEST_F(HostileTest, CreatesThatWouldLeaveTheFolderAreRefused) {
  const std::string paths[] = {
      "..",
      "\\..",
      "\\..\\outside\\secret.txt",
      "..\\outside\\secret.txt",
      "\\a\\..\\..\\outside\\secret.txt",
      "a/../../outside/secret.txt",
      "\\a\\.\\ok.txt",
      "\\a\\\\ok.txt",
      "\\\\server\\share\\x",
      std::string("\\a\\ok.txt\0\\..\\..\\outside\\secret.txt", 36),
      "\\" + kNul,
      "/etc/passwd",
      (tree.outside / "secret.txt").string(),
      "C:\\Windows\\x",
      "\\a\\ok.txt:stream",
      "\\link\\secret.txt",
      "\\link\\dir\\inner.txt",
      "\\link",
      "\\flink",
      "\\dangling",
  };
  const std::uint32_t dispositions[] = {rd::FILE_OPEN, rd::FILE_SUPERSEDE, rd::FILE_CREATE,
                                        rd::FILE_OPEN_IF, rd::FILE_OVERWRITE_IF};
  for (const auto& p : paths) {
    for (std::uint32_t d : dispositions) {
      for (std::uint32_t opt : {0u, rd::FILE_DIRECTORY_FILE}) {
        auto r = server->create(p, d, opt);
        EXPECT_NE(r.status, rd::STATUS_SUCCESS)
            << "path " << p << " disposition " << d << " options " << opt;
        if (r.status == rd::STATUS_SUCCESS) server->close(r.file_id);
      }
    }
  }
  EXPECT_EQ(backend->open_handles(), 0u);
  EXPECT_FALSE(fs::exists(tree.share / "etc"));
  EXPECT_FALSE(fs::exists(tree.base / "server"));
}

TEST_F(HostileTest, RenamesAndDeletesStayInside) {
  auto h = server->create("\\a\\ok.txt", rd::FILE_OPEN, 0, 0x00110080);
  ASSERT_EQ(h.status, rd::STATUS_SUCCESS);
  for (const std::string& target :
       std::vector<std::string>{"\\..\\moved.txt", "\\a\\..\\..\\moved.txt", "\\link\\moved.txt",
                                "\\link\\secret.txt", "/tmp/moved.txt", "\\" + kNul, "\\"}) {
    EXPECT_NE(server->set(h.file_id, fscc::RenameInformation{1, 0, target}), rd::STATUS_SUCCESS)
        << target;
  }
  EXPECT_TRUE(fs::exists(tree.share / "a" / "ok.txt"));
  server->close(h.file_id);
  // The link itself can be neither opened nor removed through the drive; what it points at stays.
  EXPECT_NE(server->create("\\flink", rd::FILE_OPEN, 0, 0x00010080).status, rd::STATUS_SUCCESS);
  EXPECT_TRUE(fs::exists(tree.outside / "secret.txt"));
}

TEST_F(HostileTest, ListingsNeverShowOrEnterLinks) {
  auto names = server->list("\\", "\\*");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, std::vector<std::string>{"a"});
  EXPECT_TRUE(server->list("\\", "\\link\\*").empty());
  EXPECT_TRUE(server->list("\\", "\\..\\*").empty());
  EXPECT_TRUE(server->list("\\", "\\a\\..\\..\\outside\\*").empty());
  EXPECT_TRUE(server->list("\\", "\\flink").empty());
  EXPECT_TRUE(server->list("\\link", "\\*").empty());  // the folder itself cannot be opened
}

TEST_F(HostileTest, HugeAndOutOfRangeReadsAndWrites) {
  write_file(tree.share / "two-mib.bin", std::string(2 << 20, 'z'));
  auto h = server->create("\\two-mib.bin", rd::FILE_OPEN, 0, 0x0012019F);
  ASSERT_EQ(h.status, rd::STATUS_SUCCESS);
  // A 4 GiB read is cut to 1 MiB before anything is allocated.
  auto [st, data] = server->read(h.file_id, 0xFFFFFFFF, 0);
  EXPECT_EQ(st, rd::STATUS_SUCCESS);
  EXPECT_EQ(data.size(), kx_rdp::drive::kMaxReadLength);
  EXPECT_EQ(server->read(h.file_id, 0xFFFFFFFF, 1ull << 32).second.size(), 0u);
  EXPECT_EQ(server->read(h.file_id, 16, ~0ull).first, rd::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(server->write(h.file_id, bytes("x"), ~0ull).first, rd::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(server->set(h.file_id, fscc::EndOfFileInformation{-1}), rd::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(fs::file_size(tree.share / "two-mib.bin"), 2u << 20);
  server->close(h.file_id);
  // A write request announcing 4 GiB of data with little present is refused by the decoder.
  auto req = rd::encode_io_request(
                 rd::DeviceWriteRequest{server->io(rd::IRP_MJ_WRITE, h.file_id), 0, bytes("abc")})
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
