// File transfer over the clipboard channel: the server's files announced and served by size and
// range (locks honoured, unencodable lists never served), and the client's files pasted through
// the real backend with a scripted client answering its requests (byte for byte, all or nothing,
// failures and disconnects ending a paste at once).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "common/rdp/cliprdr/cliprdr.hpp"
#include "server/src/clipboard/clipboard.hpp"
#include "server/src/clipboard/process_state.hpp"
#include "tests/auth_guard/capture_sink.hpp"

namespace {

namespace cb = rdp::cliprdr;
namespace fs = std::filesystem;
using namespace quorix::clipboard;
using quorix::platform::SimPasteboard;
using namespace std::chrono_literals;

base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void spit(const fs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/kx-clipfiles-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string pseudo_random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// ---- the server's files -----------------------------------------------------------------

TEST(ClipboardFiles, CopiedFilesAndFoldersAreListedWithTheirChain) {
  TempDir t;
  spit(t.path / "ten.txt", "0123456789");
  fs::create_directories(t.path / "dir" / "sub");
  spit(t.path / "dir" / "b.bin", "bb");
  spit(t.path / "dir" / "sub" / "c.bin", "c");
  fs::create_symlink(t.path / "ten.txt", t.path / "dir" / "link");
  fs::create_symlink(t.path / "ten.txt", t.path / "alias");
  auto files = scan_file_urls("file://" + (t.path / "alias").string() + "\r\n# comment\nfile://" +
                              (t.path / "dir").string() + "\nhttp://x/y\n");
  std::vector<std::string> got;
  for (const auto& e : files.entries)
    got.push_back(e.relative_path.value_or("") + "|" + e.name + "|" +
                  (e.is_directory() ? "dir" : std::to_string(*e.size)));
  // The copied link stands for its target; a link inside a folder is skipped.
  EXPECT_EQ(got, (std::vector<std::string>{"|ten.txt|10", "|dir|dir", "dir|b.bin|2", "dir|sub|dir",
                                           "dir\\sub|c.bin|1"}));
  ASSERT_EQ(files.paths.size(), 5u);
  EXPECT_EQ(files.paths[0], (t.path / "ten.txt").string());
  // Percent-encoded names are decoded.
  spit(t.path / "a b%.txt", "x");
  auto enc = scan_file_urls("file://" + t.path.string() + "/a%20b%25.txt");
  ASSERT_EQ(enc.entries.size(), 1u);
  EXPECT_EQ(enc.entries[0].name, "a b%.txt");
}

// The backend over a sim pasteboard, with the session's event channel.
struct Bench {
  SimPasteboard pasteboard;
  std::unique_ptr<ClipboardFactory> factory;
  std::unique_ptr<tessel::StaticChannelBackend> backend;
  tessel::ServerEventReceiver events;
  TempDir tmp;
  explicit Bench(std::chrono::milliseconds timeout = 5s, bool lazy = false, bool can_lock = true) {
    factory = std::make_unique<ClipboardFactory>(pasteboard, true, lazy);
    auto& s = *factory->shared();
    s.stopped = true;
    s.list_settle = 0ms;  // the scripted client answers at once
    s.paste_parent = tmp.path;
    s.response_timeout = timeout;
    auto [tx, rx] = tessel::create_server_event_channel();
    events = std::move(rx);
    s.sender = std::move(tx);
    backend = factory->build_cliprdr_backend();
    EXPECT_TRUE(backend->start());
    feed(cb::encode_capabilities(
        {cb::CB_CAPS_VERSION_2, cb::CB_USE_LONG_FORMAT_NAMES | cb::CB_STREAM_FILECLIP_ENABLED |
                                    (can_lock ? cb::CB_CAN_LOCK_CLIPDATA : 0u)}));
  }
  std::vector<cb::ClipPdu> feed(const base::Bytes& pdu) {
    auto out = backend->process(pdu);
    EXPECT_TRUE(out) << (out ? "" : out.error().to_string());
    keep.push_back(out ? std::move(*out) : std::vector<rdp::SvcMessage>{});
    std::vector<cb::ClipPdu> pdus;
    for (const auto& m : keep.back()) pdus.push_back(*cb::decode_header(m.data));
    return pdus;
  }
  // The server's own announcement of what the pasteboard holds.
  std::vector<cb::ClipboardFormat> announce() {
    EXPECT_TRUE(read_pasteboard(*factory->shared()));
    auto ev = events.try_recv();
    EXPECT_TRUE(ev);
    if (!ev) return {};
    std::vector<rdp::SvcMessage>* m = nullptr;
    if (auto* c = std::get_if<tessel::event::ClipboardFileCopy>(&*ev)) m = &c->messages;
    if (auto* c = std::get_if<tessel::event::Clipboard>(&*ev)) m = &c->messages;
    EXPECT_TRUE(m);
    return *cb::decode_format_list(*cb::decode_header(m->at(0).data), true);
  }
  cb::FileContentsResponse contents(cb::FileContentsRequest r) {
    auto out = feed(cb::encode_file_contents_request(r));
    EXPECT_EQ(out.size(), 1u);
    return *cb::decode_file_contents_response(out.at(0));
  }
  void copy_urls(const std::string& urls) {
    quorix::platform::PasteboardItems items;
    items.emplace(std::string(quorix::platform::kPbFileUrl), bytes(urls));
    pasteboard.write(items);
  }
  ~Bench() {
    backend.reset();
    while (factory->shared()->pastes_running.load() > 0) std::this_thread::sleep_for(1ms);
  }
  std::vector<std::vector<rdp::SvcMessage>> keep;
};

TEST(ClipboardFiles, SizeAndRangeRequestsAreAnsweredFromDisk) {
  TempDir t;
  spit(t.path / "ten", "0123456789");
  auto big = pseudo_random(9 << 20, 1);
  spit(t.path / "big", big);
  fs::create_directories(t.path / "folder");
  spit(t.path / "gone", "x");
  ASSERT_EQ(::mkfifo((t.path / "fifo").c_str(), 0600), 0);
  std::vector<std::string> paths = {(t.path / "ten").string(), (t.path / "big").string(),
                                    (t.path / "folder").string(), (t.path / "gone").string(),
                                    (t.path / "fifo").string()};
  fs::remove(t.path / "gone");
  // Through the backend's decoder, as the channel delivers them.
  Bench b;
  {
    std::lock_guard lock(b.factory->shared()->file_paths_mutex);
    b.factory->shared()->file_paths = paths;
  }
  struct Case {
    const char* what;
    cb::FileContentsRequest req;
    bool ok;
    std::string data;
  } cases[] = {
      {"size", {5, 0, cb::FILECONTENTS_SIZE, 0, 8, {}}, true, std::string("\x0a\0\0\0\0\0\0\0", 8)},
      {"both flags: size",
       {5, 0, cb::FILECONTENTS_SIZE | cb::FILECONTENTS_RANGE, 0, 8, {}},
       true,
       std::string("\x0a\0\0\0\0\0\0\0", 8)},
      {"range at 8", {5, 0, cb::FILECONTENTS_RANGE, 8, 10, {}}, true, "89"},
      {"range at the end", {5, 0, cb::FILECONTENTS_RANGE, 10, 10, {}}, true, ""},
      {"range past the end", {5, 0, cb::FILECONTENTS_RANGE, 99, 10, {}}, true, ""},
      {"8 MiB asked", {5, 1, cb::FILECONTENTS_RANGE, 1, 8 << 20, {}}, true, big.substr(1, 4 << 20)},
      {"folder", {5, 2, cb::FILECONTENTS_SIZE, 0, 8, {}}, false, ""},
      {"deleted file", {5, 3, cb::FILECONTENTS_RANGE, 0, 8, {}}, false, ""},
      {"index -1", {5, -1, cb::FILECONTENTS_SIZE, 0, 8, {}}, false, ""},
      {"index = length", {5, 5, cb::FILECONTENTS_SIZE, 0, 8, {}}, false, ""},
      // A path that became a FIFO after the announcement never blocks the session.
      {"fifo range", {5, 4, cb::FILECONTENTS_RANGE, 0, 8, {}}, false, ""},
      {"fifo size", {5, 4, cb::FILECONTENTS_SIZE, 0, 8, {}}, false, ""},
      {"no flag", {5, 0, 0, 0, 8, {}}, false, ""},
      {"no flag, other bits", {5, 0, 0x10, 0, 8, {}}, false, ""},
      {"size asking 4 bytes",
       {5, 0, cb::FILECONTENTS_SIZE, 0, 4, {}},
       true,
       std::string("\x0a\0\0\0\0\0\0\0", 8)},
      {"size asking 0 bytes, both flags",
       {5, 0, cb::FILECONTENTS_SIZE | cb::FILECONTENTS_RANGE, 0, 0, {}},
       true,
       std::string("\x0a\0\0\0\0\0\0\0", 8)},
  };
  for (const auto& c : cases) {
    auto out = b.feed(cb::encode_file_contents_request(c.req));
    ASSERT_EQ(out.size(), 1u) << c.what;
    auto r = cb::decode_file_contents_response(out[0]);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->ok, c.ok) << c.what;
    EXPECT_EQ(r->stream_id, 5u) << c.what;
    EXPECT_EQ(std::string(r->data.begin(), r->data.end()), c.data) << c.what;
  }
}

TEST(ClipboardFiles, AnnouncedListIsServedAndLocksKeepTheirSnapshot) {
  Bench b;
  TempDir t;
  spit(t.path / "first", "1111");
  spit(t.path / "second", "22");
  b.copy_urls("file://" + (t.path / "first").string());
  EXPECT_EQ(b.announce(),
            (std::vector<cb::ClipboardFormat>{{kFileListFormatId, "FileGroupDescriptorW"}}));
  auto list = b.feed(cb::encode_format_data_request(kFileListFormatId));
  ASSERT_EQ(list.size(), 1u);
  auto files = cb::decode_file_list(cb::decode_format_data_response(list[0])->data);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].name, "first");
  EXPECT_EQ((*files)[0].size, 4u);

  // The client locks the list; a new copy replaces what unlocked requests see.
  b.feed(cb::encode_lock_clipdata(7));
  b.copy_urls("file://" + (t.path / "second").string());
  b.announce();
  EXPECT_EQ(b.contents({1, 0, cb::FILECONTENTS_RANGE, 0, 100, 7}).data, bytes("1111"));
  EXPECT_EQ(b.contents({2, 0, cb::FILECONTENTS_RANGE, 0, 100, {}}).data, bytes("22"));
  b.feed(cb::encode_unlock_clipdata(7));
  EXPECT_EQ(b.contents({3, 0, cb::FILECONTENTS_RANGE, 0, 100, 7}).data, bytes("22"));

  // A list that cannot be encoded (a folder chain and name beyond 259 UTF-16 units) is not
  // announced and leaves the served list as it was.
  auto deep = t.path / "d" / std::string(200, 'a');
  fs::create_directories(deep);
  spit(deep / std::string(100, 'b'), "y");
  b.copy_urls("file://" + (t.path / "d").string() + "\nfile://" + (t.path / "first").string());
  EXPECT_TRUE(read_pasteboard(*b.factory->shared()));
  EXPECT_FALSE(b.events.try_recv());
  EXPECT_EQ(b.contents({4, 0, cb::FILECONTENTS_RANGE, 0, 100, {}}).data, bytes("22"));
}

