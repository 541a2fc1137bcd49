// The real kx-rdpd with drive redirection on, and xfreerdp /drive:NAME,PATH on its own Xvfb:
// the client's folder is served by our loopback NFS server (found through the port the fake
// mount_nfs on PATH is given) and driven with libnfs (its tools and its library), compared with
// the client's folder byte for byte; a 100 MB file both ways; hostile names refused. Own HOME,
// port and display, so it runs beside other real-peer tests.
#include <gtest/gtest.h>
#include <nfsc/libnfs.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

#include "tests/support/proc_stats.hpp"
#include "tests/support/rdpd_process.hpp"

namespace {

namespace pr = kxtest::peer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 g(seed);
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}
void spit(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}
std::string slurp_bin(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Run {
  int status = -1;
  std::string out;
};
// Runs argv with stdout captured (stderr joins it), bounded by `timeout`.
Run run(const std::vector<std::string>& argv, const fs::path& scratch) {
  auto out = scratch / "cmd.out";
  pr::Process p(argv, {}, out);
  auto st = p.wait(120s);
  return Run{st.value_or(-1), slurp_bin(out)};
}

class DriveE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pr::have("Xvfb") || !pr::have("xfreerdp") || !pr::have("nfs-ls") || !pr::have("nfs-cp"))
      GTEST_SKIP() << "Xvfb, xfreerdp or libnfs-utils missing";
    if (::geteuid() != 0) GTEST_SKIP() << "libnfs takes a privileged source port only as root";
    home_ = home_holder_.path();
    share_ = home_ / "client-share";
    fs::create_directories(share_);
    fs::create_directories(home_ / "bin");
    // Recording fakes for the mount tools (argv one per line).
    for (const char* tool : {"mount_nfs", "umount", "open"}) {
      auto p = home_ / "bin" / tool;
      std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"" << tool << "\" \"$@\" >> "
                       << (home_ / (std::string(tool) + ".rec")).string() << "\nexit 0\n";
      fs::permissions(p, fs::perms::owner_all);
    }
    viewer_ = std::make_unique<pr::Xvfb>(1024, 768);
    ASSERT_TRUE(viewer_->ok());
    port_ = pr::free_loopback_port();
    const char* path = std::getenv("PATH");
    pr::Env env{{"HOME", home_.string()},
                {"QUORIX_PLATFORM", "sim"},
                {"QUORIX_LOG", "debug"},
                {"PATH", (home_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}};
    if (own_tmpdir_) {
      env.emplace_back("TMPDIR", home_.string());
    } else if (const char* t = std::getenv("TMPDIR")) {
      // The server inherits this process's environment: it must not see a TMPDIR either.
      saved_tmpdir_ = t;
      ::unsetenv("TMPDIR");
    }
    // Not start_rdpd: TMPDIR is set only when the test asks for it.
    server_ = std::make_unique<pr::Process>(pr::rdpd_argv(port_, {"--enable-drive-redirection"}),
                                            env, home_ / "server.out");
    ASSERT_TRUE(pr::wait_listening(home_, 15s)) << pr::slurp(home_ / "server.out");
    client_ = std::make_unique<pr::Process>(
        pr::xfreerdp_argv(port_, {"/size:800x600", "/drive:Projekte," + share_.string()}, "INFO"),
        pr::Env{{"DISPLAY", viewer_->display()}, {"HOME", home_.string()}}, home_ / "xfreerdp.log");
    // The mount is attempted a few seconds after the drive is announced.
    ASSERT_TRUE(pr::wait_file_has(home_ / "mount_nfs.rec", "127.0.0.1:/", 40s))
        << pr::slurp(log()).substr(0, 20000) << pr::slurp(home_ / "xfreerdp.log");
    auto rec = pr::slurp(home_ / "mount_nfs.rec");
    auto at = rec.find(",port=");
    ASSERT_NE(at, std::string::npos) << rec;
    nfs_port_ = static_cast<std::uint16_t>(std::stoi(rec.substr(at + 6)));
  }
  void TearDown() override {
    if (client_) client_->signal(SIGTERM);
    if (client_) client_->wait(10s);
    if (server_) server_->signal(SIGTERM);
    if (server_) server_->wait(20s);
    if (saved_tmpdir_) ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
  }

  fs::path log() const { return pr::server_log(home_); }
  // Polls every 100 ms.
  template <class F>
  static bool wait_for(F f, std::chrono::milliseconds limit) {
    return pr::wait_until(f, limit, 100ms);
  }
  std::string log_lines(const std::string& what) const {
    std::istringstream in(pr::slurp(log()));
    std::string out;
    for (std::string line; std::getline(in, line);)
      if (line.find(what) != std::string::npos && line.find("io_status=0") == std::string::npos &&
          line.find("io_status=2147483654") == std::string::npos)
        out += line.substr(0, 300) + "\n";
    return out.size() > 4000 ? out.substr(out.size() - 4000) : out;
  }
  std::string url(const std::string& path = "/") const {
    return "nfs://127.0.0.1/" + path + "?nfsport=" + std::to_string(nfs_port_) +
           "&mountport=" + std::to_string(nfs_port_) + "&version=3";
  }

  // False: the server runs without TMPDIR, so its fallback mount points go to the per-user
  // temporary folder.
  bool own_tmpdir_ = true;
  std::optional<std::string> saved_tmpdir_;
  pr::TempHome home_holder_;
  fs::path home_, share_;
  std::unique_ptr<pr::Xvfb> viewer_;
  std::uint16_t port_ = 0, nfs_port_ = 0;
  std::unique_ptr<pr::Process> server_, client_;
};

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

