/*
 * Moves files both ways over the clipboard channel. For local copies it turns a list of file URLs
 * into descriptors with a parallel list of paths, then answers the client's size and range
 * requests by index into those paths. For client copies it checks the names, makes a folder, and
 * downloads each file in ranges, several at a time. DownloadRouter joins the two sides of a
 * download: a request registers a stream id before it is sent, and whoever receives the answer
 * delivers it under that id to wake the waiting thread.
 */
#include "server/src/clipboard/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "common/base/log.hpp"
#include "common/base/utf16.hpp"

namespace quorix::clipboard {
namespace cb = rdp::cliprdr;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "quorix::clipboard";
constexpr const char* kPasteTarget = "quorix::file_promise";

// FILETIME: 100 ns units since 1601-01-01 UTC.
std::uint64_t filetime(const struct stat& st) {
  // Seconds from 1601 to 1970. A modification time of 1 s and 250 ns after 1970 becomes
  // 11,644,473,601 * 10,000,000 + 2. A time before 1601 would be negative in an unsigned field, so
  // it is reported as 0.
  constexpr std::int64_t kEpochDelta = 11'644'473'600;
  std::int64_t secs = std::int64_t(st.st_mtim.tv_sec) + kEpochDelta;
  if (secs < 0) return 0;
  return std::uint64_t(secs) * 10'000'000 + std::uint64_t(st.st_mtim.tv_nsec / 100);
}

// Gives -1 for anything but a hex digit, the same value url_path uses for a digit missing at the
// end of the URL.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path of one "file://" URL, or nothing.
std::optional<std::string> url_path(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (url.size() < kScheme.size() || url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  url.remove_prefix(kScheme.size());
  auto slash = url.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto host = url.substr(0, slash);
  // Only an empty host or "localhost" names this machine; a path on another host would be looked
  // up here by mistake.
  if (!host.empty() && host != "localhost") return std::nullopt;
  url.remove_prefix(slash);
  std::string out;
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%') {
      int hi = i + 1 < url.size() ? hex_value(url[i + 1]) : -1;
      int lo = i + 2 < url.size() ? hex_value(url[i + 2]) : -1;
      // A malformed escape drops the whole URL instead of keeping the percent sign, since a
      // guessed path could name a different file. "%20" gives 2 * 16 + 0 = 32, a space.
      if (hi < 0 || lo < 0) return std::nullopt;
      char c = char(hi * 16 + lo);
      // A decoded zero byte would end the path early in the C calls that take it later.
      if (c == '\0') return std::nullopt;
      out.push_back(c);
      i += 2;
    } else {
      out.push_back(url[i]);
    }
  }
  return out;
}

// An empty name comes from a path such as "/" or one ending in a slash.
bool usable_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && base::is_valid_utf8(name);
}

// Entries and paths must grow together: the client asks for contents by position in the entry
// list, and answer_file_contents uses that number to index the paths. A folder therefore takes a
// slot in both, though its contents are never served, and its size stays unset.
void add_entry(LocalFiles& out, const std::string& path, const std::string& name,
               std::optional<std::string> relative, const struct stat& st) {
  cb::FileDescriptor d;
  d.name = name;
  d.relative_path = std::move(relative);
  d.attributes = S_ISDIR(st.st_mode) ? cb::FILE_ATTRIBUTE_DIRECTORY : cb::FILE_ATTRIBUTE_ARCHIVE;
  if (!S_ISDIR(st.st_mode)) d.size = std::uint64_t(st.st_size);
  d.last_write_time = filetime(st);
  out.entries.push_back(std::move(d));
  out.paths.push_back(path);
}

// Appends the folder's entries (sorted by name, links skipped) below `prefix`; false once the
// list is full.
bool walk_dir(LocalFiles& out, const std::string& dir, const std::string& prefix) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    KX_WARN(kTarget, fmt::format("skipping unreadable directory: {}", ec.message()));
    // An unreadable folder counts as empty, not as a full list, so its siblings are still scanned.
    return true;
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  // Directory order is arbitrary; sorting makes the list the same for the same contents.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (out.entries.size() >= kFileListCap) return false;
    if (!usable_name(name)) continue;
    std::string path = dir + "/" + name;
    struct stat st {};
    // lstat looks at the entry itself, so a link is seen as a link and not as its target.
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    add_entry(out, path, name, prefix, st);
    if (S_ISDIR(st.st_mode) && !walk_dir(out, path, prefix + "\\" + name)) return false;
  }
  return true;
}

