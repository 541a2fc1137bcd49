#include "server/src/rdpdr/io_handle.hpp"

#include <algorithm>
#include <limits>

#include "common/base/log.hpp"
#include "common/rdp/rdpdr/fscc.hpp"
#include "common/rdp/rdpdr/server.hpp"
#include "server/src/rdpdr/nfs/nfs3_args.hpp"

namespace quorix::rdpdr {
namespace {

namespace dr = rdp::rdpdr;
namespace fs = rdp::rdpdr::fscc;
constexpr std::string_view kTarget = "tessel_server::rdpdr";
using base::log::kv;
using base::log::Level;

constexpr std::uint32_t kGenericRead = 0x00120089;
constexpr std::uint32_t kGenericReadWrite = 0x0012019F;
constexpr std::uint32_t kListAccess = 0x00000081;
constexpr std::uint32_t kDeleteAccess = 0x00110000;
constexpr std::uint32_t kFileOptions =
    0x60;  // FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE
constexpr std::uint32_t kRenameOptions = 0x20;
constexpr std::uint32_t kSharedAccess = 7;

dr::DeviceIoRequest header(std::uint32_t device, std::uint32_t file_id, std::uint32_t id,
                           std::uint32_t major, std::uint32_t minor = 0) {
  return dr::DeviceIoRequest{device, file_id, id, major, minor};
}

std::optional<std::int64_t> unix_of_filetime(std::int64_t ft) {
  if (ft <= 0) return std::nullopt;
  return ft / 10000000 - 11644473600ll;
}

}  // namespace

std::string RdpdrStatus::text() const {
  return fmt::format("RDPDR {} failed: {}", op, dr::nt_status_text(status));
}
base::Error RdpdrStatus::error() const { return base::Error(text(), static_cast<int>(status)); }

std::optional<RdpdrStatus> rdpdr_status_of(const base::Error& e) {
  if (e.code() == 0 || e.code() == kTimedOutCode) return std::nullopt;
  const std::string& m = e.message();
  std::string op;
  if (m.starts_with("RDPDR ")) {
    auto end = m.rfind(" failed: ");
    if (end != std::string::npos && end > 6) op = m.substr(6, end - 6);
  }
  return RdpdrStatus{std::move(op), static_cast<NtStatus>(e.code())};
}
bool is_timed_out(const base::Error& e) { return e.code() == kTimedOutCode; }

DriveIo::DriveIo(tessel::RdpdrHandle handle, std::chrono::milliseconds limit)
    : handle_(std::move(handle)), shared_(std::make_shared<Shared>()) {
  shared_->limit = limit;
}

std::uint64_t DriveIo::requests_sent() const { return shared_->sent.load(); }
std::chrono::milliseconds DriveIo::limit() const { return shared_->limit; }

base::Status DriveIo::send(const dr::DriveIoRequest& req) const {
  return send_encoded(KX_TRY(dr::encode_io_request(req)));
}

base::Status DriveIo::send_encoded(base::Bytes bytes) const {
  std::vector<rdp::SvcMessage> messages;
  messages.push_back(rdp::SvcMessage{std::move(bytes), 0});
  auto sender = handle_.sender;  // a copy: Sender::send is not const
  if (!sender.valid() ||
      !sender.send(tessel::ServerEvent{tessel::event::Rdpdr{std::move(messages)}}))
    return base::Error("RDPDR event channel closed");
  shared_->sent.fetch_add(1);
  return {};
}

base::Result<base::Bytes> DriveIo::round_trip(const Build& build, std::string_view dropped) const {
  return encoded_round_trip([&](std::uint32_t id) { return dr::encode_io_request(build(id)); },
                            dropped, nullptr);
}

base::Result<base::Bytes> DriveIo::encoded_round_trip(const Encode& encode,
                                                      std::string_view dropped,
                                                      const std::atomic<bool>* cancel) const {
  const std::uint32_t id = shared_->next_id.fetch_add(1);
  if (cancel && cancel->load()) return base::Error(std::string(dropped));
  auto [tx, rx] = runtime::oneshot<base::Bytes>();
  {
    std::lock_guard l(handle_.router->mutex);
    handle_.router->waiters[id] = std::move(tx);  // a stale entry under a wrapped id is released
  }
  auto drop_waiter = [&] {
    std::lock_guard l(handle_.router->mutex);
    handle_.router->waiters.erase(id);
  };
  auto bytes_or = encode(id);
  if (!bytes_or) {
    drop_waiter();
    return std::move(bytes_or).take_error();
  }
  if (auto st = send_encoded(std::move(*bytes_or)); !st) {
    drop_waiter();
    return std::move(st).take_error();
  }
  base::Bytes bytes;
  // With a cancel flag the wait is cut into slices so that the owner can stop it.
  const auto deadline = std::chrono::steady_clock::now() + shared_->limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto slice = cancel ? std::min(left, std::chrono::milliseconds(50)) : left;
    switch (rx.blocking_recv_for(bytes, slice)) {
      case runtime::TryRecv::Ok:
        return bytes;
      case runtime::TryRecv::Closed:
        return base::Error(std::string(dropped));
      case runtime::TryRecv::Empty:
        break;
    }
    if (cancel && cancel->load()) {
      drop_waiter();
      return base::Error(std::string(dropped));
    }
  }
  drop_waiter();
  KX_LOG(Level::Warn, kTarget, "RDPDR: request timed out", kv("completion_id", id),
         kv("limit_ms", static_cast<std::int64_t>(shared_->limit.count())));
  return base::Error(
      fmt::format("RDPDR request {} timed out after {} ms", id, shared_->limit.count()),
      kTimedOutCode);
}

