// A client's shared folder served as NFS: the drive surface over the real client channel and
// drive backend on a temp folder, and the loopback NFS server driven by libnfs (its command-line
// tools for listing, reading and copying, the library for the rest), compared with the folder
// byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nfsc/libnfs.h>

#include "server/platform/command_runner.hpp"
#include "server/src/rdpdr/nfs/nfs_server.hpp"
#include "server/src/rdpdr/surface.hpp"
#include "tests/rdpdr_server/harness.hpp"

namespace {

using namespace rdpdr_test;
using namespace std::chrono_literals;
namespace nfs = quorix::rdpdr::nfs;
using quorix::rdpdr::surface::DriveSurface;
using quorix::rdpdr::surface::status_of;

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 g(seed);
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

struct DriveFixture : ::testing::Test {
  TempDir dir;
  Session session;
  std::shared_ptr<DriveSurface> surface;
  void SetUp() override {
    session.connect_drive(dir.path);
    ASSERT_EQ(session.devices().size(), 1u);
    surface = std::make_shared<DriveSurface>(session.io(), session.devices()[0].device_id);
  }
};

using SurfaceTest = DriveFixture;

TEST_F(SurfaceTest, OperationsMatchTheFolder) {
  auto& s = *surface;
  spit(dir.path / "old.txt", "hello");
  fs::create_directories(dir.path / "sub" / "deep");
  spit(dir.path / "sub" / "deep" / "f", "deep data");

  // Lookups list once; ".", "..", unknown ids.
  auto old_id = s.lookup(1, "old.txt").value();
  EXPECT_EQ(s.getattr(old_id)->size, 5u);
  EXPECT_EQ(s.lookup(1, ".").value(), 1u);
  EXPECT_EQ(s.lookup(1, "..").value(), 1u);
  EXPECT_EQ(status_of(s.getattr(999).error()), nfs::NFS3ERR_STALE);
  EXPECT_EQ(status_of(s.lookup(1, "missing").error()), nfs::NFS3ERR_NOENT);
  EXPECT_EQ(s.read(old_id, 0, 100)->data, base::Bytes({'h', 'e', 'l', 'l', 'o'}));

  // The client's own mtime is shown.
  auto mtime = fs::last_write_time(dir.path / "old.txt");
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                  .count();
  EXPECT_EQ(s.getattr(old_id)->mtime.seconds, static_cast<std::uint32_t>(secs));

  // A file grown on the client reads in full (reads are not cut at the size last learnt).
  spit(dir.path / "old.txt", "hello, world");
  auto grown = s.read(old_id, 0, 100).value();
  EXPECT_EQ(std::string(grown.data.begin(), grown.data.end()), "hello, world");
  EXPECT_TRUE(grown.eof);
  EXPECT_EQ(s.getattr(old_id)->size, 12u);

  // Create, write (past the end grows the size), non-exclusive create keeps the size.
  auto c = s.create(1, "new.bin", {}).value();
  auto data = pattern(300000, 1);
  auto w = s.write(c.id, 0,
                   base::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()))
               .value();
  EXPECT_EQ(w.count, data.size());
  EXPECT_EQ(slurp(dir.path / "new.bin"), data);
  EXPECT_EQ(s.create(1, "new.bin", {}).value().attr.size, data.size());
  EXPECT_EQ(slurp(dir.path / "new.bin").size(), data.size());
  EXPECT_EQ(status_of(s.create_exclusive(1, "new.bin").error()), nfs::NFS3ERR_EXIST);

  // setattr size truncates on the client; a mode change sends nothing.
  nfs::Sattr3 trunc;
  trunc.size = 10;
  EXPECT_EQ(s.setattr(c.id, trunc)->size, 10u);
  EXPECT_EQ(fs::file_size(dir.path / "new.bin"), 10u);

  // mkdir, then a rename of a directory: the entries below move with it, ids kept.
  auto sub = s.lookup(1, "sub").value();
  auto deep = s.lookup(sub, "deep").value();
  auto f = s.lookup(deep, "f").value();
  ASSERT_TRUE(s.rename(1, "sub", 1, "moved").ok());
  EXPECT_TRUE(fs::exists(dir.path / "moved" / "deep" / "f"));
  EXPECT_EQ(s.lookup(1, "moved").value(), sub);
  EXPECT_EQ(s.lookup(deep, "f").value(), f);
  auto moved_data = s.read(f, 0, 100).value().data;
  EXPECT_EQ(std::string(moved_data.begin(), moved_data.end()), "deep data");
  EXPECT_EQ(status_of(s.lookup(1, "sub").error()), nfs::NFS3ERR_NOENT);

