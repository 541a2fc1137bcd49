#include "server/src/capture/stream_registry.hpp"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace quorix::capture {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<platform::CaptureStream>>> entries;
};
Registry& registry() {
  static Registry r;
  return r;
}
std::atomic<std::uint64_t> g_next_key{1};

}  // namespace

std::uint64_t register_stream(std::shared_ptr<platform::CaptureStream> stream) {
  std::uint64_t key = g_next_key.fetch_add(1);
  std::lock_guard lock(registry().mu);
  registry().entries.emplace_back(key, std::move(stream));
  return key;
}

void unregister_stream(std::uint64_t key) {
  std::vector<std::shared_ptr<platform::CaptureStream>> gone;  // released outside the lock
  std::lock_guard lock(registry().mu);
  auto& e = registry().entries;
  for (auto it = e.begin(); it != e.end();) {
    if (it->first == key) {
      gone.push_back(std::move(it->second));
      it = e.erase(it);
    } else {
      ++it;
    }
  }
}

void stop_all_streams() {
  decltype(Registry::entries) taken;
  {
    std::lock_guard lock(registry().mu);
    taken.swap(registry().entries);
  }
  for (auto& [key, stream] : taken) (void)stream->stop();
}

size_t registered_stream_count() {
  std::lock_guard lock(registry().mu);
  return registry().entries.size();
}

}  // namespace quorix::capture
