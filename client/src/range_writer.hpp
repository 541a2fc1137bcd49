// Writes the downloaded ranges of clipboard files to disk in the order they are handed over,
// either at once on the caller's thread or on a thread of its own so that a slow disk never
// holds the session loop. The writer owns each file it adopts: it appends, closes and, for a
// file given up, removes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/base/bytes.hpp"

namespace kx_rdp::clipboard {

class RangeWriter {
 public:
  // The outcome of one append or finish: errno of the first failure of that file, 0 when fine.
  struct Result {
    std::uint64_t file = 0;
    int error = 0;
  };

  // A writer that runs every operation at once on the caller's thread.
  RangeWriter();
  // A writer with a thread of its own; `wake` is called from that thread after each result.
  explicit RangeWriter(std::function<void()> wake);
  // Runs what is queued (files given up are still removed), then stops the thread.
  ~RangeWriter();
  RangeWriter(const RangeWriter&) = delete;
  RangeWriter& operator=(const RangeWriter&) = delete;

  // Takes over an open file; the id names it in the calls below.
  std::uint64_t adopt(int fd, std::filesystem::path path);
  // Appends the bytes (nothing once a write of this file has failed).
  void append(std::uint64_t file, base::Bytes bytes);
  // Closes the file; a file whose writes or close failed is removed.
  void finish(std::uint64_t file);
  // Closes and removes the file; no result follows.
  void discard(std::uint64_t file);

  // The results since the last call, in order.
  std::vector<Result> take_results();
  // Whether results wait to be taken (safe from any thread).
  bool has_results() const { return ready_.load(std::memory_order_acquire); }

 private:
  enum class Kind : std::uint8_t { Adopt, Append, Finish, Discard, Stop };
  struct Op {
    Kind kind = Kind::Stop;
    std::uint64_t file = 0;
    int fd = -1;
    std::filesystem::path path;
    base::Bytes bytes;
  };
  struct Open {
    std::uint64_t id = 0;
    int fd = -1;
    std::filesystem::path path;
    int error = 0;
  };

  void submit(Op op);
  void run(Op& op);  // on the writing thread (or the caller's, without one)
  void post(Result r);
  void loop();

  std::function<void()> wake_;
  std::uint64_t next_id_ = 1;  // caller's side
  std::vector<Open> open_;     // writing side: the files adopted and not yet closed
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Op> ops_;           // under mu_
  std::vector<Result> results_;  // under mu_
  std::atomic<bool> ready_{false};
  std::thread thread_;
};

}  // namespace kx_rdp::clipboard