// ---- the client's files -----------------------------------------------------------------

// A scripted client: answers the paste's file contents requests from `files` (by list index)
// until the paste ends, recording every request.
struct ScriptedClient {
  Bench& b;
  std::map<std::int32_t, std::string> files;
  std::vector<cb::FileContentsRequest> requests;
  std::function<std::optional<cb::FileContentsResponse>(const cb::FileContentsRequest&)> answer;
  void run(std::chrono::seconds limit = 20s, std::function<bool()> more = nullptr) {
    auto end = std::chrono::steady_clock::now() + limit;
    if (!more) more = [&] { return b.factory->shared()->pastes_running.load() > 0; };
    while (more() && std::chrono::steady_clock::now() < end) {
      auto ev = b.events.try_recv();
      if (!ev) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      auto* c = std::get_if<tessel::event::Clipboard>(&*ev);
      ASSERT_TRUE(c);
      for (const auto& m : c->messages) {
        auto r = *cb::decode_file_contents_request(*cb::decode_header(m.data));
        requests.push_back(r);
        std::optional<cb::FileContentsResponse> resp;
        if (answer) resp = answer(r);
        if (!resp) {
          const auto& f = files.at(r.lindex);
          if (r.is_size()) {
            b.feed(cb::encode_file_size_response(r.stream_id, f.size()));
            continue;
          }
          auto part = f.substr(std::min<std::size_t>(r.position, f.size()), r.cb_requested);
          resp = cb::FileContentsResponse{true, r.stream_id, bytes(part)};
        }
        if (resp->stream_id != 0) b.feed(cb::encode_file_contents_response(*resp));
      }
    }
    ASSERT_FALSE(more()) << "paste did not end";
  }
};

