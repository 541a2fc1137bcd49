// Runs arbitrary arguments through the NFSv3 and MOUNT programs of the drive server: the first
// byte picks the program and procedure, the rest are its XDR arguments. File handles use a fixed
// server value (eight zero bytes, then the file id) so the input can name real ids. The drive
// behind the surface is a scripted client that opens anything, lists two entries and answers
// reads and writes, through the real channel backend and its waiter table.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "server/src/rdpdr/nfs/nfs_server.hpp"
#include "tests/rdpdr_server/harness.hpp"

namespace nfs = quorix::rdpdr::nfs;
namespace fsc = rdp::rdpdr::fscc;
using namespace rdpdr_test;

namespace {

std::optional<dr::IoCompletion> answer(const dr::DriveIoRequest& req) {
  const auto& io = dr::io_header(req);
  dr::DeviceIoResponse ok{io.device_id, io.completion_id, dr::STATUS_SUCCESS};
  if (auto* c = std::get_if<dr::DeviceCreateRequest>(&req)) {
    if (c->path.find('x') != std::string::npos) ok.io_status = dr::STATUS_OBJECT_NAME_COLLISION;
    return dr::DeviceCreateResponse{ok, 5, 1};
  }
  if (std::holds_alternative<dr::DeviceCloseRequest>(req)) return dr::DeviceCloseResponse{ok};
  if (auto* r = std::get_if<dr::DeviceReadRequest>(&req))
    return dr::DeviceReadResponse{ok, base::Bytes(std::min<std::uint32_t>(r->length, 64), 'r')};
  if (auto* w = std::get_if<dr::DeviceWriteRequest>(&req))
    return dr::DeviceWriteResponse{ok, static_cast<std::uint32_t>(w->data.size() / 2)};
  if (auto* q = std::get_if<dr::QueryDirectoryRequest>(&req)) {
    static thread_local int n = 0;
    if (q->initial_query) n = 0;
    if (n >= 2) return dr::BufferResponse{{io.device_id, io.completion_id, dr::STATUS_NO_MORE_FILES},
                                          dr::BufferReplyKind::QueryDirectory, 0, {}};
    fsc::DirectoryEntry e;
    e.file_name = n == 0 ? "dir" : "file";
    e.file_attributes = n == 0 ? fsc::FILE_ATTRIBUTE_DIRECTORY : fsc::FILE_ATTRIBUTE_ARCHIVE;
    e.end_of_file = n == 0 ? 0 : 100;
    ++n;
    return dr::BufferResponse{ok, dr::BufferReplyKind::QueryDirectory, 0,
                              fsc::encode_directory_entry(fsc::FileDirectoryInformation, e).value()};
  }
  if (std::holds_alternative<dr::InformationRequest>(req))
    return dr::BufferResponse{ok, dr::BufferReplyKind::SetInformation, 0, {}};
  return dr::EmptyResponse{ok};
}

struct Rig {
  Session session{std::chrono::milliseconds(2000)};
  std::shared_ptr<quorix::rdpdr::surface::DriveSurface> surface;
  std::unique_ptr<nfs::RpcServer> rpc;
  Rig() {
    session.connect_scripted(answer);
    surface = std::make_shared<quorix::rdpdr::surface::DriveSurface>(session.io(), 1);
    nfs::FileHandleCodec codec(std::array<std::uint8_t, 8>{});
    rpc = std::make_unique<nfs::RpcServer>(64, false);
    rpc->add(std::make_unique<nfs::NfsProgram>(surface, codec));
    rpc->add(std::make_unique<nfs::MountProgram>(surface, codec));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static Rig* rig = new Rig();
  if (size < 1) return 0;
  const bool mount = data[0] & 0x80;
  nfs::CallHeader h;
  static std::uint32_t xid = 0;
  h.xid = ++xid;
  h.program = mount ? nfs::kMountProgram : nfs::kNfsProgram;
  h.version = 3;
  h.procedure = data[0] & 0x1F;
  nfs::XdrWriter w;
  nfs::encode_call(h, w);
  base::Bytes record = w.take();
  record.insert(record.end(), data + 1, data + size);
  auto reply = rig->rpc->handle("fuzz:1", 700, record);
  if (reply && !nfs::decode_reply(*reply)) std::abort();
  return 0;
}
