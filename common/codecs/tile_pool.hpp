// The data-parallel pool: a fixed set of threads that, together with the calling thread, run the
// indices 0..count-1 of one job and return when all are done (fork-join, for RemoteFX tiles).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace codecs {

class TilePool {
 public:
  // threads: helper threads beside the caller (0: the caller runs everything).
  explicit TilePool(std::size_t threads);
  ~TilePool();
  TilePool(const TilePool&) = delete;
  TilePool& operator=(const TilePool&) = delete;

  // The process-wide pool: one helper per hardware thread but one.
  static TilePool& shared();

  // Runs fn(i) for every i below count, on the helpers and the calling thread, and returns when
  // every call has returned. fn must not throw. One job at a time: concurrent callers queue.
  void run(std::size_t count, const std::function<void(std::size_t)>& fn);
  std::size_t helpers() const { return threads_.size(); }

 private:
  void worker();
  void drain(const std::function<void(std::size_t)>& fn, std::size_t count);

  std::mutex run_mutex_;  // one job at a time
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(std::size_t)>* fn_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::size_t busy_ = 0;          // helpers inside the current job
  bool open_ = false;             // helpers may still join the current job
  std::uint64_t generation_ = 0;  // bumped for every job
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace codecs
