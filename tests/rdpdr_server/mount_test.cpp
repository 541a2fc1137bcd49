// Mount points, mounting and unmounting through recording fakes of mount_nfs, umount and open,
// with the drive served over the real client channel; the shutdown sweep and the reaper of
// dead processes' directories.
#include "server/src/rdpdr/mount.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "common/base/log.hpp"
#include "server/src/rdpdr/factory.hpp"
#include "server/src/sweep.hpp"
#include "tests/rdpdr_server/harness.hpp"
#include "tests/support/host.hpp"

namespace {

using namespace rdpdr_test;
using namespace std::chrono_literals;
namespace sf = quorix::rdpdr::surface;

// Fake tools that append their argv (one line, arguments separated by '|') to a record file.
// The fake umount also notes whether the drive's NFS port still accepts connections.
struct Fakes {
  TempDir dir;
  fs::path record = dir.path / "record";
  std::string mount_exit = "0";
  void write() const {
    auto tool = [&](const std::string& name, const std::string& extra) {
      fs::path p = dir.path / name;
      spit(p, "#!/bin/bash\nline=\"" + name +
                  "\"\nfor a in \"$@\"; do line=\"$line|$a\"; done\necho \"$line\" >> '" +
                  record.string() + "'\n" + extra);
      fs::permissions(p, fs::perms::owner_all);
    };
    tool("mount_nfs", "exit " + mount_exit + "\n");
    tool("umount", "port=$(grep -o 'mountport=[0-9]*' '" + record.string() +
                       "' | tail -1 | cut -d= -f2)\n"
                       "if [ -n \"$port\" ] && (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; "
                       "then echo serving >> '" +
                       record.string() + "'; fi\nexit 0\n");
    tool("open", "exit 0\n");
  }
  sf::MountConfig config(const fs::path& volumes, const fs::path& temp) const {
    sf::MountConfig c;
    c.volumes = volumes;
    c.temp_dir = temp;
    c.mount_nfs = (dir.path / "mount_nfs").string();
    c.umount = (dir.path / "umount").string();
    c.open = (dir.path / "open").string();
    c.mount_delay = 10ms;
    c.tool_timeout = 10s;
    return c;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(record));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

TEST(MountPoints, NumberedInVolumesThenTheFallback) {
  TempDir t;
  fs::create_directories(t.path / "Volumes" / "C");
  fs::create_directories(t.path / "Volumes" / "C-1");
  fs::create_symlink(t.path / "nowhere",
                     t.path / "Volumes" / "C-2");  // a dangling link is taken too
  Fakes f;
  auto cfg = f.config(t.path / "Volumes", t.path / "tmp");
  cfg.pid = 4242;
  EXPECT_EQ(sf::make_mount_point(cfg, "C").value(), t.path / "Volumes" / "C-3");
  EXPECT_FALSE(sf::make_mount_point(cfg, "..").ok());
  EXPECT_FALSE(sf::make_mount_point(cfg, "a/b").ok());
  // No usable /Volumes: the fallback, with distinct names for one label.
  cfg.volumes = t.path / "missing";
  fs::create_directories(t.path / "tmp");
  EXPECT_EQ(sf::make_mount_point(cfg, "C").value(), t.path / "tmp" / "quorix-rdpdr-4242" / "C");
  EXPECT_EQ(sf::make_mount_point(cfg, "C").value(), t.path / "tmp" / "quorix-rdpdr-4242" / "C-1");
}

TEST(MountDrive, MountsThroughTheToolAndUnmountsBeforeTheServerStops) {
  TempDir share, t;
  spit(share.path / "f", "x");
  Fakes f;
  f.write();
  fs::create_directories(t.path / "Volumes");
  auto cfg = f.config(t.path / "Volumes", t.path);
  Session s;
  s.connect_drive(share.path);
  std::uint16_t port = 0;
  fs::path mp;
  {
    auto d = sf::ServedDrive::start(s.io(), 1, "share", cfg).value();
    d->wait_mount_attempt();
    EXPECT_TRUE(d->mounted());
    port = d->port();
    mp = d->mountpoint();
    EXPECT_EQ(mp, t.path / "Volumes" / "share");
    EXPECT_TRUE(fs::is_directory(mp));
    auto reg = sf::mounted_volumes();
    EXPECT_NE(std::find(reg.begin(), reg.end(), mp), reg.end());
  }
  auto lines = f.lines();
  ASSERT_GE(lines.size(), 3u) << slurp(f.record);
  EXPECT_EQ(lines[0], "mount_nfs|-o|" + sf::mount_options(port) + "|127.0.0.1:/|" + mp.string());
  EXPECT_NE(lines[0].find(fmt::format("port={},mountport={}", port, port)), std::string::npos);
  EXPECT_EQ(lines[1], "open|-g|" + mp.string());
  EXPECT_EQ(lines[2], "umount|-f|" + mp.string());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "serving");  // the NFS server still answered while the volume was unmounted
  EXPECT_FALSE(fs::exists(mp));
  auto reg = sf::mounted_volumes();
  EXPECT_EQ(std::find(reg.begin(), reg.end(), mp), reg.end());
}

TEST(MountDrive, FailedMountIsNotRegisteredAndNothingIsOpened) {
  TempDir share, t;
  Fakes f;
  f.mount_exit = "32";
  f.write();
  auto cfg = f.config(t.path / "no-volumes", t.path);
  cfg.pid = 777001;
  Session s;
  s.connect_drive(share.path);
  fs::path mp;
  {
    auto d = sf::ServedDrive::start(s.io(), 1, "share", cfg).value();
    d->wait_mount_attempt();
    EXPECT_FALSE(d->mounted());
    mp = d->mountpoint();
    EXPECT_EQ(mp, t.path / "quorix-rdpdr-777001" / "share");
  }
  auto lines = f.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("mount_nfs|"));
  EXPECT_FALSE(fs::exists(mp));
  EXPECT_FALSE(fs::exists(mp.parent_path()));  // the fallback directory went with its last drive
}