base::Bytes fail_response(std::uint32_t stream) {
  return cb::encode_file_contents_response({false, stream, {}});
}

}  // namespace

// Reads one URL per line, accepting LF or CRLF ends and skipping blank lines and "#" comments. An
// item that cannot be used is left out without failing the rest, so the result may be empty.
LocalFiles scan_file_urls(std::string_view uri_list) {
  LocalFiles out;
  std::size_t pos = 0;
  while (pos < uri_list.size() && out.entries.size() < kFileListCap) {
    auto nl = uri_list.find('\n', pos);
    auto line =
        uri_list.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? uri_list.size() : nl + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    auto raw = url_path(line);
    if (!raw) continue;
    // A copied link stands for its target; a link that cannot be resolved is skipped below.
    std::string path = *raw;
    // When resolving fails the raw path is kept, and the lstat below then either fails or shows a
    // link, which is skipped. The name is taken after resolving, so a copied link is offered under
    // its target's name.
    if (char* real = ::realpath(raw->c_str(), nullptr)) {
      path = real;
      std::free(real);
    }
    std::string name = fs::path(path).filename().string();
    if (!usable_name(name)) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      KX_WARN(kTarget,
              fmt::format("metadata failed for pasteboard item: {}", std::strerror(errno)));
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      KX_DEBUG(kTarget, "skipping symlink on pasteboard");
      continue;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    add_entry(out, path, name, std::nullopt, st);
    // False means the cap was reached inside this folder, so later URLs are not looked at.
    if (S_ISDIR(st.st_mode) && !walk_dir(out, path, name)) break;
  }
  if (out.entries.size() >= kFileListCap)
    KX_WARN(kTarget, "file list truncated at cap; deeper entries omitted from this paste",
            kv("cap", kFileListCap));
  return out;
}

// Every failure is answered with a fail response carrying the request's stream id, so the client
// is not left waiting. The file is looked up afresh for each request, so size and data reflect its
// state now, not when it was announced.
base::Bytes answer_file_contents(const cb::FileContentsRequest& r,
                                 const std::vector<std::string>& paths) {
  // The index is signed; the negative test must come before the cast, which would turn -1 into a
  // huge number.
  if (r.lindex < 0 || std::size_t(r.lindex) >= paths.size()) return fail_response(r.stream_id);
  const std::string& path = paths[std::size_t(r.lindex)];
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    KX_WARN(kTarget, fmt::format("metadata failed: {}", std::strerror(errno)),
            kv("index", r.lindex));
    return fail_response(r.stream_id);
  }
  if (S_ISDIR(st.st_mode)) {
    KX_DEBUG(kTarget, "file contents requested on a directory; refusing", kv("index", r.lindex));
    return fail_response(r.stream_id);
  }
  if (!S_ISREG(st.st_mode)) return fail_response(r.stream_id);
  if (r.is_size()) {
    KX_DEBUG(kTarget, "SIZE response", kv("stream", r.stream_id), kv("index", r.lindex),
             kv("size", std::uint64_t(st.st_size)));
    return cb::encode_file_size_response(r.stream_id, std::uint64_t(st.st_size));
  }
  if (!r.is_range()) return fail_response(r.stream_id);
  // The cap bounds the buffer allocated for one request, whatever length the client asks for.
  const std::uint32_t n = std::min(r.cb_requested, kRangeReadCap);
  // Non-blocking: a path that turned into a FIFO since the announcement cannot stall the session.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat opened {};
  // Checks the opened descriptor again because the path may have changed since the stat above.
  // With a negative fd neither call in this test runs, so errno still holds the reason open failed
  // for the branch below.
  if (fd >= 0 && (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))) {
    ::close(fd);
    return fail_response(r.stream_id);
  }
  if (fd < 0) {
    KX_WARN(kTarget, fmt::format("read failed: {}", std::strerror(errno)), kv("index", r.lindex));
    return fail_response(r.stream_id);
  }
  base::Bytes data(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t k = ::pread(fd, data.data() + got, n - got, off_t(r.position + got));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      KX_WARN(kTarget, fmt::format("read failed: {}", std::strerror(errno)), kv("index", r.lindex));
      ::close(fd);
      return fail_response(r.stream_id);
    }
    // End of file is not an error: a range crossing the end returns the bytes there are, and one
    // starting at the end returns a successful empty answer.
    if (k == 0) break;
    got += std::size_t(k);
  }
  ::close(fd);
  data.resize(got);
  KX_DEBUG(kTarget, "RANGE response", kv("stream", r.stream_id), kv("index", r.lindex),
           kv("position", r.position), kv("returned", got));
  return cb::encode_file_contents_response({true, r.stream_id, std::move(data)});
}

