// The server's device I/O: the channel's set-up and completion routing, the request round trips
// with their errors and time limit, the handle cache (LRU of 16) and listings, against a
// scripted client.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "common/rdp/rdpdr/fscc.hpp"
#include "tests/rdpdr_server/harness.hpp"

namespace {

using namespace rdpdr_test;
using namespace std::chrono_literals;
using quorix::rdpdr::HandleMode;
namespace fsc = rdp::rdpdr::fscc;

dr::DeviceIoResponse ok(const dr::DeviceIoRequest& io, dr::NtStatus st = dr::STATUS_SUCCESS) {
  return dr::DeviceIoResponse{io.device_id, io.completion_id, st};
}

// A client that opens anything (file ids from 100 up), closes, reads "data", writes all, and
// fails what `fail` says.
struct ScriptedDrive {
  std::atomic<std::uint32_t> next_fid{100};
  std::function<std::optional<dr::IoCompletion>(const dr::DriveIoRequest&)> override_fn;
  std::optional<dr::IoCompletion> operator()(const dr::DriveIoRequest& req) {
    if (override_fn)
      if (auto c = override_fn(req)) return c;
    const auto& io = dr::io_header(req);
    if (std::holds_alternative<dr::DeviceCreateRequest>(req))
      return dr::DeviceCreateResponse{ok(io), next_fid++, 1};
    if (std::holds_alternative<dr::DeviceCloseRequest>(req)) return dr::DeviceCloseResponse{ok(io)};
    if (auto* r = std::get_if<dr::DeviceReadRequest>(&req))
      return dr::DeviceReadResponse{ok(io),
                                    base::Bytes(std::min<std::uint32_t>(r->length, 4), 'd')};
    if (auto* w = std::get_if<dr::DeviceWriteRequest>(&req))
      return dr::DeviceWriteResponse{ok(io), static_cast<std::uint32_t>(w->data.size())};
    if (std::holds_alternative<dr::InformationRequest>(req))
      return dr::BufferResponse{ok(io), dr::BufferReplyKind::SetInformation, 0, {}};
    if (std::holds_alternative<dr::QueryDirectoryRequest>(req))
      return dr::BufferResponse{
          ok(io, dr::STATUS_NO_MORE_FILES), dr::BufferReplyKind::QueryDirectory, 0, {}};
    return dr::EmptyResponse{ok(io, dr::STATUS_NOT_SUPPORTED)};
  }
};

template <class T>
std::vector<T> of_kind(const std::vector<dr::DriveIoRequest>& reqs) {
  std::vector<T> out;
  for (auto& r : reqs)
    if (auto* p = std::get_if<T>(&r)) out.push_back(*p);
  return out;
}

// Waits until the pump has seen `n` closes (background closes are not awaited by the caller).
void wait_for_closes(Session& s, size_t n) {
  for (int i = 0; i < 200 && of_kind<dr::DeviceCloseRequest>(s.requests()).size() < n; ++i)
    std::this_thread::sleep_for(5ms);
}

TEST(RdpdrServerChannel, SetUpDevicesAndCompletionIds) {
  Session s;
  ScriptedDrive drive;
  s.connect_scripted(std::ref(drive));
  EXPECT_EQ(s.devices(), (std::vector<dr::AnnouncedDevice>{{"share", 8, 1}}));
  EXPECT_EQ(s.backend().client_id(), 1u);
  // Ids count from 0 per connection.
  ASSERT_TRUE(s.io().create_file(1, "\\a", false).ok());
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(dr::io_header(reqs[0]).completion_id, 0u);
  EXPECT_EQ(dr::io_header(reqs[1]).completion_id, 1u);
  auto c = std::get<dr::DeviceCreateRequest>(reqs[0]);
  EXPECT_EQ(c.desired_access, 0x0012019Fu);
  EXPECT_EQ(c.create_disposition, dr::FILE_OPEN_IF);
  EXPECT_EQ(c.create_options, 0x60u);
  EXPECT_EQ(c.shared_access, 7u);
  EXPECT_EQ(c.path, "\\a");
  EXPECT_EQ(std::get<dr::DeviceCloseRequest>(reqs[1]).io.file_id, 100u);
  // Nothing waits after the round trips.
  std::lock_guard l(s.router()->mutex);
  EXPECT_TRUE(s.router()->waiters.empty());
}

TEST(RdpdrServerChannel, CompletionsWithoutWaiterAndShortOnesAreDropped) {
  Session s;
  s.connect_scripted([](const dr::DriveIoRequest&) { return std::nullopt; });
  // An unknown id and a short completion change nothing and do not fail the channel.
  EXPECT_TRUE(s.backend().process(base::from_hex("72444349 01000000 63000000 00000000")).ok());
  EXPECT_TRUE(s.backend().process(base::from_hex("72444349 0100")).ok());
  // A waiter whose caller gave up: the bytes are dropped quietly and the entry removed.
  auto [tx, rx] = runtime::oneshot<base::Bytes>();
  {
    std::lock_guard l(s.router()->mutex);
    s.router()->waiters[5] = std::move(tx);
  }
  { auto gone = std::move(rx); }
  EXPECT_TRUE(s.backend().process(base::from_hex("72444349 01000000 05000000 00000000")).ok());
  std::lock_guard l(s.router()->mutex);
  EXPECT_TRUE(s.router()->waiters.empty());
}

TEST(RdpdrServerIo, StatusesAndTheirTexts) {
  Session s;
  ScriptedDrive drive;
  drive.override_fn = [](const dr::DriveIoRequest& r) -> std::optional<dr::IoCompletion> {
    if (auto* c = std::get_if<dr::DeviceCreateRequest>(&r);
        c && c->create_disposition == dr::FILE_CREATE)
      return dr::DeviceCreateResponse{ok(c->io, dr::STATUS_OBJECT_NAME_COLLISION), 0, 0};
    if (auto* c = std::get_if<dr::DeviceCloseRequest>(&r))
      return dr::DeviceCloseResponse{ok(c->io, dr::STATUS_ACCESS_DENIED)};
    return std::nullopt;
  };
  s.connect_scripted(std::ref(drive));
  auto st = s.io().create_file(1, "\\x", true);
  ASSERT_FALSE(st.ok());
  auto status = quorix::rdpdr::rdpdr_status_of(st.error());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->op, "create(\\x)");
  EXPECT_EQ(status->status, dr::STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(st.error().message(),
            "RDPDR create(\\x) failed: " + dr::nt_status_text(dr::STATUS_OBJECT_NAME_COLLISION));
  // A close answered with a failure still succeeds.
  EXPECT_TRUE(s.io().close(1, 7).ok());
}

TEST(RdpdrServerIo, UnansweredRequestsTimeOutAndClosedChannelsFail) {
  Session s(100ms);
  s.connect_scripted([](const dr::DriveIoRequest&) { return std::nullopt; });
  auto t0 = std::chrono::steady_clock::now();
  auto r = s.io().read_file(1, "\\f", 0, 10);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(quorix::rdpdr::is_timed_out(r.error()));
  EXPECT_FALSE(quorix::rdpdr::rdpdr_status_of(r.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  {
    std::lock_guard l(s.router()->mutex);
    EXPECT_TRUE(s.router()->waiters.empty());  // the timed-out waiter is not left behind
  }
  // The session's event receiver gone: every request fails with the channel text.
  auto [tx, rx] = tessel::create_server_event_channel();
  quorix::rdpdr::DriveIo io(tessel::RdpdrHandle{tx, std::make_shared<tessel::IoRouter>(),
                                                std::make_shared<tessel::HandleCache>()});
  { auto gone = std::move(rx); }
  auto c = io.create(1, "\\", 1, 1, 1);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "RDPDR event channel closed");
  EXPECT_FALSE(io.close(1, 1).ok());
}

TEST(RdpdrServerIo, HandleCacheKeepsSixteenAndEvictsTheLeastRecentlyUsed) {
  Session s;
  ScriptedDrive drive;
  s.connect_scripted(std::ref(drive));
  auto path = [](int i) { return "\\f" + std::to_string(i); };
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(s.io().read_file(1, path(i), 0, 4).ok());
  EXPECT_EQ(s.io().cached_handles(), 16u);
  ASSERT_TRUE(s.io().read_file(1, path(0), 0, 4).ok());  // a hit: f0 is now the most recent
  s.clear_requests();
  ASSERT_TRUE(s.io().read_file(1, path(16), 0, 4).ok());  // the seventeenth evicts f1 (id 101)
  EXPECT_EQ(s.io().cached_handles(), 16u);
  wait_for_closes(s, 1);
  auto closes = of_kind<dr::DeviceCloseRequest>(s.requests());
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].io.file_id, 101u);
  {
    std::lock_guard l(s.cache()->mutex);
    EXPECT_EQ(s.cache()->handles.size(), 16u);
    EXPECT_FALSE(s.cache()->handles.contains(101));
  }
  // f0 still cached: a read costs one request; f1 needs a new create.
  s.clear_requests();
  ASSERT_TRUE(s.io().read_file(1, path(0), 0, 4).ok());
  EXPECT_EQ(s.requests().size(), 1u);
  s.clear_requests();
  ASSERT_TRUE(s.io().read_file(1, path(1), 0, 4).ok());
  EXPECT_EQ(of_kind<dr::DeviceCreateRequest>(s.requests()).size(), 1u);
  // Read and write handles are separate keys; rename and remove drop every handle of the path.
  ASSERT_TRUE(s.io().write_file(1, path(1), 0, base::Bytes{1, 2}).ok());
  ASSERT_TRUE(s.io().rename(1, path(1), "\\g").ok());
  ASSERT_TRUE(s.io().remove(1, path(0), false).ok());
  std::lock_guard l(s.cache()->mutex);
  for (auto& [fid, p] : s.cache()->handles) {
    EXPECT_NE(p, path(1));
    EXPECT_NE(p, path(0));
  }
}

