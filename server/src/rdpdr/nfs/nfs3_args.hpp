// The arguments of the MOUNT v3 and NFSv3 procedures (RFC 1813), decoded from and encoded to
// XDR from one field list per procedure. File handles are at most 64 bytes, names and paths
// at most 1024, write data at most the limit the caller gives; a name is checked by
// `is_valid_nfs_name` before it reaches the drive.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "server/src/rdpdr/nfs/xdr.hpp"

namespace quorix::rdpdr::nfs {

inline constexpr std::uint32_t kNfsProgram = 100003;
inline constexpr std::uint32_t kMountProgram = 100005;
inline constexpr std::uint32_t kNfsVersion = 3;
inline constexpr std::uint32_t kMountVersion = 3;
inline constexpr std::uint32_t kMaxFhSize = 64;
inline constexpr std::uint32_t kMaxNameBytes = 1024;
inline constexpr std::uint32_t kMaxPathBytes = 1024;

enum class Nfs3Proc : std::uint32_t {
  Null = 0,
  Getattr = 1,
  Setattr = 2,
  Lookup = 3,
  Access = 4,
  Readlink = 5,
  Read = 6,
  Write = 7,
  Create = 8,
  Mkdir = 9,
  Symlink = 10,
  Mknod = 11,
  Remove = 12,
  Rmdir = 13,
  Rename = 14,
  Link = 15,
  Readdir = 16,
  Readdirplus = 17,
  Fsstat = 18,
  Fsinfo = 19,
  Pathconf = 20,
  Commit = 21,
};
enum class MountProc : std::uint32_t {
  Null = 0,
  Mnt = 1,
  Dump = 2,
  Umnt = 3,
  Umntall = 4,
  Export = 5
};

// False for names NFS may not hand to the drive: empty, ".", "..", or holding "/", "\", NUL or ":".
bool is_valid_nfs_name(std::string_view name);
// A name of the client's drive that a directory listing may show: one the surface takes
// (is_valid_nfs_name, at most 255 bytes) and without control characters.
bool is_listable_name(std::string_view name);

struct FileHandle {
  base::Bytes data;
  bool operator==(const FileHandle&) const = default;
};
struct DirOpArgs {
  FileHandle dir;
  std::string name;
  bool operator==(const DirOpArgs&) const = default;
};
struct NfsTime {
  std::uint32_t seconds = 0;
  std::uint32_t nseconds = 0;
  bool operator==(const NfsTime&) const = default;
};
// How a time is set: not at all, to the server's clock, or to the given value.
struct SetTime {
  std::uint32_t how = 0;  // DONT_CHANGE 0, SET_TO_SERVER_TIME 1, SET_TO_CLIENT_TIME 2
  NfsTime time;           // with SET_TO_CLIENT_TIME
  bool operator==(const SetTime&) const = default;
};
struct Sattr3 {
  std::optional<std::uint32_t> mode, uid, gid;
  std::optional<std::uint64_t> size;
  SetTime atime, mtime;
  bool operator==(const Sattr3&) const = default;
};

struct NullArgs {
  bool operator==(const NullArgs&) const = default;
};
struct FhArgs {  // GETATTR, READLINK, FSSTAT, FSINFO, PATHCONF
  FileHandle object;
  bool operator==(const FhArgs&) const = default;
};
struct SetattrArgs {
  FileHandle object;
  Sattr3 attributes;
  std::optional<NfsTime> guard_ctime;
  bool operator==(const SetattrArgs&) const = default;
};
struct DirOpOnly {  // LOOKUP, REMOVE, RMDIR
  DirOpArgs what;
  bool operator==(const DirOpOnly&) const = default;
};
struct AccessArgs {
  FileHandle object;
  std::uint32_t access = 0;
  bool operator==(const AccessArgs&) const = default;
};
struct ReadArgs {  // READ and COMMIT
  FileHandle file;
  std::uint64_t offset = 0;
  std::uint32_t count = 0;
  bool operator==(const ReadArgs&) const = default;
};
struct WriteArgs {
  FileHandle file;
  std::uint64_t offset = 0;
  std::uint32_t count = 0;
  std::uint32_t stable = 0;
  base::Bytes data;
  bool operator==(const WriteArgs&) const = default;
};
struct CreateArgs {
  DirOpArgs where;
  std::uint32_t mode = 0;              // UNCHECKED 0, GUARDED 1, EXCLUSIVE 2
  Sattr3 attributes;                   // UNCHECKED and GUARDED
  std::array<std::uint8_t, 8> verf{};  // EXCLUSIVE
  bool operator==(const CreateArgs&) const = default;
};
struct MkdirArgs {
  DirOpArgs where;
  Sattr3 attributes;
  bool operator==(const MkdirArgs&) const = default;
};
struct SymlinkArgs {
  DirOpArgs where;
  Sattr3 attributes;
  std::string target;
  bool operator==(const SymlinkArgs&) const = default;
};
struct MknodArgs {
  DirOpArgs where;
  std::uint32_t type = 0;
  Sattr3 attributes;
  std::uint32_t major = 0, minor = 0;
  bool operator==(const MknodArgs&) const = default;
};
struct RenameArgs {
  DirOpArgs from, to;
  bool operator==(const RenameArgs&) const = default;
};
struct LinkArgs {
  FileHandle file;
  DirOpArgs link;
  bool operator==(const LinkArgs&) const = default;
};
struct ReaddirArgs {  // READDIR (maxcount unused) and READDIRPLUS
  FileHandle dir;
  std::uint64_t cookie = 0;
  std::array<std::uint8_t, 8> cookieverf{};
  std::uint32_t dircount = 0;
  std::uint32_t maxcount = 0;
  bool operator==(const ReaddirArgs&) const = default;
};
struct MountPathArgs {  // MNT and UMNT
  std::string path;
  bool operator==(const MountPathArgs&) const = default;
};

using Nfs3Args = std::variant<NullArgs, FhArgs, SetattrArgs, DirOpOnly, AccessArgs, ReadArgs,
                              WriteArgs, CreateArgs, MkdirArgs, SymlinkArgs, MknodArgs, RenameArgs,
                              LinkArgs, ReaddirArgs, MountPathArgs>;

// Decodes the arguments of an NFSv3 procedure; `max_write` bounds WRITE data. An unknown
// procedure or undecodable arguments fail (the caller answers PROC_UNAVAIL or GARBAGE_ARGS).
base::Result<Nfs3Args> decode_nfs3_args(std::uint32_t proc, XdrReader& r, std::uint32_t max_write);
base::Status encode_nfs3_args(std::uint32_t proc, const Nfs3Args& args, XdrWriter& w);
base::Result<Nfs3Args> decode_mount_args(std::uint32_t proc, XdrReader& r);
base::Status encode_mount_args(std::uint32_t proc, const Nfs3Args& args, XdrWriter& w);

}  // namespace quorix::rdpdr::nfs