base::Status DriveIo::status_round_trip(const Build& build, std::string_view dropped,
                                        const std::string& op) const {
  auto bytes = KX_TRY(round_trip(build, dropped));
  base::ByteReader r(bytes, "DR_DEVICE_IOCOMPLETION");
  auto io = KX_TRY(dr::DeviceIoResponse::decode(r));
  if (io.io_status != dr::STATUS_SUCCESS) return RdpdrStatus{op, io.io_status}.error();
  return {};
}

base::Result<std::uint32_t> DriveIo::create(std::uint32_t device, const std::string& path,
                                            std::uint32_t access, std::uint32_t disposition,
                                            std::uint32_t options) const {
  auto bytes = KX_TRY(round_trip(
      [&](std::uint32_t id) -> dr::DriveIoRequest {
        dr::DeviceCreateRequest c;
        c.io = header(device, 0, id, dr::IRP_MJ_CREATE);
        c.desired_access = access;
        c.allocation_size = 0;
        c.file_attributes = 0;
        c.shared_access = kSharedAccess;
        c.create_disposition = disposition;
        c.create_options = options;
        c.path = path;
        return c;
      },
      "RDPDR create: connection closed"));
  base::ByteReader r(bytes, "DR_CREATE_RSP");
  auto rsp = KX_TRY(dr::DeviceCreateResponse::decode(r));
  if (rsp.io.io_status != dr::STATUS_SUCCESS)
    return RdpdrStatus{fmt::format("create({})", path), rsp.io.io_status}.error();
  return rsp.file_id;
}

base::Status DriveIo::close(std::uint32_t device, std::uint32_t file_id) const {
  auto r = round_trip(
      [&](std::uint32_t id) -> dr::DriveIoRequest {
        return dr::DeviceCloseRequest{header(device, file_id, id, dr::IRP_MJ_CLOSE)};
      },
      "");
  if (!r && r.error().message() == "RDPDR event channel closed") return std::move(r).take_error();
  return {};
}

void DriveIo::spawn_close(std::uint32_t device, std::uint32_t file_id) const {
  // The waiter is registered so the completion is not reported as unexpected; nobody waits on
  // it, so the completion step drops the bytes quietly.
  const std::uint32_t id = shared_->next_id.fetch_add(1);
  auto [tx, rx] = runtime::oneshot<base::Bytes>();
  {
    std::lock_guard l(handle_.router->mutex);
    handle_.router->waiters[id] = std::move(tx);
  }
  if (!send(dr::DeviceCloseRequest{header(device, file_id, id, dr::IRP_MJ_CLOSE)})) {
    std::lock_guard l(handle_.router->mutex);
    handle_.router->waiters.erase(id);
  }
}

base::Status DriveIo::set_information(std::uint32_t device, std::uint32_t file_id,
                                      const fs::FileInformation& info) const {
  auto buffer = KX_TRY(fs::encode_file_information(info));
  const std::uint32_t cls = fs::information_class(info);
  return status_round_trip(
      [&](std::uint32_t id) -> dr::DriveIoRequest {
        return dr::InformationRequest{header(device, file_id, id, dr::IRP_MJ_SET_INFORMATION), cls,
                                      buffer};
      },
      "RDPDR set-info: connection closed", "set-info");
}

void DriveIo::remember_handle(std::uint32_t file_id, const std::string& path) const {
  std::lock_guard l(handle_.cache->mutex);
  handle_.cache->handles[file_id] = path;
}
void DriveIo::forget_handle(std::uint32_t file_id) const {
  std::lock_guard l(handle_.cache->mutex);
  handle_.cache->handles.erase(file_id);
}