TEST(MountDrive, TheFactoryServesEachAnnouncedDriveOnce) {
  TempDir share, t;
  Fakes f;
  f.write();
  fs::create_directories(t.path / "Volumes");
  Session s;
  s.connect_drive(share.path);
  quorix::rdpdr::ServedDrives drives(f.config(t.path / "Volumes", t.path));
  std::vector<dr::AnnouncedDevice> list{{"share", dr::RDPDR_DTYP_FILESYSTEM, 1},
                                        {"SCARD", 0x20, 2},
                                        {"share", dr::RDPDR_DTYP_FILESYSTEM, 3}};
  drives.on_devices(s.io(), list);
  drives.on_devices(s.io(), list);  // announced again: nothing new
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives.drives().at(1)->mountpoint(), t.path / "Volumes" / "share");
  EXPECT_EQ(drives.drives().at(3)->mountpoint(), t.path / "Volumes" / "share-1");
  for (auto& [id, d] : drives.drives()) d->wait_mount_attempt();
}

// A session serves a bounded number of drives: a client announcing 300 gets the first ones,
// each with its NFS server, and no more.
TEST(MountDrive, ASessionServesAtMostTheCappedNumberOfDrives) {
  TempDir share, t;
  Fakes f;
  f.write();
  fs::create_directories(t.path / "Volumes");
  Session s;
  s.connect_drive(share.path);
  {
    quorix::rdpdr::ServedDrives drives(f.config(t.path / "Volumes", t.path));
    std::vector<dr::AnnouncedDevice> list;
    for (std::uint32_t i = 0; i < 300; ++i)
      list.push_back({"d" + std::to_string(i), dr::RDPDR_DTYP_FILESYSTEM, 100 + i});
    drives.on_devices(s.io(), list);
    ASSERT_EQ(drives.size(), quorix::rdpdr::kMaxServedDrives);
    EXPECT_TRUE(drives.drives().contains(100));
    EXPECT_FALSE(drives.drives().contains(100 + quorix::rdpdr::kMaxServedDrives));
    drives.on_devices(s.io(), list);  // announced again: still the same ones
    EXPECT_EQ(drives.size(), quorix::rdpdr::kMaxServedDrives);
    for (auto& [id, d] : drives.drives()) d->wait_mount_attempt();
  }
  sf::wait_for_background_teardowns();
}

