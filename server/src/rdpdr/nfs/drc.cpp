#include "server/src/rdpdr/nfs/drc.hpp"

namespace quorix::rdpdr::nfs {

bool is_non_idempotent(std::uint32_t proc, const Nfs3Args& args) {
  switch (static_cast<Nfs3Proc>(proc)) {
    case Nfs3Proc::Remove:
    case Nfs3Proc::Rmdir:
    case Nfs3Proc::Rename:
    case Nfs3Proc::Link:
    case Nfs3Proc::Mkdir:
    case Nfs3Proc::Symlink:
    case Nfs3Proc::Mknod:
      return true;
    case Nfs3Proc::Create: {
      const auto* c = std::get_if<CreateArgs>(&args);
      return c && c->mode == 2;
    }
    default:
      return false;
  }
}

std::uint64_t hash_args(base::ByteView args) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t b : args) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

void DuplicateRequestCache::touch(Entry& e) { lru_.splice(lru_.begin(), lru_, e.lru); }

DuplicateRequestCache::Lookup DuplicateRequestCache::begin(const DrcKey& key) {
  std::lock_guard<std::mutex> l(mu_);
  Id id{key.client, key.xid};
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    Entry& e = it->second;
    if (e.proc == key.proc && e.args_hash == key.args_hash) {
      touch(e);
      if (!e.done) return Lookup{Outcome::InProgress, {}};
      return Lookup{Outcome::Replay, e.reply};
    }
    // The xid came back with another call: the old entry is stale.
    lru_.erase(e.lru);
    entries_.erase(it);
  }
  lru_.push_front(id);
  entries_.emplace(id, Entry{key.proc, key.args_hash, false, {}, lru_.begin()});
  while (entries_.size() > capacity_ && !lru_.empty()) {
    entries_.erase(lru_.back());
    lru_.pop_back();
  }
  return Lookup{Outcome::New, {}};
}

void DuplicateRequestCache::complete(const DrcKey& key, base::Bytes reply) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = entries_.find(Id{key.client, key.xid});
  if (it == entries_.end() || it->second.proc != key.proc || it->second.args_hash != key.args_hash)
    return;
  it->second.done = true;
  it->second.reply = std::move(reply);
}

void DuplicateRequestCache::abandon(const DrcKey& key) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = entries_.find(Id{key.client, key.xid});
  if (it == entries_.end() || it->second.done) return;
  lru_.erase(it->second.lru);
  entries_.erase(it);
}

size_t DuplicateRequestCache::size() const {
  std::lock_guard<std::mutex> l(mu_);
  return entries_.size();
}

}  // namespace quorix::rdpdr::nfs
