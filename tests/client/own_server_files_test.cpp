// kx-rdp downloading files copied on our own kx-rdpd: the server's x11 stand-in serves an Xvfb
// display on which xclip owns the CLIPBOARD selection as text/uri-list; the client fetches the
// list by size and range requests into ~/Downloads/Velmora/clip-<ms>/ (HOME a temporary folder)
// and reports the top-level paths in a "clipboardfiles" event.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/client/peer_harness.hpp"

namespace kx_rdp_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
const std::string kClient = KX_RDP_BINARY;
const std::string kServer = KX_RDPD_BINARY;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// The peak resident size of a process in KiB (VmHWM), 0 when unknown.
long peak_rss_kib(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

class OwnServerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("Xvfb") || !on_path("xclip")) GTEST_SKIP() << "Xvfb or xclip is not installed";
    xvfb_ = std::make_unique<Xvfb>("1024x768x24");
    ASSERT_FALSE(xvfb_->name().empty()) << "Xvfb did not start";
    std::filesystem::create_directories(server_home_.path + "/certs");
    {
      std::ofstream f(server_home_.path + "/certs/velmora-token");
      f << token_;
    }
    chmod((server_home_.path + "/certs/velmora-token").c_str(), 0600);
    port_ = free_port();
    server_ = std::make_unique<Process>(
        std::vector<std::string>{kServer, "--token-only", "--cert-dir",
                                 server_home_.path + "/certs", "--username", "kxuser", "--bind",
                                 "127.0.0.1:" + std::to_string(port_), "--audit-file",
                                 server_home_.path + "/audit.json"},
        std::map<std::string, std::string>{{"HOME", server_home_.path},
                                           {"QUORIX_PLATFORM", "x11"},
                                           {"DISPLAY", xvfb_->name()},
                                           {"TMPDIR", server_home_.path}},
        server_home_.path + "/server.out");
    const std::string log = server_home_.path + "/Library/Logs/quorix.log";
    for (int i = 0; i < 400; ++i) {
      if (read_file(log).find("quorix listening") != std::string::npos) return;
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "kx-rdpd did not start listening";
  }

  // xclip owns the server display's CLIPBOARD with the files as a text/uri-list.
  void copy_on_server(const std::vector<fs::path>& paths) {
    std::string uris;
    for (const auto& p : paths) uris += "file://" + p.string() + "\r\n";
    const std::string list = server_home_.path + "/uris";
    std::ofstream(list, std::ios::binary) << uris;
    owner_ = std::make_unique<Process>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t",
                                 "text/uri-list", "-i", list},
        std::map<std::string, std::string>{{"DISPLAY", xvfb_->name()}});
    std::this_thread::sleep_for(300ms);
  }

  std::string line() const { return connect_line(port_, "kxuser", token_, 800, 600); }
  std::map<std::string, std::string> client_env() const { return {{"HOME", client_home_.path}}; }

  // The paths of the first "clipboardfiles" event within `limit`.
  static std::optional<std::vector<std::string>> files_event(Client& c,
                                                             std::chrono::milliseconds limit) {
    auto e = c.wait_event(R"("event":"clipboardfiles")", limit);
    if (!e) return std::nullopt;
    return nlohmann::json::parse(*e).at("paths").get<std::vector<std::string>>();
  }

  TempDir server_home_;
  TempDir client_home_;
  std::unique_ptr<Xvfb> xvfb_;
  std::string token_ = "kx-token-0123456789abcdefghijklmnopqrstuvwxyz";
  int port_ = 0;
  std::unique_ptr<Process> server_;
  std::unique_ptr<Process> owner_;
};

TEST_F(OwnServerFiles, FilesAndAFolderCopiedOnTheServerAreDownloadedByteForByte) {
  fs::path src = server_home_.path + "/copied";
  fs::create_directories(src / "tree" / "inner");
  std::ofstream(src / "one.bin", std::ios::binary) << random_bytes(2'621'440 + 7, 1);
  std::ofstream(src / "tree" / "note ✓.txt", std::ios::binary) << "server side\n";
  std::ofstream(src / "tree" / "inner" / "two.bin", std::ios::binary)
      << random_bytes(1'048'577, 2);
  { std::ofstream(src / "tree" / "inner" / "zero", std::ios::binary); }
  copy_on_server({src / "one.bin", src / "tree"});

  Client c(kClient, client_env());
  c.send(line());
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
  auto paths = files_event(c, 60s);
  ASSERT_TRUE(paths) << read_file(server_home_.path + "/Library/Logs/quorix.log").substr(0, 3000);
  ASSERT_EQ(paths->size(), 2u);
  fs::path dir = fs::path((*paths)[0]).parent_path();
  EXPECT_EQ(dir.parent_path(), fs::path(client_home_.path) / "Downloads" / "Velmora");
  EXPECT_EQ(dir.filename().string().rfind("clip-", 0), 0u) << dir;
  EXPECT_EQ((*paths)[0], (dir / "one.bin").string());
  EXPECT_EQ((*paths)[1], (dir / "tree").string());
  for (const char* rel : {"one.bin", "tree/note ✓.txt", "tree/inner/two.bin", "tree/inner/zero"}) {
    ASSERT_TRUE(fs::is_regular_file(dir / rel)) << rel;
    EXPECT_TRUE(read_file((src / rel).string()) == read_file((dir / rel).string())) << rel;
  }

  // The same copy made again lands in a new staging folder beside the first.
  owner_.reset();
  std::this_thread::sleep_for(300ms);
  copy_on_server({src / "tree" / "note ✓.txt"});
  auto again = files_event(c, 30s);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_NE(fs::path((*again)[0]).parent_path(), dir);
  EXPECT_EQ(read_file((*again)[0]), "server side\n");
  c.send(R"({"cmd":"quit"})");
  EXPECT_EQ(c.wait_exit(10s), 0);
}

// A 100 MB file streams to disk range by range: the client's peak memory stays far below the
// file's size. Prints the throughput and the peak resident size.
TEST_F(OwnServerFiles, AHundredMegabyteFileIsDownloadedWithBoundedMemory) {
  constexpr std::size_t kSize = 100'000'000;
  fs::path src = server_home_.path + "/big.bin";
  std::ofstream(src, std::ios::binary) << random_bytes(kSize, 7);
  Client c(kClient, client_env());
  c.send(line());
  ASSERT_TRUE(c.wait_event("\"connected\"", 20s));
  long before = peak_rss_kib(c.pid());
  auto t0 = Clock::now();
  copy_on_server({src});
  auto paths = files_event(c, 120s);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  long peak = peak_rss_kib(c.pid());
  ASSERT_TRUE(paths);
  ASSERT_EQ(paths->size(), 1u);
  EXPECT_EQ(fs::file_size((*paths)[0]), kSize);
  EXPECT_TRUE(read_file(src.string()) == read_file((*paths)[0]));
  std::printf("100 MB download: %.2f s (%.1f MB/s incl. copy detection), client peak RSS %ld KiB "
              "(%ld KiB at connection)\n",
              secs, kSize / 1e6 / secs, peak, before);
  EXPECT_LT(peak - before, 40 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
  fs::remove(src);
  fs::remove((*paths)[0]);
  c.send(R"({"cmd":"quit"})");
  EXPECT_EQ(c.wait_exit(10s), 0);
}

}  // namespace
}  // namespace kx_rdp_test