base::Result<std::uint32_t> DriveIo::open_cached(std::uint32_t device, const std::string& path,
                                                 HandleMode mode) const {
  HandleKey key{path, device, mode};
  {
    std::lock_guard l(shared_->mutex);
    if (auto it = shared_->entries.find(key); it != shared_->entries.end()) {
      it->second.last_use = shared_->tick.fetch_add(1);
      return it->second.file_id;
    }
  }
  const std::uint32_t access = mode == HandleMode::Read ? kGenericRead : kGenericReadWrite;
  const std::uint32_t opened = KX_TRY(create(device, path, access, dr::FILE_OPEN, kFileOptions));
  std::vector<std::tuple<std::uint32_t, std::uint32_t>> to_close;  // device, file id
  std::uint32_t result = opened;
  {
    std::lock_guard l(shared_->mutex);
    if (auto it = shared_->entries.find(key); it != shared_->entries.end()) {
      it->second.last_use = shared_->tick.fetch_add(1);
      result = it->second.file_id;
      to_close.emplace_back(device, opened);
    } else {
      shared_->entries[key] = CachedHandle{shared_->tick.fetch_add(1), opened};
      remember_handle(opened, path);
      if (shared_->entries.size() > kHandleCacheCapacity) {
        auto lru = std::min_element(
            shared_->entries.begin(), shared_->entries.end(),
            [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; });
        to_close.emplace_back(lru->first.device, lru->second.file_id);
        forget_handle(lru->second.file_id);
        shared_->entries.erase(lru);
      }
    }
  }
  for (auto [dev, fid] : to_close) spawn_close(dev, fid);
  return result;
}

void DriveIo::invalidate(std::uint32_t device, const std::string& path, HandleMode mode) const {
  std::optional<std::uint32_t> removed;
  {
    std::lock_guard l(shared_->mutex);
    auto it = shared_->entries.find(HandleKey{path, device, mode});
    if (it == shared_->entries.end()) return;
    removed = it->second.file_id;
    shared_->entries.erase(it);
  }
  forget_handle(*removed);
  spawn_close(device, *removed);
}

