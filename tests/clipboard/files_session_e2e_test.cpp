// Files copied on the server (text/uri-list on the X stand-in's display) downloaded by a scripted
// clipboard client over a real loopback session: the list announced as FileGroupDescriptorW,
// locked, and every file fetched by size and range requests, byte for byte. No Debian client
// pastes server files under Xvfb (xfreerdp 2.11 offers text/uri-list but cannot serve it without
// its file-system helper), so the client side is scripted.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/clipboard/scripted_clip_client.hpp"
#include "tests/support/real_peer.hpp"

namespace {

namespace pr = kxtest::peer;
namespace clip = kxtest::clip;
using namespace std::chrono_literals;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

TEST(ClipboardFileCopy, FilesAndAFolderCopiedOnTheServerAreDownloadedByteForByte) {
  if (!pr::have("Xvfb") || !pr::have("xclip")) GTEST_SKIP() << "Xvfb or xclip missing";
  pr::TempHome home;
  pr::Xvfb desktop(1024, 768);
  ASSERT_TRUE(desktop.ok());
  auto port = pr::free_loopback_port();
  pr::Process server({KX_RDPD_PATH, "--skip-auth", "--password", "kx-Secret-9271", "--username",
                      "kxuser", "--bind", "127.0.0.1:" + std::to_string(port)},
                     {{"HOME", home.path().string()},
                      {"QUORIX_PLATFORM", "x11"},
                      {"DISPLAY", desktop.display()},
                      {"QUORIX_LOG", "trace"},
                      {"TMPDIR", home.path().string()}},
                     home.path() / "server.out");
  auto log = home.path() / "Library" / "Logs" / "quorix.log";
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (pr::slurp(log).find("quorix listening") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);

  auto src = home.path() / "copied";
  std::filesystem::create_directories(src / "tree" / "inner");
  { std::ofstream(src / "one.bin", std::ios::binary) << random_bytes(5'500'000, 1); }
  { std::ofstream(src / "tree" / "note ✓.txt", std::ios::binary) << "server side\n"; }
  { std::ofstream(src / "tree" / "inner" / "two.bin", std::ios::binary) << random_bytes(1'048'577, 2); }
  { std::ofstream(src / "tree" / "inner" / "zero", std::ios::binary); }
  auto list = home.path() / "uris";
  std::ofstream(list, std::ios::binary) << "file://" << (src / "one.bin").string() << "\r\nfile://"
                                        << (src / "tree").string() << "\r\n";
  pr::Process owner({"xclip", "-quiet", "-selection", "clipboard", "-t", "text/uri-list", "-i",
                     list.string()},
                    {{"DISPLAY", desktop.display()}}, home.path() / "xclip.log");
  std::this_thread::sleep_for(300ms);

  auto dest = home.path() / "received";
  std::filesystem::create_directories(dest);
  clip::Outcome out;
  auto error = clip::run_session(port, "kxuser", "kx-Secret-9271", dest, 1 << 20, 8, out, 60s);
  ASSERT_EQ(error, "");
  ASSERT_TRUE(out.done) << pr::slurp(log).substr(0, 2000);
  EXPECT_EQ(out.error, "");
  // Long names, file streams without paths and locks.
  EXPECT_EQ(out.server_flags & 0x1E, 0x1Eu);
  std::vector<std::string> names;
  for (const auto& f : out.files) names.push_back(f.relative_path.value_or("") + "|" + f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"|one.bin", "|tree", "tree|inner", "tree\\inner|two.bin",
                                             "tree\\inner|zero", "tree|note ✓.txt"}));
  for (const char* rel : {"one.bin", "tree/note ✓.txt", "tree/inner/two.bin", "tree/inner/zero"})
    EXPECT_TRUE(pr::slurp(src / rel) == pr::slurp(dest / rel)) << rel;
  EXPECT_EQ(out.size_requests, 4u);
  EXPECT_EQ(out.range_requests, 6u + 1u + 2u);  // 5.5 MB, 12 bytes, 1 MiB + 1
  EXPECT_EQ(pr::slurp(log).find("note ✓"), std::string::npos);
}

}  // namespace
