#include "server/src/logging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <exception>
#include <system_error>
#include <thread>

#include "common/base/env.hpp"
#include "common/base/knobs.hpp"

namespace quorix::logging {
namespace {

namespace fs = std::filesystem;
using base::log::Level;

// The Rust-like rendering of an OS error used in the "quorix: " lines.
std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }
std::string os_error(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// A path or text in double quotes with backslash escapes.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\u{{{:x}}}", c);
    else
      out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

// Writes the whole text to a descriptor, retrying on interruption. Returns errno or 0.
int write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void stderr_line(int fd, const std::string& line) { write_all(fd, line + "\n"); }

std::int64_t now_micros() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool parse_level(std::string_view s, int& out) {
  std::string l(s);
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "trace")
    out = 0;
  else if (l == "debug")
    out = 1;
  else if (l == "info")
    out = 2;
  else if (l == "warn" || l == "warning")
    out = 3;
  else if (l == "error")
    out = 4;
  else if (l == "off")
    out = Filter::kOff;
  else
    return false;
  return true;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
  });
}

// A directive target covers the event target when equal or a parent module path.
bool covers(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0)
    return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// ---- formatting -------------------------------------------------------------------------

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

// Message text: control characters are escaped so an event is always exactly one line.
void append_escaped(fmt::memory_buffer& buf, std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x20 && c != 0x7f) {
      buf.push_back(static_cast<char>(c));
      continue;
    }
    if (c == '\n')
      fmt::format_to(std::back_inserter(buf), "\\n");
    else if (c == '\r')
      fmt::format_to(std::back_inserter(buf), "\\r");
    else if (c == '\t')
      fmt::format_to(std::back_inserter(buf), "\\t");
    else
      fmt::format_to(std::back_inserter(buf), "\\u{{{:x}}}", c);
  }
}

// Field text: bare when it is a plain word, else quoted with escapes.
void append_text_value(fmt::memory_buffer& buf, std::string_view s) {
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c != 0x7f && c != '"' && c != '\\' && c != '=';
  });
  if (plain) {
    buf.append(s.data(), s.data() + s.size());
    return;
  }
  std::string q = quote_text(s);
  buf.append(q.data(), q.data() + q.size());
}

struct ValueText {
  fmt::memory_buffer& buf;
  void operator()(std::string_view v) const { append_text_value(buf, v); }
  void operator()(const std::string& v) const { append_text_value(buf, v); }
  void operator()(std::int64_t v) const { fmt::format_to(std::back_inserter(buf), "{}", v); }
  void operator()(std::uint64_t v) const { fmt::format_to(std::back_inserter(buf), "{}", v); }
  void operator()(double v) const { fmt::format_to(std::back_inserter(buf), "{}", v); }
  void operator()(bool v) const { fmt::format_to(std::back_inserter(buf), "{}", v); }
};

void append_json_string(fmt::memory_buffer& buf, std::string_view s) {
  buf.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        buf.append(std::string_view("\\\""));
        break;
      case '\\':
        buf.append(std::string_view("\\\\"));
        break;
      case '\n':
        buf.append(std::string_view("\\n"));
        break;
      case '\r':
        buf.append(std::string_view("\\r"));
        break;
      case '\t':
        buf.append(std::string_view("\\t"));
        break;
      case '\b':
        buf.append(std::string_view("\\b"));
        break;
      case '\f':
        buf.append(std::string_view("\\f"));
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          fmt::format_to(std::back_inserter(buf), "\\u{:04x}", c);
        else
          buf.push_back(static_cast<char>(c));
    }
  }
  buf.push_back('"');
}

struct ValueJson {
  fmt::memory_buffer& buf;
  void operator()(std::string_view v) const { append_json_string(buf, v); }
  void operator()(const std::string& v) const { append_json_string(buf, v); }
  void operator()(std::int64_t v) const { fmt::format_to(std::back_inserter(buf), "{}", v); }
  void operator()(std::uint64_t v) const { fmt::format_to(std::back_inserter(buf), "{}", v); }
  void operator()(double v) const {
    // JSON has no infinities or NaN.
    if (std::isfinite(v))
      fmt::format_to(std::back_inserter(buf), "{}", v);
    else
      buf.append(std::string_view("null"));
  }
  void operator()(bool v) const {
    buf.append(v ? std::string_view("true") : std::string_view("false"));
  }
};

