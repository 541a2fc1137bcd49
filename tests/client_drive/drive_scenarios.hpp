// Drive scenarios a scripted server runs against a shared folder, whatever carries the requests
// (the backend's encoded-request path, or a live session to the kx-rdp binary): every operation
// compared with the folder itself, listings with and without patterns, a 100 MB round trip, and
// the hostile requests that must leave everything outside the folder untouched.
#pragma once

#include <fnmatch.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "tests/client_drive/drive_test_util.hpp"

namespace drive_test {

inline void operations_match_the_folder(Server& server, const Tree& tree) {
  // create + write through the drive, read directly
  auto f = server.create("\\doc.txt", rd::FILE_CREATE);
  ASSERT_EQ(f.status, rd::STATUS_SUCCESS);
  server.write(f.file_id, bytes("drive text"), 0);
  server.close(f.file_id);
  EXPECT_EQ(read_file(tree.share / "doc.txt"), "drive text");
  // written directly, read through the drive
  write_file(tree.share / "direct.bin", "direct bytes");
  auto d = server.create("\\direct.bin", rd::FILE_OPEN, 0, 0x00120089);
  EXPECT_EQ(server.read(d.file_id, 64, 0).second, bytes("direct bytes"));
  server.close(d.file_id);
  // truncate and extend
  auto t = server.create("\\doc.txt", rd::FILE_OPEN, 0, 0x0012019F);
  EXPECT_EQ(server.set(t.file_id, fscc::EndOfFileInformation{5}), rd::STATUS_SUCCESS);
  EXPECT_EQ(read_file(tree.share / "doc.txt"), "drive");
  EXPECT_EQ(server.set(t.file_id, fscc::EndOfFileInformation{8}), rd::STATUS_SUCCESS);
  EXPECT_EQ(fs::file_size(tree.share / "doc.txt"), 8u);
  // rename: the handle follows the new path, so a delete after it removes the renamed file
  EXPECT_EQ(server.set(t.file_id, fscc::RenameInformation{0, 0, "\\renamed.txt"}),
            rd::STATUS_SUCCESS);
  EXPECT_FALSE(fs::exists(tree.share / "doc.txt"));
  EXPECT_TRUE(fs::exists(tree.share / "renamed.txt"));
  EXPECT_EQ(server.set(t.file_id, fscc::RenameInformation{0, 0, "\\direct.bin"}),
            rd::STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(read_file(tree.share / "direct.bin"), "direct bytes");
  auto q = server.query_info(t.file_id, fscc::FileStandardInformation);
  EXPECT_EQ(q.first, rd::STATUS_SUCCESS);
  EXPECT_EQ(server.set(t.file_id, fscc::DispositionInformation{1}), rd::STATUS_SUCCESS);
  EXPECT_FALSE(fs::exists(tree.share / "renamed.txt"));
  server.close(t.file_id);
  // rename with replace
  write_file(tree.share / "a", "A");
  write_file(tree.share / "b", "B");
  auto a = server.create("\\a", rd::FILE_OPEN, 0, 0x00110080);
  EXPECT_EQ(server.set(a.file_id, fscc::RenameInformation{1, 0, "\\b"}), rd::STATUS_SUCCESS);
  EXPECT_EQ(read_file(tree.share / "b"), "A");
  server.close(a.file_id);
  // a clear disposition flag removes nothing
  auto b = server.create("\\b", rd::FILE_OPEN);
  EXPECT_EQ(server.set(b.file_id, fscc::DispositionInformation{0}), rd::STATUS_SUCCESS);
  server.close(b.file_id);
  EXPECT_TRUE(fs::exists(tree.share / "b"));
  // mkdir, rmdir of a non-empty then an empty folder
  auto m = server.create("\\dir", rd::FILE_CREATE, rd::FILE_DIRECTORY_FILE);
  ASSERT_EQ(m.status, rd::STATUS_SUCCESS);
  EXPECT_TRUE(fs::is_directory(tree.share / "dir"));
  write_file(tree.share / "dir" / "inner", "x");
  EXPECT_EQ(server.set(m.file_id, fscc::DispositionInformation{1}), rd::STATUS_DIRECTORY_NOT_EMPTY);
  fs::remove(tree.share / "dir" / "inner");
  EXPECT_EQ(server.set(m.file_id, fscc::DispositionInformation{1}), rd::STATUS_SUCCESS);
  server.close(m.file_id);
  EXPECT_FALSE(fs::exists(tree.share / "dir"));
  // delete on close
  write_file(tree.share / "tmp", "t");
  auto doc = server.create("\\tmp", rd::FILE_OPEN, rd::FILE_DELETE_ON_CLOSE, 0x00010080);
  EXPECT_TRUE(fs::exists(tree.share / "tmp"));
  server.close(doc.file_id);
  EXPECT_FALSE(fs::exists(tree.share / "tmp"));
  // the drive root is never removed or renamed
  auto root = server.create("\\", rd::FILE_OPEN, rd::FILE_DIRECTORY_FILE);
  ASSERT_EQ(root.status, rd::STATUS_SUCCESS);
  EXPECT_EQ(server.set(root.file_id, fscc::DispositionInformation{1}), rd::STATUS_ACCESS_DENIED);
  EXPECT_EQ(server.set(root.file_id, fscc::RenameInformation{1, 0, "\\x"}),
            rd::STATUS_ACCESS_DENIED);
  EXPECT_TRUE(fs::is_directory(tree.share));
}

inline void listings_match_the_folder(Server& server, const Tree& tree) {
  for (const char* n : {"a.txt", "b.TXT", "c.log", ".hidden", "..data", "notes.txt.bak"})
    write_file(tree.share / n, n);
  fs::create_directory(tree.share / "sub");
  write_file(tree.share / "sub" / "inner.txt", "i");
  auto direct = [&](const fs::path& dir, const char* pattern) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) {
      std::string n = e.path().filename().string();
      if (fnmatch(pattern, n.c_str(), FNM_CASEFOLD) == 0) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Case {
    const char* dir;
    const char* query;
    fs::path local;
    const char* pattern;
  } cases[] = {
      {"\\", "\\*", tree.share, "*"},
      {"\\", "\\*.txt", tree.share, "*.txt"},
      {"\\", "\\?.*", tree.share, "?.*"},
      {"\\sub", "\\sub\\*", tree.share / "sub", "*"},
      {"\\sub", "\\sub\\*.log", tree.share / "sub", "*.log"},
  };
  for (const auto& c : cases) {
    auto names = server.list(c.dir, c.query);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, direct(c.local, c.pattern)) << c.query;
  }
  // One name without wildcards, and one that is missing.
  EXPECT_EQ(server.list("\\", "\\c.log"), std::vector<std::string>{"c.log"});
  EXPECT_TRUE(server.list("\\", "\\none.txt").empty());
}

inline void hundred_megabyte_round_trip(Server& server, const Tree& tree) {
  constexpr size_t kSize = 100 * 1000 * 1000;
  constexpr size_t kChunk = 1 << 20;
  base::Bytes data(kSize);
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= kSize; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  auto w = server.create("\\big.bin", rd::FILE_OVERWRITE_IF);
  ASSERT_EQ(w.status, rd::STATUS_SUCCESS);
  for (size_t off = 0; off < kSize; off += kChunk) {
    size_t n = std::min(kChunk, kSize - off);
    auto [st, len] =
        server.write(w.file_id, base::Bytes(data.begin() + off, data.begin() + off + n), off);
    ASSERT_EQ(st, rd::STATUS_SUCCESS);
    ASSERT_EQ(len, n);
  }
  server.close(w.file_id);
  EXPECT_EQ(fs::file_size(tree.share / "big.bin"), kSize);

  auto r = server.create("\\big.bin", rd::FILE_OPEN, 0, 0x00120089);
  base::Bytes back;
  back.reserve(kSize);
  while (true) {
    auto [st, chunk] = server.read(r.file_id, kChunk, back.size());
    ASSERT_EQ(st, rd::STATUS_SUCCESS);
    if (chunk.empty()) break;
    back.insert(back.end(), chunk.begin(), chunk.end());
  }
  server.close(r.file_id);
  EXPECT_TRUE(back == data);
  std::ifstream direct(tree.share / "big.bin", std::ios::binary);
  base::Bytes on_disk((std::istreambuf_iterator<char>(direct)), {});
  EXPECT_TRUE(on_disk == data);
}

// A folder tree for the hostile requests: <outside> with a secret file and a folder, and in the
// share a folder "a" with "ok.txt", a link to <outside>, a link to the secret and a dangling link.
inline void hostile_tree(const Tree& tree) {
  write_file(tree.outside / "secret.txt", "outside secret");
  fs::create_directory(tree.outside / "dir");
  write_file(tree.outside / "dir" / "inner.txt", "inner");
  fs::create_directory(tree.share / "a");
  write_file(tree.share / "a" / "ok.txt", "inside");
  fs::create_directory_symlink(tree.outside, tree.share / "link");
  fs::create_symlink(tree.outside / "secret.txt", tree.share / "flink");
  fs::create_symlink(tree.outside / "missing.txt", tree.share / "dangling");
}

// An ordinary request is served after the hostile ones.
inline void still_serves(Server& server) {
  auto ok = server.create("\\a\\ok.txt", rd::FILE_OPEN, 0, 0x00120089);
  EXPECT_EQ(ok.status, rd::STATUS_SUCCESS);
  EXPECT_EQ(server.read(ok.file_id, 100, 0).second, bytes("inside"));
  server.close(ok.file_id);
}

inline const std::string kNul("a\0b", 3);

inline void creates_that_would_leave_are_refused(Server& server, const Tree& tree) {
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
        auto r = server.create(p, d, opt);
        EXPECT_NE(r.status, rd::STATUS_SUCCESS)
            << "path " << p << " disposition " << d << " options " << opt;
        if (r.status == rd::STATUS_SUCCESS) server.close(r.file_id);
      }
    }
  }
}