// The condition of a teardown without a thread: the process's user may start no more threads
// (another account, at its process limit). The connection's end must not wait for the unmount
// then: the volume stays mounted and registered, its server keeps serving, and the shutdown
// path unmounts it. Run in a fresh process of this program, which then gives up root.
// What went wrong, or nothing; every folder it made is removed again.
std::optional<std::string> teardown_without_a_thread_fault() {
  TempDir share, t;
  Fakes f;
  f.write();
  fs::create_directories(t.path / "Volumes");
  auto cfg = f.config(t.path / "Volumes", t.path);
  Session s;
  s.connect_drive(share.path);
  fs::path mp;
  std::uint16_t port = 0;
  rlimit lim{};
  ::getrlimit(RLIMIT_NPROC, &lim);
  // Root again however this ends, before the folders above are removed.
  struct BackToRoot {
    rlimit lim;
    ~BackToRoot() {
      (void)!::setresuid(0, 0, 0);
      (void)!::setresgid(0, 0, 0);
      ::setrlimit(RLIMIT_NPROC, &lim);
    }
  } back{lim};
  {
    quorix::rdpdr::ServedDrives drives(cfg);
    drives.on_devices(s.io(), {{"share", dr::RDPDR_DTYP_FILESYSTEM, 1}});
    if (drives.size() != 1) return "drive not served";
    drives.drives().at(1)->wait_mount_attempt();
    mp = drives.drives().at(1)->mountpoint();
    port = drives.drives().at(1)->port();
    // Real and effective user nobody (saved root, to come back), one process at most.
    rlimit one{1, lim.rlim_max};
    if (::setresgid(65534, 65534, 0) != 0 || ::setresuid(65534, 65534, 0) != 0 ||
        ::setrlimit(RLIMIT_NPROC, &one) != 0)
      return "cannot become nobody with a process limit";
    try {
      std::thread([] {}).join();
      return "a thread still starts";
    } catch (const std::system_error&) {
    }
  }  // the connection ends
  auto reg = sf::mounted_volumes();
  if (std::find(reg.begin(), reg.end(), mp) == reg.end())
    return "the volume left the registry without its unmount";
  for (auto& l : f.lines())
    if (l.starts_with("umount|")) return "unmounted on the caller's thread";
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool serving = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  if (!serving) return "the mounted volume's server stopped";
  // Shutdown, with threads and processes again: the volume is unmounted and its server stops.
  if (::setresuid(0, 0, 0) != 0 || ::setresgid(0, 0, 0) != 0) return "cannot become root again";
  ::setrlimit(RLIMIT_NPROC, &lim);
  sf::unmount_all(cfg);
  if (!sf::mounted_volumes().empty()) return "still registered after shutdown";
  int umounts = 0;
  for (auto& l : f.lines()) umounts += l == "umount|-f|" + mp.string();
  if (umounts != 1) return "unmounted " + std::to_string(umounts) + " times at shutdown";
  if (fs::exists(mp)) return "mount point left";
  return std::nullopt;
}

void teardown_without_a_thread() {
  auto fault = teardown_without_a_thread_fault();
  if (fault) std::fprintf(stderr, "%s\n", fault->c_str());
  std::_Exit(fault ? 1 : 0);
}

TEST(MountDrive, WithoutAThreadForTheUnmountTheVolumeWaitsForShutdown) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another account";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(teardown_without_a_thread(), ::testing::ExitedWithCode(0), "");
}

