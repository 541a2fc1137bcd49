// The duplicate-request cache of the NFS server: a retransmitted non-idempotent call (REMOVE,
// RMDIR, RENAME, LINK, MKDIR, SYMLINK, MKNOD, exclusive CREATE) gets the reply its first
// transmission got instead of being run again; one that arrives while the first is still being
// served is dropped (the client retransmits again later). Entries are keyed by the caller's
// address, the xid, the procedure and a hash of the arguments, and the least recently used is
// evicted past the capacity. Thread-safe.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "common/base/bytes.hpp"
#include "server/src/rdpdr/nfs/nfs3_args.hpp"

namespace quorix::rdpdr::nfs {

// True for the calls whose second execution would answer differently from the first.
bool is_non_idempotent(std::uint32_t proc, const Nfs3Args& args);

struct DrcKey {
  std::string client;  // address and port of the caller
  std::uint32_t xid = 0;
  std::uint32_t proc = 0;
  std::uint64_t args_hash = 0;  // hash of the argument bytes (see hash_args)
};
std::uint64_t hash_args(base::ByteView args);

class DuplicateRequestCache {
 public:
  explicit DuplicateRequestCache(size_t capacity) : capacity_(capacity) {}

  enum class Outcome { New, InProgress, Replay };
  struct Lookup {
    Outcome outcome = Outcome::New;
    base::Bytes reply;  // with Replay
  };
  // A new call is recorded as in progress; a known one is reported with its state.
  Lookup begin(const DrcKey& key);
  // Stores the reply of a call begun with New.
  void complete(const DrcKey& key, base::Bytes reply);
  // Forgets a call whose execution was abandoned (so a retransmission runs it).
  void abandon(const DrcKey& key);
  size_t size() const;

 private:
  using Id = std::tuple<std::string, std::uint32_t>;
  struct Entry {
    std::uint32_t proc = 0;
    std::uint64_t args_hash = 0;
    bool done = false;
    base::Bytes reply;
    std::list<Id>::iterator lru;
  };
  void touch(Entry& e);
  size_t capacity_;
  mutable std::mutex mu_;
  std::map<Id, Entry> entries_;
  std::list<Id> lru_;  // most recent first
};

}  // namespace quorix::rdpdr::nfs
