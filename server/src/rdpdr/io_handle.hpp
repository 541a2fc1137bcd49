// Device I/O on a connection's "rdpdr" channel: one request (an IRP) posted to the session as
// a server event, its completion awaited through the channel's waiter table, and the drive
// requests built from those round trips (listing, reading, writing, creating, removing,
// renaming, truncating). Reads and writes share a cache of at most 16 open client handles.
//
// Every call here blocks its thread until the client answers or the time limit passes, so it
// runs on the NFS server's threads or the blocking pool, never on the engine thread. A client
// that does not answer in time fails the request with kTimedOutCode; its waiter is dropped and a
// late completion is logged as having no waiter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/rdpdr/fscc.hpp"
#include "common/rdp/rdpdr/io.hpp"
#include "common/rdp/rdpdr/pdu.hpp"
#include "server/rdp/server/plugins.hpp"

namespace quorix::rdpdr {

using rdp::rdpdr::NtStatus;

// Error code of a request that the client did not answer within the time limit.
inline constexpr int kTimedOutCode = 1;

// A request the client completed with a failure status. As a base::Error its code is the
// status's bit pattern (never 0 or kTimedOutCode: failure statuses have their top bit set).
struct RdpdrStatus {
  std::string op;  // "create(<path>)", "set-info", "read" or "write"
  NtStatus status = 0;
  // "RDPDR {op} failed: {status}"
  std::string text() const;
  base::Error error() const;
};
// The RdpdrStatus a request error carries, if it is one.
std::optional<RdpdrStatus> rdpdr_status_of(const base::Error& e);
bool is_timed_out(const base::Error& e);

struct ListedEntry {
  std::string name;
  std::uint64_t size = 0;
  bool is_dir = false;
  // LastWriteTime and ChangeTime as Unix seconds (absent when the client sent 0).
  std::optional<std::int64_t> mtime, ctime;
  bool operator==(const ListedEntry&) const = default;
};

enum class HandleMode : std::uint8_t { Read = 0, Write = 1 };

inline constexpr size_t kHandleCacheCapacity = 16;
inline constexpr std::chrono::milliseconds kDefaultRequestLimit{20000};

// The drive requests of one connection. Copies share the waiter table, the id counter and the
// handle cache; any thread may use them.
class DriveIo {
 public:
  DriveIo(tessel::RdpdrHandle handle, std::chrono::milliseconds limit = kDefaultRequestLimit);

  // The single round trips.
  base::Status send(const rdp::rdpdr::DriveIoRequest& req) const;
  // Posts one complete device-redirection PDU.
  base::Status send_encoded(base::Bytes bytes) const;
  // Registers a waiter, posts the PDU `encode(completion_id)` gives and waits for the
  // completion's bytes (after the shared header), within the time limit. `dropped` is the error
  // text when the waiter goes without an answer, or when `cancel` (may be null) is raised.
  using Encode = std::function<base::Result<base::Bytes>(std::uint32_t completion_id)>;
  base::Result<base::Bytes> encoded_round_trip(const Encode& encode, std::string_view dropped,
                                               const std::atomic<bool>* cancel) const;
  base::Result<std::uint32_t> create(std::uint32_t device, const std::string& path,
                                     std::uint32_t access, std::uint32_t disposition,
                                     std::uint32_t options) const;
  // Waits for the client's answer and ignores it; fails only when the request cannot be posted.
  base::Status close(std::uint32_t device, std::uint32_t file_id) const;
  base::Status set_information(std::uint32_t device, std::uint32_t file_id,
                               const rdp::rdpdr::fscc::FileInformation& info) const;
  // Posts a close and does not wait; the completion is dropped quietly when it comes.
  void spawn_close(std::uint32_t device, std::uint32_t file_id) const;

  // The handle cache.
  base::Result<std::uint32_t> open_cached(std::uint32_t device, const std::string& path,
                                          HandleMode mode) const;
  void invalidate(std::uint32_t device, const std::string& path, HandleMode mode) const;
  // Closes the cached handles of `path` and of everything below it.
  void close_path(std::uint32_t device, const std::string& path) const;
  size_t cached_handles() const;

  // The drive requests.
  base::Result<std::vector<ListedEntry>> list_dir(std::uint32_t device,
                                                  const std::string& dir) const;
  base::Result<base::Bytes> read_file(std::uint32_t device, const std::string& path,
                                      std::uint64_t offset, std::uint32_t length) const;
  base::Result<std::uint32_t> write_file(std::uint32_t device, const std::string& path,
                                         std::uint64_t offset, base::ByteView data) const;
  base::Status create_file(std::uint32_t device, const std::string& path, bool exclusive) const;
  base::Status create_dir(std::uint32_t device, const std::string& path) const;
  base::Status remove(std::uint32_t device, const std::string& path, bool is_dir) const;
  base::Status rename(std::uint32_t device, const std::string& from, const std::string& to) const;
  base::Status set_len(std::uint32_t device, const std::string& path, std::uint64_t length) const;

  // The number of requests posted so far (all copies).
  std::uint64_t requests_sent() const;
  std::chrono::milliseconds limit() const;

 private:
  struct HandleKey {
    std::string path;
    std::uint32_t device = 0;
    HandleMode mode = HandleMode::Read;
    auto operator<=>(const HandleKey&) const = default;
  };
  struct CachedHandle {
    std::uint64_t last_use = 0;
    std::uint32_t file_id = 0;
  };
  struct Shared {
    std::atomic<std::uint32_t> next_id{0};
    std::atomic<std::uint64_t> tick{0};
    std::atomic<std::uint64_t> sent{0};
    std::mutex mutex;
    std::map<HandleKey, CachedHandle> entries;
    std::chrono::milliseconds limit{kDefaultRequestLimit};
  };
  using Build = std::function<rdp::rdpdr::DriveIoRequest(std::uint32_t completion_id)>;
  // encoded_round_trip of one request.
  base::Result<base::Bytes> round_trip(const Build& build, std::string_view dropped) const;
  // A round trip whose reply is a bare DR_DEVICE_IOCOMPLETION checked for success.
  base::Status status_round_trip(const Build& build, std::string_view dropped,
                                 const std::string& op) const;
  void forget_handle(std::uint32_t file_id) const;
  void remember_handle(std::uint32_t file_id, const std::string& path) const;

  tessel::RdpdrHandle handle_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorix::rdpdr
