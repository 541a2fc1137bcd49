#include "server/src/rdpdr/nfs/nfs3_results.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quorix::rdpdr::nfs;
namespace rd = rdp::rdpdr;
using base::Bytes;
using base::from_hex;

TEST(Nfs3Results, ErrorMapFromClientStatus) {
  struct Case {
    rd::NtStatus nt;
    std::uint32_t nfs;
  } cases[] = {
      {rd::STATUS_NO_SUCH_FILE, NFS3ERR_NOENT},
      {rd::STATUS_OBJECT_NAME_NOT_FOUND, NFS3ERR_NOENT},
      {rd::STATUS_OBJECT_PATH_NOT_FOUND, NFS3ERR_NOENT},
      {rd::STATUS_ACCESS_DENIED, NFS3ERR_ACCES},
      {rd::STATUS_OBJECT_NAME_COLLISION, NFS3ERR_EXIST},
      {rd::STATUS_NOT_SUPPORTED, NFS3ERR_NOTSUPP},
      {rd::STATUS_DIRECTORY_NOT_EMPTY, NFS3ERR_NOTEMPTY},
      {rd::STATUS_NOT_A_DIRECTORY, NFS3ERR_NOTDIR},
      {rd::STATUS_FILE_IS_A_DIRECTORY, NFS3ERR_ISDIR},
      {rd::STATUS_DISK_FULL, NFS3ERR_NOSPC},
      {rd::STATUS_OBJECT_NAME_INVALID, NFS3ERR_INVAL},
      {rd::STATUS_UNSUCCESSFUL, NFS3ERR_IO},
      {0xC0001234, NFS3ERR_IO},
      {rd::STATUS_SUCCESS, NFS3_OK},
  };
  for (auto& c : cases) EXPECT_EQ(nfsstat_from_nt(c.nt), c.nfs) << rd::nt_status_text(c.nt);
}

TEST(Nfs3Results, Layouts) {
  Fattr3 a{NF3DIR, 0755, 2, 0, 0, 4096, 4096, 0, 0, 0, 1, {5, 0}, {5, 0}, {5, 0}};
  Bytes g = getattr_result(a);
  EXPECT_EQ(g.size(), 4u + 84u);
  XdrReader r(g);
  EXPECT_EQ(r.u32(), NFS3_OK);
  EXPECT_EQ(read_fattr3(r).value(), a);
  EXPECT_EQ(failure_result(Nfs3Proc::Getattr, NFS3ERR_NOENT), from_hex("00000002"));
  EXPECT_EQ(failure_result(Nfs3Proc::Lookup, NFS3ERR_NOENT), from_hex("00000002 00000000"));
  EXPECT_EQ(failure_result(Nfs3Proc::Remove, NFS3ERR_ACCES),
            from_hex("0000000d 00000000 00000000"));
  EXPECT_EQ(failure_result(Nfs3Proc::Rename, NFS3ERR_IO),
            from_hex("00000005 00000000 00000000 00000000 00000000"));
  Bytes rd3 = read_result(a, from_hex("616263"), true);
  EXPECT_EQ(base::to_hex(base::ByteView(rd3).last(16)),
            "0000000300000001"
            "0000000361626300");
  EXPECT_EQ(mount_result(FileHandle{from_hex("0102")}),
            from_hex("00000000 00000002 01020000 00000001 00000001"));
  Bytes dir = readdir_result(false, a, {}, {{2, "a", 2, std::nullopt, std::nullopt}}, true);
  EXPECT_EQ(base::to_hex(base::ByteView(dir).last(36)),
            "00000001"
            "0000000000000002"
            "00000001"
            "61000000"
            "0000000000000002"
            "00000000"
            "00000001");
}

}  // namespace