cb::FileDescriptor file(std::string name, std::optional<std::string> rel,
                        std::optional<std::uint64_t> size) {
  cb::FileDescriptor d;
  d.name = std::move(name);
  d.relative_path = std::move(rel);
  d.attributes = cb::FILE_ATTRIBUTE_ARCHIVE;
  d.size = size;
  return d;
}
cb::FileDescriptor folder(std::string name, std::optional<std::string> rel) {
  cb::FileDescriptor d;
  d.name = std::move(name);
  d.relative_path = std::move(rel);
  d.attributes = cb::FILE_ATTRIBUTE_DIRECTORY;
  return d;
}

// The client copies `list`; the server asks for it and gets it.
void offer(Bench& b, const std::vector<cb::FileDescriptor>& list) {
  auto out = b.feed(cb::encode_format_list(
      std::vector<cb::ClipboardFormat>{{0xC0AB, "FileGroupDescriptorW"}, {cb::CF_UNICODETEXT, ""}},
      {true, false}));
  // The list is accepted, the lock on the client's previous copy released, the new copy
  // locked (the bench's client can lock), then the file list requested.
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out.front().msg_type, cb::CB_FORMAT_LIST_RESPONSE);
  for (std::size_t i = 1; i + 2 < out.size(); ++i)
    EXPECT_EQ(out[i].msg_type, cb::CB_UNLOCK_CLIPDATA);
  EXPECT_EQ(out[out.size() - 2].msg_type, cb::CB_LOCK_CLIPDATA);
  EXPECT_EQ(*cb::decode_format_data_request(out.back()), 0xC0ABu);
  b.feed(cb::encode_format_data_response({true, *cb::encode_file_list(list)}));
}

