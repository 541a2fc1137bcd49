#include "client/src/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>

#include "client/src/protocol.hpp"
#include "common/base/env.hpp"

namespace kx_rdp::log {
namespace {

bool parse_level(std::string_view s, LevelFilter& out) {
  static constexpr std::pair<std::string_view, LevelFilter> kNames[] = {
      {"off", LevelFilter::Off},   {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info}, {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace},
      {"0", LevelFilter::Off},     {"1", LevelFilter::Error},     {"2", LevelFilter::Warn},
      {"3", LevelFilter::Info},    {"4", LevelFilter::Debug},     {"5", LevelFilter::Trace},
  };
  std::string lower(s);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [name, level] : kNames) {
    if (lower == name) {
      out = level;
      return true;
    }
  }
  return false;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool allows(LevelFilter f, base::log::Level level) {
  if (f == LevelFilter::Off) return false;
  // LevelFilter::Error admits Level::Error only, LevelFilter::Trace every level.
  int threshold = static_cast<int>(base::log::Level::Error) - (static_cast<int>(f) - 1);
  return static_cast<int>(level) >= threshold;
}

void write_all(int fd, const std::string& s) {
  const char* p = s.data();
  std::size_t n = s.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

bool Filter::enabled(base::log::Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    if (target.substr(0, d.target.size()) != d.target) continue;
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return allows(best ? best->level : LevelFilter::Error, level);
}

Filter parse_filter(std::string_view filter_text, std::vector<std::string>* invalid) {
  Filter f;
  while (!filter_text.empty()) {
    std::size_t comma = filter_text.find(',');
    std::string_view item = trim_ascii(filter_text.substr(0, comma));
    filter_text = comma == std::string_view::npos ? std::string_view() : filter_text.substr(comma + 1);
    if (item.empty()) continue;
    Directive d;
    std::size_t eq = item.find('=');
    bool ok = false;
    if (eq == std::string_view::npos) {
      ok = parse_level(item, d.level);
    } else {
      std::string_view target = trim_ascii(item.substr(0, eq));
      ok = !target.empty() && parse_level(trim_ascii(item.substr(eq + 1)), d.level);
      d.target = std::string(target);
    }
    if (ok)
      f.directives.push_back(std::move(d));
    else if (invalid)
      invalid->emplace_back(item);
  }
  return f;
}

std::string format_record(const base::log::Event& event) {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} {}: {}", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros,
                  base::log::level_name(event.level), event.target, event.message);
  for (const auto& f : event.fields) {
    out.push_back(' ');
    out.append(f.name);
    out.push_back('=');
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>) {
            protocol::append_json_string(out, v);
          } else if constexpr (std::is_same_v<T, bool>) {
            out.append(v ? "true" : "false");
          } else {
            out.append(fmt::format("{}", v));
          }
        },
        f.value);
  }
  return out;
}

ClientSink::ClientSink(Filter filter, int fd, bool owned)
    : filter_(std::move(filter)), fd_(fd), owned_(owned) {}

ClientSink::~ClientSink() {
  if (owned_) ::close(fd_);
}

bool ClientSink::enabled(base::log::Level level, std::string_view target) const {
  return filter_.enabled(level, target);
}

void ClientSink::write(const base::log::Event& event) {
  std::string line = format_record(event);
  line.push_back('\n');
  std::lock_guard lock(mu_);
  write_all(fd_, line);
}

std::unique_ptr<ClientSink> install_from_env() {
  auto filter_text = base::env::get("KX_RDP_LOG");
  if (!filter_text) return nullptr;
  std::vector<std::string> invalid;
  Filter filter = parse_filter(*filter_text, &invalid);
  for (const auto& d : invalid) {
    std::string note =
        fmt::format("kx-rdp: KX_RDP_LOG: ignoring directive that does not parse: {}\n", d);
    write_all(STDERR_FILENO, note);
  }
  int fd = STDERR_FILENO;
  bool owned = false;
  if (auto path = base::env::get("KX_RDP_LOG_FILE")) {
    // Created readable by its owner only: the log describes the connection (host, user).
    int f = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (f >= 0) {
      fd = f;
      owned = true;
    }
  }
  auto sink = std::make_unique<ClientSink>(std::move(filter), fd, owned);
  base::log::set_sink(sink.get());
  return sink;
}

}  // namespace kx_rdp::log