void append_timestamp(fmt::memory_buffer& buf, std::int64_t now_us) {
  // The date part changes once a second; each thread keeps the last one it formatted.
  thread_local std::int64_t cached_sec = -1;
  thread_local char cached[64];
  std::int64_t sec = now_us >= 0 ? now_us / 1000000 : (now_us - 999999) / 1000000;
  std::int64_t micros = now_us - sec * 1000000;
  if (sec != cached_sec) {
    std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    std::snprintf(cached, sizeof cached, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_sec = sec;
  }
  fmt::format_to(std::back_inserter(buf), "{}.{:06}Z", std::string_view(cached), micros);
}

void human_into(fmt::memory_buffer& buf, const base::log::Event& e, std::int64_t now_us,
                bool colour) {
  if (colour) buf.append(kDim);
  append_timestamp(buf, now_us);
  if (colour) buf.append(kReset);
  buf.push_back(' ');
  if (colour) buf.append(level_colour(e.level));
  fmt::format_to(std::back_inserter(buf), "{:>5}", base::log::level_name(e.level));
  if (colour) buf.append(kReset);
  buf.push_back(' ');
  if (colour) buf.append(kDim);
  buf.append(e.target);
  buf.push_back(':');
  if (colour) buf.append(kReset);
  if (!e.message.empty()) {
    buf.push_back(' ');
    append_escaped(buf, e.message);
  }
  for (const auto& f : e.fields) {
    buf.push_back(' ');
    if (colour) buf.append(kItalic);
    append_escaped(buf, f.name);
    if (colour) {
      buf.append(kReset);
      buf.append(kDim);
    }
    buf.push_back('=');
    if (colour) buf.append(kReset);
    std::visit(ValueText{buf}, f.value);
  }
  buf.push_back('\n');
}

void audit_into(fmt::memory_buffer& buf, const base::log::Event& e, std::int64_t now_us) {
  buf.append(std::string_view("{\"timestamp\":\""));
  append_timestamp(buf, now_us);
  buf.append(std::string_view("\",\"level\":\""));
  buf.append(base::log::level_name(e.level));
  buf.push_back('"');
  if (!e.message.empty()) {
    buf.append(std::string_view(",\"message\":"));
    append_json_string(buf, e.message);
  }
  for (const auto& f : e.fields) {
    buf.push_back(',');
    append_json_string(buf, f.name);
    buf.push_back(':');
    std::visit(ValueJson{buf}, f.value);
  }
  buf.append(std::string_view(",\"target\":"));
  append_json_string(buf, e.target);
  buf.append(std::string_view("}\n"));
}

// ---- process-wide state for the fatal paths ---------------------------------------------

std::atomic<Subscriber*> g_installed{nullptr};
// Descriptor the fatal-signal handler writes its line to (the main log or standard output).
std::atomic<RotatingFile*> g_fatal_file{nullptr};
std::atomic<int> g_fatal_stdout{-1};
std::atomic<bool> g_terminating{false};
std::terminate_handler g_previous_terminate = nullptr;

}  // namespace

// ---- RotatingFile -----------------------------------------------------------------------

RotatingFile::RotatingFile(fs::path dir, std::string name, std::uint64_t max_bytes,
                           std::uint64_t max_files, int fd, std::uint64_t size)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      max_bytes_(max_bytes),
      max_files_(max_files),
      live_(&gens_[0]),
      fd_(fd) {
  gens_[0].fd.store(fd, std::memory_order_relaxed);
  gens_[0].size.store(size, std::memory_order_relaxed);
}

RotatingFile::~RotatingFile() {
  for (auto& g : gens_) {
    int fd = g.fd.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
}

RotatingFile::Generation* RotatingFile::enter() {
  for (;;) {
    Generation* g = live_.load(std::memory_order_seq_cst);
    g->writers.fetch_add(1, std::memory_order_seq_cst);
    // Paired with the rotation's store of live_ and its read of writers: either the rotation
    // sees this writer, or this writer sees the rotation and moves to the new file.
    if (live_.load(std::memory_order_seq_cst) == g) return g;
    leave(g);
  }
}

void RotatingFile::retire(Generation& g) {
  // Writers that entered before the switch finish a write call or two; writers that enter now
  // see the switch and leave at once.
  for (int spin = 0; g.writers.load(std::memory_order_seq_cst) != 0; ++spin) {
    if (spin < 1000) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    } else {
      std::this_thread::yield();
    }
  }
  int fd = g.fd.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) ::close(fd);
}