TEST(RdpdrServerIo, FailedReadDropsItsHandle) {
  Session s;
  ScriptedDrive drive;
  std::atomic<bool> fail_read{true};
  drive.override_fn = [&](const dr::DriveIoRequest& r) -> std::optional<dr::IoCompletion> {
    if (auto* rd = std::get_if<dr::DeviceReadRequest>(&r); rd && fail_read.exchange(false))
      return dr::DeviceReadResponse{ok(rd->io, dr::STATUS_UNSUCCESSFUL), {}};
    return std::nullopt;
  };
  s.connect_scripted(std::ref(drive));
  auto r = s.io().read_file(1, "\\f", 0, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(quorix::rdpdr::rdpdr_status_of(r.error())->op, "read");
  EXPECT_EQ(s.io().cached_handles(), 0u);
  wait_for_closes(s, 1);
  EXPECT_EQ(of_kind<dr::DeviceCloseRequest>(s.requests()).size(), 1u);
  s.clear_requests();
  EXPECT_EQ(s.io().read_file(1, "\\f", 0, 4).value(), base::Bytes(4, 'd'));
  EXPECT_EQ(of_kind<dr::DeviceCreateRequest>(s.requests()).size(), 1u);
}

TEST(RdpdrServerIo, ListingsAndCompositeRequests) {
  Session s;
  ScriptedDrive drive;
  std::mutex mu;
  std::vector<base::Bytes> listing;  // buffers answered in order, then NO_MORE_FILES
  size_t next = 0;
  drive.override_fn = [&](const dr::DriveIoRequest& r) -> std::optional<dr::IoCompletion> {
    auto* q = std::get_if<dr::QueryDirectoryRequest>(&r);
    if (!q) return std::nullopt;
    std::lock_guard l(mu);
    if (next >= listing.size()) return std::nullopt;
    return dr::BufferResponse{ok(q->io), dr::BufferReplyKind::QueryDirectory, 0, listing[next++]};
  };
  auto entry = [](std::string name, std::int64_t eof, bool dir) {
    fsc::DirectoryEntry e;
    e.file_name = std::move(name);
    e.end_of_file = eof;
    e.file_attributes = dir ? fsc::FILE_ATTRIBUTE_DIRECTORY : fsc::FILE_ATTRIBUTE_ARCHIVE;
    return fsc::encode_directory_entry(fsc::FileDirectoryInformation, e).value();
  };
  s.connect_scripted(std::ref(drive));

  // The first query already ends the listing: empty, not an error.
  EXPECT_TRUE(s.io().list_dir(1, "\\").value().empty());
  auto reqs = s.requests();
  auto queries = of_kind<dr::QueryDirectoryRequest>(reqs);
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].path, "\\*");
  EXPECT_EQ(queries[0].initial_query, 1);
  EXPECT_EQ(std::get<dr::DeviceCreateRequest>(reqs[0]).desired_access, 0x81u);

  {
    std::lock_guard l(mu);
    listing = {entry(".", 0, true),     entry("..", 0, true),    entry("a", 5, false),
               entry("d", 0, true),     entry("neg", -3, false), base::Bytes{1, 2, 3},
               entry("never", 1, false)};
    next = 0;
  }
  s.clear_requests();
  auto list = s.io().list_dir(1, "\\dir").value();
  EXPECT_EQ(list, (std::vector<quorix::rdpdr::ListedEntry>{
                      {"a", 5, false, {}, {}}, {"d", 0, true, {}, {}}, {"neg", 0, false, {}, {}}}));
  queries = of_kind<dr::QueryDirectoryRequest>(s.requests());
  ASSERT_EQ(queries.size(), 6u);
  EXPECT_EQ(queries[0].path, "\\dir\\*");
  EXPECT_EQ(queries[1].initial_query, 0);
  EXPECT_TRUE(queries[1].path.empty());
  EXPECT_EQ(of_kind<dr::DeviceCloseRequest>(s.requests()).size(), 1u);

  // set_len caps the length; remove and rename send their information classes.
  s.clear_requests();
  ASSERT_TRUE(s.io().set_len(1, "\\a", ~std::uint64_t{0}).ok());
  ASSERT_TRUE(s.io().remove(1, "\\d", true).ok());
  ASSERT_TRUE(s.io().rename(1, "\\a", "\\b\\c").ok());
  auto infos = of_kind<dr::InformationRequest>(s.requests());
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(
      std::get<fsc::EndOfFileInformation>(fsc::decode_file_information(20, infos[0].buffer).value())
          .end_of_file,
      std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(infos[1].fs_information_class, fsc::FileDispositionInformation);
  auto rename =
      std::get<fsc::RenameInformation>(fsc::decode_file_information(10, infos[2].buffer).value());
  EXPECT_EQ(rename.file_name, "\\b\\c");
  EXPECT_EQ(rename.replace_if_exists, 1);
  auto creates = of_kind<dr::DeviceCreateRequest>(s.requests());
  ASSERT_EQ(creates.size(), 3u);
  EXPECT_EQ(creates[1].desired_access, 0x00110000u);
  EXPECT_EQ(creates[1].create_options, dr::FILE_DIRECTORY_FILE);
  EXPECT_EQ(creates[2].create_options, 0x20u);
}

