// Create, close, read, write, set information and locks of the drive backend on a real folder,
// each compared with the folder itself.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <random>

#include "tests/client_drive/drive_scenarios.hpp"

namespace {

using namespace drive_test;
using kx_rdp::drive::NixRdpdrBackend;

struct DriveTest : ::testing::Test {
  Tree tree;
  NixRdpdrBackend backend = NixRdpdrBackend::open(tree.share.string()).value();
  Server server{backend};
};

enum class Before { Missing, File, Dir };
enum class After { Missing, FileKept, FileEmpty, Dir };

struct CreateCase {
  Before before;
  std::uint32_t disposition;
  std::uint32_t options;
  rd::NtStatus status;
  std::uint8_t information;
  After after;
};

TEST_F(DriveTest, CreateDispositionTable) {
  using rd::FILE_DIRECTORY_FILE;
  using rd::FILE_NON_DIRECTORY_FILE;
  const CreateCase cases[] = {
      // Missing entries.
      {Before::Missing, rd::FILE_SUPERSEDE, 0, rd::STATUS_SUCCESS, rd::FILE_SUPERSEDED,
       After::FileEmpty},
      {Before::Missing, rd::FILE_OPEN, 0, rd::STATUS_OBJECT_NAME_NOT_FOUND, 0, After::Missing},
      {Before::Missing, rd::FILE_CREATE, 0, rd::STATUS_SUCCESS, rd::FILE_SUPERSEDED,
       After::FileEmpty},
      {Before::Missing, rd::FILE_OPEN_IF, 0, rd::STATUS_SUCCESS, rd::FILE_OPENED, After::FileEmpty},
      {Before::Missing, rd::FILE_OVERWRITE, 0, rd::STATUS_OBJECT_NAME_NOT_FOUND, 0, After::Missing},
      {Before::Missing, rd::FILE_OVERWRITE_IF, 0, rd::STATUS_SUCCESS, rd::FILE_OVERWRITTEN,
       After::FileEmpty},
      {Before::Missing, rd::FILE_CREATE, FILE_DIRECTORY_FILE, rd::STATUS_SUCCESS,
       rd::FILE_SUPERSEDED, After::Dir},
      {Before::Missing, rd::FILE_OPEN_IF, FILE_DIRECTORY_FILE, rd::STATUS_SUCCESS, rd::FILE_OPENED,
       After::Dir},
      {Before::Missing, rd::FILE_OPEN, FILE_DIRECTORY_FILE, rd::STATUS_OBJECT_NAME_NOT_FOUND, 0,
       After::Missing},
      {Before::Missing, 6, 0, rd::STATUS_INVALID_PARAMETER, 0, After::Missing},
      // Existing files ("data" inside).
      {Before::File, rd::FILE_SUPERSEDE, 0, rd::STATUS_SUCCESS, rd::FILE_SUPERSEDED,
       After::FileEmpty},
      {Before::File, rd::FILE_OPEN, 0, rd::STATUS_SUCCESS, rd::FILE_SUPERSEDED, After::FileKept},
      {Before::File, rd::FILE_CREATE, 0, rd::STATUS_OBJECT_NAME_COLLISION, 0, After::FileKept},
      {Before::File, rd::FILE_OPEN_IF, 0, rd::STATUS_SUCCESS, rd::FILE_OPENED, After::FileKept},
      {Before::File, rd::FILE_OVERWRITE, 0, rd::STATUS_SUCCESS, rd::FILE_SUPERSEDED,
       After::FileEmpty},
      {Before::File, rd::FILE_OVERWRITE_IF, 0, rd::STATUS_SUCCESS, rd::FILE_OVERWRITTEN,
       After::FileEmpty},
      {Before::File, rd::FILE_OPEN, FILE_DIRECTORY_FILE, rd::STATUS_NOT_A_DIRECTORY, 0,
       After::FileKept},
      {Before::File, rd::FILE_OPEN_IF, FILE_DIRECTORY_FILE, rd::STATUS_NOT_A_DIRECTORY, 0,
       After::FileKept},
      // Existing folders.
      {Before::Dir, rd::FILE_OPEN, 0, rd::STATUS_SUCCESS, rd::FILE_SUPERSEDED, After::Dir},
      {Before::Dir, rd::FILE_OPEN_IF, FILE_DIRECTORY_FILE, rd::STATUS_SUCCESS, rd::FILE_OPENED,
       After::Dir},
      {Before::Dir, rd::FILE_CREATE, FILE_DIRECTORY_FILE, rd::STATUS_OBJECT_NAME_COLLISION, 0,
       After::Dir},
      {Before::Dir, rd::FILE_OPEN, FILE_NON_DIRECTORY_FILE, rd::STATUS_FILE_IS_A_DIRECTORY, 0,
       After::Dir},
      {Before::Dir, rd::FILE_OVERWRITE_IF, 0, rd::STATUS_FILE_IS_A_DIRECTORY, 0, After::Dir},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "entry" + std::to_string(n++);
    fs::path p = tree.share / name;
    if (c.before == Before::File) write_file(p, "data");
    if (c.before == Before::Dir) fs::create_directory(p);
    auto r = server.create("\\" + name, c.disposition, c.options);
    SCOPED_TRACE(name);
    EXPECT_EQ(r.status, c.status) << rd::nt_status_text(r.status);
    EXPECT_EQ(r.information, c.information);
    switch (c.after) {
      case After::Missing:
        EXPECT_FALSE(fs::exists(p));
        break;
      case After::FileKept:
        EXPECT_EQ(read_file(p), "data");
        break;
      case After::FileEmpty:
        EXPECT_TRUE(fs::is_regular_file(p));
        EXPECT_EQ(fs::file_size(p), 0u);
        break;
      case After::Dir:
        EXPECT_TRUE(fs::is_directory(p));
        break;
    }
    if (r.status == rd::STATUS_SUCCESS) {
      EXPECT_EQ(server.close(r.file_id), rd::STATUS_SUCCESS);
    }
  }
  EXPECT_EQ(backend.open_handles(), 0u);
}

TEST_F(DriveTest, FileIdsCountEveryCreate) {
  EXPECT_EQ(server.create("\\missing", rd::FILE_OPEN).file_id, 0u);
  EXPECT_EQ(server.create("\\new", rd::FILE_CREATE).file_id, 1u);
  EXPECT_EQ(server.create("\\new", rd::FILE_OPEN).file_id, 2u);
  EXPECT_EQ(backend.next_file_id(), 3u);
  EXPECT_EQ(server.close(77), rd::STATUS_SUCCESS);  // never opened
}

TEST_F(DriveTest, MissingFolderOnThePathAndNestedFolderCreation) {
  EXPECT_EQ(server.create("\\no\\such\\file", rd::FILE_OPEN).status,
            rd::STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(server.create("\\no\\such\\file", rd::FILE_CREATE).status,
            rd::STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_FALSE(fs::exists(tree.share / "no"));
  auto r = server.create("\\a\\b\\c", rd::FILE_CREATE, rd::FILE_DIRECTORY_FILE);
  EXPECT_EQ(r.status, rd::STATUS_SUCCESS);
  EXPECT_TRUE(fs::is_directory(tree.share / "a" / "b" / "c"));
  // A path without the leading backslash is inside the folder too.
  EXPECT_EQ(server.create("x.txt", rd::FILE_CREATE).status, rd::STATUS_SUCCESS);
  EXPECT_TRUE(fs::exists(tree.share / "x.txt"));
}

TEST_F(DriveTest, ReadWriteAndAccess) {
  write_file(tree.share / "f.txt", "hello world");
  auto ro = server.create("\\f.txt", rd::FILE_OPEN, 0, 0x00120089);  // read access only
  ASSERT_EQ(ro.status, rd::STATUS_SUCCESS);
  EXPECT_EQ(server.read(ro.file_id, 5, 6), std::make_pair(rd::STATUS_SUCCESS, bytes("world")));
  EXPECT_EQ(server.read(ro.file_id, 100, 0).second, bytes("hello world"));
  EXPECT_EQ(server.read(ro.file_id, 10, 1000), std::make_pair(rd::STATUS_SUCCESS, base::Bytes{}));
  EXPECT_EQ(server.write(ro.file_id, bytes("x"), 0).first, rd::STATUS_ACCESS_DENIED);
  EXPECT_EQ(read_file(tree.share / "f.txt"), "hello world");

  // An existing file opened with write access is writable.
  auto rw = server.create("\\f.txt", rd::FILE_OPEN, 0, 0x0012019F);
  ASSERT_EQ(rw.status, rd::STATUS_SUCCESS);
  EXPECT_EQ(server.write(rw.file_id, bytes("HELLO"), 0), std::make_pair(rd::STATUS_SUCCESS, 5u));
  EXPECT_EQ(server.write(rw.file_id, bytes("!"), 20), std::make_pair(rd::STATUS_SUCCESS, 1u));
  EXPECT_EQ(read_file(tree.share / "f.txt"),
            std::string("HELLO world") + std::string(9, '\0') + "!");
  server.close(rw.file_id);
  server.close(ro.file_id);
  EXPECT_EQ(server.read(ro.file_id, 1, 0).first, rd::STATUS_NO_SUCH_FILE);
  EXPECT_EQ(server.write(ro.file_id, bytes("x"), 0).first, rd::STATUS_NO_SUCH_FILE);
}

TEST_F(DriveTest, OperationsMatchTheFolder) { operations_match_the_folder(server, tree); }

TEST_F(DriveTest, ListingsMatchTheFolder) { listings_match_the_folder(server, tree); }

TEST_F(DriveTest, HundredMegabyteRoundTrip) { hundred_megabyte_round_trip(server, tree); }

TEST_F(DriveTest, LocksAreAnswered) {
  write_file(tree.share / "l.txt", "0123456789");
  auto h = server.create("\\l.txt", rd::FILE_OPEN, 0, 0x0012019F);
  auto lock = [&](std::uint32_t op, std::vector<rd::LockInfo> ranges) {
    return server.send(
        rd::LockControlRequest{server.io(rd::IRP_MJ_LOCK_CONTROL, h.file_id), op, true, ranges});
  };
  auto r = lock(rd::RDP_LOWIO_OP_EXCLUSIVELOCK, {{4, 0}});
  EXPECT_FALSE(r.none);
  EXPECT_EQ(r.status, rd::STATUS_SUCCESS);
  EXPECT_EQ(r.raw.size(), 21u);  // DR_DRIVE_LOCK_RSP
  // Another process sees the range locked.
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open((tree.share / "l.txt").c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 4;
    _exit(::fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(lock(rd::RDP_LOWIO_OP_UNLOCK, {{4, 0}}).status, rd::STATUS_SUCCESS);
  EXPECT_EQ(lock(rd::RDP_LOWIO_OP_SHAREDLOCK, {{0, 0}, {2, 8}}).status, rd::STATUS_SUCCESS);
  EXPECT_EQ(lock(9, {{1, 0}}).status, rd::STATUS_NOT_SUPPORTED);
  // A change notification stays pending: no reply at all.
  EXPECT_TRUE(
      server
          .send(rd::NotifyChangeDirectoryRequest{server.io(rd::IRP_MJ_DIRECTORY_CONTROL, h.file_id,
                                                           rd::IRP_MN_NOTIFY_CHANGE_DIRECTORY),
                                                 0, 0})
          .none);
  // Fixed replies.
  EXPECT_EQ(server.send(rd::OtherIoRequest{server.io(rd::IRP_MJ_FLUSH_BUFFERS, h.file_id)}).status,
            rd::STATUS_NOT_SUPPORTED);
  EXPECT_EQ(server.send(rd::OtherIoRequest{server.io(rd::IRP_MJ_QUERY_SECURITY, h.file_id)}).status,
            rd::STATUS_NOT_SUPPORTED);
  EXPECT_EQ(
      server
          .send(rd::DeviceControlRequest{server.io(rd::IRP_MJ_DEVICE_CONTROL, h.file_id), 0, 0, {}})
          .status,
      rd::STATUS_SUCCESS);
}

TEST_F(DriveTest, NamesAndDataNeverReachTheLog) {
  RecordingSink sink;
  auto f = server.create("\\secret-name-1.txt", rd::FILE_CREATE);
  server.write(f.file_id, bytes("secret-data-2"), 0);
  server.read(f.file_id, 100, 0);
  server.set(f.file_id, fscc::RenameInformation{0, 0, "\\secret-name-3.txt"});
  server.close(f.file_id);
  server.create("\\secret-name-4", rd::FILE_OPEN);
  server.create("\\..\\secret-name-5", rd::FILE_OPEN);
  server.list("\\", "\\secret*");
  std::string log = sink.all();
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

// Replies the backend owes in cases that are easy to get almost right: a write that fails part
// way, a security query, the directory query of the shared folder itself, and an entry that
// vanishes while it is listed.
TEST_F(DriveTest, RepliesOfTheBackendsRules) {
  struct Case {
    std::string name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"a write that fails after part of the data is written",
       [&] {
         RecordingSink sink;
         auto f = server.create("\\partial", rd::FILE_CREATE);
         ASSERT_EQ(f.status, rd::STATUS_SUCCESS);
         // The file-size limit lets the first 4096 bytes through, then refuses the rest.
         struct rlimit old {};
         ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
         struct rlimit small = old;
         small.rlim_cur = 4096;
         auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
         auto [st, len] = server.write(f.file_id, base::Bytes(8192, 'w'), 0);
         ::setrlimit(RLIMIT_FSIZE, &old);
         ::signal(SIGXFSZ, old_handler);
         EXPECT_EQ(st, rd::STATUS_UNSUCCESSFUL);
         EXPECT_EQ(len, 0u);
         EXPECT_EQ(fs::file_size(tree.share / "partial"), 4096u);
         EXPECT_NE(sink.all().find("Written content len:4096 is not equal to 8192"),
                   std::string::npos)
             << sink.all();
       }},
      {"a security query gets its reply with no descriptor",
       [&] {
         auto h = server.create("\\", rd::FILE_OPEN, rd::FILE_DIRECTORY_FILE);
         Reply r = server.send(rd::OtherIoRequest{server.io(rd::IRP_MJ_QUERY_SECURITY, h.file_id)});
         EXPECT_EQ(r.status, rd::STATUS_NOT_SUPPORTED);
         // Shared header, DeviceId, CompletionId, IoStatus, then Length 0.
         ASSERT_EQ(r.raw.size(), rd::kSharedHeaderSize + 12 + 4);
         EXPECT_EQ(base::Bytes(r.raw.end() - 4, r.raw.end()), (base::Bytes{0, 0, 0, 0}));
       }},
      {"an initial directory query with an empty path names the shared folder itself",
       [&] {
         write_file(tree.share / "inside", "x");
         auto h = server.create("\\", rd::FILE_OPEN, rd::FILE_DIRECTORY_FILE);
         auto [st, buf] = server.query_dir(h.file_id, true, "");
         ASSERT_EQ(st, rd::STATUS_SUCCESS);
         auto e = fscc::decode_directory_entry(fscc::FileBothDirectoryInformation, buf).value();
         EXPECT_EQ(e.file_name, "share");
         EXPECT_EQ(e.file_attributes, 0x10u);
         EXPECT_EQ(server.query_dir(h.file_id, false, "").first, rd::STATUS_NO_MORE_FILES);
       }},
      {"an entry whose status fails ends the listing",
       [&] {
         fs::create_directory(tree.share / "three");
         for (const char* n : {"a", "b", "c"}) write_file(tree.share / "three" / n, n);
         // The folder's own order, which the listing follows.
         std::vector<std::string> order;
         DIR* d = ::opendir((tree.share / "three").c_str());
         ASSERT_NE(d, nullptr);
         while (auto* ent = ::readdir(d))
           if (std::string(ent->d_name) != "." && std::string(ent->d_name) != "..")
             order.push_back(ent->d_name);
         ::closedir(d);
         ASSERT_EQ(order.size(), 3u);
         RecordingSink sink;
         auto h = server.create("\\three", rd::FILE_OPEN, rd::FILE_DIRECTORY_FILE);
         auto [s1, b1] = server.query_dir(h.file_id, true, "\\three\\*");
         ASSERT_EQ(s1, rd::STATUS_SUCCESS);
         EXPECT_EQ(fscc::decode_directory_entry(3, b1).value().file_name, order[0]);
         fs::remove(tree.share / "three" / order[1]);
         EXPECT_EQ(server.query_dir(h.file_id, false, "").first, rd::STATUS_NO_MORE_FILES);
         EXPECT_NE(sink.all().find("Get metadata error"), std::string::npos) << sink.all();
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.run();
  }
}

}  // namespace
