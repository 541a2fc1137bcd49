#include "server/src/rdpdr/nfs/nfs3_args.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quorix::rdpdr::nfs;
using base::Bytes;
using base::from_hex;

FileHandle fh(std::uint8_t b) { return FileHandle{Bytes(8, b)}; }

TEST(Nfs3Args, EveryProcedureRoundTrips) {
  Sattr3 attrs{0644, std::nullopt, 20, 4096, SetTime{1, {}}, SetTime{2, {1000000000, 5}}};
  struct Case {
    Nfs3Proc proc;
    Nfs3Args args;
  } cases[] = {
      {Nfs3Proc::Null, NullArgs{}},
      {Nfs3Proc::Getattr, FhArgs{fh(1)}},
      {Nfs3Proc::Setattr, SetattrArgs{fh(1), attrs, NfsTime{7, 8}}},
      {Nfs3Proc::Lookup, DirOpOnly{{fh(2), "name.txt"}}},
      {Nfs3Proc::Access, AccessArgs{fh(1), 0x3f}},
      {Nfs3Proc::Readlink, FhArgs{fh(3)}},
      {Nfs3Proc::Read, ReadArgs{fh(1), 1ull << 33, 65536}},
      {Nfs3Proc::Write, WriteArgs{fh(1), 10, 3, 2, from_hex("010203")}},
      {Nfs3Proc::Create, CreateArgs{{fh(2), "new"}, 1, attrs, {}}},
      {Nfs3Proc::Create, CreateArgs{{fh(2), "excl"}, 2, {}, {1, 2, 3, 4, 5, 6, 7, 8}}},
      {Nfs3Proc::Mkdir, MkdirArgs{{fh(2), "dir"}, attrs}},
      {Nfs3Proc::Symlink, SymlinkArgs{{fh(2), "ln"}, {}, "target"}},
      {Nfs3Proc::Mknod, MknodArgs{{fh(2), "dev"}, 4, attrs, 1, 2}},
      {Nfs3Proc::Mknod, MknodArgs{{fh(2), "fifo"}, 7, attrs, 0, 0}},
      {Nfs3Proc::Remove, DirOpOnly{{fh(2), "x"}}},
      {Nfs3Proc::Rmdir, DirOpOnly{{fh(2), "d"}}},
      {Nfs3Proc::Rename, RenameArgs{{fh(2), "a"}, {fh(3), "b"}}},
      {Nfs3Proc::Link, LinkArgs{fh(1), {fh(2), "l"}}},
      {Nfs3Proc::Readdir, ReaddirArgs{fh(2), 5, {9, 9, 9, 9, 9, 9, 9, 9}, 4096, 0}},
      {Nfs3Proc::Readdirplus, ReaddirArgs{fh(2), 5, {}, 4096, 32768}},
      {Nfs3Proc::Fsstat, FhArgs{fh(4)}},
      {Nfs3Proc::Fsinfo, FhArgs{fh(4)}},
      {Nfs3Proc::Pathconf, FhArgs{fh(4)}},
      {Nfs3Proc::Commit, ReadArgs{fh(1), 0, 0}},
  };
  for (const auto& c : cases) {
    auto proc = static_cast<std::uint32_t>(c.proc);
    XdrWriter w;
    ASSERT_TRUE(encode_nfs3_args(proc, c.args, w).ok()) << proc;
    Bytes b = w.take();
    EXPECT_EQ(b.size() % 4, 0u);
    XdrReader r(b);
    auto back = decode_nfs3_args(proc, r, 1 << 20);
    ASSERT_TRUE(back.ok()) << proc << ": " << back.error().to_string();
    EXPECT_EQ(*back, c.args) << proc;
    EXPECT_EQ(r.remaining(), 0u) << proc;
    // Every cut fails.
    for (size_t n = 0; n < b.size(); ++n) {
      XdrReader cut(base::ByteView(b).first(n));
      EXPECT_FALSE(decode_nfs3_args(proc, cut, 1 << 20).ok()) << proc << " cut at " << n;
    }
  }
}

TEST(Nfs3Args, GoldenLookupAndLimits) {
  XdrWriter w;
  ASSERT_TRUE(encode_nfs3_args(3, DirOpOnly{{FileHandle{from_hex("0102")}, "abc"}}, w).ok());
  EXPECT_EQ(w.take(), from_hex("00000002 01020000 00000003 61626300"));

  struct Case {
    std::uint32_t proc;
    const char* hex;
  } bad[] = {
      {1,
       "00000041"
       "00"},  // handle over 64 bytes
      {7, "00000000 0000000000000000 00000004 00000000 00000005 0102030405000000"},  // data over
                                                                                     // the limit
      {7, "00000000 0000000000000000 00000001 00000003 00000001 01000000"},          // stable_how 3
      {8, "00000000 00000001 61000000 00000003"},                                    // createmode 3
      {2, "00000000 00000002"},  // bool 2 in sattr
      {99, ""},                  // unknown procedure
  };
  for (auto& c : bad) {
    Bytes b = from_hex(c.hex);
    XdrReader r(b);
    EXPECT_FALSE(decode_nfs3_args(c.proc, r, 4).ok()) << c.hex;
  }
}

TEST(Nfs3Args, MountArguments) {
  XdrWriter w;
  ASSERT_TRUE(encode_mount_args(1, MountPathArgs{"/drive"}, w).ok());
  Bytes b = w.take();
  EXPECT_EQ(b, from_hex("00000006 2f647269 76650000"));
  XdrReader r(b);
  EXPECT_EQ(std::get<MountPathArgs>(decode_mount_args(1, r).value()).path, "/drive");
  Bytes none;
  XdrReader e(none);
  EXPECT_TRUE(decode_mount_args(5, e).ok());
  XdrReader u(none);
  EXPECT_FALSE(decode_mount_args(9, u).ok());
}

TEST(Nfs3Args, NamesTheDriveAccepts) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"file.txt", true}, {"..x", true},
               {"文件", true},     {"", false},
               {".", false},       {"..", false},
               {"a/b", false},     {"a\\b", false},
               {"c:", false},      {std::string("a\0", 2), false}};
  for (auto& c : cases) EXPECT_EQ(is_valid_nfs_name(c.name), c.ok) << c.name;
}

}  // namespace