// The index is the entry's position in the client's list, the number later requests must send
// back, so it is fixed here before anything is reordered or filtered.
std::vector<RemoteFileEntry> remote_entries(const std::vector<cb::FileDescriptor>& list) {
  std::vector<RemoteFileEntry> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i)
    out.push_back({list[i].size, list[i].name, list[i].relative_path, std::uint32_t(i),
                   list[i].is_directory()});
  return out;
}

// Builds the local path from names the client chose, checking each segment. "docs\a" with the name
// "b.txt" gives base/docs/a/b.txt, while "docs\..\a" gives nothing.
std::optional<fs::path> safe_relative_path(const fs::path& base, const RemoteFileEntry& entry) {
  auto plain = [](std::string_view seg) {
    // The explicit length 4 keeps the zero byte in the set. A slash must not get through:
    // appending an absolute path would replace the base instead of extending it.
    return !seg.empty() && seg != "." && seg != ".." &&
           seg.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
  };
  fs::path out = base;
  if (entry.relative_path) {
    std::string_view rest = *entry.relative_path;
    while (true) {
      auto bs = rest.find('\\');
      auto seg = rest.substr(0, bs);
      // Empty segments from a leading or doubled backslash are skipped, not refused. The entry's
      // own name gets no such leniency below.
      if (!seg.empty()) {
        if (!plain(seg)) return std::nullopt;
        out /= std::string(seg);
      }
      if (bs == std::string_view::npos) break;
      rest.remove_prefix(bs + 1);
    }
  }
  if (!plain(entry.name)) return std::nullopt;
  out /= entry.name;
  return out;
}

// Moves the reply out, so wait once per awaiter. A timeout looks the same as a dropped request. It
// does not remove the id from the router, so a late answer still finds its own entry and goes
// unread.
ContentsReply DownloadRouter::Awaiter::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate also covers a reply set before the wait began, as add() does on a closed router.
  if (!cv_.wait_for(lock, limit, [&] { return reply_.has_value(); }))
    return ContentsReply{true, false, {}};
  return std::move(*reply_);
}

std::pair<std::uint32_t, std::shared_ptr<DownloadRouter::Awaiter>> DownloadRouter::add() {
  std::uint32_t id = next_->fetch_add(1) + 1;
  // Stream id 0 is never handed out: when the counter wraps round to it, the next number is taken.
  if (id == 0) id = next_->fetch_add(1) + 1;
  auto awaiter = std::make_shared<Awaiter>();
  std::lock_guard lock(mutex_);
  if (closed_) {
    // No awaiter lock is needed here, as no other thread has seen this awaiter yet.
    awaiter->reply_ = ContentsReply{true, false, {}};
    return {id, awaiter};
  }
  pending_[id] = awaiter;
  return {id, awaiter};
}

void DownloadRouter::close() {
  {
    std::lock_guard lock(mutex_);
    // Must be set before fail_all(). An add() running at the same time then either lands in the
    // table and is failed, or sees the flag. The other way round, a request could slip in after
    // the sweep and wait out its full timeout.
    closed_ = true;
  }
  fail_all();
}

bool DownloadRouter::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::shared_ptr<DownloadRouter> DownloadRouter::successor() const {
  auto next = std::make_shared<DownloadRouter>();
  // Sharing the counter keeps ids distinct between the old and new router, so a late answer to the
  // previous paste does not match a request of this one. Pending requests and the closed flag are
  // not carried over.
  next->next_ = next_;
  return next;
}

// Returns false for an id that is not pending here: already answered, failed, or never issued by
// this router. The entry is removed under the router's lock and the awaiter filled under its own,
// so the two locks are never held together.
bool DownloadRouter::deliver(std::uint32_t stream_id, ContentsReply reply) {
  std::shared_ptr<Awaiter> a;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(stream_id);
    if (it == pending_.end()) return false;
    a = std::move(it->second);
    pending_.erase(it);
  }
  {
    std::lock_guard lock(a->mutex_);
    a->reply_ = std::move(reply);
  }
  a->cv_.notify_all();
  return true;
}