  // Removing a non-empty directory is refused; removing the tree's contents drops their ids.
  auto m = s.mkdir(sub, "made").value();
  EXPECT_TRUE(fs::is_directory(dir.path / "moved" / "made"));
  EXPECT_EQ(s.getattr(m.id)->type, nfs::NF3DIR);
  EXPECT_EQ(status_of(s.remove(sub, "deep").error()), nfs::NFS3ERR_NOTEMPTY);
  ASSERT_TRUE(s.remove(deep, "f").ok());
  EXPECT_EQ(status_of(s.getattr(f).error()), nfs::NFS3ERR_STALE);
  ASSERT_TRUE(s.remove(sub, "deep").ok());
  EXPECT_FALSE(fs::exists(dir.path / "moved" / "deep"));
  EXPECT_EQ(status_of(s.getattr(deep).error()), nfs::NFS3ERR_STALE);

  // readdir sorts by id and pages with the start-after id.
  auto all = s.readdir(1, 0, 100).value();
  std::set<std::string> names;
  for (auto& e : all.entries) names.insert(e.name);
  EXPECT_EQ(names, (std::set<std::string>{"old.txt", "new.bin", "moved"}));
  auto page = s.readdir(1, all.entries[0].id, 1).value();
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries[0].id, all.entries[1].id);
  EXPECT_FALSE(page.eof);
  EXPECT_EQ(s.readdir(1, 123456, 100)->entries.size(), 3u);  // an unknown id starts again
}

TEST_F(SurfaceTest, DirectoriesChangedOnTheClientGetNewTimesAndPagesDoNotOverflow) {
  auto& s = *surface;
  for (int i = 0; i < 5; ++i) spit(dir.path / ("f" + std::to_string(i)), "");
  auto first = s.readdir(1, 0, 100).value();
  auto t0 = s.getattr(1)->mtime.seconds;
  EXPECT_EQ(s.readdir(1, 0, 100)->entries.size(), 5u);
  EXPECT_EQ(s.getattr(1)->mtime.seconds, t0);  // unchanged listing, unchanged time
  spit(dir.path / "new", "");
  EXPECT_EQ(s.readdir(1, 0, 100)->entries.size(), 6u);
  EXPECT_GT(s.getattr(1)->mtime.seconds, t0);
  EXPECT_GT(s.getattr(1)->ctime.seconds, t0);
  // A page from the middle with an unbounded count.
  auto rest = s.readdir(1, first.entries[1].id, std::numeric_limits<size_t>::max()).value();
  EXPECT_EQ(rest.entries.size(), 4u);
  EXPECT_TRUE(rest.eof);
}

TEST_F(SurfaceTest, ReaddirAfterTheGetattrRefreshListsTheClientOnce) {
  auto& s = *surface;
  for (int i = 0; i < 3; ++i) spit(dir.path / ("f" + std::to_string(i)), "");
  std::uint64_t last = session.io().requests_sent();
  auto irps = [&] {  // requests to the client since the last call
    auto now = session.io().requests_sent();
    auto d = now - last;
    last = now;
    return d;
  };
  ASSERT_TRUE(s.getattr(1).ok());  // never listed: the refresh lists
  EXPECT_GT(irps(), 0u);
  EXPECT_EQ(s.readdir(1, 0, 100)->entries.size(), 3u);  // served from that listing
  EXPECT_EQ(irps(), 0u);
  spit(dir.path / "late", "");
  EXPECT_EQ(s.readdir(1, 0, 100)->entries.size(), 4u);  // only once: the next one lists again
  EXPECT_GT(irps(), 0u);
  // A change through the surface between GETATTR and READDIR is never hidden.
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(s.getattr(1).ok());
  EXPECT_GT(irps(), 0u);
  ASSERT_TRUE(s.create(1, "made", {}).ok());
  (void)irps();
  EXPECT_EQ(s.readdir(1, 0, 100)->entries.size(), 5u);
  EXPECT_GT(irps(), 0u);
}

