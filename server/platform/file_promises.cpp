#include "server/platform/file_promises.hpp"

#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace quorix::platform {
namespace {

class LocalFilePromises final : public FilePromises {
 public:
  std::uint64_t present(std::string path, Fill fill) override {
    auto id = next_.fetch_add(1) + 1;
    auto st = std::make_shared<State>();
    st->path = std::move(path);
    st->fill = std::move(fill);
    std::lock_guard lock(mutex_);
    files_[id] = std::move(st);
    return id;
  }
  void remove(const std::vector<std::uint64_t>& ids) override {
    std::vector<std::shared_ptr<State>> gone;
    {
      std::lock_guard lock(mutex_);
      for (auto id : ids) {
        auto it = files_.find(id);
        if (it == files_.end()) continue;
        gone.push_back(std::move(it->second));
        files_.erase(it);
      }
    }
    // Waits for fills in progress, so none writes after its placeholder was withdrawn.
    for (auto& st : gone) std::lock_guard file_lock(st->mutex);
  }
  base::Status coordinate_read(const std::string& path) override {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<State>>> wanted;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, st] : files_) {
        const auto& p = st->path;
        if (p == path || (p.size() > path.size() && p.compare(0, path.size(), path) == 0 &&
                          (p[path.size()] == '/' || path.back() == '/')))
          wanted.emplace_back(id, st);
      }
    }
    base::Status first;
    for (auto& [id, st] : wanted) {
      // A second reader of the same file waits here until the first one's fill is done.
      std::lock_guard file_lock(st->mutex);
      if (st->filled || st->failed) continue;
      auto r = st->fill();
      if (r) {
        st->filled = true;
        continue;
      }
      st->failed = true;
      ::unlink(st->path.c_str());
      {
        std::lock_guard lock(mutex_);
        files_.erase(id);
      }
      if (first) first = std::move(r);
    }
    return first;
  }
  std::size_t size() const override {
    std::lock_guard lock(mutex_);
    return files_.size();
  }

 private:
  struct State {
    std::string path;
    Fill fill;
    std::mutex mutex;
    bool filled = false;
    bool failed = false;
  };
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<State>> files_;
  std::atomic<std::uint64_t> next_{0};
};

}  // namespace

FilePromises& file_promises() {
  static LocalFilePromises promises;
  return promises;
}

}  // namespace quorix::platform
