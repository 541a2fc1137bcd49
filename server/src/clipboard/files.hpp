// File transfer over the clipboard channel: the local files behind a file list the server
// announces (scan of the pasteboard's file URLs, answers to the client's size and range
// requests), and the paste of a client's file list into a fresh temporary folder (the downloads,
// their awaiters, and the rule that keeps every received path inside that folder).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"
#include "common/rdp/cliprdr/cliprdr.hpp"

namespace quorix::clipboard {

// The most entries one announced file list holds (folders count).
inline constexpr std::size_t kFileListCap = 10'000;
// The most bytes one range answer carries.
inline constexpr std::uint32_t kRangeReadCap = 4'194'304;
// Eager paste: 1 MiB ranges, 8 in flight per file.
inline constexpr std::uint32_t kEagerChunk = 1'048'576;
inline constexpr std::size_t kEagerInFlight = 8;
// How long one file contents request may wait for its answer.
inline constexpr std::chrono::seconds kResponseTimeout{30};

// ---- the files the server offers ---------------------------------------------------------

struct LocalFiles {
  std::vector<std::string> paths;                     // entry i of the list is paths[i]
  std::vector<rdp::cliprdr::FileDescriptor> entries;  // as announced
};

// The local files behind "file://" URLs (one per line): links resolved, folders walked (their
// entries follow them, with the folder chain as relative path), at most kFileListCap entries.
LocalFiles scan_file_urls(std::string_view uri_list);

// The answer to one CLIPRDR_FILECONTENTS_REQUEST from the paths of the announced list.
base::Bytes answer_file_contents(const rdp::cliprdr::FileContentsRequest& request,
                                 const std::vector<std::string>& paths);

// ---- the files the client offers ---------------------------------------------------------

// One entry of the client's file list.
struct RemoteFileEntry {
  std::optional<std::uint64_t> file_size;
  std::string name;
  std::optional<std::string> relative_path;
  std::uint32_t index = 0;
  bool is_dir = false;
};
std::vector<RemoteFileEntry> remote_entries(const std::vector<rdp::cliprdr::FileDescriptor>& list);

// The destination of an entry inside `base`, or nothing when a folder or the name is not one
// plain component (empty, ".", "..", a separator, NUL or a drive colon).
std::optional<std::filesystem::path> safe_relative_path(const std::filesystem::path& base,
                                                        const RemoteFileEntry& entry);

// What a file contents request's awaiter receives.
struct ContentsReply {
  bool dropped = false;  // the backend went away, or the request timed out
  bool ok = false;
  base::Bytes data;
};

// Pending file contents requests by stream id (never 0). Replies are delivered from the
// session thread; awaiters wait on their own thread with a time limit.
class DownloadRouter {
 public:
  class Awaiter {
   public:
    ContentsReply wait(std::chrono::milliseconds limit);

   private:
    friend class DownloadRouter;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<ContentsReply> reply_;
  };
  // A new stream id with its awaiter.
  std::pair<std::uint32_t, std::shared_ptr<Awaiter>> add();
  // False when no awaiter has this id.
  bool deliver(std::uint32_t stream_id, ContentsReply reply);
  // Every pending awaiter gets a dropped reply.
  void fail_all();
  // Every pending awaiter gets a dropped reply, and so does every awaiter added later: the
  // downloads of a superseded paste end at their next request.
  void close();
  // A router for the next paste of the same connection: its stream ids continue this one's, so
  // a late answer to a superseded paste's request never reaches the new paste's awaiters.
  std::shared_ptr<DownloadRouter> successor() const;
  bool closed() const;
  std::size_t pending() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<Awaiter>> pending_;
  bool closed_ = false;
  std::shared_ptr<std::atomic<std::uint32_t>> next_ =
      std::make_shared<std::atomic<std::uint32_t>>(0);
};

// Sends one CLIPRDR_FILECONTENTS_REQUEST PDU; false when the session is gone.
using RequestSender = std::function<bool(base::Bytes pdu)>;

// Downloads one file of the client's list into `dest` (created, pre-sized, filled by ranges of
// `chunk` bytes with at most `in_flight` requests outstanding). A short, long or failed answer
// fails the download.
base::Status download_file(DownloadRouter& router, const RequestSender& send,
                           std::optional<std::uint64_t> size_hint,
                           const std::filesystem::path& dest, std::uint32_t index,
                           std::uint32_t chunk, std::size_t in_flight,
                           std::chrono::milliseconds timeout = kResponseTimeout);

// A new folder "<prefix><pid>-<ns>" under the per-user temporary directory, created
// exclusively with mode 0700.
base::Result<std::filesystem::path> make_paste_dir(const std::filesystem::path& parent,
                                                   std::string_view prefix);

// Eager paste: every entry downloaded into `dir` (folders first, shallowest first), all or
// nothing. Returns the top-level destinations in list order.
base::Result<std::vector<std::filesystem::path>> eager_paste(
    const std::vector<RemoteFileEntry>& entries, const std::filesystem::path& dir,
    DownloadRouter& router, const RequestSender& send,
    std::chrono::milliseconds timeout = kResponseTimeout);

// "file://" URLs of `paths`, one per line, with reserved bytes percent-encoded.
std::string file_uri_list(const std::vector<std::filesystem::path>& paths);

}  // namespace quorix::clipboard
