#include "server/src/rdpdr/surface_state.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quorix::rdpdr::surface;
namespace nfs = quorix::rdpdr::nfs;

TEST(SurfaceState, IdsPerPath) {
  SurfaceState s;
  EXPECT_EQ(s.dir_path(kRootId).value(), "\\");
  std::uint64_t a = s.intern(kRootId, "\\a", true, 0);
  std::uint64_t f = s.intern(a, "\\a\\f.txt", false, 10);
  EXPECT_EQ(a, 2u);
  EXPECT_EQ(f, 3u);
  EXPECT_EQ(s.intern(a, "\\a\\f.txt", false, 20), f);  // same path, same id, size updated
  EXPECT_EQ(s.find(f)->size, 20u);
  EXPECT_EQ(s.dir_path(f).error().code(), static_cast<int>(nfs::NFS3ERR_NOTDIR));
  EXPECT_EQ(s.dir_path(99).error().code(), static_cast<int>(nfs::NFS3ERR_NOENT));
  s.forget(f);
  EXPECT_EQ(s.find(f), nullptr);
  EXPECT_EQ(s.find_path("\\a\\f.txt"), nullptr);
  EXPECT_EQ(s.intern(a, "\\a\\f.txt", false, 0), 4u);  // ids are never reused
}

TEST(SurfaceState, PathsAttributesAndWindows) {
  EXPECT_EQ(child_path("\\", "x"), "\\x");
  EXPECT_EQ(child_path("\\a", "x"), "\\a\\x");
  EXPECT_EQ(child_path("\\", std::string("b\xff", 2)), "\\b\xef\xbf\xbd");
  auto d = entry_attributes(2, true, 77, 1000);
  EXPECT_EQ(d.type, nfs::NF3DIR);
  EXPECT_EQ(d.mode, 0755u);
  EXPECT_EQ(d.nlink, 2u);
  EXPECT_EQ(d.size, 4096u);
  auto f = entry_attributes(3, false, 77, 1000);
  EXPECT_EQ(f.mode, 0644u);
  EXPECT_EQ(f.size, 77u);
  EXPECT_EQ(f.mtime.seconds, 1000u);
  EXPECT_EQ(f.fileid, 3u);

  std::vector<ChildEntry> kids = {{5, "e", 0, false}, {2, "b", 0, false}, {9, "i", 0, true}};
  auto w = readdir_window(kids, 0, 2);
  ASSERT_EQ(w.entries.size(), 2u);
  EXPECT_EQ(w.entries[0].id, 2u);
  EXPECT_FALSE(w.eof);
  w = readdir_window(kids, 5, 2);
  ASSERT_EQ(w.entries.size(), 1u);
  EXPECT_EQ(w.entries[0].id, 9u);
  EXPECT_TRUE(w.eof);
  EXPECT_EQ(readdir_window(kids, 77, 10).entries.size(), 3u);  // unknown start: from the first
}

}  // namespace