std::string published(Bench& b) {
  auto d = b.pasteboard.data(quorix::platform::kPbFileUrl);
  return d ? std::string(d->begin(), d->end()) : "";
}

TEST(ClipboardFiles, EagerPasteRecreatesTheTreeByteForByte) {
  Bench b;
  ScriptedClient client{b, {}, {}, {}};
  const std::size_t mib = 1 << 20;
  client.files[1] = pseudo_random(mib * 5 / 2, 2);  // 2.5 MiB: three ranges
  client.files[2] = "";                             // empty: no range request
  client.files[4] = "inner text";                   // no size hint: one SIZE request
  client.files[5] = pseudo_random(3000, 3);
  offer(b, {folder("top", std::nullopt), file("big.bin", std::string("top"), mib * 5 / 2),
            file("empty", std::string("top"), 0), folder("deep", std::string("top")),
            file("inner.txt", std::string("top\\\\deep"), std::nullopt),
            file("root.bin", std::nullopt, 3000)});
  client.run();
  auto dir = *b.factory->shared()->paste_temp_dir;
  EXPECT_EQ(dir.parent_path(), b.tmp.path);
  EXPECT_EQ(dir.filename().string().rfind("quorix-paste-" + std::to_string(::getpid()) + "-", 0),
            0u);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(slurp(dir / "top" / "big.bin"), client.files[1]);
  EXPECT_EQ(slurp(dir / "top" / "empty"), "");
  EXPECT_EQ(slurp(dir / "top" / "deep" / "inner.txt"), "inner text");
  EXPECT_EQ(slurp(dir / "root.bin"), client.files[5]);
  // Only the top-level items are published, in list order.
  EXPECT_EQ(published(b), "file://" + (dir / "top").string() + "\r\nfile://" +
                              (dir / "root.bin").string() + "\r\n");
  // The publication is the server's own change.
  EXPECT_EQ(b.factory->shared()->self_change_count.load(), b.pasteboard.change_count());
  std::vector<std::string> asked;
  for (const auto& r : client.requests)
    asked.push_back(fmt::format("{} {} {} {}", r.lindex, r.is_size() ? "size" : "range", r.position,
                                r.cb_requested));
  EXPECT_EQ(asked, (std::vector<std::string>{"1 range 0 1048576", "1 range 1048576 1048576",
                                             "1 range 2097152 524288", "4 size 0 8", "4 range 0 10",
                                             "5 range 0 3000"}));
  // The next paste replaces this one's folder.
  client.files = {{0, "again"}};
  offer(b, {file("again.txt", std::nullopt, 5)});
  client.run();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(slurp(*b.factory->shared()->paste_temp_dir / "again.txt"), "again");
}

TEST(ClipboardFiles, AFaultyAnswerOrAnUnsafeNameEndsThePasteWithNothingPublished) {
  struct Case {
    const char* what;
    std::vector<cb::FileDescriptor> list;
    std::function<std::optional<cb::FileContentsResponse>(const cb::FileContentsRequest&)> answer;
  } cases[] = {
      {"short range",
       {file("a", std::nullopt, 10), file("b", std::nullopt, 1)},
       [](const cb::FileContentsRequest& r) -> std::optional<cb::FileContentsResponse> {
         if (r.lindex == 0) return cb::FileContentsResponse{true, r.stream_id, bytes("01234")};
         return std::nullopt;
       }},
      {"long range",
       {file("a", std::nullopt, 10)},
       [](const cb::FileContentsRequest& r) -> std::optional<cb::FileContentsResponse> {
         return cb::FileContentsResponse{true, r.stream_id, bytes("0123456789AB")};
       }},
      {"failed range",
       {file("a", std::nullopt, 10)},
       [](const cb::FileContentsRequest& r) -> std::optional<cb::FileContentsResponse> {
         return cb::FileContentsResponse{false, r.stream_id, {}};
       }},
      {"size of 4 bytes",
       {file("a", std::nullopt, std::nullopt)},
       [](const cb::FileContentsRequest& r) -> std::optional<cb::FileContentsResponse> {
         return cb::FileContentsResponse{true, r.stream_id, bytes("\x0a\0\0\0")};
       }},
      {"'..' in the folder chain",
       {file("ok", std::nullopt, 10), file("x", std::string("a\\..\\.."), 10)},
       nullptr},
      {"'..' as the name", {file("..", std::nullopt, 10)}, nullptr},
      {"drive colon", {file("c:evil", std::nullopt, 10)}, nullptr},
      {"slash in the name", {file("a/b", std::nullopt, 10)}, nullptr},
  };
  for (auto& c : cases) {
    Bench b;
    ScriptedClient client{b, {{0, "0123456789"}, {1, "0123456789"}}, {}, c.answer};
    offer(b, c.list);
    client.run();
    EXPECT_EQ(published(b), "") << c.what;
    if (!c.answer) {
      EXPECT_TRUE(client.requests.empty()) << c.what;
    }
  }
}

