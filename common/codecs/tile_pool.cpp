#include "common/codecs/tile_pool.hpp"

namespace codecs {

TilePool::TilePool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { worker(); });
}

TilePool::~TilePool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

TilePool& TilePool::shared() {
  static TilePool pool([] {
    const unsigned n = std::thread::hardware_concurrency();
    return n > 1 ? static_cast<std::size_t>(n - 1) : std::size_t{0};
  }());
  return pool;
}

void TilePool::drain(const std::function<void(std::size_t)>& fn, std::size_t count) {
  for (;;) {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= count) return;
    fn(i);
  }
}

void TilePool::worker() {
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || (open_ && generation_ != seen); });
    if (stopping_) return;
    seen = generation_;
    const auto* fn = fn_;
    const std::size_t count = count_;
    ++busy_;
    lock.unlock();
    drain(*fn, count);
    lock.lock();
    if (--busy_ == 0) done_.notify_all();
  }
}

void TilePool::run(std::size_t count, const std::function<void(std::size_t)>& fn) {
  if (count == 0) return;
  std::lock_guard job(run_mutex_);
  if (threads_.empty() || count == 1) {
    for (std::size_t i = 0; i < count; ++i) fn(i);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    fn_ = &fn;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    ++generation_;
    open_ = true;
  }
  wake_.notify_all();
  drain(fn, count);
  // Every index has been taken: close the job to latecomers and wait for the helpers inside it.
  std::unique_lock lock(mutex_);
  open_ = false;
  done_.wait(lock, [&] { return busy_ == 0; });
  fn_ = nullptr;
}

}  // namespace codecs