inline void renames_and_deletes_stay_inside(Server& server, const Tree& tree) {
  auto h = server.create("\\a\\ok.txt", rd::FILE_OPEN, 0, 0x00110080);
  ASSERT_EQ(h.status, rd::STATUS_SUCCESS);
  for (const std::string& target :
       std::vector<std::string>{"\\..\\moved.txt", "\\a\\..\\..\\moved.txt", "\\link\\moved.txt",
                                "\\link\\secret.txt", "/tmp/moved.txt", "\\" + kNul, "\\"}) {
    EXPECT_NE(server.set(h.file_id, fscc::RenameInformation{1, 0, target}), rd::STATUS_SUCCESS)
        << target;
  }
  EXPECT_TRUE(fs::exists(tree.share / "a" / "ok.txt"));
  server.close(h.file_id);
  // The link itself can be neither opened nor removed through the drive; what it points at stays.
  EXPECT_NE(server.create("\\flink", rd::FILE_OPEN, 0, 0x00010080).status, rd::STATUS_SUCCESS);
  EXPECT_TRUE(fs::exists(tree.outside / "secret.txt"));
}

inline void listings_never_show_or_enter_links(Server& server, const Tree&) {
  auto names = server.list("\\", "\\*");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, std::vector<std::string>{"a"});
  EXPECT_TRUE(server.list("\\", "\\link\\*").empty());
  EXPECT_TRUE(server.list("\\", "\\..\\*").empty());
  EXPECT_TRUE(server.list("\\", "\\a\\..\\..\\outside\\*").empty());
  EXPECT_TRUE(server.list("\\", "\\flink").empty());
  EXPECT_TRUE(server.list("\\link", "\\*").empty());  // the folder itself cannot be opened
}