TEST_F(SurfaceTest, HostileNamesAreRefusedAndNothingLeavesTheFolder) {
  auto& s = *surface;
  fs::create_directories(dir.path / "in");
  // Everything in this process's temp folders (other tests run beside this one).
  auto before = [&] {
    std::set<std::string> out;
    const std::string mine = "kx-rdpdr-srv-" + std::to_string(::getpid()) + "-";
    for (auto& top : fs::directory_iterator(dir.path.parent_path())) {
      if (!top.path().filename().string().starts_with(mine)) continue;
      out.insert(top.path().string());
      for (auto& e : fs::recursive_directory_iterator(top.path())) out.insert(e.path().string());
    }
    return out;
  };
  auto snapshot = before();
  auto in = s.lookup(1, "in").value();
  const std::string names[] = {"..", "a\\..\\..\\x",         "../x", "a/b",
                               "c:", std::string("n\0l", 3), "",     "\\x"};
  for (const auto& n : names) {
    if (n == "..") {
      EXPECT_EQ(s.lookup(in, n).value(), 1u);  // the parent of "in", never above the root
      EXPECT_EQ(status_of(s.create(in, n, {}).error()), nfs::NFS3ERR_INVAL);
      continue;
    }
    EXPECT_EQ(status_of(s.lookup(in, n).error()), nfs::NFS3ERR_INVAL) << n;
    EXPECT_EQ(status_of(s.create(in, n, {}).error()), nfs::NFS3ERR_INVAL) << n;
    EXPECT_EQ(status_of(s.mkdir(in, n).error()), nfs::NFS3ERR_INVAL) << n;
    EXPECT_EQ(status_of(s.rename(1, "in", in, n).error()), nfs::NFS3ERR_INVAL) << n;
    EXPECT_EQ(status_of(s.remove(in, n).error()), nfs::NFS3ERR_INVAL) << n;
  }
  EXPECT_EQ(before(), snapshot);
  EXPECT_EQ(s.lookup(1, "..").value(), 1u);
  EXPECT_TRUE(s.create(in, "fine", {}).ok());  // and serving goes on
}