// Swapping the table out lets the waiters be woken without the router's lock. Unlike close(), this
// leaves the router open to new requests.
void DownloadRouter::fail_all() {
  std::map<std::uint32_t, std::shared_ptr<Awaiter>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(pending_);
  }
  for (auto& [id, a] : taken) {
    {
      std::lock_guard lock(a->mutex_);
      a->reply_ = ContentsReply{true, false, {}};
    }
    a->cv_.notify_all();
  }
}

std::size_t DownloadRouter::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

namespace {

// Closes the file on every return path of download_file. It must not be copied, or the descriptor
// would be closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Sends one request; the reply comes through the router.
base::Result<std::shared_ptr<DownloadRouter::Awaiter>> request(DownloadRouter& router,
                                                               const RequestSender& send,
                                                               cb::FileContentsRequest req) {
  // Registered before sending, because the answer may arrive on another thread before send
  // returns.
  auto [id, awaiter] = router.add();
  req.stream_id = id;
  if (!send(cb::encode_file_contents_request(req))) {
    // Takes the unsent request back out of the table, since no answer will come for it.
    router.deliver(id, {true, false, {}});
    return base::Error("event channel closed");
  }
  return awaiter;
}

}  // namespace

// Keeps up to in_flight range requests open and writes each reply at its own offset. Both chunk
// and in_flight must be at least 1. A size of 300,000 with a chunk of 131,072 is fetched as
// 131,072, 131,072 and 37,856 bytes. On failure the partial file stays at dest.
base::Status download_file(DownloadRouter& router, const RequestSender& send,
                           std::optional<std::uint64_t> size_hint, const fs::path& dest,
                           std::uint32_t index, std::uint32_t chunk, std::size_t in_flight,
                           std::chrono::milliseconds timeout) {
  std::uint64_t size = 0;
  if (size_hint) {
    size = *size_hint;
  } else {
    auto a =
        KX_TRY(request(router, send, {0, std::int32_t(index), cb::FILECONTENTS_SIZE, 0, 8, {}}));
    auto reply = a->wait(timeout);
    if (reply.dropped) return base::Error("size: channel closed");
    if (!reply.ok) return base::Error("size: remote returned CB_RESPONSE_FAIL");
    if (reply.data.size() != 8)
      return base::Error(
          "size decode: SIZE response must be exactly 8 bytes per MS-RDPECLIP 2.2.5.4");
    size = KX_TRY(cb::decode_file_size(reply.data));
  }
  // File offsets are signed 64-bit, so a larger size would turn negative in the casts below.
  if (size > std::uint64_t(INT64_MAX)) return base::Error::msg("file size {} too large", size);
  // O_NOFOLLOW makes the open fail if the last part of dest is a link, so the data is not written
  // through it.
  Fd f{::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666)};
  if (f.fd < 0)
    return base::Error::msg("create {}: {}", dest.filename().string(), std::strerror(errno));
  // Gives the file its full length up front. An empty file is finished here, as the loop below
  // does not run for it.
  if (::ftruncate(f.fd, off_t(size)) != 0)
    return base::Error::msg("set_len {}: {}", dest.filename().string(), std::strerror(errno));
  struct Range {
    std::uint64_t offset;
    std::uint32_t length;
    std::shared_ptr<DownloadRouter::Awaiter> awaiter;
  };
  std::deque<Range> window;
  std::uint64_t next = 0;
  base::Status result;
  while (next < size || !window.empty()) {
    // Refills the window after each reply; once something has failed no new requests go out and
    // the window only drains.
    while (result.ok() && next < size && window.size() < in_flight) {
      auto len = std::uint32_t(std::min<std::uint64_t>(chunk, size - next));
      auto a =
          request(router, send, {0, std::int32_t(index), cb::FILECONTENTS_RANGE, next, len, {}});
      if (!a) {
        result = std::move(a).take_error();
        break;
      }
      window.push_back({next, len, std::move(*a)});
      next += len;
    }
    // Reached when a request could not be sent and nothing else is in flight; next is still below
    // size, so the loop condition alone would not end it.
    if (window.empty()) break;
    Range r = std::move(window.front());
    window.pop_front();
    // After a failure the replies still due are awaited (briefly) so none is taken for a later
    // request; their data is not written.
    auto reply = r.awaiter->wait(result.ok() ? timeout : std::chrono::milliseconds(2000));
    if (!result.ok()) continue;
    if (reply.dropped) {
      result = base::Error("range: channel closed");
      continue;
    }
    if (!reply.ok) {
      result = base::Error::msg("range at {}: remote returned CB_RESPONSE_FAIL", r.offset);
      continue;
    }
    // The file already has its final length, so an accepted short reply would leave a gap of zeros
    // that nothing later notices.
    if (reply.data.size() != r.length) {
      result = base::Error::msg("short read at {}; expected {} bytes, got {}", r.offset, r.length,
                                reply.data.size());
      continue;
    }
    std::size_t done = 0;
    while (done < reply.data.size()) {
      ssize_t k = ::pwrite(f.fd, reply.data.data() + done, reply.data.size() - done,
                           off_t(r.offset + done));
      if (k < 0 && errno == EINTR) continue;
      // Zero bytes written counts as a failure; retrying it could loop for ever.
      if (k <= 0) {
        result = base::Error::msg("write_at @ {}: {}", r.offset + done,
                                  k < 0 ? std::strerror(errno) : "returned 0 bytes");
        break;
      }
      done += std::size_t(k);
    }
  }
  return result;
}