TEST_F(DriveE2e, ClientFolderIsServedOverNfsByteForByte) {
  // The channel handshake and the device announce, as the server saw them.
  auto text = pr::slurp(log());
  EXPECT_NE(text.find("drive redirection: client redirected a device"), std::string::npos);
  EXPECT_NE(text.find("drive redirection: mounting client drive as NFS volume"), std::string::npos);
  auto rec = pr::slurp(home_ / "mount_nfs.rec");
  EXPECT_NE(rec.find("/quorix-rdpdr-"), std::string::npos) << rec;
  EXPECT_NE(rec.find("/Projekte"), std::string::npos) << rec;

  auto scratch = home_ / "local";
  fs::create_directories(scratch);
  spit(share_ / "a.txt", "alpha\n");
  fs::create_directories(share_ / "docs");
  spit(share_ / "docs" / "b.bin", pattern(70000, 2));

  // List and read.
  auto ls = run({"nfs-ls", url()}, scratch);
  ASSERT_EQ(ls.status, 0) << ls.out;
  EXPECT_NE(ls.out.find("a.txt"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("docs"), std::string::npos) << ls.out;
  EXPECT_NE(run({"nfs-ls", url("/docs")}, scratch).out.find("b.bin"), std::string::npos);
  auto cat = run({"nfs-cat", url("/a.txt")}, scratch);
  ASSERT_EQ(cat.status, 0) << cat.out;
  EXPECT_EQ(cat.out, "alpha\n");
  ASSERT_EQ(run({"nfs-cp", url("/docs/b.bin"), (scratch / "b.bin").string()}, scratch).status, 0);
  EXPECT_TRUE(slurp_bin(scratch / "b.bin") == slurp_bin(share_ / "docs" / "b.bin"));

  // Create and write.
  auto mid = pattern(3 * 1024 * 1024 + 5, 3);
  spit(scratch / "up.bin", mid);
  auto cp = run({"nfs-cp", (scratch / "up.bin").string(), url("/docs/up.bin")}, scratch);
  ASSERT_EQ(cp.status, 0) << cp.out;
  EXPECT_TRUE(slurp_bin(share_ / "docs" / "up.bin") == mid);

  // Rename, remove, mkdir, rmdir and hostile names through the library.
  {
    Mount m(url());
    ASSERT_TRUE(m.ctx);
    EXPECT_EQ(nfs_mkdir(m.ctx, "/newdir"), 0) << nfs_get_error(m.ctx);
    EXPECT_TRUE(fs::is_directory(share_ / "newdir"));
    EXPECT_EQ(nfs_rename(m.ctx, "/a.txt", "/newdir/renamed.txt"), 0) << nfs_get_error(m.ctx);
    EXPECT_FALSE(fs::exists(share_ / "a.txt"));
    EXPECT_EQ(slurp_bin(share_ / "newdir" / "renamed.txt"), "alpha\n");
    // xfreerdp 2.11 moves a non-empty directory but answers STATUS_DIRECTORY_NOT_EMPTY; the
    // surface sees the move in the folder and reports success.
    EXPECT_EQ(nfs_rename(m.ctx, "/docs", "/newdir/docs"), 0)
        << nfs_get_error(m.ctx) << log_lines("RDPDR");
    EXPECT_FALSE(fs::exists(share_ / "docs"));
    EXPECT_TRUE(slurp_bin(share_ / "newdir" / "docs" / "up.bin") == mid);
    // The moved directory's entries are reachable under the new name.
    EXPECT_EQ(run({"nfs-cat", url("/newdir/renamed.txt")}, home_).out, "alpha\n");
    EXPECT_EQ(nfs_unlink(m.ctx, "/newdir/docs/b.bin"), 0) << nfs_get_error(m.ctx);
    EXPECT_FALSE(fs::exists(share_ / "newdir" / "docs" / "b.bin"));
    EXPECT_NE(nfs_rmdir(m.ctx, "/newdir/docs"), 0);  // not empty
    EXPECT_EQ(nfs_unlink(m.ctx, "/newdir/docs/up.bin"), 0) << nfs_get_error(m.ctx);
    EXPECT_EQ(nfs_rmdir(m.ctx, "/newdir/docs"), 0) << nfs_get_error(m.ctx);
    EXPECT_FALSE(fs::exists(share_ / "newdir" / "docs"));
    for (const char* bad : {"/newdir/a:b", "/newdir/a\\b"}) {
      EXPECT_NE(nfs_mkdir(m.ctx, bad), 0) << bad;
      nfsfh* fh = nullptr;
      EXPECT_NE(nfs_creat(m.ctx, bad, 0644, &fh), 0) << bad;
      EXPECT_NE(nfs_rename(m.ctx, "/newdir/renamed.txt", bad), 0) << bad;
    }
  }
  std::set<std::string> left;
  for (auto& e : fs::recursive_directory_iterator(share_))
    left.insert(fs::relative(e.path(), share_).string());
  EXPECT_EQ(left, (std::set<std::string>{"newdir", "newdir/renamed.txt"}));

  // 100 MB both ways.
  auto big = pattern(100 * 1024 * 1024 + 7, 9);
  spit(scratch / "big.bin", big);
  auto t0 = std::chrono::steady_clock::now();
  auto up = run({"nfs-cp", (scratch / "big.bin").string(), url("/big.bin")}, scratch);
  auto t1 = std::chrono::steady_clock::now();
  ASSERT_EQ(up.status, 0) << up.out;
  EXPECT_TRUE(slurp_bin(share_ / "big.bin") == big);
  fs::remove(scratch / "big.bin");
  auto down = run({"nfs-cp", url("/big.bin"), (scratch / "big.bin").string()}, scratch);
  auto t2 = std::chrono::steady_clock::now();
  ASSERT_EQ(down.status, 0) << down.out;
  EXPECT_TRUE(slurp_bin(scratch / "big.bin") == big);
  std::printf("100 MB to the client %.1f s, from the client %.1f s\n",
              std::chrono::duration<double>(t1 - t0).count(),
              std::chrono::duration<double>(t2 - t1).count());
  fs::remove(scratch / "big.bin");
  fs::remove(share_ / "big.bin");
  ASSERT_TRUE(client_->running()) << pr::slurp(home_ / "xfreerdp.log");

  // The session's end unmounts the volume (the fake umount is called with its mount point).
  client_->signal(SIGTERM);
  client_->wait(10s);
  EXPECT_TRUE(pr::wait_file_has(home_ / "umount.rec", "/Projekte", 20s))
      << pr::slurp(home_ / "umount.rec");
}

// Without TMPDIR the fallback mount point is made in the per-user temporary folder, the one the
// start-up sweep looks in for the leftovers of a dead process.
class DriveE2eWithoutTmpdir : public DriveE2e {
 protected:
  DriveE2eWithoutTmpdir() { own_tmpdir_ = false; }
};

TEST_F(DriveE2eWithoutTmpdir, FallbackMountPointIsInTheFolderTheSweepLooksIn) {
  auto rec = pr::slurp(home_ / "mount_nfs.rec");
  const std::string expected = "/tmp/quorix-" + std::to_string(::geteuid()) + "/quorix-rdpdr-" +
                               std::to_string(server_->pid()) + "/Projekte";
  EXPECT_NE(rec.find(expected), std::string::npos) << rec;
  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(20s), std::optional<int>(0));
  // The shutdown unmounted it and removed the fallback folder.
  EXPECT_FALSE(fs::exists(fs::path(expected).parent_path()));
}

}  // namespace