// Names from the client's drive that the surface would refuse are left out of a listing, so
// the local NFS client never sees them; the others keep their order.
TEST(RdpdrServerIo, ListingsSkipNamesTheSurfaceRefuses) {
  Session s;
  ScriptedDrive drive;
  std::mutex mu;
  std::vector<base::Bytes> listing;
  size_t next = 0;
  drive.override_fn = [&](const dr::DriveIoRequest& r) -> std::optional<dr::IoCompletion> {
    auto* q = std::get_if<dr::QueryDirectoryRequest>(&r);
    if (!q) return std::nullopt;
    std::lock_guard l(mu);
    if (next >= listing.size()) return std::nullopt;
    return dr::BufferResponse{ok(q->io), dr::BufferReplyKind::QueryDirectory, 0, listing[next++]};
  };
  s.connect_scripted(std::ref(drive));
  const std::vector<std::pair<std::string, bool>> names{
      {"first.txt", true},
      {"a/b", false},
      {"line\nbreak", false},
      {"", false},
      {std::string(2000, 'x'), false},
      {std::string(256, 'y'), false},
      {std::string(255, 'z'), true},
      {"back\\slash", false},
      {"c:d", false},
      {"tab\there", false},
      {"del\x7f", false},
      {"grüße ✓", true},
      {"last", true},
  };
  std::vector<quorix::rdpdr::ListedEntry> want;
  {
    std::lock_guard l(mu);
    for (const auto& [name, kept] : names) {
      fsc::DirectoryEntry e;
      e.file_name = name;
      e.end_of_file = 1;
      e.file_attributes = fsc::FILE_ATTRIBUTE_ARCHIVE;
      auto encoded = fsc::encode_directory_entry(fsc::FileDirectoryInformation, e);
      ASSERT_TRUE(encoded.ok()) << name.size();
      listing.push_back(*encoded);
      if (kept) want.push_back({name, 1, false, {}, {}});
    }
  }
  auto list = s.io().list_dir(1, "\\").value();
  EXPECT_EQ(list, want);
}

TEST(RdpdrServerIo, ConcurrentRoundTripsKeepTheirAnswers) {
  Session s;
  ScriptedDrive drive;
  drive.override_fn = [](const dr::DriveIoRequest& r) -> std::optional<dr::IoCompletion> {
    if (auto* rd = std::get_if<dr::DeviceReadRequest>(&r))
      return dr::DeviceReadResponse{ok(rd->io),
                                    base::Bytes(8, static_cast<std::uint8_t>(rd->offset))};
    return std::nullopt;
  };
  s.connect_scripted(std::ref(drive));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto off = static_cast<std::uint8_t>(t * 16 + i % 16);
        auto r = s.io().read_file(1, "\\f" + std::to_string(t), off, 8);
        if (r && *r == base::Bytes(8, off)) ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 400);
}

}  // namespace
