// The file download job: the requests it makes, the checks on the answers, the files it writes.
#include "client/src/clipboard_download.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace kx_rdp::clipboard {
namespace {

namespace cl = rdp::cliprdr;
namespace fs = std::filesystem;

struct Home {
  Home() {
    char tmpl[] = "/tmp/kx-download-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Home() { fs::remove_all(path); }
  fs::path path;
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

cl::FileDescriptor file(std::string name, std::optional<std::uint64_t> size,
                        std::optional<std::string> rel = std::nullopt) {
  cl::FileDescriptor d;
  d.name = std::move(name);
  d.size = size;
  d.relative_path = std::move(rel);
  d.attributes = cl::FILE_ATTRIBUTE_NORMAL;
  return d;
}
cl::FileDescriptor folder(std::string name, std::optional<std::string> rel = std::nullopt) {
  cl::FileDescriptor d = file(std::move(name), std::nullopt, std::move(rel));
  d.attributes = cl::FILE_ATTRIBUTE_DIRECTORY;
  return d;
}

const cl::FileContentsRequest& request_of(const FileStep& s) {
  return std::get<FileStep::Request>(s.v).request;
}

// Answers every request with the bytes of `content[lindex]` until the job ends.
FileStep serve(FileJob& job, FileStep step, const std::vector<std::string>& content,
               std::vector<cl::FileContentsRequest>* seen = nullptr) {
  while (auto* r = std::get_if<FileStep::Request>(&step.v)) {
    const auto& q = r->request;
    if (seen) seen->push_back(q);
    cl::FileContentsResponse resp;
    resp.stream_id = q.stream_id;
    const std::string& data = content.at(std::size_t(q.lindex));
    if (q.is_size()) {
      std::uint64_t n = data.size();
      for (int i = 0; i < 8; ++i) resp.data.push_back(std::uint8_t(n >> (8 * i)));
    } else {
      auto part = data.substr(q.position, q.cb_requested);
      resp.data.assign(part.begin(), part.end());
    }
    auto next = job.on_response(resp);
    if (!next) return FileStep{FileStep::Failed{"ignored"}};
    step = std::move(*next);
  }
  return step;
}

TEST(ClipboardDownload, RangesOfTheFileAreAskedForInOrderAndWrittenByteForByte) {
  Home home;
  std::string big(2'621'440, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
  std::vector<cl::FileDescriptor> list{file("big.bin", big.size()),
                                       file("nosize.txt", std::nullopt), file("empty", 0)};
  auto started = FileJob::start(home.path, list, std::nullopt, 1234);
  ASSERT_TRUE(started) << started.error().message();
  auto& job = *started->first;
  EXPECT_EQ(job.dir(), home.path / "Downloads" / "Velmora" / "clip-1234");
  std::vector<cl::FileContentsRequest> seen;
  auto end = serve(job, std::move(started->second), {big, "hello", ""}, &seen);
  ASSERT_TRUE(std::holds_alternative<FileStep::Done>(end.v));
  ASSERT_EQ(seen.size(), 5u);  // three ranges, one size query, one range; nothing for "empty"
  EXPECT_EQ(seen[0].position, 0u);
  EXPECT_EQ(seen[1].position, 1'048'576u);
  EXPECT_EQ(seen[2].position, 2'097'152u);
  EXPECT_EQ(seen[2].cb_requested, 524'288u);
  EXPECT_TRUE(seen[3].is_size());
  EXPECT_EQ(seen[3].cb_requested, 8u);
  EXPECT_EQ(seen[3].lindex, 1);
  EXPECT_NE(seen[3].stream_id, seen[0].stream_id);
  EXPECT_EQ(slurp(job.dir() / "big.bin"), big);
  EXPECT_EQ(slurp(job.dir() / "nosize.txt"), "hello");
  EXPECT_TRUE(fs::is_regular_file(job.dir() / "empty"));
  EXPECT_EQ(std::get<FileStep::Done>(end.v).top_level,
            (std::vector<std::string>{(job.dir() / "big.bin").string(),
                                      (job.dir() / "nosize.txt").string(),
                                      (job.dir() / "empty").string()}));
}

TEST(ClipboardDownload, FoldersComeFirstAndOnlyTopLevelEntriesAreReported) {
  Home home;
  std::vector<cl::FileDescriptor> list{folder("tree"), folder("inner", "tree"),
                                       file("a.txt", 3, "tree\\inner"), file("a.txt", 2),
                                       file("a.txt", 1)};
  auto started = FileJob::start(home.path, list, std::nullopt, 5);
  ASSERT_TRUE(started);
  auto& job = *started->first;
  auto end = serve(job, std::move(started->second), {"", "", "abc", "xy", "z"});
  ASSERT_TRUE(std::holds_alternative<FileStep::Done>(end.v));
  const fs::path d = job.dir();
  EXPECT_EQ(std::get<FileStep::Done>(end.v).top_level,
            (std::vector<std::string>{(d / "tree").string(), (d / "a.txt").string(),
                                      (d / "a (2).txt").string()}));
  EXPECT_EQ(slurp(d / "tree" / "inner" / "a.txt"), "abc");
  EXPECT_EQ(slurp(d / "a.txt"), "xy");
  EXPECT_EQ(slurp(d / "a (2).txt"), "z");
}

TEST(ClipboardDownload, ClashingNamesAreNumberedUpTo999) {
  Home home;
  struct Case {
    std::string name;
    int taken;  // how many numbered alternatives exist already besides the name itself
    std::string expected;
  } cases[] = {
      {"a.txt", 0, "a (2).txt"},
      {"a.txt", 1, "a (3).txt"},
      {"archive.tar.gz", 0, "archive.tar (2).gz"},
      {"noext", 0, "noext (2)"},
      {".hidden", 0, ".hidden (2)"},
      {"a.txt", 997, "a (999).txt"},
      {"a.txt", 998, ""},
  };
  for (const auto& c : cases) {
    fs::path dir = home.path / ("c" + std::to_string(&c - cases));
    fs::create_directories(dir);
    fs::path target = dir / c.name;
    std::ofstream(target) << "x";
    fs::path t(c.name);
    for (int n = 2; n < 2 + c.taken; ++n)
      std::ofstream(dir /
                    (t.stem().string() + " (" + std::to_string(n) + ")" + t.extension().string()))
          << "x";
    auto got = free_name(target);
    if (c.expected.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), "同名文件太多");
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, dir / c.expected) << c.name;
    }
  }
  // A dangling link counts as taken.
  fs::path dir = home.path / "link";
  fs::create_directories(dir);
  fs::create_symlink("/nonexistent/kx", dir / "l.txt");
  EXPECT_EQ(*free_name(dir / "l.txt"), dir / "l (2).txt");
}

TEST(ClipboardDownload, RefusedListsCreateNothing) {
  Home home;
  std::vector<cl::FileDescriptor> two_big{file("a", 300u << 20), file("b", 300u << 20)};
  auto r = FileJob::start(home.path, two_big, std::nullopt, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "文件总大小超过上限");
  std::vector<cl::FileDescriptor> many(10'001, file("x", 0));
  r = FileJob::start(home.path, many, std::nullopt, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "条目超过上限 10000");
  EXPECT_FALSE(fs::exists(home.path / "Downloads"));
  // At the limits the list is taken.
  std::vector<cl::FileDescriptor> at{file("a", 256u << 20), file("b", 256u << 20)};
  EXPECT_TRUE(FileJob::start(home.path, at, std::nullopt, 2));
}

TEST(ClipboardDownload, FaultyAnswersFailTheDownloadAndUnsafeNamesAreSkipped) {
  Home home;
  // A 7-byte size answer fails the download; the earlier file stays, the broken one is not left.
  {
    auto s = FileJob::start(home.path, {file("ok", 1), file("q", std::nullopt)}, std::nullopt, 10);
    ASSERT_TRUE(s);
    auto& job = *s->first;
    auto id = request_of(s->second).stream_id;
    auto step = job.on_response({true, id, {'k'}});
    ASSERT_TRUE(step);
    auto q = request_of(*step);
    // Another stream's answer is ignored.
    EXPECT_FALSE(job.on_response({true, q.stream_id + 100, {1, 2, 3, 4, 5, 6, 7, 8}}));
    step = job.on_response({true, q.stream_id, {1, 2, 3, 4, 5, 6, 7}});
    ASSERT_TRUE(step);
    EXPECT_EQ(std::get<FileStep::Failed>(step->v).message, "远端取文件失败");
    EXPECT_EQ(slurp(job.dir() / "ok"), "k");
    EXPECT_FALSE(fs::exists(job.dir() / "q"));
  }
  // Empty data, more than asked for, a failure, a size over the limit: each fails the fetch.
  std::vector<std::pair<std::optional<std::uint64_t>, cl::FileContentsResponse>> faults{
      {4, {true, 0, {}}},
      {4, {true, 0, {1, 2, 3, 4, 5}}},
      {4, {false, 0, {}}},
      {std::nullopt, {true, 0, {0, 0, 0, 0x20, 0, 0, 0, 0}}},  // 512 MiB + 0 is fine…
      {std::nullopt, {true, 0, {1, 0, 0, 0x20, 0, 0, 0, 0}}},  // …one more byte is not
  };
  std::int64_t ms = 100;
  for (auto& [size, resp] : faults) {
    auto s = FileJob::start(home.path, {file("f", size)}, std::nullopt, ms++);
    ASSERT_TRUE(s);
    resp.stream_id = request_of(s->second).stream_id;
    auto step = s->first->on_response(resp);
    ASSERT_TRUE(step);
    bool exact_limit = !size && resp.data[0] == 0;
    EXPECT_EQ(std::holds_alternative<FileStep::Failed>(step->v), !exact_limit) << ms;
  }
  // Unsafe names are skipped with the rest of the list going on (and so is what lies below a
  // refused folder name).
  auto s = FileJob::start(
      home.path,
      {file("a:b", 1), file("..", 1), folder("bad\\x"), file("in", 1, ".."), file("good", 1)},
      std::nullopt, 999);
  ASSERT_TRUE(s);
  auto end = serve(*s->first, std::move(s->second), {"1", "2", "", "4", "5"});
  ASSERT_TRUE(std::holds_alternative<FileStep::Done>(end.v));
  EXPECT_EQ(std::get<FileStep::Done>(end.v).top_level,
            (std::vector<std::string>{(s->first->dir() / "good").string()}));
  EXPECT_EQ(std::distance(fs::directory_iterator(s->first->dir()), fs::directory_iterator()), 1);
}

// Holds the writer's thread inside its wake call until the test lets it pass.
struct Gate {
  void pass() {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(lock, [&] { return open || permits > 0; });
    if (!open) --permits;
  }
  void allow_one() {
    std::lock_guard lock(mu);
    ++permits;
    cv.notify_all();
  }
  void open_up() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Waits until the writer's thread has come `n` times (it is then held in its n-th wake call).
  bool arrived_at(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int permits = 0;
  int arrived = 0;
  bool open = false;
};

// Lets the writer's thread go when the test leaves, so that the writer can stop.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.open_up(); }
};

bool results_within(RangeWriter& w, std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until;) {
    if (w.has_results()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

cl::FileContentsResponse range_answer(const cl::FileContentsRequest& q, const std::string& data) {
  auto part = data.substr(q.position, q.cb_requested);
  return {true, q.stream_id, base::Bytes(part.begin(), part.end())};
}

// With the disk held, at most two received ranges wait for the writer: the next range is asked
// for only once one of them is written, and the file comes out whole and in order.
TEST(ClipboardDownload, WritesOffTheCallersThreadHoldBackTheNextRange) {
  Home home;
  std::string big(5 * 1'048'576 + 3, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 13 + i / 4096);
  Gate gate;
  auto writer = std::make_shared<RangeWriter>([&] { gate.pass(); });
  OpenOnExit opener{gate};
  auto started = FileJob::start(home.path, {file("big.bin", big.size()), file("after", 2)},
                                std::nullopt, 7, writer);
  ASSERT_TRUE(started);
  auto& job = *started->first;
  auto q = request_of(started->second);
  EXPECT_EQ(q.position, 0u);
  // Range 0 goes to the writer, which writes it and then waits in its wake call.
  auto step = job.on_response(range_answer(q, big));
  ASSERT_TRUE(step);
  q = request_of(*step);
  EXPECT_EQ(q.position, 1'048'576u);
  ASSERT_TRUE(gate.arrived_at(1));
  // Range 0 is written, range 1 queued: range 2 is asked for.
  step = job.on_response(range_answer(q, big));
  ASSERT_TRUE(step);
  q = request_of(*step);
  EXPECT_EQ(q.position, 2'097'152u);
  // Ranges 1 and 2 wait for the disk: nothing is asked for.
  step = job.on_response(range_answer(q, big));
  ASSERT_TRUE(step);
  EXPECT_TRUE(std::holds_alternative<FileStep::Wait>(step->v));
  EXPECT_FALSE(job.on_written());
  // The disk takes range 1: range 3 is asked for.
  gate.allow_one();
  ASSERT_TRUE(gate.arrived_at(2));
  auto resumed = job.on_written();
  ASSERT_TRUE(resumed);
  q = request_of(*resumed);
  EXPECT_EQ(q.position, 3'145'728u);
  // From here on the disk is free; the job ends once everything is written and closed.
  gate.open_up();
  FileStep next = std::move(*resumed);
  std::string after = "zz";
  while (!std::holds_alternative<FileStep::Done>(next.v)) {
    if (auto* r = std::get_if<FileStep::Request>(&next.v)) {
      const auto& data = r->request.lindex == 0 ? big : after;
      auto n = job.on_response(range_answer(r->request, data));
      ASSERT_TRUE(n);
      next = std::move(*n);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<FileStep::Wait>(next.v));
    ASSERT_TRUE(results_within(*writer, std::chrono::seconds(10)));
    if (auto n = job.on_written()) next = std::move(*n);
  }
  EXPECT_EQ(
      std::get<FileStep::Done>(next.v).top_level,
      (std::vector<std::string>{(job.dir() / "big.bin").string(), (job.dir() / "after").string()}));
  EXPECT_TRUE(slurp(job.dir() / "big.bin") == big);
  EXPECT_EQ(slurp(job.dir() / "after"), "zz");
}

// A write the disk refuses (here the file size limit) fails the download and removes the
// half-written file; a job dropped while its ranges wait leaves no partial file either.
TEST(ClipboardDownload, FailedOrAbandonedWritesLeaveNoPartialFile) {
  Home home;
  std::string data(3 * 1'048'576, 'x');
  {
    auto writer = std::make_shared<RangeWriter>([] {});
    auto s = FileJob::start(home.path, {file("limited", data.size())}, std::nullopt, 1, writer);
    ASSERT_TRUE(s);
    auto& job = *s->first;
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 1'500'000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    FileStep step = std::move(s->second);
    for (int turns = 0; turns < 100 && !std::holds_alternative<FileStep::Failed>(step.v); ++turns) {
      if (auto* r = std::get_if<FileStep::Request>(&step.v)) {
        auto n = job.on_response(range_answer(r->request, data));
        ASSERT_TRUE(n);
        step = std::move(*n);
        continue;
      }
      ASSERT_FALSE(std::holds_alternative<FileStep::Done>(step.v));
      ASSERT_TRUE(results_within(*writer, std::chrono::seconds(10)));
      if (auto n = job.on_written()) step = std::move(*n);
    }
    writer.reset();
    s->first.reset();  // the writer's thread ends with the last owner
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_TRUE(std::holds_alternative<FileStep::Failed>(step.v));
    EXPECT_EQ(std::get<FileStep::Failed>(step.v).message.rfind("写文件失败: ", 0), 0u)
        << std::get<FileStep::Failed>(step.v).message;
    EXPECT_FALSE(fs::exists(home.path / "Downloads" / "Velmora" / "clip-1" / "limited"));
  }
  {
    Gate gate;
    auto writer = std::make_shared<RangeWriter>([&] { gate.pass(); });
    OpenOnExit opener{gate};
    auto s = FileJob::start(home.path, {file("dropped", data.size())}, std::nullopt, 2, writer);
    ASSERT_TRUE(s);
    const fs::path target = s->first->dir() / "dropped";
    auto step = s->first->on_response(range_answer(request_of(s->second), data));
    ASSERT_TRUE(step);
    step = s->first->on_response(range_answer(request_of(*step), data));
    ASSERT_TRUE(step);
    s->first.reset();  // a remote copy drops the job while its ranges wait for the disk
    gate.open_up();
    writer.reset();
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_directory(home.path / "Downloads" / "Velmora" / "clip-2"));
  }
}

}  // namespace
}  // namespace kx_rdp::clipboard