namespace {

// Any local account can reach the drive's NFS port. Connections from ordinary source ports are
// closed at the accept, before anything is read; connections from reserved ports (only root
// has them) are served at most a few at once and reaped when they end. 300 connect-and-close
// cycles and a crowd of held connections leave the server's threads and memory where they were,
// and the real NFS client is still served afterwards.
TEST_F(DriveE2e, ConnectionCyclesAndHeldConnectionsLeaveThreadsAndMemoryFlat) {
  namespace proc = kxtest::proc;
  spit(share_ / "a.txt", "alpha\n");
  const int pid = server_->pid();
  // The session settles (mount attempt made, drive listed once) before the baseline.
  auto warm = run({"nfs-cat", url("/a.txt")}, home_);
  ASSERT_EQ(warm.status, 0) << warm.out;
  const std::string junk(65'536, '\x7f');  // a record mark asking for far more than is sent
  // Connect-and-close cycles: half from ordinary ports with some bytes sent, half from reserved
  // ports.
  std::uint16_t reserved = 600;
  auto cycles = [&](int count) {
    int made = 0;
    for (int i = 0; i < count; ++i) {
      int fd = -1;
      if (i % 2 == 0) {
        fd = proc::connect_loopback(nfs_port_, 0);
      } else {
        while (fd < 0 && reserved < 1024) fd = proc::connect_loopback(nfs_port_, reserved++);
        if (reserved >= 1024) reserved = 600;
      }
      if (fd < 0) continue;
      ++made;
      (void)!::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
    }
    return made;
  };
  // A first batch lets the allocator set up once what serving threads need (its arenas take
  // address space in 64 MiB steps, up to a bound).
  cycles(100);
  std::this_thread::sleep_for(2s);
  const int threads0 = proc::thread_count(pid);
  const auto mem0 = proc::memory(pid);
  ASSERT_GT(threads0, 0);
  EXPECT_GT(cycles(300), 250);
  EXPECT_TRUE(wait_for([&] { return proc::thread_count(pid) <= threads0 + 5; }, 30s))
      << "threads " << threads0 << " -> " << proc::thread_count(pid);
  auto mem1 = proc::memory(pid);
  std::printf("NFS cycles: threads %d -> %d, size %ld -> %ld KiB, rss %ld -> %ld KiB\n", threads0,
              proc::thread_count(pid), mem0.size_kib, mem1.size_kib, mem0.rss_kib, mem1.rss_kib);
  // An unjoined thread keeps its 8 MiB stack mapped: 300 of them add 2.4 GB; the allocator's
  // arenas may still take a few 64 MiB steps.
  EXPECT_LT(mem1.size_kib - mem0.size_kib, 1024 * 1024);
  EXPECT_LT(mem1.rss_kib - mem0.rss_kib, 64 * 1024);

  // Held at once: 60 from ordinary ports (each with 64 KiB sent) and 30 from reserved ports.
  std::vector<int> held;
  for (int i = 0; i < 60; ++i) {
    int fd = proc::connect_loopback(nfs_port_, 0);
    if (fd < 0) continue;
    (void)!::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    held.push_back(fd);
  }
  for (int i = 0; i < 30 && reserved < 1024;) {
    int fd = proc::connect_loopback(nfs_port_, reserved++);
    if (fd < 0) continue;
    held.push_back(fd);
    ++i;
  }
  EXPECT_GT(held.size(), 80u);
  std::this_thread::sleep_for(2s);  // let the server accept what it will
  const int threads_held = proc::thread_count(pid);
  auto mem_held = proc::memory(pid);
  std::printf("NFS held: %zu connections, threads %d, rss %ld KiB\n", held.size(), threads_held,
              mem_held.rss_kib);
  EXPECT_LE(threads_held, threads0 + 8 + 5);
  EXPECT_LT(mem_held.rss_kib - mem0.rss_kib, 64 * 1024);
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(wait_for([&] { return proc::thread_count(pid) <= threads0 + 5; }, 30s))
      << "threads " << threads0 << " -> " << proc::thread_count(pid);

  // The server lives on and still serves the real client.
  EXPECT_TRUE(server_->running());
  auto after = run({"nfs-cat", url("/a.txt")}, home_);
  EXPECT_EQ(after.status, 0) << after.out;
  EXPECT_EQ(after.out, "alpha\n");
}

// Another local account holds more connections to the drive's NFS port than the server serves at
// once, from ordinary ports, sending nothing. They are refused as they are accepted, so the
// kernel's client (a reserved port; libnfs as root here) is served meanwhile.
TEST_F(DriveE2e, UnprivilegedConnectionsHeldByAnotherAccountDoNotLockTheKernelClientOut) {
  spit(share_ / "a.txt", "alpha\n");
  constexpr int kHeld = 12;  // above the server's connection cap, below its listen backlog
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int made = 0;
    for (int i = 0; i < kHeld; ++i) made += kxtest::proc::connect_loopback(nfs_port_, 0) >= 0;
    char n = static_cast<char>(made);
    (void)!::write(ready[1], &n, 1);
    for (;;) ::pause();  // held until killed
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char made = 0;
  bool connected = ::poll(&p, 1, 20000) == 1 && ::read(ready[0], &made, 1) == 1;
  ::close(ready[0]);
  EXPECT_TRUE(connected);
  EXPECT_EQ(made, kHeld);
  // Queued behind the held ones in the server's accept queue.
  auto cat = run({"nfs-cat", url("/a.txt")}, home_);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(cat.status, 0) << cat.out << log_lines("rdpdr nfs");
  EXPECT_EQ(cat.out, "alpha\n");
}

}  // namespace