// Relies on mkdir failing with EEXIST, so a returned folder is newly made and not one that was
// already there. Each of the 16 attempts adds one to the number in the name; other errors end the
// search at once. Mode 0700 keeps other users out.
base::Result<fs::path> make_paste_dir(const fs::path& parent, std::string_view prefix) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  if (ns < 0) ns = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto dir = parent / fmt::format("{}{}-{}", prefix, ::getpid(), ns + attempt);
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return base::Error::msg("{}: {}", dir.string(), std::strerror(errno));
  }
  return base::Error("no free paste folder name");
}

// Returns the paths of the top-level items only. It stops at the first failure and leaves what it
// has already made in dir, so removing that is up to the caller.
base::Result<std::vector<fs::path>> eager_paste(const std::vector<RemoteFileEntry>& entries,
                                                const fs::path& dir, DownloadRouter& router,
                                                const RequestSender& send,
                                                std::chrono::milliseconds timeout) {
  std::vector<fs::path> dests, roots;
  // Every path is checked before anything is created, so one refused entry fails the paste with
  // the folder still untouched.
  for (const auto& e : entries) {
    auto d = safe_relative_path(dir, e);
    if (!d) {
      KX_WARN(kPasteTarget, "rejecting entry with unsafe relative_path", kv("index", e.index));
      return base::Error("rejecting entry with unsafe relative_path");
    }
    dests.push_back(*d);
    if (!e.relative_path || e.relative_path->empty()) roots.push_back(*d);
  }
  std::vector<std::size_t> folders;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].is_dir) folders.push_back(i);
  auto depth = [&](std::size_t i) { return std::distance(dests[i].begin(), dests[i].end()); };
  // Shallow folders come first, so parents are made before their children whatever order the
  // client listed them in.
  std::stable_sort(folders.begin(), folders.end(),
                   [&](std::size_t a, std::size_t b) { return depth(a) < depth(b); });
  for (auto i : folders) {
    std::error_code ec;
    fs::create_directories(dests[i], ec);
    if (ec) return base::Error::msg("create_dir_all failed: {}", ec.message());
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].is_dir) continue;
    std::error_code ec;
    // The list may name a file without listing its folder, so the parent is made here if needed.
    fs::create_directories(dests[i].parent_path(), ec);
    if (ec) return base::Error::msg("create_dir_all for file parent failed: {}", ec.message());
    auto st = download_file(router, send, entries[i].file_size, dests[i], entries[i].index,
                            kEagerChunk, kEagerInFlight, timeout);
    if (!st) {
      KX_WARN(kPasteTarget, fmt::format("download failed: {}", st.error().to_string()),
              kv("index", entries[i].index));
      return std::move(st).take_error();
    }
    KX_DEBUG(kPasteTarget, "downloaded remote file", kv("index", entries[i].index));
  }
  return roots;
}

// The inverse of url_path: each byte outside the unreserved set is escaped, so "a b" becomes
// "a%20b" and a multi-byte UTF-8 character becomes one escape per byte. The unsigned char matters,
// as a negative value is not allowed in isalnum.
std::string file_uri_list(const std::vector<fs::path>& paths) {
  std::string out;
  for (const auto& p : paths) {
    out += "file://";
    for (unsigned char c : p.string()) {
      if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
        out.push_back(char(c));
      else
        out += fmt::format("%{:02X}", c);
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace quorix::clipboard