// Drives past the session's cap are refused, and never logged as being mounted.
TEST(HostBackend, DrivesPastTheCapAreNotAnnouncedAsMounted) {
  struct Sink final : base::log::Sink {
    bool enabled(base::log::Level, std::string_view) const override { return true; }
    void write(const base::log::Event& e) override {
      std::int64_t id = -1;
      for (const auto& fl : e.fields)
        if (fl.name == "device_id")
          std::visit(
              [&](const auto& v) {
                if constexpr (std::is_arithmetic_v<std::decay_t<decltype(v)>>)
                  id = static_cast<std::int64_t>(v);
              },
              fl.value);
      std::lock_guard l(mu);
      if (e.message == "drive redirection: mounting client drive as NFS volume")
        mounting.push_back(id);
      if (e.message == "rdpdr: drive not served: too many drives in this session")
        refused.push_back(id);
    }
    std::mutex mu;
    std::vector<std::int64_t> mounting, refused;
  } sink;
  TempDir t;
  Fakes f;
  f.write();
  fs::create_directories(t.path / "Volumes");
  quorix::rdpdr::HostRdpdrOptions o;
  o.enable_drive = true;
  o.mount = f.config(t.path / "Volumes", t.path);
  quorix::rdpdr::HostRdpdrFactory factory(o);
  auto backend = factory.build_backend();
  auto [tx, rx] = tessel::create_server_event_channel();
  backend->set_handle(tessel::RdpdrHandle{std::move(tx), std::make_shared<tessel::IoRouter>(),
                                          std::make_shared<tessel::HandleCache>()});
  ASSERT_TRUE(backend->start().ok());
  ASSERT_TRUE(backend
                  ->process(dr::encode_core_pdu(
                                dr::VersionAndIdPdu{1, 12, 1, dr::VersionKind::ClientAnnounceReply})
                                .value())
                  .ok());
  const std::uint32_t n = quorix::rdpdr::kMaxServedDrives + 4;
  dr::ClientDeviceListAnnounce list;
  for (std::uint32_t i = 0; i < n; ++i)
    list.devices.push_back(dr::DeviceAnnounceHeader::drive(100 + i, "D" + std::to_string(i)));
  base::log::set_sink(&sink);
  auto processed = backend->process(dr::encode_core_pdu(list).value());
  base::log::set_sink(nullptr);
  ASSERT_TRUE(processed.ok());
  std::vector<std::int64_t> served, over;
  for (std::uint32_t i = 0; i < n; ++i)
    (i < quorix::rdpdr::kMaxServedDrives ? served : over).push_back(100 + i);
  EXPECT_EQ(sink.mounting, served);
  EXPECT_EQ(sink.refused, over);
  backend.reset();
  sf::wait_for_background_teardowns();
}

TEST(MountDrive, ShutdownUnmountsEveryRegisteredVolume) {
  TempDir share, t;
  Fakes f;
  f.write();
  fs::create_directories(t.path / "Volumes");
  auto cfg = f.config(t.path / "Volumes", t.path);
  Session s;
  s.connect_drive(share.path);
  auto a = sf::ServedDrive::start(s.io(), 1, "A", cfg).value();
  auto b = sf::ServedDrive::start(s.io(), 1, "B", cfg).value();
  a->wait_mount_attempt();
  b->wait_mount_attempt();
  sf::unmount_all(cfg);
  EXPECT_TRUE(sf::mounted_volumes().empty());
  int umounts = 0;
  for (auto& l : f.lines()) umounts += l.starts_with("umount|-f|");
  EXPECT_EQ(umounts, 2);
  sf::unmount_all(cfg);  // nothing left: nothing run
  umounts = 0;
  for (auto& l : f.lines()) umounts += l.starts_with("umount|-f|");
  EXPECT_EQ(umounts, 2);
}

