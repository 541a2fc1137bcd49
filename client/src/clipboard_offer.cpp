#include "client/src/clipboard_offer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "client/src/clipboard.hpp"
#include "common/base/utf16.hpp"

namespace kx_rdp::clipboard {
namespace {

namespace cl = rdp::cliprdr;

constexpr std::uint64_t kUnixEpochFiletime = 116444736000000000ull;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

std::string valid_utf8(std::string_view s) {
  return base::utf16_to_utf8_lossy(base::utf8_to_utf16(s));
}

// The name as cFileName counts it: UTF-16 units (the wire limit is in units).
std::size_t units(std::string_view s) { return base::utf8_to_utf16(s).size(); }

cl::FileDescriptor descriptor(std::string name, std::optional<std::string> prefix, bool folder,
                              std::uint64_t size, std::optional<std::uint64_t> write_time) {
  cl::FileDescriptor d;
  d.name = std::move(name);
  d.relative_path = std::move(prefix);
  d.attributes = folder ? cl::FILE_ATTRIBUTE_DIRECTORY : cl::FILE_ATTRIBUTE_NORMAL;
  if (!folder) d.size = size;
  d.last_write_time = write_time;
  return d;
}

// Whether the name fits (noted and skipped otherwise).
bool fits(const std::string& name, const std::optional<std::string>& prefix) {
  std::size_t n = units(name) + (prefix ? units(*prefix) + 1 : 0);
  if (name.empty() || n > cl::kMaxFileNameUnits) {
    note("文件名为空或太长，不发送");
    return false;
  }
  return true;
}

base::Status push(LocalFiles& list, const std::string& path, std::size_t given, std::string name,
                  std::optional<std::string> prefix, const struct stat& st) {
  if (list.descriptors.size() >= kMaxOfferEntries)
    return base::Error::msg("条目超过上限 {}", kMaxOfferEntries);
  if (!fits(name, prefix)) return {};
  std::optional<std::uint64_t> wt;
  if (st.st_mtim.tv_sec >= 0)
    wt = std::uint64_t(st.st_mtim.tv_sec) * 10000000ull + std::uint64_t(st.st_mtim.tv_nsec) / 100 +
         kUnixEpochFiletime;
  list.descriptors.push_back(descriptor(std::move(name), std::move(prefix), S_ISDIR(st.st_mode),
                                        std::uint64_t(st.st_size), wt));
  list.sources.push_back(FileSource{path, 0, given});
  return {};
}

base::Status walk(LocalFiles& list, const std::string& folder, std::size_t given,
                  const std::string& prefix, int depth) {
  if (depth > kMaxWalkDepth) return {};
  DIR* d = ::opendir(folder.c_str());
  if (!d) {
    note(fmt::format("跳过读不了的文件夹: {}", errno_text(errno)));
    return {};
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    std::string path = folder + "/" + n;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    std::string name = wire_name(valid_utf8(n));
    KX_TRY(push(list, path, given, name, prefix, st));
    if (S_ISDIR(st.st_mode)) KX_TRY(walk(list, path, given, prefix + "\\" + name, depth + 1));
  }
  return {};
}

// Opens an offered file for reading: its folder as the parent gave it, then every component
// below without following a link, so that a folder of the walk replaced by a link since the
// offer does not lead elsewhere. -1 on failure.
int open_offered(const FileSource& s) {
  const std::string& path = *s.disk;
  const std::string head = path.substr(0, std::min(s.given, path.size()));
  int dir = ::open(head.empty() ? "." : head.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string_view rest = std::string_view(path).substr(head.size());
  while (dir >= 0) {
    const std::size_t cut = rest.find('/');
    const std::string part(rest.substr(0, cut));
    if (cut == std::string_view::npos) {
      int fd = part.empty()
                   ? -1
                   : ::openat(dir, part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      ::close(dir);
      return fd;
    }
    rest.remove_prefix(cut + 1);
    if (part.empty()) continue;
    int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  return -1;
}

cl::FileContentsResponse failure(std::uint32_t stream, std::int32_t lindex) {
  note(fmt::format("远端要第 {} 项的内容，给不出（文件夹、序号不对或读不了）", lindex));
  cl::FileContentsResponse r;
  r.ok = false;
  r.stream_id = stream;
  return r;
}

cl::FileContentsResponse size_answer(std::uint32_t stream, std::int32_t lindex, std::uint64_t n) {
  note(fmt::format("远端在取第 {} 项", lindex));
  cl::FileContentsResponse r;
  r.stream_id = stream;
  for (int i = 0; i < 8; ++i) r.data.push_back(std::uint8_t(n >> (8 * i)));
  return r;
}

}  // namespace

std::string wire_name(std::string_view name) {
  std::u16string u = base::utf8_to_utf16(name);
  for (auto& c : u)
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) ||
        std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos)
      c = u'_';
  return base::utf16_to_utf8_lossy(u);
}

base::Result<LocalFiles> offer_paths(const std::vector<std::string>& paths) {
  LocalFiles list;
  for (const auto& p : paths) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return base::Error::msg("读取失败: {}", errno_text(errno));
    if (S_ISLNK(st.st_mode)) continue;
    std::string base = p;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    auto slash = base.rfind('/');
    std::string name =
        wire_name(valid_utf8(slash == std::string::npos ? base : base.substr(slash + 1)));
    const std::size_t given = slash == std::string::npos ? 0 : slash + 1;
    KX_TRY(push(list, p, given, name, std::nullopt, st));
    if (S_ISDIR(st.st_mode)) KX_TRY(walk(list, base, given, name, 1));
  }
  return list;
}

base::Result<LocalFiles> offer_peer_entries(
    const std::vector<clipboard_files::PeerEntry>& entries) {
  if (entries.size() > kMaxOfferEntries)
    return base::Error::msg("条目超过上限 {}", kMaxOfferEntries);
  LocalFiles list;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.path.empty()) return base::Error("清单里有空的条目");
    if (e.path.size() > kMaxPeerComponents) return base::Error("清单里的路径不合法");
    for (const auto& c : e.path)
      if (c.empty() || c == "." || c == "..") return base::Error("清单里的路径不合法");
    std::string name = wire_name(e.path.back());
    std::optional<std::string> prefix;
    for (std::size_t k = 0; k + 1 < e.path.size(); ++k) {
      if (!prefix)
        prefix.emplace();
      else
        *prefix += '\\';
      *prefix += wire_name(e.path[k]);
    }
    if (!fits(name, prefix)) continue;
    std::optional<std::uint64_t> wt;
    if (e.mtime) wt = *e.mtime * 10000ull + kUnixEpochFiletime;
    list.descriptors.push_back(descriptor(std::move(name), std::move(prefix), e.dir, e.size, wt));
    list.sources.push_back(FileSource{std::nullopt, std::uint32_t(i)});
  }
  return list;
}