void DriveIo::close_path(std::uint32_t device, const std::string& path) const {
  // Handles below a directory count too: a client refuses to rename a directory while files
  // inside it are open (STATUS_DIRECTORY_NOT_EMPTY from xfreerdp's drive).
  const std::string below = path + "\\";
  std::vector<std::uint32_t> removed;
  {
    std::lock_guard l(shared_->mutex);
    for (auto it = shared_->entries.begin(); it != shared_->entries.end();) {
      if (it->first.device == device &&
          (it->first.path == path || it->first.path.starts_with(below))) {
        removed.push_back(it->second.file_id);
        it = shared_->entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto fid : removed) {
    forget_handle(fid);
    (void)close(device, fid);
  }
}

size_t DriveIo::cached_handles() const {
  std::lock_guard l(shared_->mutex);
  return shared_->entries.size();
}

base::Result<std::vector<ListedEntry>> DriveIo::list_dir(std::uint32_t device,
                                                         const std::string& dir) const {
  const std::uint32_t fid =
      KX_TRY(create(device, dir, kListAccess, dr::FILE_OPEN, dr::FILE_DIRECTORY_FILE));
  const std::string pattern = dr::query_pattern(dir);
  std::vector<ListedEntry> entries;
  base::Status failure;
  for (bool initial = true;; initial = false) {
    auto bytes = round_trip(
        [&](std::uint32_t id) -> dr::DriveIoRequest {
          return dr::QueryDirectoryRequest{
              header(device, fid, id, dr::IRP_MJ_DIRECTORY_CONTROL, dr::IRP_MN_QUERY_DIRECTORY),
              fs::FileDirectoryInformation, static_cast<std::uint8_t>(initial ? 1 : 0),
              initial ? pattern : std::string()};
        },
        "RDPDR query-dir: connection closed");
    if (!bytes) {
      failure = std::move(bytes).take_error();
      break;
    }
    base::ByteReader r(*bytes, "DR_DRIVE_QUERY_DIRECTORY_RSP");
    auto io = dr::DeviceIoResponse::decode(r);
    if (!io) {
      failure = std::move(io).take_error();
      break;
    }
    if (io->io_status != dr::STATUS_SUCCESS || r.remaining() < 4) break;
    auto rest = base::ByteView(*bytes).subspan(bytes->size() - r.remaining() + 4);
    auto entry = fs::decode_directory_entry(fs::FileDirectoryInformation, rest);
    if (!entry) {
      KX_LOG(Level::Warn, kTarget, "RDPDR: undecodable directory entry",
             kv("error", entry.error().to_string()));
      break;
    }
    if (entry->file_name == "." || entry->file_name == "..") continue;
    // A name the surface would refuse (a separator, a control character, empty, too long) is
    // left out of the listing rather than handed to the local NFS client.
    if (!nfs::is_listable_name(entry->file_name)) {
      KX_LOG(Level::Debug, kTarget, "RDPDR: directory entry with an unusable name skipped",
             kv("len", static_cast<std::int64_t>(entry->file_name.size())));
      continue;
    }
    entries.push_back(ListedEntry{
        entry->file_name,
        entry->end_of_file < 0 ? 0 : static_cast<std::uint64_t>(entry->end_of_file),
        (entry->file_attributes & fs::FILE_ATTRIBUTE_DIRECTORY) != 0,
        unix_of_filetime(entry->last_write_time), unix_of_filetime(entry->change_time)});
  }
  // The directory handle is closed whether or not the listing went through.
  (void)close(device, fid);
  if (!failure) return std::move(failure).take_error();
  return entries;
}

base::Result<base::Bytes> DriveIo::read_file(std::uint32_t device, const std::string& path,
                                             std::uint64_t offset, std::uint32_t length) const {
  const std::uint32_t fid = KX_TRY(open_cached(device, path, HandleMode::Read));
  auto bytes = round_trip(
      [&](std::uint32_t id) -> dr::DriveIoRequest {
        return dr::DeviceReadRequest{header(device, fid, id, dr::IRP_MJ_READ), length, offset};
      },
      "RDPDR read: connection closed");
  base::Result<base::Bytes> out = base::Error("");
  if (bytes) {
    base::ByteReader r(*bytes, "DR_READ_RSP");
    auto rsp = dr::DeviceReadResponse::decode(r);
    if (!rsp)
      out = std::move(rsp).take_error();
    else if (rsp->io.io_status != dr::STATUS_SUCCESS)
      out = RdpdrStatus{"read", rsp->io.io_status}.error();
    else
      out = std::move(rsp->data);
  } else {
    out = std::move(bytes).take_error();
  }
  if (!out) invalidate(device, path, HandleMode::Read);
  return out;
}

base::Result<std::uint32_t> DriveIo::write_file(std::uint32_t device, const std::string& path,
                                                std::uint64_t offset, base::ByteView data) const {
  const std::uint32_t fid = KX_TRY(open_cached(device, path, HandleMode::Write));
  auto bytes = round_trip(
      [&](std::uint32_t id) -> dr::DriveIoRequest {
        return dr::DeviceWriteRequest{header(device, fid, id, dr::IRP_MJ_WRITE), offset,
                                      base::Bytes(data.begin(), data.end())};
      },
      "RDPDR write: connection closed");
  base::Result<std::uint32_t> out = base::Error("");
  if (bytes) {
    base::ByteReader r(*bytes, "DR_WRITE_RSP");
    auto rsp = dr::DeviceWriteResponse::decode(r);
    if (!rsp)
      out = std::move(rsp).take_error();
    else if (rsp->io.io_status != dr::STATUS_SUCCESS)
      out = RdpdrStatus{"write", rsp->io.io_status}.error();
    else
      out = rsp->length;
  } else {
    out = std::move(bytes).take_error();
  }
  if (!out) invalidate(device, path, HandleMode::Write);
  return out;
}

base::Status DriveIo::create_file(std::uint32_t device, const std::string& path,
                                  bool exclusive) const {
  const std::uint32_t fid =
      KX_TRY(create(device, path, kGenericReadWrite, exclusive ? dr::FILE_CREATE : dr::FILE_OPEN_IF,
                    kFileOptions));
  return close(device, fid);
}

base::Status DriveIo::create_dir(std::uint32_t device, const std::string& path) const {
  const std::uint32_t fid =
      KX_TRY(create(device, path, kGenericReadWrite, dr::FILE_CREATE, dr::FILE_DIRECTORY_FILE));
  return close(device, fid);
}

base::Status DriveIo::set_len(std::uint32_t device, const std::string& path,
                              std::uint64_t length) const {
  const std::uint32_t fid =
      KX_TRY(create(device, path, kGenericReadWrite, dr::FILE_OPEN, kFileOptions));
  constexpr std::uint64_t kMax =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto st = set_information(
      device, fid, fs::EndOfFileInformation{static_cast<std::int64_t>(std::min(length, kMax))});
  (void)close(device, fid);
  return st;
}

base::Status DriveIo::remove(std::uint32_t device, const std::string& path, bool is_dir) const {
  close_path(device, path);
  const std::uint32_t fid = KX_TRY(create(device, path, kDeleteAccess, dr::FILE_OPEN,
                                          is_dir ? dr::FILE_DIRECTORY_FILE : kFileOptions));
  auto st = set_information(device, fid, fs::DispositionInformation{1});
  (void)close(device, fid);
  return st;
}

base::Status DriveIo::rename(std::uint32_t device, const std::string& from,
                             const std::string& to) const {
  close_path(device, from);
  close_path(device, to);
  const std::uint32_t fid =
      KX_TRY(create(device, from, kDeleteAccess, dr::FILE_OPEN, kRenameOptions));
  auto st = set_information(device, fid, fs::RenameInformation{1, 0, to});
  (void)close(device, fid);
  return st;
}

}  // namespace quorix::rdpdr