base::Result<std::shared_ptr<RotatingFile>> RotatingFile::open(const fs::path& dir,
                                                               std::string name,
                                                               std::uint64_t max_bytes,
                                                               std::uint64_t max_files) {
  fs::path live = dir / name;
  int fd = ::open(live.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return base::Error(os_error(errno), errno);
  struct stat st {};
  std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return std::shared_ptr<RotatingFile>(
      new RotatingFile(dir, std::move(name), max_bytes, max_files, fd, size));
}

std::uint64_t RotatingFile::size() const {
  return live_.load(std::memory_order_acquire)->size.load(std::memory_order_acquire);
}

base::Result<int> RotatingFile::rotate(int& held) {
  const fs::path live = dir_ / name_;
  auto archive = [&](std::uint64_t i) { return dir_ / fmt::format("{}.{}", name_, i); };
  held = -1;
  if (max_files_ >= 1) {
    // Remove the oldest archive first, so that no rename below replaces an existing file (a
    // replacing rename can make the file system flush the renamed file before returning).
    held = ::open(archive(max_files_).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (::unlink(archive(max_files_).c_str()) != 0 && errno != ENOENT)
      return base::Error(os_error(errno), errno);
  }
  if (max_files_ >= 2) {
    // Shift the archives that exist, oldest first: archive i becomes i + 1 for i < k. Only the
    // existing ones are visited, so a huge archive count costs nothing.
    std::vector<std::uint64_t> present;
    if (DIR* d = ::opendir(dir_.c_str())) {
      std::string prefix = name_ + ".";
      while (dirent* ent = ::readdir(d)) {
        std::string_view n(ent->d_name);
        if (n.size() <= prefix.size() || n.compare(0, prefix.size(), prefix) != 0) continue;
        std::string_view digits = n.substr(prefix.size());
        if (digits.front() == '0') continue;  // "name.01" is not an archive
        auto v = base::knobs::parse_unsigned(digits, UINT64_MAX);
        if (v && digits.front() != '+' && *v >= 1 && *v <= max_files_ - 1) present.push_back(*v);
      }
      ::closedir(d);
    }
    std::sort(present.rbegin(), present.rend());
    for (std::uint64_t i : present) {
      if (::rename(archive(i).c_str(), archive(i + 1).c_str()) != 0 && errno != ENOENT)
        return base::Error(os_error(errno), errno);
    }
    if (::rename(live.c_str(), archive(1).c_str()) != 0) return base::Error(os_error(errno), errno);
  } else if (max_files_ == 1) {
    if (::rename(live.c_str(), archive(1).c_str()) != 0) return base::Error(os_error(errno), errno);
  } else {
    if (::unlink(live.c_str()) != 0) return base::Error(os_error(errno), errno);
  }
  int fd = ::open(live.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Error(os_error(errno), errno);
  return fd;
}

namespace {
// Appends the bytes with as many write calls as needed. Returns the bytes written and the
// error, if any.
base::Status append_all(int fd, std::string_view bytes, std::uint64_t& written) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error(os_error(errno), errno);
    }
    if (n == 0) return base::Error("failed to write whole buffer");
    written += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}
}  // namespace

base::Status RotatingFile::write(std::string_view bytes) {
  const std::uint64_t n = bytes.size();
  Generation* gen = enter();
  // Reserve room in the live file and append beside other writers.
  std::uint64_t cur = gen->size.load(std::memory_order_relaxed);
  while (cur == 0 || cur + n <= max_bytes_) {
    if (gen->size.compare_exchange_weak(cur, cur + n, std::memory_order_acq_rel)) {
      std::uint64_t written = 0;
      auto st = append_all(gen->fd.load(std::memory_order_relaxed), bytes, written);
      if (written != n) gen->size.fetch_sub(n - written, std::memory_order_acq_rel);
      leave(gen);
      return st;
    }
  }
  leave(gen);
  return write_after_rotation(gen, bytes);
}

base::Status RotatingFile::write_after_rotation(Generation* gen, std::string_view bytes) {
  for (;;) {
    const std::uint32_t seen = rotations_.load(std::memory_order_acquire);
    if (live_.load(std::memory_order_acquire) != gen) return write(bytes);  // rotated meanwhile
    bool expected = false;
    if (rotating_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      if (live_.load(std::memory_order_acquire) != gen) {
        rotating_.store(false, std::memory_order_release);
        return write(bytes);
      }
      // This caller rotates. The other generation's file was rotated away last time; it is
      // closed once its last writer has left (long ago, as a rule), and the generation is reused.
      Generation* next = gen == &gens_[0] ? &gens_[1] : &gens_[0];
      retire(*next);
      int held = -1;
      auto fd = rotate(held);
      std::uint64_t written = 0;
      base::Status st;
      if (fd) {
        // Writers still appending to the old descriptor finish into what is now archive 1,
        // before every event of the new file.
        st = append_all(*fd, bytes, written);
        next->size.store(written, std::memory_order_relaxed);
        next->fd.store(*fd, std::memory_order_relaxed);
        fd_.store(*fd, std::memory_order_release);
        live_.store(next, std::memory_order_seq_cst);
        // Closed now when nobody is in it any more, else at the next rotation.
        if (gen->writers.load(std::memory_order_seq_cst) == 0) retire(*gen);
      } else {
        // The event goes into the file still open; its size is not reset, so the next event
        // that does not fit tries again.
        stderr_line(2, "quorix: log rotation failed: " + fd.error().message());
        Generation* g = enter();
        st = append_all(g->fd.load(std::memory_order_relaxed), bytes, written);
        g->size.fetch_add(written, std::memory_order_acq_rel);
        leave(g);
      }
      rotating_.store(false, std::memory_order_release);
      rotations_.fetch_add(1, std::memory_order_acq_rel);
      rotations_.notify_all();
      if (held >= 0) ::close(held);
      return st;
    }
    // Another caller is rotating: wait for it (spin briefly, it takes microseconds), then go on.
    for (int spin = 0; spin < 500 && rotations_.load(std::memory_order_acquire) == seen; ++spin) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
    rotations_.wait(seen, std::memory_order_acquire);
    if (live_.load(std::memory_order_acquire) == gen) {
      // The rotation failed: write into the open file after trying again, as one caller would.
      continue;
    }
    return write(bytes);
  }
}

base::Result<std::shared_ptr<RotatingFile>> open_main_log(const fs::path& dir) {
  return RotatingFile::open(dir, std::string(kMainLogName),
                            base::knobs::env_log_max_bytes("QUORIX_LOG_MAX_BYTES"),
                            base::knobs::env_log_max_files("QUORIX_LOG_MAX_FILES"));
}

// ---- Filter -----------------------------------------------------------------------------

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = trim_ascii(text.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    any = true;
    int level = 0;
    if (auto eq = item.find('='); eq != std::string_view::npos) {
      std::string_view target = trim_ascii(item.substr(0, eq));
      if (!valid_target(target) || !parse_level(trim_ascii(item.substr(eq + 1)), level))
        return std::nullopt;
      f.directives_.push_back({std::string(target), level});
    } else if (parse_level(item, level)) {
      f.default_level_ = level;
    } else if (valid_target(item)) {
      f.directives_.push_back({std::string(item), 0});  // a bare target passes everything
    } else {
      return std::nullopt;
    }
  }
  if (!any) return std::nullopt;
  // The most specific directive wins; later ones override earlier ones of the same target.
  std::stable_sort(
      f.directives_.begin(), f.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  std::vector<Directive> unique;
  for (auto it = f.directives_.rbegin(); it != f.directives_.rend(); ++it) {
    bool seen = std::any_of(unique.begin(), unique.end(),
                            [&](const Directive& d) { return d.target == it->target; });
    if (!seen) unique.push_back(*it);
  }
  std::stable_sort(unique.begin(), unique.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  f.directives_ = std::move(unique);
  return f;
}

Filter Filter::built_in(bool verbose) {
  Filter f;
  if (verbose) {
    f.default_level_ = static_cast<int>(Level::Debug);
    return f;
  }
  f.default_level_ = static_cast<int>(Level::Info);
  for (std::string_view t : {std::string_view("tessel_server::encoder"),
                             std::string_view("tessel_server::server"), kTlsTarget})
    f.directives_.push_back({std::string(t), static_cast<int>(Level::Error)});
  std::stable_sort(
      f.directives_.begin(), f.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

Filter Filter::from_env(bool verbose) {
  if (auto v = base::env::get(kFilterVar)) {
    if (auto f = parse(*v)) return *f;
  }
  return built_in(verbose);
}

bool Filter::enabled(Level level, std::string_view target) const {
  int l = static_cast<int>(level);
  for (const auto& d : directives_)
    if (covers(d.target, target)) return l >= d.level && d.level != kOff;
  return l >= default_level_ && default_level_ != kOff;
}

// ---- set-up -----------------------------------------------------------------------------

Environment Environment::current() {
  Environment env;
  env.stdout_is_terminal = ::isatty(1) == 1;
  env.home = base::env::get_raw("HOME");
  auto nc = base::env::get("NO_COLOR");
  env.no_color = nc && !nc->empty();
  return env;
}

std::pair<fs::path, std::string> audit_location(const std::string& path) {
  std::error_code ec;
  if ((!path.empty() && path.back() == '/') || fs::is_directory(path, ec))
    return {fs::path(path), std::string(kAuditLogName)};
  fs::path p(path);
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") name = std::string(kAuditLogName);
  fs::path dir = p.has_filename() && name == p.filename().string() ? p.parent_path() : p;
  if (dir.empty()) dir = ".";
  return {dir, name};
}

std::optional<std::string> resolve_audit_path(const Options& options, const Environment& env) {
  if (options.audit_file) return options.audit_file;
  if (!base::knobs::env_flag_off("QUORIX_AUDIT_JSON")) return std::nullopt;
  fs::path base_dir;
  if (options.log_dir)
    base_dir = *options.log_dir;
  else if (env.home)
    base_dir = fs::path(*env.home) / "Library/Logs";
  else
    base_dir = ".";
  return (base_dir / kAuditLogName).string();
}

std::optional<fs::path> resolve_log_dir(const Options& options, const Environment& env) {
  if (options.log_dir) return options.log_dir;
  if (!env.stdout_is_terminal && env.home) return fs::path(*env.home) / "Library/Logs";
  return std::nullopt;
}

std::unique_ptr<Subscriber> build(const Options& options, const Environment& env) {
  auto sub = std::unique_ptr<Subscriber>(new Subscriber());
  sub->stdout_fd_ = env.stdout_fd;
  sub->stderr_fd_ = env.stderr_fd;
  sub->filter_ = Filter::from_env(options.verbose);

  if (auto audit_path = resolve_audit_path(options, env)) {
    auto [dir, name] = audit_location(*audit_path);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      stderr_line(env.stderr_fd,
                  fmt::format("quorix: cannot open audit file {}: {}; audit JSON disabled",
                              quote_text(*audit_path), os_error(ec)));
    } else {
      auto f = RotatingFile::open(dir, name,
                                  base::knobs::env_log_max_bytes("QUORIX_AUDIT_LOG_MAX_BYTES"),
                                  base::knobs::env_log_max_files("QUORIX_AUDIT_LOG_MAX_FILES"));
      if (f)
        sub->audit_ = std::move(f).value();
      else
        stderr_line(env.stderr_fd,
                    fmt::format("quorix: cannot open audit file {}: {}; audit JSON disabled",
                                quote_text(*audit_path), f.error().message()));
    }
  }

  if (auto dir = resolve_log_dir(options, env)) {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) {
      stderr_line(env.stderr_fd,
                  fmt::format("quorix: cannot create log dir {}: {}; logging to stdout",
                              quote_text(dir->string()), os_error(ec)));
    } else if (auto f = open_main_log(*dir)) {
      sub->main_ = std::move(f).value();
    } else {
      stderr_line(env.stderr_fd,
                  fmt::format("quorix: cannot open log file in {}: {}; logging to stdout",
                              quote_text(dir->string()), f.error().message()));
    }
  }
  // Colour only on a terminal, and never with NO_COLOR set to a value.
  sub->colour_ = !sub->main_ && env.stdout_is_terminal && !env.no_color;
  return sub;
}

bool Subscriber::enabled(Level level, std::string_view target) const {
  if (filter_.enabled(level, target)) return true;
  return audit_ && level >= Level::Info && target == kAuditTarget;
}

void Subscriber::write(const base::log::Event& event) {
  const std::int64_t now = now_micros();
  if (filter_.enabled(event.level, event.target)) {
    fmt::memory_buffer buf;
    human_into(buf, event, now, colour_);
    std::string_view line(buf.data(), buf.size());
    if (main_) {
      if (auto st = main_->write(line); !st)
        stderr_line(stderr_fd_, "quorix: log write failed: " + st.error().message());
    } else {
      std::lock_guard lock(stdout_mutex_);
      write_all(stdout_fd_, line);
    }
  }
  if (audit_ && event.level >= Level::Info && event.target == kAuditTarget) {
    fmt::memory_buffer buf;
    audit_into(buf, event, now);
    if (auto st = audit_->write(std::string_view(buf.data(), buf.size())); !st)
      stderr_line(stderr_fd_, "quorix: audit write failed: " + st.error().message());
  }
}

void init(const Options& options) {
  auto sub = build(options, Environment::current());
  // A subscriber is never destroyed: other threads may still be inside it.
  Subscriber* raw = sub.release();
  g_installed.store(raw, std::memory_order_release);
  g_fatal_file.store(raw->main_file().get(), std::memory_order_release);
  g_fatal_stdout.store(raw->main_file() ? -1 : 1, std::memory_order_release);
  base::log::set_sink(raw);
  install_panic_hook();
  if (raw->main_file())
    KX_INFO("quorix::logging", fmt::format("logging to rotating file ({})", kMainLogName),
            kv("dir", raw->main_file()->dir().string()));
  if (raw->audit_file())
    KX_INFO("quorix::logging", "JSON audit stream enabled (quorix::audit)",
            kv("audit_file", *resolve_audit_path(options, Environment::current())));
}

// ---- fatal paths ------------------------------------------------------------------------

namespace {

// Async-signal-safe: formats a small line by hand and writes it.
void signal_line(int fd, int sig) {
  if (fd < 0) return;
  char buf[160];
  std::size_t n = 0;
  auto put = [&](const char* s) {
    while (*s && n < sizeof buf) buf[n++] = *s++;
  };
  auto put_num = [&](long long v, int width) {
    char d[24];
    int k = 0;
    do {
      d[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0 && k < 24);
    while (k < width) d[k++] = '0';
    while (k > 0 && n < sizeof buf) buf[n++] = d[--k];
  };
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Civil date from days since the epoch (proleptic Gregorian calendar).
  long long days = ts.tv_sec / 86400, rem = ts.tv_sec % 86400;
  long long z = days + 719468, era = z / 146097, doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  long long day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
  long long year = yoe + era * 400 + (month <= 2);
  put_num(year, 4);
  put("-");
  put_num(month, 2);
  put("-");
  put_num(day, 2);
  put("T");
  put_num(rem / 3600, 2);
  put(":");
  put_num(rem / 60 % 60, 2);
  put(":");
  put_num(rem % 60, 2);
  put(".");
  put_num(ts.tv_nsec / 1000, 6);
  put("Z ERROR quorix::logging: fatal signal ");
  put_num(sig, 1);
  put(" (");
  put(sigabbrev_np(sig) ? sigabbrev_np(sig) : "?");
  put(")\n");
  ssize_t r = ::write(fd, buf, n);
  (void)r;
}

void fatal_signal_handler(int sig) {
  if (!(sig == SIGABRT && g_terminating.load())) {
    RotatingFile* f = g_fatal_file.load();
    signal_line(f ? f->raw_fd() : g_fatal_stdout.load(), sig);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void terminate_handler() {
  std::string what = "terminate called without an active exception";
  if (auto ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = fmt::format("terminate called after throwing an exception: {}", e.what());
    } catch (...) {
      what = "terminate called after throwing a non-standard exception";
    }
  }
  KX_ERROR("quorix::logging", what);
  g_terminating.store(true);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

void install_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_previous_terminate = std::set_terminate(terminate_handler);
    // An alternate stack so a stack overflow can still be reported.
    static std::vector<char> alt(std::max<std::size_t>(SIGSTKSZ, 64 * 1024));
    stack_t ss{};
    ss.ss_sp = alt.data();
    ss.ss_size = alt.size();
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_handler = fatal_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(s, &sa, nullptr);
  });
}

void fatal(std::string_view message) {
  KX_ERROR("quorix::logging", message);
  g_terminating.store(true);
  stderr_line(2, fmt::format("quorix: fatal: {}", message));
  std::abort();
}

std::string format_timestamp(std::int64_t now_us) {
  fmt::memory_buffer buf;
  append_timestamp(buf, now_us);
  return fmt::to_string(buf);
}

std::string format_human(const base::log::Event& event, std::int64_t now_us, bool colour) {
  fmt::memory_buffer buf;
  human_into(buf, event, now_us, colour);
  return fmt::to_string(buf);
}

std::string format_audit_json(const base::log::Event& event, std::int64_t now_us) {
  fmt::memory_buffer buf;
  audit_into(buf, event, now_us);
  return fmt::to_string(buf);
}

}  // namespace quorix::logging
