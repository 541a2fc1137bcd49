#include "client/src/range_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace kx_rdp::clipboard {

RangeWriter::RangeWriter() = default;

RangeWriter::RangeWriter(std::function<void()> wake) : wake_(std::move(wake)) {
  thread_ = std::thread([this] { loop(); });
}

RangeWriter::~RangeWriter() {
  if (thread_.joinable()) {
    submit(Op{Kind::Stop, 0, -1, {}, {}});
    thread_.join();
  }
  // Anything still open was neither finished nor given up: it is incomplete.
  for (auto& o : open_) {
    ::close(o.fd);
    ::unlink(o.path.c_str());
  }
}

std::uint64_t RangeWriter::adopt(int fd, std::filesystem::path path) {
  const std::uint64_t id = next_id_++;
  submit(Op{Kind::Adopt, id, fd, std::move(path), {}});
  return id;
}

void RangeWriter::append(std::uint64_t file, base::Bytes bytes) {
  submit(Op{Kind::Append, file, -1, {}, std::move(bytes)});
}

void RangeWriter::finish(std::uint64_t file) { submit(Op{Kind::Finish, file, -1, {}, {}}); }

void RangeWriter::discard(std::uint64_t file) { submit(Op{Kind::Discard, file, -1, {}, {}}); }

std::vector<RangeWriter::Result> RangeWriter::take_results() {
  std::lock_guard lock(mu_);
  ready_.store(false, std::memory_order_release);
  return std::exchange(results_, {});
}

void RangeWriter::submit(Op op) {
  if (!thread_.joinable()) {
    run(op);
    return;
  }
  {
    std::lock_guard lock(mu_);
    ops_.push_back(std::move(op));
  }
  cv_.notify_one();
}

void RangeWriter::post(Result r) {
  {
    std::lock_guard lock(mu_);
    results_.push_back(r);
    ready_.store(true, std::memory_order_release);
  }
  if (wake_) wake_();
}

void RangeWriter::run(Op& op) {
  if (op.kind == Kind::Adopt) {
    open_.push_back(Open{op.file, op.fd, std::move(op.path), 0});
    return;
  }
  auto it =
      std::find_if(open_.begin(), open_.end(), [&](const Open& o) { return o.id == op.file; });
  if (it == open_.end()) {
    // A file already closed: only a result is owed for an append or finish.
    if (op.kind != Kind::Discard) post(Result{op.file, EBADF});
    return;
  }
  switch (op.kind) {
    case Kind::Append: {
      const std::uint8_t* p = op.bytes.data();
      std::size_t left = it->error ? 0 : op.bytes.size();
      while (left > 0) {
        const ssize_t n = ::write(it->fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          it->error = n < 0 ? errno : ENOSPC;
          break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
      }
      post(Result{op.file, it->error});
      return;
    }
    case Kind::Finish: {
      if (::close(it->fd) != 0 && it->error == 0) it->error = errno;
      if (it->error) ::unlink(it->path.c_str());
      const Result r{op.file, it->error};
      open_.erase(it);
      post(r);
      return;
    }
    case Kind::Discard:
      ::close(it->fd);
      ::unlink(it->path.c_str());
      open_.erase(it);
      return;
    case Kind::Adopt:
    case Kind::Stop:
      return;
  }
}

void RangeWriter::loop() {
  for (;;) {
    Op op;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !ops_.empty(); });
      op = std::move(ops_.front());
      ops_.pop_front();
    }
    if (op.kind == Kind::Stop) return;
    run(op);
  }
}

}  // namespace kx_rdp::clipboard