// A client whose writes report fewer bytes than asked; and one that never answers.
TEST(SurfaceScripted, ShortWritesAreReportedAndSilentClientsFail) {
  Session s(150ms);
  std::atomic<bool> answer{true};
  s.connect_scripted([&](const dr::DriveIoRequest& r) -> std::optional<dr::IoCompletion> {
    if (!answer) return std::nullopt;
    const auto& io = dr::io_header(r);
    dr::DeviceIoResponse ok{io.device_id, io.completion_id, dr::STATUS_SUCCESS};
    if (std::holds_alternative<dr::DeviceCreateRequest>(r))
      return dr::DeviceCreateResponse{ok, 9, 2};
    if (auto* w = std::get_if<dr::DeviceWriteRequest>(&r))
      return dr::DeviceWriteResponse{ok, static_cast<std::uint32_t>(w->data.size() / 2)};
    if (std::holds_alternative<dr::DeviceCloseRequest>(r)) return dr::DeviceCloseResponse{ok};
    return dr::EmptyResponse{ok};
  });
  DriveSurface surface(s.io(), 1);
  auto c = surface.create_exclusive(1, "f").value();
  auto w = surface.write(c.id, 0, base::Bytes(100, 'x')).value();
  EXPECT_EQ(w.count, 50u);
  EXPECT_EQ(w.attr.size, 50u);
  answer = false;
  auto t0 = std::chrono::steady_clock::now();
  auto r = surface.read(c.id, 0, 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(status_of(r.error()), nfs::NFS3ERR_IO);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(surface.getattr(c.id)->size, 50u);  // answered from memory
}

// ---- the NFS server through libnfs ---------------------------------------------------------

struct NfsTest : DriveFixture {
  std::unique_ptr<nfs::NfsServer> server;
  void start(bool privileged_only) {
    auto s = nfs::NfsServer::start(surface, {0, privileged_only});
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    server = std::move(*s);
  }
  void TearDown() override {
    if (server) server->stop();
  }
  std::string url(const std::string& path = "/") const {
    return fmt::format("nfs://127.0.0.1/{}?nfsport={}&mountport={}&version=3", path, server->port(),
                       server->port());
  }
  quorix::platform::CommandOutput run(std::vector<std::string> argv) {
    quorix::platform::CommandOptions o;
    o.timeout = 60s;
    auto r = quorix::platform::system_command_runner().run(argv, o);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : quorix::platform::CommandOutput{};
  }
};

bool have_libnfs_tools() { return fs::exists("/usr/bin/nfs-ls") && fs::exists("/usr/bin/nfs-cp"); }

// A libnfs context mounted on the server, for the calls the tools do not make.
struct Mount {
  nfs_context* ctx = nullptr;
  explicit Mount(const std::string& url) {
    ctx = nfs_init_context();
    nfs_url* u = nfs_parse_url_dir(ctx, url.c_str());
    if (!u) return;
    if (nfs_mount(ctx, u->server, u->path) != 0) {
      ADD_FAILURE() << nfs_get_error(ctx);
      nfs_destroy_context(ctx);
      ctx = nullptr;
    }
    nfs_destroy_url(u);
  }
  ~Mount() {
    if (ctx) nfs_destroy_context(ctx);
  }
};

TEST_F(NfsTest, ListReadCreateWriteRenameRemoveMkdirByteForByte) {
  if (!have_libnfs_tools()) GTEST_SKIP() << "libnfs-utils not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "libnfs takes a privileged source port only as root";
  start(true);
  spit(dir.path / "a.txt", "alpha\n");
  fs::create_directories(dir.path / "docs");
  spit(dir.path / "docs" / "b.bin", pattern(70000, 2));

  // List.
  auto ls = run({"nfs-ls", url()});
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  EXPECT_NE(ls.out.find("a.txt"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("docs"), std::string::npos) << ls.out;
  auto ls_docs = run({"nfs-ls", url("/docs")});
  EXPECT_NE(ls_docs.out.find("b.bin"), std::string::npos) << ls_docs.out;

  // Read.
  auto cat = run({"nfs-cat", url("/a.txt")});
  ASSERT_EQ(cat.exit_code, 0) << cat.err;
  EXPECT_EQ(cat.out, "alpha\n");
  TempDir local;
  ASSERT_EQ(run({"nfs-cp", url("/docs/b.bin"), (local.path / "b.bin").string()}).exit_code, 0);
  EXPECT_EQ(slurp(local.path / "b.bin"), slurp(dir.path / "docs" / "b.bin"));

  // Create and write: a 5 MB file copied in.
  auto big = pattern(5 * 1024 * 1024 + 123, 3);
  spit(local.path / "up.bin", big);
  auto cp = run({"nfs-cp", (local.path / "up.bin").string(), url("/docs/up.bin")});
  ASSERT_EQ(cp.exit_code, 0) << cp.err << cp.out;
  EXPECT_EQ(slurp(dir.path / "docs" / "up.bin"), big);
  ASSERT_EQ(run({"nfs-cp", url("/docs/up.bin"), (local.path / "down.bin").string()}).exit_code, 0);
  EXPECT_EQ(slurp(local.path / "down.bin"), big);

  // Rename, remove, mkdir, rmdir, and hostile names, through the library.
  Mount m(url());
  ASSERT_TRUE(m.ctx);
  EXPECT_EQ(nfs_mkdir(m.ctx, "/newdir"), 0) << nfs_get_error(m.ctx);
  EXPECT_TRUE(fs::is_directory(dir.path / "newdir"));
  EXPECT_EQ(nfs_rename(m.ctx, "/a.txt", "/newdir/renamed.txt"), 0) << nfs_get_error(m.ctx);
  EXPECT_FALSE(fs::exists(dir.path / "a.txt"));
  EXPECT_EQ(slurp(dir.path / "newdir" / "renamed.txt"), "alpha\n");
  EXPECT_EQ(nfs_rename(m.ctx, "/docs", "/newdir/docs"), 0) << nfs_get_error(m.ctx);
  EXPECT_EQ(slurp(dir.path / "newdir" / "docs" / "up.bin"), big);
  EXPECT_EQ(nfs_unlink(m.ctx, "/newdir/docs/b.bin"), 0) << nfs_get_error(m.ctx);
  EXPECT_FALSE(fs::exists(dir.path / "newdir" / "docs" / "b.bin"));
  EXPECT_NE(nfs_rmdir(m.ctx, "/newdir/docs"), 0);  // not empty
  EXPECT_EQ(nfs_unlink(m.ctx, "/newdir/docs/up.bin"), 0) << nfs_get_error(m.ctx);
  EXPECT_EQ(nfs_rmdir(m.ctx, "/newdir/docs"), 0) << nfs_get_error(m.ctx);
  EXPECT_FALSE(fs::exists(dir.path / "newdir" / "docs"));
  for (const char* bad : {"/newdir/a:b", "/newdir/a\\b"}) {
    EXPECT_NE(nfs_mkdir(m.ctx, bad), 0) << bad;
    nfsfh* fh = nullptr;
    EXPECT_NE(nfs_creat(m.ctx, bad, 0644, &fh), 0) << bad;
    EXPECT_NE(nfs_rename(m.ctx, "/newdir/renamed.txt", bad), 0) << bad;
  }
  std::set<std::string> left;
  for (auto& e : fs::recursive_directory_iterator(dir.path))
    left.insert(fs::relative(e.path(), dir.path).string());
  EXPECT_EQ(left, (std::set<std::string>{"newdir", "newdir/renamed.txt"}));

  // A file made on the client side shows in the same client's next listing.
  auto names = [&] {
    std::set<std::string> out;
    nfsdir* d = nullptr;
    EXPECT_EQ(nfs_opendir(m.ctx, "/newdir", &d), 0) << nfs_get_error(m.ctx);
    if (!d) return out;
    while (nfsdirent* e = nfs_readdir(m.ctx, d)) out.insert(e->name);
    nfs_closedir(m.ctx, d);
    return out;
  };
  EXPECT_TRUE(names().contains("renamed.txt"));
  std::this_thread::sleep_for(1100ms);  // NFS times here have whole seconds
  spit(dir.path / "newdir" / "from-client", "c");
  EXPECT_TRUE(names().contains("from-client"));
}

TEST_F(NfsTest, HundredMegabytesBothWaysIntact) {
  if (!have_libnfs_tools()) GTEST_SKIP() << "libnfs-utils not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "libnfs takes a privileged source port only as root";
  start(true);
  TempDir local;
  auto big = pattern(100 * 1024 * 1024 + 7, 9);
  spit(local.path / "up.bin", big);
  auto up = run({"nfs-cp", (local.path / "up.bin").string(), url("/up.bin")});
  ASSERT_EQ(up.exit_code, 0) << up.err;
  EXPECT_TRUE(slurp(dir.path / "up.bin") == big);
  auto down = run({"nfs-cp", url("/up.bin"), (local.path / "down.bin").string()});
  ASSERT_EQ(down.exit_code, 0) << down.err;
  EXPECT_TRUE(slurp(local.path / "down.bin") == big);
}

TEST_F(NfsTest, UnprivilegedSourcePortsAreRefused) {
  if (!have_libnfs_tools()) GTEST_SKIP() << "libnfs-utils not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the client both ways";
  spit(dir.path / "a.txt", "alpha\n");
  start(true);
  // The same client as an ordinary user binds an ordinary port: refused.
  auto refused = run(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "nfs-cat", url("/a.txt")});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_EQ(refused.out, "");
  auto allowed = run({"nfs-cat", url("/a.txt")});
  EXPECT_EQ(allowed.exit_code, 0) << allowed.err;
  EXPECT_EQ(allowed.out, "alpha\n");
  // Without the rule (a test-only switch), the ordinary user's client is served.
  server->stop();
  start(false);
  auto open = run(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "nfs-cat", url("/a.txt")});
  EXPECT_EQ(open.exit_code, 0) << open.err;
  EXPECT_EQ(open.out, "alpha\n");
}

