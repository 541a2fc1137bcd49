// Downloads the files the server copied: one job per remote file list, fetched one request at a
// time by MS-RDPECLIP File Contents Requests into a new staging folder under the user's
// Downloads folder. Each file streams to disk range by range through a RangeWriter, with at most
// kMaxQueuedRanges ranges waiting for the disk, so memory stays at a few ranges.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/src/range_writer.hpp"
#include "common/base/error.hpp"
#include "common/rdp/cliprdr/cliprdr.hpp"

namespace kx_rdp::clipboard {

// Limits, inclusive.
inline constexpr std::size_t kMaxRemoteEntries = 10000;
inline constexpr std::uint64_t kMaxDownloadBytes = 536870912;  // one file and all files of a list
inline constexpr std::uint32_t kRangeBytes = 1048576;          // asked for in one range request
// Ranges handed to the writer and not yet written: the next range is asked for only below this.
inline constexpr std::size_t kMaxQueuedRanges = 2;

// The result of one download step.
struct FileStep {
  struct Request {
    rdp::cliprdr::FileContentsRequest request;
  };
  struct Done {
    std::vector<std::string> top_level;  // final paths of the top-level entries, in list order
  };
  struct Failed {
    std::string message;
  };
  // Nothing to send until the writer has caught up (see FileJob::on_written).
  struct Wait {};
  std::variant<Request, Done, Failed, Wait> v;
};

// The next stream id of the process (starts at 1, wraps).
std::uint32_t next_stream_id();

// Whether `piece` may become one local path component: not empty, ".", "..", and without
// slash, backslash, colon or NUL.
bool valid_component(std::string_view piece);

// The first path at which nothing exists: `target`, else "stem (n).ext" for n = 2..999 in the
// same folder; an error when all are taken.
base::Result<std::filesystem::path> free_name(const std::filesystem::path& target);

// One download. Skipped entries (names that cannot become local paths) are reported through
// `note` and the rest goes on.
class FileJob {
 public:
  // Checks the list (entry count, total size), creates home/Downloads/Velmora/clip-<now_ms>/ and
  // yields the first step; an error when the list is refused or the folder cannot be made.
  // Without a writer the files are written at once on the caller's thread.
  static base::Result<std::pair<std::unique_ptr<FileJob>, FileStep>> start(
      const std::filesystem::path& home, std::vector<rdp::cliprdr::FileDescriptor> files,
      std::optional<std::uint32_t> clip_data_id, std::int64_t now_ms,
      std::shared_ptr<RangeWriter> writer = nullptr);
  ~FileJob();
  FileJob(const FileJob&) = delete;
  FileJob& operator=(const FileJob&) = delete;

  // The step after a File Contents Response; nullopt when the response is not for the file being
  // fetched (it is ignored).
  std::optional<FileStep> on_response(rdp::cliprdr::FileContentsResponse response);
  // The step once the writer has reported (RangeWriter::has_results); nullopt while the job
  // still waits for it.
  std::optional<FileStep> on_written();

  const std::filesystem::path& dir() const { return dir_; }

 private:
  FileJob() = default;
  struct Current {
    std::size_t index = 0;
    std::filesystem::path target;
    std::uint64_t file = 0;  // the writer's id of the open target
    std::uint32_t stream_id = 0;
    std::optional<std::uint64_t> size;  // unknown until the size query is answered
    std::uint64_t received = 0;
    bool nested = false;     // inside a folder of the list (not a top-level entry)
    bool asked = false;      // a request is in flight
    bool owed = false;       // the next range is asked for once the writer has room
    bool finishing = false;  // every range is received; the close is queued
    std::size_t queued = 0;  // writer operations without a result yet
  };
  FileStep advance();
  FileStep request_for(Current& c) const;
  FileStep fail(std::string message);
  // Takes the writer's results: the current file's next step, or Wait.
  FileStep settle();
  // Gives the current file up; the writer removes what it wrote.
  void close_current();

  std::shared_ptr<RangeWriter> writer_;
  std::filesystem::path dir_;
  std::vector<rdp::cliprdr::FileDescriptor> files_;
  std::optional<std::uint32_t> clip_data_id_;
  std::size_t next_ = 0;
  std::optional<Current> current_;
  std::vector<std::string> top_level_;
  std::uint64_t total_ = 0;  // sizes counted against the list's limit
};

}  // namespace kx_rdp::clipboard
