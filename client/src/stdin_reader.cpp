#include "client/src/stdin_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/base/bytes.hpp"
#include "common/base/log.hpp"

namespace kx_rdp {

LineReader::LineReader(int fd, std::size_t max_line)
    : fd_(fd), max_line_(max_line), buf_(64 * 1024) {}

int LineReader::fill() {
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n > 0) {
      start_ = 0;
      end_ = static_cast<std::size_t>(n);
      return 1;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    return -1;
  }
}

LineReader::Status LineReader::read_line(std::string& out) {
  out.clear();
  bool any = false;
  bool too_long = false;
  for (;;) {
    if (start_ == end_) {
      int r = fill();
      if (r < 0) return Status::Failed;
      if (r == 0) {
        if (!any) return Status::End;
        return too_long ? Status::TooLong : Status::Line;
      }
    }
    any = true;
    const char* b = buf_.data() + start_;
    std::size_t avail = end_ - start_;
    const auto* nl = static_cast<const char*>(std::memchr(b, '\n', avail));
    std::size_t take = nl ? static_cast<std::size_t>(nl - b) : avail;
    if (!too_long) {
      // One byte of slack for a "\r" that turns out to stand before the "\n".
      if (out.size() + take > max_line_ + 1) {
        too_long = true;
        std::string().swap(out);
      } else {
        out.append(b, take);
      }
    }
    start_ += take;
    if (!nl) continue;
    ++start_;
    if (too_long) return Status::TooLong;
    if (!out.empty() && out.back() == '\r') out.pop_back();
    if (out.size() > max_line_) {
      std::string().swap(out);
      return Status::TooLong;
    }
    return Status::Line;
  }
}

void LineReader::wipe_consumed() { base::wipe(buf_.data(), start_); }

void run_command_reader(LineReader& reader, CommandSender& sender) {
  using protocol::Event;
  std::string line;
  std::uint64_t seq = 0;
  for (;;) {
    auto st = reader.read_line(line);
    if (st == LineReader::Status::End || st == LineReader::Status::Failed) {
      KX_DEBUG("kx_rdp::stdin_reader", "standard input ended",
               kv("failed", st == LineReader::Status::Failed));
      break;
    }
    if (st == LineReader::Status::TooLong) {
      protocol::emit(
          Event{Event::Error{protocol::ErrorStage::Command, protocol::line_too_long_message()}});
      continue;
    }
    auto r = protocol::read_command_line(line);
    if (!r) continue;
    if (!*r) {
      protocol::emit(Event{Event::Error{protocol::ErrorStage::Command, r->error().message()}});
      continue;
    }
    ++seq;
    KX_DEBUG("kx_rdp::stdin_reader", "command read", kv("seq", seq),
             kv("cmd", protocol::command_tag(**r)));
    if (!sender.send(std::move(**r))) {
      KX_DEBUG("kx_rdp::stdin_reader", "command queue closed; reader stops");
      break;
    }
  }
  sender.close();
}

std::thread start_command_reader(LineReader reader, CommandSender sender) {
  return std::thread([reader = std::move(reader), sender = std::move(sender)]() mutable {
    run_command_reader(reader, sender);
  });
}

}  // namespace kx_rdp