// GETATTR through the NFS program: a handle of another server run, an id this run never handed
// out and an id removed meanwhile are stale; a malformed handle is a bad handle.
TEST_F(NfsTest, HandlesOfAnotherRunOrForgottenIdsAreStale) {
  spit(dir.path / "a.txt", "alpha\n");
  auto codec = nfs::FileHandleCodec::create().value();
  auto other = nfs::FileHandleCodec::create().value();
  nfs::NfsProgram program(surface, codec);
  auto getattr = [&](const nfs::FileHandle& h) {
    nfs::XdrWriter w;
    EXPECT_TRUE(nfs::encode_nfs3_args(1, nfs::FhArgs{h}, w).ok());
    auto args = w.take();
    auto out = program.call({}, 1, args).value();
    nfs::XdrReader r(out);
    return r.u32();
  };
  auto id = surface->lookup(1, "a.txt").value();
  EXPECT_EQ(getattr(codec.encode(id)), nfs::NFS3_OK);
  EXPECT_EQ(getattr(other.encode(id)), nfs::NFS3ERR_STALE);
  EXPECT_EQ(getattr(codec.encode(id + 1000)), nfs::NFS3ERR_STALE);
  EXPECT_EQ(getattr(nfs::FileHandle{base::Bytes(5, 1)}), nfs::NFS3ERR_BADHANDLE);
  ASSERT_TRUE(surface->remove(1, "a.txt").ok());
  EXPECT_EQ(getattr(codec.encode(id)), nfs::NFS3ERR_STALE);
  EXPECT_FALSE(fs::exists(dir.path / "a.txt"));
}

}  // namespace
