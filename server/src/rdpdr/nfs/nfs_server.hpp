// The loopback NFS server of one redirected drive: MOUNT v3 and NFSv3 over one TCP port on
// 127.0.0.1, answering from the drive's surface. Only the export "/" exists. Calls from an
// unprivileged source port are refused (AUTH_ERROR, TOOWEAK) unless the server is built without
// that rule (tests with an unprivileged NFS client): such a connection is closed at the accept,
// before anything is read from it. One thread accepts, one thread serves each connection (at
// most kMaxNfsConnections at once, finished ones reaped); calls of one connection are answered
// in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/base/result.hpp"
#include "server/src/rdpdr/nfs/file_handle.hpp"
#include "server/src/rdpdr/nfs/rpc_server.hpp"
#include "server/src/rdpdr/surface.hpp"

namespace quorix::rdpdr::nfs {

// The NFSv3 program over a drive surface.
class NfsProgram final : public RpcProgram {
 public:
  NfsProgram(std::shared_ptr<surface::DriveSurface> surface, FileHandleCodec handles);
  std::uint32_t program() const override { return kNfsProgram; }
  std::uint32_t version() const override { return kNfsVersion; }
  base::Result<base::Bytes> call(const CallContext& ctx, std::uint32_t proc,
                                 base::ByteView args) override;
  bool cache_reply(std::uint32_t proc, base::ByteView args) const override;

 private:
  base::Bytes dispatch(Nfs3Proc proc, const Nfs3Args& args);
  std::shared_ptr<surface::DriveSurface> surface_;
  FileHandleCodec handles_;
  std::array<std::uint8_t, 8> write_verifier_{};
};

// MOUNT v3: the export "/" (the drive's root) and the directories below it, each looked up
// name by name through the surface (so a mount path obeys the same name rules as NFS lookups).
class MountProgram final : public RpcProgram {
 public:
  MountProgram(std::shared_ptr<surface::DriveSurface> surface, FileHandleCodec handles)
      : surface_(std::move(surface)), handles_(handles) {}
  std::uint32_t program() const override { return kMountProgram; }
  std::uint32_t version() const override { return kMountVersion; }
  base::Result<base::Bytes> call(const CallContext& ctx, std::uint32_t proc,
                                 base::ByteView args) override;

 private:
  std::shared_ptr<surface::DriveSurface> surface_;
  FileHandleCodec handles_;
};

inline constexpr std::uint32_t kMaxWrite = 1u << 20;
inline constexpr size_t kMaxRecord = kMaxWrite + 4096;
// The most connections one drive's server serves at once; a kernel client uses one or two.
inline constexpr size_t kMaxNfsConnections = 8;

struct NfsServerOptions {
  std::uint16_t port = 0;  // 0: any free port
  bool require_privileged_port = true;
};

class NfsServer {
 public:
  // Binds 127.0.0.1 and starts serving.
  static base::Result<std::unique_ptr<NfsServer>> start(
      std::shared_ptr<surface::DriveSurface> surface, NfsServerOptions options = {});
  ~NfsServer();
  NfsServer(const NfsServer&) = delete;
  NfsServer& operator=(const NfsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Closes the listener and every connection and joins the threads.
  void stop();

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    bool done = false;  // under mutex_
  };
  NfsServer() = default;
  void accept_loop();
  void admit(int fd, std::string client, std::uint16_t client_port);
  void serve(Connection& conn, std::string client, std::uint16_t client_port);
  void reap_finished();

  std::unique_ptr<RpcServer> rpc_;
  bool require_privileged_port_ = true;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<Connection> connections_;
};

}  // namespace quorix::rdpdr::nfs