// Returns the id of the (closed) file the requests used.
inline std::uint32_t huge_and_out_of_range_reads_and_writes(Server& server, const Tree& tree) {
  write_file(tree.share / "two-mib.bin", std::string(2 << 20, 'z'));
  auto h = server.create("\\two-mib.bin", rd::FILE_OPEN, 0, 0x0012019F);
  EXPECT_EQ(h.status, rd::STATUS_SUCCESS);
  // A 4 GiB read is cut to 1 MiB before anything is allocated.
  auto [st, data] = server.read(h.file_id, 0xFFFFFFFF, 0);
  EXPECT_EQ(st, rd::STATUS_SUCCESS);
  EXPECT_EQ(data.size(), kx_rdp::drive::kMaxReadLength);
  EXPECT_EQ(server.read(h.file_id, 0xFFFFFFFF, 1ull << 32).second.size(), 0u);
  EXPECT_EQ(server.read(h.file_id, 16, ~0ull).first, rd::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(server.write(h.file_id, bytes("x"), ~0ull).first, rd::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(server.set(h.file_id, fscc::EndOfFileInformation{-1}), rd::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(fs::file_size(tree.share / "two-mib.bin"), 2u << 20);
  server.close(h.file_id);
  return h.file_id;
}

}  // namespace drive_test
