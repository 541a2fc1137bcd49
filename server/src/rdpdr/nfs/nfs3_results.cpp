#include "server/src/rdpdr/nfs/nfs3_results.hpp"

#include "server/src/rdpdr/nfs/rpc.hpp"

namespace quorix::rdpdr::nfs {

namespace rd = rdp::rdpdr;

std::uint32_t nfsstat_from_nt(rd::NtStatus status) {
  switch (status) {
    case rd::STATUS_SUCCESS:
      return NFS3_OK;
    case rd::STATUS_NO_SUCH_FILE:
    case rd::STATUS_OBJECT_NAME_NOT_FOUND:
    case rd::STATUS_OBJECT_PATH_NOT_FOUND:
      return NFS3ERR_NOENT;
    case rd::STATUS_ACCESS_DENIED:
      return NFS3ERR_ACCES;
    case rd::STATUS_OBJECT_NAME_COLLISION:
      return NFS3ERR_EXIST;
    case rd::STATUS_NOT_SUPPORTED:
      return NFS3ERR_NOTSUPP;
    case rd::STATUS_DIRECTORY_NOT_EMPTY:
      return NFS3ERR_NOTEMPTY;
    case rd::STATUS_NOT_A_DIRECTORY:
      return NFS3ERR_NOTDIR;
    case rd::STATUS_FILE_IS_A_DIRECTORY:
      return NFS3ERR_ISDIR;
    case rd::STATUS_OBJECT_NAME_INVALID:
    case rd::STATUS_INVALID_PARAMETER:
      return NFS3ERR_INVAL;
    case rd::STATUS_DISK_FULL:
      return NFS3ERR_NOSPC;
    default:
      return NFS3ERR_IO;
  }
}

namespace {
void write_time(XdrWriter& w, const NfsTime& t) {
  w.u32(t.seconds);
  w.u32(t.nseconds);
}
NfsTime read_time(XdrReader& r) {
  NfsTime t;
  t.seconds = r.u32();
  t.nseconds = r.u32();
  return t;
}
void write_handle(XdrWriter& w, const FileHandle& h) { w.opaque(h.data); }
}  // namespace

void write_fattr3(XdrWriter& w, const Fattr3& a) {
  w.u32(a.type);
  w.u32(a.mode);
  w.u32(a.nlink);
  w.u32(a.uid);
  w.u32(a.gid);
  w.u64(a.size);
  w.u64(a.used);
  w.u32(a.rdev_major);
  w.u32(a.rdev_minor);
  w.u64(a.fsid);
  w.u64(a.fileid);
  write_time(w, a.atime);
  write_time(w, a.mtime);
  write_time(w, a.ctime);
}

base::Result<Fattr3> read_fattr3(XdrReader& r) {
  Fattr3 a;
  a.type = r.u32();
  a.mode = r.u32();
  a.nlink = r.u32();
  a.uid = r.u32();
  a.gid = r.u32();
  a.size = r.u64();
  a.used = r.u64();
  a.rdev_major = r.u32();
  a.rdev_minor = r.u32();
  a.fsid = r.u64();
  a.fileid = r.u64();
  a.atime = read_time(r);
  a.mtime = read_time(r);
  a.ctime = read_time(r);
  KX_TRY(r.status());
  return a;
}

void write_post_op_attr(XdrWriter& w, const std::optional<Fattr3>& a) {
  w.boolean(a.has_value());
  if (a) write_fattr3(w, *a);
}

void write_wcc_data(XdrWriter& w, const std::optional<Fattr3>& after) {
  w.boolean(false);  // no pre-operation attributes
  write_post_op_attr(w, after);
}

base::Bytes failure_result(Nfs3Proc proc, std::uint32_t status) {
  XdrWriter w;
  w.u32(status);
  switch (proc) {
    case Nfs3Proc::Getattr:
      break;  // nothing after the status
    case Nfs3Proc::Setattr:
    case Nfs3Proc::Write:
    case Nfs3Proc::Create:
    case Nfs3Proc::Mkdir:
    case Nfs3Proc::Symlink:
    case Nfs3Proc::Mknod:
    case Nfs3Proc::Remove:
    case Nfs3Proc::Rmdir:
    case Nfs3Proc::Commit:
      write_wcc_data(w, std::nullopt);
      break;
    case Nfs3Proc::Rename:
      write_wcc_data(w, std::nullopt);
      write_wcc_data(w, std::nullopt);
      break;
    case Nfs3Proc::Link:
      write_post_op_attr(w, std::nullopt);
      write_wcc_data(w, std::nullopt);
      break;
    default:
      write_post_op_attr(w, std::nullopt);
      break;  // LOOKUP's dir, READ, READDIR, FS*
  }
  return w.take();
}

base::Bytes getattr_result(const Fattr3& a) {
  XdrWriter w;
  w.u32(NFS3_OK);
  write_fattr3(w, a);
  return w.take();
}

base::Bytes lookup_result(const FileHandle& object, const Fattr3& object_attr,
                          const std::optional<Fattr3>& dir_attr) {
  XdrWriter w;
  w.u32(NFS3_OK);
  write_handle(w, object);
  write_post_op_attr(w, object_attr);
  write_post_op_attr(w, dir_attr);
  return w.take();
}

base::Bytes read_result(const Fattr3& file, base::ByteView data, bool eof) {
  base::Bytes out;
  out.reserve(data.size() + 128);
  XdrWriter w(out);
  w.u32(NFS3_OK);
  write_post_op_attr(w, file);
  w.u32(static_cast<std::uint32_t>(data.size()));
  w.boolean(eof);
  w.opaque(data);
  return out;
}

base::Bytes write_result(const Fattr3& file, std::uint32_t count, std::uint32_t committed,
                         const std::array<std::uint8_t, 8>& verf) {
  XdrWriter w;
  w.u32(NFS3_OK);
  write_wcc_data(w, file);
  w.u32(count);
  w.u32(committed);
  w.fixed(verf);
  return w.take();
}

base::Bytes create_result(const FileHandle& object, const Fattr3& attr) {
  XdrWriter w;
  w.u32(NFS3_OK);
  w.boolean(true);  // post_op_fh3
  write_handle(w, object);
  write_post_op_attr(w, attr);
  write_wcc_data(w, std::nullopt);
  return w.take();
}

base::Bytes wcc_result(Nfs3Proc proc, const std::optional<Fattr3>& after) {
  XdrWriter w;
  w.u32(NFS3_OK);
  write_wcc_data(w, after);
  if (proc == Nfs3Proc::Rename) write_wcc_data(w, std::nullopt);
  return w.take();
}

base::Bytes readdir_result(bool plus, const Fattr3& dir, const std::array<std::uint8_t, 8>& verf,
                           const std::vector<DirEntry3>& entries, bool eof) {
  XdrWriter w;
  w.u32(NFS3_OK);
  write_post_op_attr(w, dir);
  w.fixed(verf);
  for (const auto& e : entries) {
    w.boolean(true);  // value follows
    w.u64(e.fileid);
    w.string(e.name);
    w.u64(e.cookie);
    if (plus) {
      write_post_op_attr(w, e.attr);
      w.boolean(e.handle.has_value());
      if (e.handle) write_handle(w, *e.handle);
    }
  }
  w.boolean(false);  // end of the list
  w.boolean(eof);
  return w.take();
}

base::Bytes fsinfo_result(const Fattr3& root, const FsInfo& i) {
  XdrWriter w;
  w.u32(NFS3_OK);
  write_post_op_attr(w, root);
  for (std::uint32_t v : {i.rtmax, i.rtpref, i.rtmult, i.wtmax, i.wtpref, i.wtmult, i.dtpref})
    w.u32(v);
  w.u64(i.maxfilesize);
  w.u32(1);  // time_delta: whole seconds
  w.u32(0);
  w.u32(i.properties);
  return w.take();
}

base::Bytes mount_result(const FileHandle& root) {
  XdrWriter w;
  w.u32(MNT3_OK);
  write_handle(w, root);
  w.u32(1);  // one auth flavour
  w.u32(AUTH_SYS);
  return w.take();
}

base::Bytes mount_failure(std::uint32_t mountstat) {
  XdrWriter w;
  w.u32(mountstat);
  return w.take();
}

}  // namespace quorix::rdpdr::nfs