TEST(ClipboardFiles, AnUnansweredPasteFailsAtDisconnectAndOnTimeout) {
  // The client never answers; the connection goes: the paste ends at once.
  {
    Bench b(60s);
    offer(b, {file("a", std::nullopt, 10)});
    std::this_thread::sleep_for(100ms);
    auto t0 = std::chrono::steady_clock::now();
    b.backend.reset();
    while (b.factory->shared()->pastes_running.load() > 0) std::this_thread::sleep_for(1ms);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(published(b), "");
    // The paste's folder goes with the connection.
    for (int i = 0; i < 200 && !fs::is_empty(b.tmp.path); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::is_empty(b.tmp.path));
  }
  // Still connected but silent: the request times out.
  {
    Bench b(300ms);
    offer(b, {file("a", std::nullopt, 10)});
    auto t0 = std::chrono::steady_clock::now();
    while (b.factory->shared()->pastes_running.load() > 0 &&
           std::chrono::steady_clock::now() - t0 < 10s)
      std::this_thread::sleep_for(5ms);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(published(b), "");
  }
}

TEST(ClipboardFiles, DisconnectClearsThePastedFilesOnlyWhileThePasteboardShowsThem) {
  for (bool copied_after : {false, true}) {
    Bench b;
    ScriptedClient client{b, {{0, "data"}}, {}, {}};
    offer(b, {file("a", std::nullopt, 4)});
    client.run();
    ASSERT_NE(published(b), "");
    if (copied_after) {
      quorix::platform::PasteboardItems items;
      items.emplace(std::string(quorix::platform::kPbString), bytes("mine"));
      b.pasteboard.write(items);
    }
    b.backend.reset();
    for (int i = 0; i < 200 && !fs::is_empty(b.tmp.path); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::is_empty(b.tmp.path));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(b.pasteboard.has(quorix::platform::kPbString), copied_after);
    EXPECT_EQ(published(b), "");
  }
}

// The paste belongs to the connection that made it: another connection that ends (one that
// never became the session, say) leaves the folder and the pasteboard alone.
TEST(ClipboardFiles, AConnectionThatNeverPastedLeavesThePasteAlone) {
  Bench b;
  ScriptedClient client{b, {{0, "data"}}, {}, {}};
  offer(b, {file("a", std::nullopt, 4)});
  client.run();
  ASSERT_NE(published(b), "");
  auto other = b.factory->build_cliprdr_backend();
  ASSERT_TRUE(other->start());
  other.reset();
  while (b.factory->shared()->pastes_running.load() > 0) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(fs::is_empty(b.tmp.path));
  EXPECT_NE(published(b), "");
  // The connection that pasted takes its paste with it: its clean-up removes the folder, then
  // clears the pasteboard.
  b.backend.reset();
  for (int i = 0; i < 2000 && b.factory->shared()->pastes_running.load() > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::is_empty(b.tmp.path));
  EXPECT_EQ(published(b), "");
}

