#include "server/src/rdpdr/nfs/nfs_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "common/base/log.hpp"

namespace quorix::rdpdr::nfs {
namespace {

constexpr std::string_view kTarget = "quorix::rdpdr::nfs";
using base::log::Level;

constexpr std::uint32_t ACCESS_READ = 0x01, ACCESS_LOOKUP = 0x02, ACCESS_MODIFY = 0x04,
                        ACCESS_EXTEND = 0x08, ACCESS_DELETE = 0x10, ACCESS_EXECUTE = 0x20;
constexpr std::uint32_t FILE_SYNC = 2;

// The id of a handle, or the status to answer: malformed, of another run, or an id this run
// does not know (any of them a stale handle to the caller).
struct Resolved {
  std::uint64_t id = 0;
  std::uint32_t status = NFS3_OK;
};

Resolved resolve(const FileHandleCodec& codec, const surface::DriveSurface& s,
                 const FileHandle& h) {
  auto d = codec.decode(h);
  if (d.status != NFS3_OK) return {0, d.status};
  if (!s.known(d.file_id)) return {0, NFS3ERR_STALE};
  return {d.file_id, NFS3_OK};
}

}  // namespace

NfsProgram::NfsProgram(std::shared_ptr<surface::DriveSurface> surface, FileHandleCodec handles)
    : surface_(std::move(surface)), handles_(handles) {
  std::uint32_t secs = surface_->created_secs();
  for (int i = 0; i < 4; ++i)
    write_verifier_[static_cast<size_t>(i)] = static_cast<std::uint8_t>(secs >> (24 - 8 * i));
}

bool NfsProgram::cache_reply(std::uint32_t proc, base::ByteView args) const {
  XdrReader r(args);
  auto decoded = decode_nfs3_args(proc, r, kMaxWrite);
  return decoded && is_non_idempotent(proc, *decoded);
}

base::Result<base::Bytes> NfsProgram::call(const CallContext&, std::uint32_t proc,
                                           base::ByteView args) {
  if (proc > static_cast<std::uint32_t>(Nfs3Proc::Commit))
    return base::Error("no such procedure", kProcUnavailable);
  XdrReader r(args);
  auto decoded = decode_nfs3_args(proc, r, kMaxWrite);
  if (!decoded) return base::Error("undecodable arguments", kGarbageArgs);
  return dispatch(static_cast<Nfs3Proc>(proc), *decoded);
}

base::Bytes NfsProgram::dispatch(Nfs3Proc proc, const Nfs3Args& args) {
  auto& s = *surface_;
  auto fail = [&](std::uint32_t status) { return failure_result(proc, status); };
  auto fail_err = [&](const base::Error& e) { return failure_result(proc, surface::status_of(e)); };
  auto attr_of = [&](std::uint64_t id) -> std::optional<Fattr3> {
    auto a = s.getattr(id);
    return a ? std::optional<Fattr3>(*a) : std::nullopt;
  };

  switch (proc) {
    case Nfs3Proc::Null:
      return {};
    case Nfs3Proc::Getattr: {
      auto h = resolve(handles_, s, std::get<FhArgs>(args).object);
      if (h.status) return fail(h.status);
      auto a = s.getattr(h.id);
      return a ? getattr_result(*a) : fail_err(a.error());
    }
    case Nfs3Proc::Setattr: {
      const auto& a = std::get<SetattrArgs>(args);
      auto h = resolve(handles_, s, a.object);
      if (h.status) return fail(h.status);
      auto out = s.setattr(h.id, a.attributes);
      return out ? wcc_result(proc, *out) : fail_err(out.error());
    }
    case Nfs3Proc::Lookup: {
      const auto& a = std::get<DirOpOnly>(args).what;
      auto h = resolve(handles_, s, a.dir);
      if (h.status) return fail(h.status);
      auto id = s.lookup(h.id, a.name);
      if (!id) return fail_err(id.error());
      return lookup_result(handles_.encode(*id), s.getattr(*id).value_or(Fattr3{}), attr_of(h.id));
    }
    case Nfs3Proc::Access: {
      const auto& a = std::get<AccessArgs>(args);
      auto h = resolve(handles_, s, a.object);
      if (h.status) return fail(h.status);
      auto attr = s.getattr(h.id);
      if (!attr) return fail_err(attr.error());
      std::uint32_t allowed =
          ACCESS_READ | ACCESS_LOOKUP | ACCESS_MODIFY | ACCESS_EXTEND | ACCESS_DELETE;
      if (attr->type == NF3DIR) allowed |= ACCESS_EXECUTE;
      XdrWriter w;
      w.u32(NFS3_OK);
      write_post_op_attr(w, *attr);
      w.u32(a.access & allowed);
      return w.take();
    }
    case Nfs3Proc::Readlink:
      return fail(NFS3ERR_NOTSUPP);
    case Nfs3Proc::Read: {
      const auto& a = std::get<ReadArgs>(args);
      auto h = resolve(handles_, s, a.file);
      if (h.status) return fail(h.status);
      auto out = s.read(h.id, a.offset, std::min(a.count, kMaxWrite));
      if (!out) return fail_err(out.error());
      return read_result(s.getattr(h.id).value_or(Fattr3{}), out->data, out->eof);
    }
    case Nfs3Proc::Write: {
      const auto& a = std::get<WriteArgs>(args);
      auto h = resolve(handles_, s, a.file);
      if (h.status) return fail(h.status);
      base::ByteView data(a.data);
      if (a.count < data.size()) data = data.first(a.count);
      auto out = s.write(h.id, a.offset, data);
      if (!out) return fail_err(out.error());
      // The client wrote and closed nothing in between: the data is on its disk as far as the
      // drive can tell, so the write is reported as committed.
      return write_result(out->attr, out->count, FILE_SYNC, write_verifier_);
    }
    case Nfs3Proc::Create: {
      const auto& a = std::get<CreateArgs>(args);
      auto h = resolve(handles_, s, a.where.dir);
      if (h.status) return fail(h.status);
      base::Result<surface::Created> c = base::Error("");
      if (a.mode == 0) {
        c = s.create(h.id, a.where.name, a.attributes);
      } else {
        c = s.create_exclusive(h.id, a.where.name);
        if (c && a.mode == 1 && a.attributes.size) {
          auto set = s.setattr(c->id, a.attributes);
          if (!set) return fail_err(set.error());
          c->attr = *set;
        }
      }
      return c ? create_result(handles_.encode(c->id), c->attr) : fail_err(c.error());
    }
    case Nfs3Proc::Mkdir: {
      const auto& a = std::get<MkdirArgs>(args);
      auto h = resolve(handles_, s, a.where.dir);
      if (h.status) return fail(h.status);
      auto c = s.mkdir(h.id, a.where.name);
      return c ? create_result(handles_.encode(c->id), c->attr) : fail_err(c.error());
    }
    case Nfs3Proc::Symlink:
    case Nfs3Proc::Mknod: {
      const DirOpArgs& where = proc == Nfs3Proc::Symlink ? std::get<SymlinkArgs>(args).where
                                                         : std::get<MknodArgs>(args).where;
      if (!is_valid_nfs_name(where.name)) return fail(NFS3ERR_INVAL);
      return fail(proc == Nfs3Proc::Symlink ? NFS3ERR_ROFS : NFS3ERR_NOTSUPP);
    }
    case Nfs3Proc::Remove:
    case Nfs3Proc::Rmdir: {
      const auto& a = std::get<DirOpOnly>(args).what;
      auto h = resolve(handles_, s, a.dir);
      if (h.status) return fail(h.status);
      auto st = s.remove(h.id, a.name, proc == Nfs3Proc::Rmdir);
      return st ? wcc_result(proc, attr_of(h.id)) : fail_err(st.error());
    }
    case Nfs3Proc::Rename: {
      const auto& a = std::get<RenameArgs>(args);
      auto from = resolve(handles_, s, a.from.dir);
      if (from.status) return fail(from.status);
      auto to = resolve(handles_, s, a.to.dir);
      if (to.status) return fail(to.status);
      auto st = s.rename(from.id, a.from.name, to.id, a.to.name);
      return st ? wcc_result(proc, attr_of(from.id)) : fail_err(st.error());
    }
    case Nfs3Proc::Link: {
      const auto& a = std::get<LinkArgs>(args);
      if (!is_valid_nfs_name(a.link.name)) return fail(NFS3ERR_INVAL);
      return fail(NFS3ERR_NOTSUPP);
    }
    case Nfs3Proc::Readdir:
    case Nfs3Proc::Readdirplus: {
      const bool plus = proc == Nfs3Proc::Readdirplus;
      const auto& a = std::get<ReaddirArgs>(args);
      auto h = resolve(handles_, s, a.dir);
      if (h.status) return fail(h.status);
      auto dir_attr = s.getattr(h.id);
      if (!dir_attr) return fail_err(dir_attr.error());
      if (dir_attr->type != NF3DIR) return fail(NFS3ERR_NOTDIR);
      auto listed = s.readdir(h.id, a.cookie, std::numeric_limits<size_t>::max());
      if (!listed) return fail_err(listed.error());
      // Fill the reply up to the caller's byte budget (less a margin for the fixed fields).
      const size_t budget = std::max<size_t>(plus ? a.maxcount : a.dircount, 512);
      size_t used = 128;
      std::vector<DirEntry3> entries;
      bool eof = true;
      for (const auto& item : listed->entries) {
        size_t cost = 24 + ((item.name.size() + 3) & ~size_t{3}) + (plus ? 84 + 4 + 16 + 4 : 0);
        if (used + cost > budget) {
          eof = false;
          break;
        }
        used += cost;
        DirEntry3 e{item.id, item.name, item.id, std::nullopt, std::nullopt};
        if (plus) {
          e.attr = item.attr;
          e.handle = handles_.encode(item.id);
        }
        entries.push_back(std::move(e));
      }
      std::array<std::uint8_t, 8> verf{};
      return readdir_result(plus, *dir_attr, verf, entries, eof && listed->eof);
    }
    case Nfs3Proc::Fsstat: {
      auto h = resolve(handles_, s, std::get<FhArgs>(args).object);
      if (h.status) return fail(h.status);
      XdrWriter w;
      w.u32(NFS3_OK);
      write_post_op_attr(w, attr_of(h.id));
      // The client's free space is not asked for; a large volume is reported.
      const std::uint64_t bytes = 1ull << 40;
      w.u64(bytes);
      w.u64(bytes);
      w.u64(bytes);
      w.u64(1u << 30);
      w.u64(1u << 30);
      w.u64(1u << 30);
      w.u32(0);
      return w.take();
    }
    case Nfs3Proc::Fsinfo: {
      auto h = resolve(handles_, s, std::get<FhArgs>(args).object);
      if (h.status) return fail(h.status);
      FsInfo info;
      info.rtmax = info.rtpref = info.wtmax = info.wtpref = kMaxWrite;
      return fsinfo_result(s.getattr(h.id).value_or(Fattr3{}), info);
    }
    case Nfs3Proc::Pathconf: {
      auto h = resolve(handles_, s, std::get<FhArgs>(args).object);
      if (h.status) return fail(h.status);
      XdrWriter w;
      w.u32(NFS3_OK);
      write_post_op_attr(w, attr_of(h.id));
      w.u32(1);          // linkmax
      w.u32(255);        // name_max
      w.boolean(true);   // no_trunc
      w.boolean(true);   // chown_restricted
      w.boolean(false);  // case_insensitive
      w.boolean(true);   // case_preserving
      return w.take();
    }
    case Nfs3Proc::Commit: {
      auto h = resolve(handles_, s, std::get<ReadArgs>(args).file);
      if (h.status) return fail(h.status);
      XdrWriter w;
      w.u32(NFS3_OK);
      write_wcc_data(w, attr_of(h.id));
      w.fixed(write_verifier_);
      return w.take();
    }
  }
  return fail(NFS3ERR_NOTSUPP);
}

base::Result<base::Bytes> MountProgram::call(const CallContext& ctx, std::uint32_t proc,
                                             base::ByteView args) {
  XdrReader r(args);
  auto decoded = decode_mount_args(proc, r);
  if (!decoded) {
    if (proc > static_cast<std::uint32_t>(MountProc::Export))
      return base::Error("no such procedure", kProcUnavailable);
    return base::Error("undecodable arguments", kGarbageArgs);
  }
  switch (static_cast<MountProc>(proc)) {
    case MountProc::Null:
    case MountProc::Umnt:
    case MountProc::Umntall:
      return base::Bytes{};
    case MountProc::Mnt: {
      const auto& path = std::get<MountPathArgs>(*decoded).path;
      KX_LOG(Level::Info, kTarget, "rdpdr nfs: mount", kv("client", ctx.client));
      if (path.empty() || path[0] != '/') {
        if (!path.empty()) return mount_failure(MNT3ERR_NOENT);
      }
      std::uint64_t id = surface::kRootId;
      size_t pos = 0;
      while (pos < path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        std::string_view name(path.data() + pos, end - pos);
        pos = end + 1;
        if (name.empty()) continue;
        if (name == "." || name == "..") return mount_failure(MNT3ERR_NOENT);
        auto next = surface_->lookup(id, name);
        if (!next)
          return mount_failure(surface::status_of(next.error()) == NFS3ERR_INVAL ? MNT3ERR_ACCES
                                                                                 : MNT3ERR_NOENT);
        id = *next;
      }
      auto attr = surface_->getattr(id);
      if (!attr || attr->type != NF3DIR) return mount_failure(MNT3ERR_NOTDIR);
      return mount_result(handles_.encode(id));
    }
    case MountProc::Dump: {
      XdrWriter w;
      w.boolean(false);
      return w.take();
    }
    case MountProc::Export: {
      XdrWriter w;
      w.boolean(true);
      w.string("/");
      w.boolean(false);  // no groups
      w.boolean(false);  // no more exports
      return w.take();
    }
  }
  return base::Error("no such procedure", kProcUnavailable);
}

// ---- the TCP server ------------------------------------------------------------------------

base::Result<std::unique_ptr<NfsServer>> NfsServer::start(
    std::shared_ptr<surface::DriveSurface> surface, NfsServerOptions options) {
  auto codec = KX_TRY(FileHandleCodec::create());
  std::unique_ptr<NfsServer> server(new NfsServer());
  server->rpc_ = std::make_unique<RpcServer>(1024, options.require_privileged_port);
  server->rpc_->add(std::make_unique<NfsProgram>(surface, codec));
  server->rpc_->add(std::make_unique<MountProgram>(surface, codec));
  server->require_privileged_port_ = options.require_privileged_port;

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::msg("NFS server socket: {}", std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(options.port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    int err = errno;
    ::close(fd);
    return base::Error::msg("NFS server cannot listen on 127.0.0.1:{}: {}", options.port,
                            std::strerror(err));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  server->listen_fd_ = fd;
  server->port_ = ntohs(addr.sin_port);
  try {
    server->acceptor_ = std::thread([s = server.get()] { s->accept_loop(); });
  } catch (const std::system_error& e) {
    return base::Error::msg("NFS server thread: {}", e.what());
  }
  KX_LOG(Level::Info, kTarget, "rdpdr nfs: serving",
         kv("port", static_cast<std::int64_t>(server->port_)));
  return server;
}

NfsServer::~NfsServer() { stop(); }

void NfsServer::stop() {
  if (stopping_.exchange(true)) {
    if (acceptor_.joinable()) acceptor_.join();
    return;
  }
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  std::list<Connection> connections;
  {
    std::lock_guard l(mutex_);
    for (auto& c : connections_) ::shutdown(c.fd, SHUT_RDWR);
    connections.swap(connections_);
  }
  for (auto& c : connections) {
    if (c.thread.joinable()) c.thread.join();
    ::close(c.fd);
  }
}

void NfsServer::reap_finished() {
  std::list<Connection> finished;
  {
    std::lock_guard l(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  for (auto& c : finished) {
    if (c.thread.joinable()) c.thread.join();
    ::close(c.fd);
  }
}

void NfsServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    int n = ::poll(&p, 1, 200);
    reap_finished();
    if (n <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int c = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) continue;
    if (stopping_) {
      ::close(c);
      break;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    std::uint16_t port = ntohs(peer.sin_port);
    admit(c, fmt::format("{}:{}", text, port), port);
  }
}

void NfsServer::admit(int fd, std::string client, std::uint16_t client_port) {
  // The kernel's NFS client binds a reserved port; anything else is refused before a byte of
  // it is read.
  if (require_privileged_port_ && client_port >= 1024) {
    KX_LOG(Level::Debug, kTarget, "rdpdr nfs: unprivileged source port refused",
           kv("client", client));
    ::close(fd);
    return;
  }
  std::lock_guard l(mutex_);
  if (connections_.size() >= kMaxNfsConnections) {
    KX_LOG(Level::Warn, kTarget, "rdpdr nfs: too many connections, refusing one",
           kv("client", client), kv("max", static_cast<std::int64_t>(kMaxNfsConnections)));
    ::close(fd);
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto& conn = connections_.emplace_back();
  conn.fd = fd;
  try {
    conn.thread = std::thread([this, &conn, client = std::move(client), client_port]() mutable {
      serve(conn, std::move(client), client_port);
    });
  } catch (const std::system_error& e) {
    KX_LOG(Level::Warn, kTarget, "rdpdr nfs: connection not served", kv("error", e.what()));
    connections_.pop_back();
    ::close(fd);
  }
}

void NfsServer::serve(Connection& conn, std::string client, std::uint16_t client_port) {
  const int fd = conn.fd;
  RecordReader reader(kMaxRecord);
  std::vector<std::uint8_t> buf(1 << 16);
  bool open = true;
  while (open && !stopping_) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    reader.feed(base::ByteView(buf.data(), static_cast<size_t>(n)));
    while (true) {
      auto record = reader.next();
      if (!record) {
        KX_LOG(Level::Warn, kTarget, "rdpdr nfs: record too large, closing", kv("client", client));
        open = false;
        break;
      }
      if (!*record) break;
      auto reply = rpc_->handle(client, client_port, **record);
      if (!reply) continue;
      base::Bytes framed = record_mark(*reply);
      size_t sent = 0;
      while (sent < framed.size()) {
        ssize_t w = ::send(fd, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
        if (w <= 0) {
          open = false;
          break;
        }
        sent += static_cast<size_t>(w);
      }
      if (!open) break;
    }
  }
  // The socket is closed when the thread is reaped, so its number is not reused meanwhile.
  ::shutdown(fd, SHUT_RDWR);
  std::lock_guard l(mutex_);
  conn.done = true;
}

}  // namespace quorix::rdpdr::nfs
