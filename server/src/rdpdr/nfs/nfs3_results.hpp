// The results of the NFSv3 and MOUNT v3 procedures (RFC 1813) the drive server answers, in XDR,
// and the map from the client's NTSTATUS to nfsstat3.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/rdp/rdpdr/pdu.hpp"
#include "server/src/rdpdr/nfs/nfs3_args.hpp"
#include "server/src/rdpdr/nfs/xdr.hpp"

namespace quorix::rdpdr::nfs {

// nfsstat3.
inline constexpr std::uint32_t NFS3_OK = 0;
inline constexpr std::uint32_t NFS3ERR_PERM = 1;
inline constexpr std::uint32_t NFS3ERR_NOENT = 2;
inline constexpr std::uint32_t NFS3ERR_IO = 5;
inline constexpr std::uint32_t NFS3ERR_ACCES = 13;
inline constexpr std::uint32_t NFS3ERR_EXIST = 17;
inline constexpr std::uint32_t NFS3ERR_NOTDIR = 20;
inline constexpr std::uint32_t NFS3ERR_ISDIR = 21;
inline constexpr std::uint32_t NFS3ERR_INVAL = 22;
inline constexpr std::uint32_t NFS3ERR_FBIG = 27;
inline constexpr std::uint32_t NFS3ERR_NOSPC = 28;
inline constexpr std::uint32_t NFS3ERR_ROFS = 30;
inline constexpr std::uint32_t NFS3ERR_NAMETOOLONG = 63;
inline constexpr std::uint32_t NFS3ERR_NOTEMPTY = 66;
inline constexpr std::uint32_t NFS3ERR_STALE = 70;
inline constexpr std::uint32_t NFS3ERR_BADHANDLE = 10001;
inline constexpr std::uint32_t NFS3ERR_NOTSUPP = 10004;
inline constexpr std::uint32_t NFS3ERR_SERVERFAULT = 10006;
inline constexpr std::uint32_t NFS3ERR_JUKEBOX = 10008;

// MOUNT v3 mountstat3.
inline constexpr std::uint32_t MNT3_OK = 0;
inline constexpr std::uint32_t MNT3ERR_NOENT = 2;
inline constexpr std::uint32_t MNT3ERR_ACCES = 13;
inline constexpr std::uint32_t MNT3ERR_NOTDIR = 20;

// ftype3.
inline constexpr std::uint32_t NF3REG = 1;
inline constexpr std::uint32_t NF3DIR = 2;

// The nfsstat3 for a failed drive request with this client status: the named statuses map to
// their NFS meaning, every other to NFS3ERR_IO.
std::uint32_t nfsstat_from_nt(rdp::rdpdr::NtStatus status);

struct Fattr3 {
  std::uint32_t type = NF3REG;
  std::uint32_t mode = 0644;
  std::uint32_t nlink = 1;
  std::uint32_t uid = 0, gid = 0;
  std::uint64_t size = 0, used = 0;
  std::uint32_t rdev_major = 0, rdev_minor = 0;
  std::uint64_t fsid = 0;
  std::uint64_t fileid = 0;
  NfsTime atime, mtime, ctime;
  bool operator==(const Fattr3&) const = default;
};
void write_fattr3(XdrWriter& w, const Fattr3& a);
base::Result<Fattr3> read_fattr3(XdrReader& r);
// post_op_attr: present or not.
void write_post_op_attr(XdrWriter& w, const std::optional<Fattr3>& a);
// wcc_data without before-attributes, with the after-attributes given.
void write_wcc_data(XdrWriter& w, const std::optional<Fattr3>& after);

// A failed result: the status, then what that procedure's failure carries (no attributes).
base::Bytes failure_result(Nfs3Proc proc, std::uint32_t status);

base::Bytes getattr_result(const Fattr3& a);
base::Bytes lookup_result(const FileHandle& object, const Fattr3& object_attr,
                          const std::optional<Fattr3>& dir_attr);
base::Bytes read_result(const Fattr3& file, base::ByteView data, bool eof);
// WRITE3resok: the count written (possibly short), how it was committed and the verifier.
base::Bytes write_result(const Fattr3& file, std::uint32_t count, std::uint32_t committed,
                         const std::array<std::uint8_t, 8>& verf);
// CREATE, MKDIR: the new handle and attributes, and the directory's wcc.
base::Bytes create_result(const FileHandle& object, const Fattr3& attr);
// REMOVE, RMDIR, RENAME (two wcc) and SETATTR with status OK.
base::Bytes wcc_result(Nfs3Proc proc, const std::optional<Fattr3>& after);

struct DirEntry3 {
  std::uint64_t fileid = 0;
  std::string name;
  std::uint64_t cookie = 0;
  std::optional<Fattr3> attr;        // READDIRPLUS
  std::optional<FileHandle> handle;  // READDIRPLUS
};
// READDIR (plus = false) or READDIRPLUS results.
base::Bytes readdir_result(bool plus, const Fattr3& dir, const std::array<std::uint8_t, 8>& verf,
                           const std::vector<DirEntry3>& entries, bool eof);

struct FsInfo {
  std::uint32_t rtmax = 1 << 20, rtpref = 1 << 20, rtmult = 4096;
  std::uint32_t wtmax = 1 << 20, wtpref = 1 << 20, wtmult = 4096;
  std::uint32_t dtpref = 65536;
  std::uint64_t maxfilesize = 0x7FFFFFFFFFFFFFFFull;
  std::uint32_t properties = 0x0010 | 0x0008;  // FSF3_HOMOGENEOUS | FSF3_CANSETTIME
};
base::Bytes fsinfo_result(const Fattr3& root, const FsInfo& info);
// MNT: the root handle and AUTH_SYS as the one flavour.
base::Bytes mount_result(const FileHandle& root);
base::Bytes mount_failure(std::uint32_t mountstat);

}  // namespace quorix::rdpdr::nfs