ServeResult serve_file_contents(const SharedLocalItem& local,
                                const cl::FileContentsRequest& request) {
  ServeResult out;
  const std::uint32_t stream = request.stream_id;
  const std::int32_t lindex = request.lindex;
  std::optional<FileSource> source;
  std::optional<cl::FileDescriptor> desc;
  {
    std::lock_guard lock(local->mu);
    if (local->item)
      if (auto* f = std::get_if<LocalFiles>(&*local->item);
          f && lindex >= 0 && std::size_t(lindex) < f->sources.size() &&
          std::size_t(lindex) < f->descriptors.size()) {
        source = f->sources[std::size_t(lindex)];
        desc = f->descriptors[std::size_t(lindex)];
      }
  }
  if (!source) {
    out.response = failure(stream, lindex);
    return out;
  }
  const bool size_request = (request.dw_flags & cl::FILECONTENTS_SIZE) != 0;
  if (!source->disk) {
    if (size_request) {
      out.response =
          desc->size ? size_answer(stream, lindex, *desc->size) : failure(stream, lindex);
      return out;
    }
    std::uint64_t size = desc->size.value_or(0);
    std::uint64_t left = request.position < size ? size - request.position : 0;
    auto n = std::uint32_t(std::min<std::uint64_t>(
        {std::uint64_t(request.cb_requested), std::uint64_t(kMaxServedRange), left}));
    if (n == 0) {
      out.response = cl::FileContentsResponse{true, stream, {}};
      return out;
    }
    out.forward = ServeResult::Forward{stream, source->peer, request.position, n};
    return out;
  }
  // Opened now without following a link: the check made when the list was built must still hold.
  int fd = open_offered(*source);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    out.response = failure(stream, lindex);
    return out;
  }
  if (size_request) {
    ::close(fd);
    out.response = size_answer(stream, lindex, std::uint64_t(st.st_size));
    return out;
  }
  std::uint32_t want = std::min(request.cb_requested, kMaxServedRange);
  cl::FileContentsResponse r{true, stream, base::Bytes(want)};
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd, r.data.data() + got, want - got, off_t(request.position + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      out.response = failure(stream, lindex);
      return out;
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  ::close(fd);
  r.data.resize(got);
  out.response = std::move(r);
  return out;
}

}  // namespace kx_rdp::clipboard
