// Writing event lines: compact JSON with keys in the protocol's order, one line per event,
// written whole, in order, by one output thread so that a parent slow to read never holds the
// thread that emits.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "client/src/protocol.hpp"
#include "common/base/log.hpp"

namespace kx_rdp::protocol {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// Non-zero when one of the eight bytes of `w` needs more than a plain copy: a control
// character, a quotation mark, a backslash or a byte of a multi-byte sequence.
inline std::uint64_t needs_care(std::uint64_t w) {
  std::uint64_t ctl = (w - kOnes * 0x20) & ~w;
  std::uint64_t q = w ^ (kOnes * '"');
  std::uint64_t bs = w ^ (kOnes * '\\');
  std::uint64_t quote = (q - kOnes) & ~q;
  std::uint64_t back = (bs - kOnes) & ~bs;
  return (ctl | quote | back | w) & kHigh;
}

// Length of the well-formed UTF-8 sequence at `p` (of `avail` bytes), or 0.
std::size_t utf8_len(const unsigned char* p, std::size_t avail) {
  unsigned char c = p[0];
  auto cont = [&](std::size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_key(std::string& out, std::string_view key) {
  out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.push_back('"');
  out.push_back(':');
}

void put(std::string& out, std::string_view key, std::uint64_t v) {
  append_key(out, key);
  append_uint(out, v);
}
void put(std::string& out, std::string_view key, bool v) {
  append_key(out, key);
  out.append(v ? "true" : "false");
}
void put(std::string& out, std::string_view key, std::string_view v) {
  append_key(out, key);
  append_json_string(out, v);
}
void put(std::string& out, std::string_view key, const std::vector<std::string>& v) {
  append_key(out, key);
  out.push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    append_json_string(out, v[i]);
  }
  out.push_back(']');
}

void begin(std::string& out, std::string_view tag) {
  out.append("{\"event\":\"");
  out.append(tag);
  out.push_back('"');
}

std::string_view stage_text(ErrorStage s) {
  switch (s) {
    case ErrorStage::Input:
      return "input";
    case ErrorStage::Command:
      return "command";
    case ErrorStage::Session:
      return "session";
  }
  return "session";
}

std::string_view pointer_text(PointerKind k) {
  switch (k) {
    case PointerKind::Default:
      return "default";
    case PointerKind::Hidden:
      return "hidden";
    case PointerKind::Pos:
      return "pos";
    case PointerKind::Shape:
      return "shape";
  }
  return "default";
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::atomic<int> g_fd{STDOUT_FILENO};

// Lines waiting for the output thread. Beyond kDropSoundBytes waiting, "audio" lines are dropped
// (a gap in the sound); every other line is kept, and only beyond kWaitBytes does emit() wait
// for the parent to read.
constexpr std::size_t kDropSoundBytes = std::size_t{4} << 20;
constexpr std::size_t kWaitBytes = std::size_t{64} << 20;
constexpr std::size_t kSpareBuffers = 4;
constexpr std::size_t kLargestSpare = std::size_t{32} << 20;

struct Output {
  std::mutex mu;
  std::condition_variable work;   // lines to write
  std::condition_variable space;  // bytes were written
  std::deque<std::string> lines;
  std::vector<std::string> spare;  // written buffers, reused so large lines do not reallocate
  std::size_t bytes = 0;           // waiting or being written
  bool started = false;
  std::uint64_t dropped = 0;  // "audio" lines dropped since the last one kept
};

// Lives until the process ends: the output thread and late emitters may run during exit.
Output& output() {
  static Output* o = new Output;
  return *o;
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void output_thread() {
  Output& o = output();
  std::unique_lock lock(o.mu);
  for (;;) {
    o.work.wait(lock, [&] { return !o.lines.empty(); });
    std::string line = std::move(o.lines.front());
    o.lines.pop_front();
    lock.unlock();
    if (!write_all(g_fd.load(), line.data(), line.size())) {
      KX_ERROR("kx_rdp::protocol", "standard output can no longer be written", kv("errno", errno));
      ::_exit(kExitOutputLost);
    }
    lock.lock();
    o.bytes -= line.size();
    if (o.spare.size() < kSpareBuffers && line.capacity() <= kLargestSpare) {
      line.clear();
      o.spare.push_back(std::move(line));
    }
    o.space.notify_all();
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < n) {
    // Copy the longest run of bytes that need no care, eight at a time.
    std::size_t run = i;
    while (run + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + run, 8);
      if (needs_care(w)) break;
      run += 8;
    }
    while (run < n) {
      unsigned char c = p[run];
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(reinterpret_cast<const char*>(p + i), run - i);
    i = run;
    if (i >= n) break;
    unsigned char c = p[i];
    if (c >= 0x80) {
      std::size_t len = utf8_len(p + i, n - i);
      if (len == 0) {
        out.append("\xEF\xBF\xBD");
        ++i;
      } else {
        out.append(reinterpret_cast<const char*>(p + i), len);
        i += len;
      }
      continue;
    }
    out.push_back('\\');
    switch (c) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '\b':
        out.push_back('b');
        break;
      case '\f':
        out.push_back('f');
        break;
      case '\n':
        out.push_back('n');
        break;
      case '\r':
        out.push_back('r');
        break;
      case '\t':
        out.push_back('t');
        break;
      default:
        out.append("u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    ++i;
  }
  out.push_back('"');
}

void serialize(const Event& event, std::string& out) {
  std::visit(Overload{
                 [&](const Event::Connected& e) {
                   begin(out, "connected");
                   put(out, "width", std::uint64_t{e.width});
                   put(out, "height", std::uint64_t{e.height});
                 },
                 [&](const Event::Frame& e) {
                   begin(out, "frame");
                   put(out, "x", std::uint64_t{e.x});
                   put(out, "y", std::uint64_t{e.y});
                   put(out, "w", std::uint64_t{e.w});
                   put(out, "h", std::uint64_t{e.h});
                   put(out, "fmt", std::string_view(e.fmt == FrameFormat::Webp ? "webp" : "png"));
                   put(out, "png", std::string_view(e.png));
                 },
                 [&](const Event::Resize& e) {
                   begin(out, "resize");
                   put(out, "ok", e.ok);
                   put(out, "width", std::uint64_t{e.width});
                   put(out, "height", std::uint64_t{e.height});
                   put(out, "reason", std::string_view(e.reason));
                 },
                 [&](const Event::Disconnected& e) {
                   begin(out, "disconnected");
                   put(out, "reason", std::string_view(e.reason));
                 },
                 [&](const Event::Error& e) {
                   begin(out, "error");
                   put(out, "stage", stage_text(e.stage));
                   put(out, "message", std::string_view(e.message));
                 },
                 [&](const Event::Clipboard& e) {
                   begin(out, "clipboard");
                   put(out, "text", std::string_view(e.text));
                 },
                 [&](const Event::ClipboardImage& e) {
                   begin(out, "clipboardimage");
                   put(out, "png", std::string_view(e.png));
                 },
                 [&](const Event::ClipboardFiles& e) {
                   begin(out, "clipboardfiles");
                   put(out, "paths", e.paths);
                 },
                 [&](const Event::FileRead& e) {
                   begin(out, "fileread");
                   put(out, "stream", std::uint64_t{e.stream});
                   put(out, "index", std::uint64_t{e.index});
                   put(out, "offset", e.offset);
                   put(out, "len", std::uint64_t{e.len});
                 },
                 [&](const Event::Audio& e) {
                   begin(out, "audio");
                   put(out, "data", std::string_view(e.data));
                 },
                 [&](const Event::Pointer& e) {
                   begin(out, "pointer");
                   put(out, "kind", pointer_text(e.kind));
                   put(out, "x", std::uint64_t{e.x});
                   put(out, "y", std::uint64_t{e.y});
                   put(out, "hot_x", std::uint64_t{e.hot_x});
                   put(out, "hot_y", std::uint64_t{e.hot_y});
                   put(out, "png", std::string_view(e.png));
                 },
                 [&](const Event::H264& e) {
                   begin(out, "h264");
                   put(out, "key", e.key);
                   put(out, "codec", std::string_view(e.codec));
                   put(out, "data", std::string_view(e.data));
                 },
                 [&](const Event::Mic& e) {
                   begin(out, "mic");
                   put(out, "open", e.open);
                 },
             },
             event.v);
  out.push_back('}');
}

int set_output_fd(int fd) {
  flush_output();
  return g_fd.exchange(fd);
}

bool flush_output(std::chrono::milliseconds limit) {
  Output& o = output();
  std::unique_lock lock(o.mu);
  return o.space.wait_for(lock, limit, [&] { return o.bytes == 0; });
}

void start_output() {
  Output& o = output();
  std::lock_guard lock(o.mu);
  if (!o.started) {
    std::thread(output_thread).detach();
    o.started = true;
  }
}

void emit(Event event) {
  Output& o = output();
  std::string buf;
  {
    std::lock_guard lock(o.mu);
    if (!o.spare.empty()) {
      buf = std::move(o.spare.back());
      o.spare.pop_back();
    }
  }
  serialize(event, buf);
  buf.push_back('\n');
  const bool sound = std::holds_alternative<Event::Audio>(event.v);
  std::unique_lock lock(o.mu);
  if (!o.started) {
    std::thread(output_thread).detach();
    o.started = true;
  }
  if (sound && o.bytes + buf.size() > kDropSoundBytes) {
    if (o.dropped++ == 0)
      KX_WARN("kx_rdp::protocol", "standard output is not being read: sound is dropped",
              kv("waiting_bytes", o.bytes));
    return;
  }
  if (sound && o.dropped > 0) {
    KX_WARN("kx_rdp::protocol", "standard output is read again: sound goes on",
            kv("dropped_lines", o.dropped));
    o.dropped = 0;
  }
  // Nothing but sound is ever dropped; a parent that reads nothing at all holds the emitter
  // once this much waits.
  o.space.wait(lock, [&] { return o.bytes == 0 || o.bytes + buf.size() <= kWaitBytes; });
  o.bytes += buf.size();
  o.lines.push_back(std::move(buf));
  o.work.notify_one();
}

}  // namespace kx_rdp::protocol