TEST(MountReaper, DeadProcessDirectoriesGoWithoutFollowingLinks) {
  TempDir t, outside;
  Fakes f;
  f.write();
  auto cfg = f.config(t.path / "Volumes", t.path);
  // A pid that names no process.
  int dead = 4000000;
  while (::kill(dead, 0) == 0 || errno == EPERM) ++dead;
  fs::path stale = t.path / ("quorix-rdpdr-" + std::to_string(dead));
  fs::create_directories(stale / "C" / "inner");
  spit(stale / "plain", "x");
  spit(outside.path / "keep", "keep");
  fs::create_directory_symlink(outside.path, stale / "link");
  fs::path live = t.path / ("quorix-rdpdr-" + std::to_string(::getpid()));
  fs::create_directories(live / "D");
  fs::create_directory_symlink(outside.path, t.path / ("quorix-rdpdr-" + std::to_string(dead + 1)));
  // The start-up sweep's selection (dead processes' directories, never a link) with this
  // reaper.
  quorix::sweep_stale_temp_dirs(t.path, "quorix-rdpdr-", true, ::getpid(),
                                [&](const fs::path& dir) { sf::reap_stale_mount_dir(cfg, dir); });
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live / "D"));
  EXPECT_EQ(slurp(outside.path / "keep"), "keep");
  auto lines = f.lines();
  ASSERT_EQ(lines.size(), 1u);  // the link is neither unmounted nor entered
  EXPECT_EQ(lines[0], "umount|-f|" + (stale / "C").string());
}

// The host backend as the engine drives it: set-up exchange, then one device list with a drive
// announced twice and two smart-card readers. Each switch decides what is started.
TEST(HostBackend, DrivesOnceAndTheBridgeForTheFirstReaderAsTheSwitchesSay) {
  struct Case {
    bool drive, card;
  } cases[] = {{true, true}, {true, false}, {false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.drive) + std::to_string(c.card));
    TempDir t;
    Fakes f;
    f.write();
    fs::create_directories(t.path / "Volumes");
    quorix::rdpdr::HostRdpdrOptions o;
    o.enable_drive = c.drive;
    o.enable_smartcard = c.card;
    o.mount = f.config(t.path / "Volumes", t.path);
    o.scard_port = kxtest::host::free_loopback_port();
    quorix::rdpdr::HostRdpdrFactory factory(o);
    EXPECT_FALSE(factory.computer_name().empty());
    auto backend = factory.build_backend();
    auto [tx, rx] = tessel::create_server_event_channel();
    backend->set_handle(tessel::RdpdrHandle{std::move(tx), std::make_shared<tessel::IoRouter>(),
                                            std::make_shared<tessel::HandleCache>()});
    ASSERT_TRUE(backend->start().ok());
    ASSERT_TRUE(
        backend
            ->process(dr::encode_core_pdu(
                          dr::VersionAndIdPdu{1, 12, 1, dr::VersionKind::ClientAnnounceReply})
                          .value())
            .ok());
    dr::DeviceAnnounceHeader reader1{dr::RDPDR_DTYP_SMARTCARD, 2, "SCARD", {}};
    dr::DeviceAnnounceHeader reader2{dr::RDPDR_DTYP_SMARTCARD, 3, "SCARD", {}};
    dr::ClientDeviceListAnnounce list{{dr::DeviceAnnounceHeader::drive(1, " C: "),
                                       dr::DeviceAnnounceHeader::drive(1, " C: "), reader1,
                                       reader2}};
    ASSERT_TRUE(backend->process(dr::encode_core_pdu(list).value()).ok());
    ASSERT_TRUE(backend->process(dr::encode_core_pdu(list).value()).ok());  // again

    auto connects = [&] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(o.scard_port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      return ok;
    };
    EXPECT_EQ(connects(), c.card);
    std::this_thread::sleep_for(200ms);  // past the mount delay
    int mounts = 0;
    for (auto& l : f.lines()) mounts += l.starts_with("mount_nfs|");
    EXPECT_EQ(mounts, c.drive ? 1 : 0);
    if (c.drive) {
      EXPECT_TRUE(fs::is_directory(t.path / "Volumes" / "C"));
    }

    backend.reset();  // the connection ends: bridge closed, drive unmounted in the background
    sf::wait_for_background_teardowns();
    EXPECT_FALSE(connects());
    int umounts = 0;
    for (auto& l : f.lines()) umounts += l.starts_with("umount|-f|");
    EXPECT_EQ(umounts, c.drive ? 1 : 0);
  }
}

}  // namespace