// A new copy supersedes the paste of the one before: the unanswered paste ends at once, and
// only the newest copy is pasted; a late answer to the superseded paste's request is ignored.
TEST(ClipboardFiles, ANewCopySupersedesThePasteStillWaiting) {
  Bench b(60s);
  offer(b, {file("old", std::nullopt, std::nullopt)});  // no size: the paste asks for it
  std::optional<cb::FileContentsRequest> first;
  for (int i = 0; i < 2000 && !first; ++i) {
    if (auto ev = b.events.try_recv()) {
      auto* c = std::get_if<tessel::event::Clipboard>(&*ev);
      ASSERT_TRUE(c);
      first = *cb::decode_file_contents_request(*cb::decode_header(c->messages.at(0).data));
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_TRUE(first);
  for (int i = 0; i < 20; ++i) offer(b, {file("storm", std::nullopt, std::nullopt)});
  offer(b, {file("new", std::nullopt, 3)});
  // The superseded request's answer arrives late: it reaches no one.
  b.feed(cb::encode_file_size_response(first->stream_id, 99));
  ScriptedClient client{b, {{0, "new"}}, {}, {}};
  auto t0 = std::chrono::steady_clock::now();
  client.run(20s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  for (const auto& r : client.requests) EXPECT_NE(r.stream_id, first->stream_id);
  EXPECT_NE(published(b).find("/new"), std::string::npos) << published(b);
  EXPECT_EQ(published(b).find("old"), std::string::npos);
}

// A reply too large for the channel fails its request at once: the next format is fetched and
// the copy is written without it; a refused file answer fails its download.
TEST(ClipboardFiles, ARefusedOversizedReplyFailsItsRequestAtOnce) {
  Bench b;
  auto out = b.feed(cb::encode_format_list(
      std::vector<cb::ClipboardFormat>{{cb::CF_UNICODETEXT, ""}, {0xC123, "HTML Format"}},
      {true, false}));
  ASSERT_EQ(out.size(), 2u);
  base::Bytes head = {0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10, 'x', 0};
  auto refused = b.backend->refused(head);
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->size(), 1u);
  auto next = cb::decode_header((*refused)[0].data);
  EXPECT_EQ(*cb::decode_format_data_request(*next), 0xC123u);
  b.feed(cb::encode_format_data_response({true, bytes("<p>h</p>")}));
  EXPECT_TRUE(b.pasteboard.has(quorix::platform::kPbHtml));
  EXPECT_FALSE(b.pasteboard.has(quorix::platform::kPbString));

  ScriptedClient client{b, {}, {}, nullptr};
  client.answer = [&](const cb::FileContentsRequest& r) -> std::optional<cb::FileContentsResponse> {
    base::Bytes fhead = {0x09, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) fhead[8 + i] = std::uint8_t(r.stream_id >> (8 * i));
    EXPECT_TRUE(b.backend->refused(fhead));
    return cb::FileContentsResponse{true, 0, {}};  // nothing more is sent
  };
  offer(b, {file("a", std::nullopt, 10)});
  auto t0 = std::chrono::steady_clock::now();
  client.run();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(published(b), "");
}

// ---- lazy paste ---------------------------------------------------------------------------

// Reads `path` through the file promises on a thread of its own while the scripted client
// answers; returns when the read is done.
void coordinated_read(ScriptedClient& client, const std::string& path) {
  std::atomic<bool> read_done{false};
  std::thread reader([&] {
    (void)client.b.factory->shared()->promises->coordinate_read(path);
    read_done = true;
  });
  client.run(20s, [&] { return !read_done.load(); });
  reader.join();
}

TEST(ClipboardLazyPaste, PublishesAtOnceAndFetchesOnlyWhatIsRead) {
  Bench b(5s, true);
  ScriptedClient client{b, {}, {}, {}};
  client.files[0] = pseudo_random(300'000, 4);  // three 128 KiB ranges
  client.files[2] = "in the folder";
  client.files[3] = pseudo_random(1000, 5);
  offer(b, {file("a.bin", std::nullopt, 300'000), folder("dir", std::nullopt),
            file("b.txt", std::string("dir"), 13), file("c.bin", std::string("dir"), 1000)});
  client.run();
  auto dir = *b.factory->shared()->paste_temp_dir;
  EXPECT_EQ(dir.filename().string().rfind("quorix-lazy-paste-", 0), 0u);
  // Published before any byte moved; placeholders have their sizes.
  EXPECT_TRUE(client.requests.empty());
  EXPECT_EQ(published(b),
            "file://" + (dir / "a.bin").string() + "\r\nfile://" + (dir / "dir").string() + "\r\n");
  EXPECT_EQ(fs::file_size(dir / "a.bin"), 300'000u);
  EXPECT_EQ(fs::file_size(dir / "dir" / "c.bin"), 1000u);
  EXPECT_EQ(b.factory->shared()->promises->size(), 3u);

  // Reading a.bin fetches a.bin alone, in 128 KiB ranges one after another.
  coordinated_read(client, (dir / "a.bin").string());
  EXPECT_EQ(slurp(dir / "a.bin"), client.files[0]);
  std::vector<std::string> asked;
  for (const auto& r : client.requests)
    asked.push_back(fmt::format("{} {} {}", r.lindex, r.position, r.cb_requested));
  EXPECT_EQ(asked, (std::vector<std::string>{"0 0 131072", "0 131072 131072", "0 262144 37856"}));
  // A second read finds it filled.
  coordinated_read(client, (dir / "a.bin").string());
  EXPECT_EQ(client.requests.size(), 3u);

  // Two readers of the folder at once: each file of it is fetched once.
  std::atomic<int> done{0};
  std::thread r1([&] {
    (void)b.factory->shared()->promises->coordinate_read((dir / "dir").string());
    ++done;
  });
  std::thread r2([&] {
    (void)b.factory->shared()->promises->coordinate_read((dir / "dir").string());
    ++done;
  });
  client.run(20s, [&] { return done.load() < 2; });
  r1.join();
  r2.join();
  EXPECT_EQ(client.requests.size(), 5u);
  EXPECT_EQ(slurp(dir / "dir" / "b.txt"), "in the folder");
  EXPECT_EQ(slurp(dir / "dir" / "c.bin"), client.files[3]);

  // The connection goes: the folder and the promises go with it, and the pasteboard that still
  // shows the paste is cleared.
  b.backend.reset();
  while (b.factory->shared()->pastes_running.load() > 0) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(b.factory->shared()->promises->size(), 0u);
  EXPECT_EQ(published(b), "");
}

TEST(ClipboardLazyPaste, AFailedFillRemovesThePlaceholderAndListsWithoutSizesGoEager) {
  Bench b(5s, true);
  ScriptedClient client{b, {{0, "0123456789"}}, {}, {}};
  client.answer = [](const cb::FileContentsRequest& r) -> std::optional<cb::FileContentsResponse> {
    return cb::FileContentsResponse{false, r.stream_id, {}};
  };
  offer(b, {file("a", std::nullopt, 10)});
  client.run();
  auto dir = *b.factory->shared()->paste_temp_dir;
  ASSERT_TRUE(fs::exists(dir / "a"));
  coordinated_read(client, (dir / "a").string());
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(b.factory->shared()->promises->size(), 0u);

  // No size for a file: the eager path downloads it before anything is published.
  client.answer = nullptr;
  client.requests.clear();
  offer(b, {file("nosize", std::nullopt, std::nullopt)});
  client.run();
  auto eager = *b.factory->shared()->paste_temp_dir;
  EXPECT_EQ(eager.filename().string().rfind("quorix-paste-", 0), 0u);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(slurp(eager / "nosize"), "0123456789");
  ASSERT_FALSE(client.requests.empty());
  EXPECT_TRUE(client.requests[0].is_size());
}

// ---- locks on the client's data ----------------------------------------------------------

// The PDU types of `out`, and the clip data ids of its lock and unlock PDUs.
std::string kinds(const std::vector<cb::ClipPdu>& out) {
  std::string k;
  for (const auto& p : out) {
    if (!k.empty()) k += ",";
    if (p.msg_type == cb::CB_LOCK_CLIPDATA)
      k += fmt::format("lock {}", *cb::decode_clipdata_id(p));
    else if (p.msg_type == cb::CB_UNLOCK_CLIPDATA)
      k += fmt::format("unlock {}", *cb::decode_clipdata_id(p));
    else if (p.msg_type == cb::CB_FORMAT_LIST_RESPONSE)
      k += "list ok";
    else if (p.msg_type == cb::CB_FORMAT_DATA_REQUEST)
      k += fmt::format("request {:#x}", *cb::decode_format_data_request(p));
    else
      k += fmt::format("pdu {}", p.msg_type);
  }
  return k;
}

std::vector<cb::ClipPdu> client_copies(Bench& b, std::vector<cb::ClipboardFormat> formats) {
  return b.feed(cb::encode_format_list(formats, {true, false}));
}

// A list offering files locks the client's data (when the client can lock); the next list, with
// files or without, releases that lock first and then takes a new one only for files.
TEST(ClipboardClientLocks, AFileListIsLockedUntilTheClientsClipboardMovesOn) {
  const std::vector<cb::ClipboardFormat> files{{0xC0AB, "FileGroupDescriptorW"},
                                               {cb::CF_UNICODETEXT, ""}};
  const std::vector<cb::ClipboardFormat> text{{cb::CF_UNICODETEXT, ""}};
  {
    Bench b;
    kx_test::CaptureSink sink;
    base::log::set_sink(&sink);
    EXPECT_EQ(kinds(client_copies(b, files)), "list ok,lock 1,request 0xc0ab");
    // No list after all: the text beside it is fetched instead, and fails twice too.
    EXPECT_EQ(kinds(b.feed(cb::encode_format_data_response({false, {}}))), "request 0xd");
    EXPECT_EQ(kinds(b.feed(cb::encode_format_data_response({false, {}}))), "request 0xd");
    EXPECT_EQ(kinds(b.feed(cb::encode_format_data_response({false, {}}))), "");
    EXPECT_EQ(kinds(client_copies(b, files)), "list ok,unlock 1,lock 2,request 0xc0ab");
    EXPECT_EQ(kinds(b.feed(cb::encode_format_data_response({false, {}}))), "request 0xd");
    b.feed(cb::encode_format_data_response({false, {}}));
    b.feed(cb::encode_format_data_response({false, {}}));
    EXPECT_EQ(kinds(client_copies(b, text)), "list ok,unlock 2,request 0xd");
    b.feed(cb::encode_format_data_response({false, {}}));
    b.feed(cb::encode_format_data_response({false, {}}));
    // Nothing is locked any more: the next text copy releases nothing.
    EXPECT_EQ(kinds(client_copies(b, text)), "list ok,request 0xd");
    base::log::set_sink(nullptr);
    int expiring = 0;
    for (const auto& e : sink.take())
      expiring += e.message == "Expiring locks due to clipboard change";
    EXPECT_EQ(expiring, 2);
  }
  // A client that cannot lock is never sent a lock.
  {
    Bench b(5s, false, false);
    EXPECT_EQ(kinds(client_copies(b, files)), "list ok,request 0xc0ab");
    b.feed(cb::encode_format_data_response({false, {}}));
    b.feed(cb::encode_format_data_response({false, {}}));
    b.feed(cb::encode_format_data_response({false, {}}));
    EXPECT_EQ(kinds(client_copies(b, text)), "list ok,request 0xd");
  }
}

// When the client's clipboard moves on after a paste, the published files leave the pasteboard,
// unless something else has written it since.
TEST(ClipboardClientLocks, PublishedFilesAreClearedWhenTheClientsClipboardMovesOn) {
  const std::string cleared =
      "pasteboard cleared: Windows clipboard transitioned but no FileGroupDescriptorW followed "
      "(likely a shell-extension archive type — .zip/.gz/.7z/etc)";
  for (bool copied_after : {false, true}) {
    SCOPED_TRACE(copied_after);
    Bench b;
    ScriptedClient client{b, {{0, "data"}}, {}, {}};
    offer(b, {file("a", std::nullopt, 4)});
    client.run();
    ASSERT_NE(published(b), "");
    const auto dir = *b.factory->shared()->paste_temp_dir;
    if (copied_after) {
      quorix::platform::PasteboardItems items;
      items.emplace(std::string(quorix::platform::kPbString), bytes("mine"));
      b.pasteboard.write(items);
    }
    const auto before = b.pasteboard.change_count();
    const auto ours = b.factory->shared()->self_change_count.load();
    kx_test::CaptureSink sink;
    base::log::set_sink(&sink);
    // The client copies something the server does not take (an archive type).
    EXPECT_EQ(kinds(client_copies(b, {{0xC0AC, "Shell IDList Array"}})), "list ok,unlock 1");
    base::log::set_sink(nullptr);
    std::vector<kx_test::CapturedEvent> lines;
    for (auto& e : sink.take())
      if (e.message == cleared) lines.push_back(e);
    if (copied_after) {
      EXPECT_EQ(b.pasteboard.change_count(), before);
      EXPECT_EQ(b.pasteboard.has(quorix::platform::kPbString), true);
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(published(b), "");
      EXPECT_EQ(b.pasteboard.change_count(), before + 1);
      // The clear is the server's own change: the poller does not announce it.
      EXPECT_EQ(b.factory->shared()->self_change_count.load(), b.pasteboard.change_count());
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].target, "quorix::file_promise_lazy");
      ASSERT_FALSE(lines[0].fields.empty());
      EXPECT_EQ(lines[0].fields[0].first, "cleared_cc");
      EXPECT_EQ(std::get<std::int64_t>(lines[0].fields[0].second), ours);
    }
    // The paste's folder stays until the next paste or the disconnect.
    EXPECT_TRUE(fs::exists(dir));
  }
}

// Before anything was published, a change of the client's clipboard leaves the pasteboard alone.
TEST(ClipboardClientLocks, NothingPublishedLeavesThePasteboardAlone) {
  Bench b;
  client_copies(b, {{0xC0AB, "FileGroupDescriptorW"}});
  b.feed(cb::encode_format_data_response({false, {}}));
  quorix::platform::PasteboardItems items;
  items.emplace(std::string(quorix::platform::kPbString), bytes("mine"));
  b.pasteboard.write(items);
  const auto before = b.pasteboard.change_count();
  EXPECT_EQ(kinds(client_copies(b, {{0xC0AC, "Shell IDList Array"}})), "list ok,unlock 1");
  EXPECT_EQ(b.pasteboard.change_count(), before);
  EXPECT_TRUE(b.pasteboard.has(quorix::platform::kPbString));
}

// The process-wide clean-up (shutdown, headless exits) reaches the published clipboard state:
// nothing before start-up published it or after its factory went; otherwise the last paste's
// folder goes and the pasteboard is cleared while it shows that paste.
TEST(ClipboardProcessState, TheCleanUpReachesThePublishedState) {
  EXPECT_FALSE(clear_published_pasteboard());
  fs::path dir;
  {
    Bench b;
    publish_process_state(b.factory->shared());
    ScriptedClient client{b, {{0, "data"}}, {}, {}};
    offer(b, {file("a", std::nullopt, 4)});
    client.run();
    ASSERT_NE(published(b), "");
    dir = *b.factory->shared()->paste_temp_dir;
    ASSERT_TRUE(fs::exists(dir));
    EXPECT_TRUE(clear_published_pasteboard());
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(published(b), "");
    EXPECT_EQ(b.factory->shared()->self_change_count.load(), b.pasteboard.change_count());
  }
  EXPECT_FALSE(clear_published_pasteboard());
}

}  // namespace
