#include "server/src/rdpdr/nfs/nfs3_args.hpp"

#include <algorithm>

namespace quorix::rdpdr::nfs {
namespace {

// The two directions of one field list.
struct In {
  static constexpr bool reading = true;
  XdrReader& r;
  std::uint32_t max_write;
  void u32(std::uint32_t& v) { v = r.u32(); }
  void u64(std::uint64_t& v) { v = r.u64(); }
  void boolean(bool& v) { v = r.boolean(); }
  void fixed8(std::array<std::uint8_t, 8>& a) {
    auto v = r.fixed(8);
    if (v.size() == 8) std::copy(v.begin(), v.end(), a.begin());
  }
  void opaque(base::Bytes& b, std::uint32_t max) {
    auto v = r.opaque(max);
    b.assign(v.begin(), v.end());
  }
  void string(std::string& s, std::uint32_t max) { s = r.string(max); }
  void fail(std::string_view what) { r.fail(what); }
};

struct Out {
  static constexpr bool reading = false;
  XdrWriter& w;
  std::uint32_t max_write;
  void u32(const std::uint32_t& v) { w.u32(v); }
  void u64(const std::uint64_t& v) { w.u64(v); }
  void boolean(const bool& v) { w.boolean(v); }
  void fixed8(const std::array<std::uint8_t, 8>& a) { w.fixed(a); }
  void opaque(const base::Bytes& b, std::uint32_t) { w.opaque(b); }
  void string(const std::string& s, std::uint32_t) { w.string(s); }
  void fail(std::string_view) {}
};

template <class Io, class S>
void fh(Io& io, S& f) {
  io.opaque(f.data, kMaxFhSize);
}
template <class Io, class S>
void dirop(Io& io, S& d) {
  fh(io, d.dir);
  io.string(d.name, kMaxNameBytes);
}
template <class Io, class O, class F>
void optional_field(Io& io, O& o, F field) {
  if constexpr (Io::reading) {
    bool set = false;
    io.boolean(set);
    if (set) {
      o.emplace();
      field(*o);
    }
  } else {
    io.boolean(o.has_value());
    if (o) field(*o);
  }
}
template <class Io, class S>
void nfstime(Io& io, S& t) {
  io.u32(t.seconds);
  io.u32(t.nseconds);
}
template <class Io, class S>
void settime(Io& io, S& t) {
  io.u32(t.how);
  if (t.how == 2)
    nfstime(io, t.time);
  else if (t.how > 2)
    io.fail("time_how: invalid value");
}
template <class Io, class S>
void sattr(Io& io, S& s) {
  optional_field(io, s.mode, [&](auto& v) { io.u32(v); });
  optional_field(io, s.uid, [&](auto& v) { io.u32(v); });
  optional_field(io, s.gid, [&](auto& v) { io.u32(v); });
  optional_field(io, s.size, [&](auto& v) { io.u64(v); });
  settime(io, s.atime);
  settime(io, s.mtime);
}

// One procedure's field list.
template <class Io, class S>
void fields(Io& io, S& a, std::uint32_t proc) {
  using T = std::remove_const_t<S>;
  if constexpr (std::is_same_v<T, NullArgs>) {
  } else if constexpr (std::is_same_v<T, FhArgs>) {
    fh(io, a.object);
  } else if constexpr (std::is_same_v<T, SetattrArgs>) {
    fh(io, a.object);
    sattr(io, a.attributes);
    optional_field(io, a.guard_ctime, [&](auto& t) { nfstime(io, t); });
  } else if constexpr (std::is_same_v<T, DirOpOnly>) {
    dirop(io, a.what);
  } else if constexpr (std::is_same_v<T, AccessArgs>) {
    fh(io, a.object);
    io.u32(a.access);
  } else if constexpr (std::is_same_v<T, ReadArgs>) {
    fh(io, a.file);
    io.u64(a.offset);
    io.u32(a.count);
  } else if constexpr (std::is_same_v<T, WriteArgs>) {
    fh(io, a.file);
    io.u64(a.offset);
    io.u32(a.count);
    io.u32(a.stable);
    if (a.stable > 2) io.fail("stable_how: invalid value");
    io.opaque(a.data, io.max_write);
  } else if constexpr (std::is_same_v<T, CreateArgs>) {
    dirop(io, a.where);
    io.u32(a.mode);
    if (a.mode == 0 || a.mode == 1)
      sattr(io, a.attributes);
    else if (a.mode == 2)
      io.fixed8(a.verf);
    else
      io.fail("createmode3: invalid value");
  } else if constexpr (std::is_same_v<T, MkdirArgs>) {
    dirop(io, a.where);
    sattr(io, a.attributes);
  } else if constexpr (std::is_same_v<T, SymlinkArgs>) {
    dirop(io, a.where);
    sattr(io, a.attributes);
    io.string(a.target, kMaxPathBytes);
  } else if constexpr (std::is_same_v<T, MknodArgs>) {
    dirop(io, a.where);
    io.u32(a.type);
    if (a.type == 3 || a.type == 4) {
      sattr(io, a.attributes);
      io.u32(a.major);
      io.u32(a.minor);
    } else if (a.type == 6 || a.type == 7) {
      sattr(io, a.attributes);
    } else if (a.type < 1 || a.type > 7) {
      io.fail("ftype3: invalid value");
    }
  } else if constexpr (std::is_same_v<T, RenameArgs>) {
    dirop(io, a.from);
    dirop(io, a.to);
  } else if constexpr (std::is_same_v<T, LinkArgs>) {
    fh(io, a.file);
    dirop(io, a.link);
  } else if constexpr (std::is_same_v<T, ReaddirArgs>) {
    fh(io, a.dir);
    io.u64(a.cookie);
    io.fixed8(a.cookieverf);
    io.u32(a.dircount);
    if (proc == static_cast<std::uint32_t>(Nfs3Proc::Readdirplus)) io.u32(a.maxcount);
  } else if constexpr (std::is_same_v<T, MountPathArgs>) {
    io.string(a.path, kMaxPathBytes);
  }
}

// The argument type of each procedure, as a callable taking a default value of it.
template <class F>
bool with_nfs3_type(std::uint32_t proc, F f) {
  switch (static_cast<Nfs3Proc>(proc)) {
    case Nfs3Proc::Null:
      f(NullArgs{});
      return true;
    case Nfs3Proc::Getattr:
    case Nfs3Proc::Readlink:
    case Nfs3Proc::Fsstat:
    case Nfs3Proc::Fsinfo:
    case Nfs3Proc::Pathconf:
      f(FhArgs{});
      return true;
    case Nfs3Proc::Setattr:
      f(SetattrArgs{});
      return true;
    case Nfs3Proc::Lookup:
    case Nfs3Proc::Remove:
    case Nfs3Proc::Rmdir:
      f(DirOpOnly{});
      return true;
    case Nfs3Proc::Access:
      f(AccessArgs{});
      return true;
    case Nfs3Proc::Read:
    case Nfs3Proc::Commit:
      f(ReadArgs{});
      return true;
    case Nfs3Proc::Write:
      f(WriteArgs{});
      return true;
    case Nfs3Proc::Create:
      f(CreateArgs{});
      return true;
    case Nfs3Proc::Mkdir:
      f(MkdirArgs{});
      return true;
    case Nfs3Proc::Symlink:
      f(SymlinkArgs{});
      return true;
    case Nfs3Proc::Mknod:
      f(MknodArgs{});
      return true;
    case Nfs3Proc::Rename:
      f(RenameArgs{});
      return true;
    case Nfs3Proc::Link:
      f(LinkArgs{});
      return true;
    case Nfs3Proc::Readdir:
    case Nfs3Proc::Readdirplus:
      f(ReaddirArgs{});
      return true;
  }
  return false;
}

template <class F>
bool with_mount_type(std::uint32_t proc, F f) {
  switch (static_cast<MountProc>(proc)) {
    case MountProc::Null:
    case MountProc::Dump:
    case MountProc::Umntall:
    case MountProc::Export:
      f(NullArgs{});
      return true;
    case MountProc::Mnt:
    case MountProc::Umnt:
      f(MountPathArgs{});
      return true;
  }
  return false;
}

template <class With>
base::Result<Nfs3Args> decode_with(With with, std::uint32_t proc, XdrReader& r,
                                   std::uint32_t max_write) {
  std::optional<Nfs3Args> out;
  bool known = with(proc, [&](auto proto) {
    In in{r, max_write};
    fields(in, proto, proc);
    out = std::move(proto);
  });
  if (!known) return base::Error::msg("unknown procedure {}", proc);
  KX_TRY(r.status());
  return std::move(*out);
}

template <class With>
base::Status encode_with(With with, std::uint32_t proc, const Nfs3Args& args, XdrWriter& w) {
  bool matched = false;
  bool known = with(proc, [&](auto proto) {
    using T = decltype(proto);
    if (const T* a = std::get_if<T>(&args)) {
      Out out{w, 0};
      fields(out, *a, proc);
      matched = true;
    }
  });
  if (!known) return base::Error::msg("unknown procedure {}", proc);
  if (!matched) return base::Error::msg("arguments do not fit procedure {}", proc);
  return {};
}

}  // namespace

bool is_valid_nfs_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return c == '/' || c == '\\' || c == '\0' || c == ':'; });
}

bool is_listable_name(std::string_view name) {
  if (!is_valid_nfs_name(name) || name.size() > 255) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F;
  });
}

base::Result<Nfs3Args> decode_nfs3_args(std::uint32_t proc, XdrReader& r, std::uint32_t max_write) {
  return decode_with([](std::uint32_t p, auto f) { return with_nfs3_type(p, f); }, proc, r,
                     max_write);
}

base::Status encode_nfs3_args(std::uint32_t proc, const Nfs3Args& args, XdrWriter& w) {
  return encode_with([](std::uint32_t p, auto f) { return with_nfs3_type(p, f); }, proc, args, w);
}

base::Result<Nfs3Args> decode_mount_args(std::uint32_t proc, XdrReader& r) {
  return decode_with([](std::uint32_t p, auto f) { return with_mount_type(p, f); }, proc, r, 0);
}

base::Status encode_mount_args(std::uint32_t proc, const Nfs3Args& args, XdrWriter& w) {
  return encode_with([](std::uint32_t p, auto f) { return with_mount_type(p, f); }, proc, args, w);
}

}  // namespace quorix::rdpdr::nfs
