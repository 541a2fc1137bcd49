#include "client/src/clipboard_download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "client/src/clipboard.hpp"

namespace kx_rdp::clipboard {
namespace {

namespace cl = rdp::cliprdr;
namespace fs = std::filesystem;

std::atomic<std::uint32_t> g_next_stream{1};

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

std::uint32_t next_stream_id() { return g_next_stream.fetch_add(1, std::memory_order_relaxed); }

bool valid_component(std::string_view piece) {
  if (piece.empty() || piece == "." || piece == "..") return false;
  return piece.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

base::Result<fs::path> free_name(const fs::path& target) {
  if (!exists_no_follow(target)) return target;
  fs::path folder = target.parent_path();
  std::string stem = target.stem().string();
  std::string ext = target.extension().string();
  if (stem.empty() || stem == "." || stem == "..") {
    stem = "file";
    ext.clear();
  }
  for (int n = 2; n <= 999; ++n) {
    fs::path candidate = folder / fmt::format("{} ({}){}", stem, n, ext);
    if (!exists_no_follow(candidate)) return candidate;
  }
  return base::Error("同名文件太多");
}

base::Result<std::pair<std::unique_ptr<FileJob>, FileStep>> FileJob::start(
    const fs::path& home, std::vector<cl::FileDescriptor> files,
    std::optional<std::uint32_t> clip_data_id, std::int64_t now_ms,
    std::shared_ptr<RangeWriter> writer) {
  if (files.size() > kMaxRemoteEntries)
    return base::Error::msg("条目超过上限 {}", kMaxRemoteEntries);
  std::uint64_t total = 0;
  for (const auto& f : files) {
    if (f.is_directory() || !f.size) continue;
    if (*f.size > kMaxDownloadBytes || total + *f.size > kMaxDownloadBytes)
      return base::Error("文件总大小超过上限");
    total += *f.size;
  }
  fs::path dir = home / "Downloads" / "Velmora" / fmt::format("clip-{}", now_ms < 0 ? 0 : now_ms);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Error::msg("建暂存目录失败: {}", ec.message());
  std::unique_ptr<FileJob> job(new FileJob());
  job->writer_ = writer ? std::move(writer) : std::make_shared<RangeWriter>();
  job->dir_ = std::move(dir);
  job->files_ = std::move(files);
  job->clip_data_id_ = clip_data_id;
  job->total_ = total;
  FileStep first = job->advance();
  if (auto* f = std::get_if<FileStep::Failed>(&first.v)) return base::Error(f->message);
  return std::pair{std::move(job), std::move(first)};
}

FileJob::~FileJob() { close_current(); }

void FileJob::close_current() {
  if (!current_) return;
  writer_->discard(current_->file);
  current_.reset();
}

FileStep FileJob::fail(std::string message) {
  close_current();
  return FileStep{FileStep::Failed{std::move(message)}};
}

FileStep FileJob::request_for(Current& c) const {
  cl::FileContentsRequest r;
  r.stream_id = c.stream_id;
  r.lindex = static_cast<std::int32_t>(c.index);
  r.clip_data_id = clip_data_id_;
  if (!c.size) {
    r.dw_flags = cl::FILECONTENTS_SIZE;
    r.position = 0;
    r.cb_requested = 8;
  } else {
    r.dw_flags = cl::FILECONTENTS_RANGE;
    r.position = c.received;
    r.cb_requested =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(kRangeBytes, *c.size - c.received));
  }
  c.asked = true;
  c.owed = false;
  return FileStep{FileStep::Request{r}};
}

FileStep FileJob::settle() {
  Current& c = *current_;
  int error = 0;
  for (const auto& r : writer_->take_results()) {
    if (r.file != c.file) continue;  // a file given up earlier
    --c.queued;
    if (r.error && !error) error = r.error;
  }
  if (error) return fail(fmt::format("写文件失败: {}", errno_text(error)));
  if (c.finishing) {
    if (c.queued > 0) return FileStep{FileStep::Wait{}};
    if (!c.nested) top_level_.push_back(c.target.string());
    current_.reset();
    return advance();
  }
  if (c.owed && c.queued < kMaxQueuedRanges) return request_for(c);
  return FileStep{FileStep::Wait{}};
}

std::optional<FileStep> FileJob::on_written() {
  if (!current_) {
    (void)writer_->take_results();
    return std::nullopt;
  }
  FileStep step = settle();
  if (std::holds_alternative<FileStep::Wait>(step.v)) return std::nullopt;
  return step;
}

FileStep FileJob::advance() {
  while (true) {
    if (next_ >= files_.size()) {
      FileStep done{FileStep::Done{std::move(top_level_)}};
      top_level_.clear();
      return done;
    }
    std::size_t index = next_++;
    const auto& d = files_[index];
    fs::path target = dir_;
    bool valid = true;
    bool nested = false;
    if (d.relative_path) {
      std::string_view rel = *d.relative_path;
      while (!rel.empty()) {
        auto cut = rel.find('\\');
        std::string_view piece = rel.substr(0, cut);
        rel = cut == std::string_view::npos ? std::string_view() : rel.substr(cut + 1);
        if (piece.empty()) continue;
        if (!valid_component(piece)) valid = false;
        target /= std::string(piece);
        nested = true;
      }
    }
    if (!valid_component(d.name)) valid = false;
    if (!valid) {
      // The entry is skipped (and so is anything below a refused folder name); the rest goes on.
      note(fmt::format("跳过第 {} 项: 文件名不合法", index));
      continue;
    }
    target /= d.name;
    if (d.is_directory()) {
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) return fail(fmt::format("建文件夹失败: {}", ec.message()));
      if (!nested) top_level_.push_back(target.string());
      continue;
    }
    if (nested) {
      // The folder entry normally came first; make sure the file's folder exists anyway.
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);
      if (ec) return fail(fmt::format("建文件夹失败: {}", ec.message()));
    }
    auto name = free_name(target);
    if (!name) return fail(name.error().message());
    Current c;
    c.index = index;
    c.target = std::move(*name);
    c.stream_id = next_stream_id();
    c.size = d.size;
    c.nested = nested;
    const int fd =
        ::open(c.target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return fail(fmt::format("写文件失败: {}", errno_text(errno)));
    if (c.size && *c.size == 0) {
      ::close(fd);
      if (!nested) top_level_.push_back(c.target.string());
      continue;
    }
    c.file = writer_->adopt(fd, c.target);
    current_ = std::move(c);
    return request_for(*current_);
  }
}

std::optional<FileStep> FileJob::on_response(cl::FileContentsResponse response) {
  if (!current_ || response.stream_id != current_->stream_id || !current_->asked)
    return std::nullopt;
  Current& c = *current_;
  c.asked = false;
  if (!response.ok) return fail("远端取文件失败");
  if (!c.size) {
    if (response.data.size() != 8) return fail("远端取文件失败");
    auto size = cl::decode_file_size(response.data);
    if (!size || *size > kMaxDownloadBytes) return fail("远端取文件失败");
    // A size learnt only now still counts against the list's total.
    if (total_ + *size > kMaxDownloadBytes) return fail("文件总大小超过上限");
    total_ += *size;
    c.size = *size;
    if (*size == 0) {
      writer_->finish(c.file);
      ++c.queued;
      c.finishing = true;
      return settle();
    }
    return request_for(c);
  }
  std::uint64_t want = std::min<std::uint64_t>(kRangeBytes, *c.size - c.received);
  if (response.data.empty() || response.data.size() > want) return fail("远端取文件失败");
  c.received += response.data.size();
  writer_->append(c.file, std::move(response.data));
  ++c.queued;
  if (c.received < *c.size) {
    c.owed = true;
  } else {
    writer_->finish(c.file);
    ++c.queued;
    c.finishing = true;
  }
  return settle();
}

}  // namespace kx_rdp::clipboard
