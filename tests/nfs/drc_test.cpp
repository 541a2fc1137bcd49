#include "server/src/rdpdr/nfs/drc.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quorix::rdpdr::nfs;
using base::Bytes;
using Outcome = DuplicateRequestCache::Outcome;

DrcKey key(std::uint32_t xid, std::uint32_t proc = 12, std::uint64_t hash = 1,
           std::string client = "127.0.0.1:900") {
  return DrcKey{std::move(client), xid, proc, hash};
}

TEST(DuplicateRequestCache, RetransmissionsGetTheFirstReply) {
  DuplicateRequestCache c(4);
  EXPECT_EQ(c.begin(key(1)).outcome, Outcome::New);
  EXPECT_EQ(c.begin(key(1)).outcome, Outcome::InProgress);  // still running: dropped
  c.complete(key(1), Bytes{1, 2, 3});
  auto again = c.begin(key(1));
  EXPECT_EQ(again.outcome, Outcome::Replay);
  EXPECT_EQ(again.reply, (Bytes{1, 2, 3}));
  // The same xid from another client, or with other arguments or procedure, is a new call.
  EXPECT_EQ(c.begin(key(1, 12, 1, "127.0.0.1:901")).outcome, Outcome::New);
  EXPECT_EQ(c.begin(key(1, 12, 2)).outcome, Outcome::New);
  EXPECT_EQ(c.begin(key(1, 12, 2)).outcome, Outcome::InProgress);
  // An abandoned call runs again when retransmitted.
  c.abandon(key(1, 12, 2));
  EXPECT_EQ(c.begin(key(1, 12, 2)).outcome, Outcome::New);
}

TEST(DuplicateRequestCache, LeastRecentlyUsedIsEvicted) {
  DuplicateRequestCache c(3);
  for (std::uint32_t x = 1; x <= 3; ++x) {
    c.begin(key(x));
    c.complete(key(x), Bytes{static_cast<std::uint8_t>(x)});
  }
  EXPECT_EQ(c.begin(key(1)).outcome, Outcome::Replay);  // 1 is now the most recent
  EXPECT_EQ(c.begin(key(4)).outcome, Outcome::New);     // evicts 2
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.begin(key(3)).outcome, Outcome::Replay);
  EXPECT_EQ(c.begin(key(1)).outcome, Outcome::Replay);
  EXPECT_EQ(c.begin(key(2)).outcome, Outcome::New);  // forgotten
}

TEST(DuplicateRequestCache, WhichCallsAreCached) {
  struct Case {
    Nfs3Proc proc;
    Nfs3Args args;
    bool cached;
  } cases[] = {
      {Nfs3Proc::Remove, DirOpOnly{}, true},
      {Nfs3Proc::Rmdir, DirOpOnly{}, true},
      {Nfs3Proc::Rename, RenameArgs{}, true},
      {Nfs3Proc::Link, LinkArgs{}, true},
      {Nfs3Proc::Mkdir, MkdirArgs{}, true},
      {Nfs3Proc::Symlink, SymlinkArgs{}, true},
      {Nfs3Proc::Create, CreateArgs{{}, 2, {}, {}}, true},
      {Nfs3Proc::Create, CreateArgs{{}, 0, {}, {}}, false},
      {Nfs3Proc::Write, WriteArgs{}, false},
      {Nfs3Proc::Read, ReadArgs{}, false},
      {Nfs3Proc::Getattr, FhArgs{}, false},
  };
  for (auto& c : cases)
    EXPECT_EQ(is_non_idempotent(static_cast<std::uint32_t>(c.proc), c.args), c.cached)
        << static_cast<int>(c.proc);
  EXPECT_NE(hash_args(Bytes{1, 2}), hash_args(Bytes{2, 1}));
}

}  // namespace
