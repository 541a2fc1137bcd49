// The shutdown task with recording fakes: each trigger (end of standard input, SIGTERM, SIGINT)
// runs the clean-up steps in their order and exits with status 0; the stdin watch turns end
// of file into the trigger and ignores bytes before it.
#include "server/src/shutdown.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include "server/src/parent_watch.hpp"
#include "tests/auth_guard/capture_sink.hpp"

namespace quorix {
namespace {

struct Recorder {
  std::mutex mu;
  std::vector<std::string> steps;
  void add(std::string s) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(s));
  }
};

// A display guard whose restore is recorded when it is dropped.
struct FakeGuard {
  FakeGuard(Recorder* r, std::string n) : rec(r), name(std::move(n)) {}
  FakeGuard(FakeGuard&& o) noexcept : rec(std::exchange(o.rec, nullptr)), name(std::move(o.name)) {}
  ~FakeGuard() {
    if (rec) rec->add("restore " + name);
  }
  Recorder* rec;
  std::string name;
};

ShutdownHooks recording_hooks(Recorder& r, std::promise<int>& exited, bool with_pasteboard) {
  ShutdownHooks h;
  if (with_pasteboard) h.clear_pasteboard = [&r] { r.add("pasteboard"); };
  h.unmount_all = [&r] { r.add("unmount"); };
  h.stop_all_streams = [&r] { r.add("streams"); };
  h.exit = [&exited](int code) { exited.set_value(code); };
  return h;
}

GuardSlots full_slots(Recorder& r) {
  GuardSlots s;
  // Filled out of order: the restore order is fixed by the task, not by who filled first.
  s.primary->put(FakeGuard(&r, "primary"));
  s.shield->put(FakeGuard(&r, "shield"));
  s.detach->put(FakeGuard(&r, "detach"));
  s.capture->put(FakeGuard(&r, "capture"));
  return s;
}

const std::vector<std::string> kFullOrder = {"restore detach",  "restore capture", "restore shield",
                                             "restore primary", "pasteboard",      "unmount",
                                             "streams"};

enum class Trigger { Stdin, Term, Int };

std::vector<std::string> run_with(Trigger trigger, std::vector<std::string>& messages) {
  Recorder r;
  std::promise<int> exited;
  auto code = exited.get_future();
  GuardSlots slots = full_slots(r);
  kx_test::CaptureSink sink;
  base::log::set_sink(&sink);
  asio::io_context io;
  auto channel = runtime::oneshot<StdinClosed>();
  auto& tx = channel.first;
  asio::co_spawn(io,
                 shutdown_task(std::move(channel.second), slots, recording_hooks(r, exited, true)),
                 asio::detached);
  // Runs once the task has suspended on its triggers.
  // The sender stays alive for the signal cases, as the watch thread holds it.
  asio::post(io, [&]() mutable {
    if (trigger == Trigger::Stdin) tx.send(StdinClosed{});
    if (trigger == Trigger::Term) ::kill(::getpid(), SIGTERM);
    if (trigger == Trigger::Int) ::kill(::getpid(), SIGINT);
  });
  std::thread t([&] { io.run(); });
  EXPECT_EQ(code.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(code.get(), 0);
  t.join();
  base::log::set_sink(nullptr);
  for (auto& e : sink.take()) messages.push_back(e.message);
  EXPECT_FALSE(slots.detach->occupied());
  EXPECT_FALSE(slots.primary->occupied());
  std::lock_guard lock(r.mu);
  return r.steps;
}

TEST(Shutdown, EveryTriggerRunsTheStepsInOrder) {
  for (Trigger t : {Trigger::Stdin, Trigger::Term, Trigger::Int}) {
    std::vector<std::string> messages;
    EXPECT_EQ(run_with(t, messages), kFullOrder) << int(t);
    std::vector<std::string> want = {"shutdown signal received — exiting"};
    if (t == Trigger::Stdin) want.insert(want.begin(), "stdin closed (parent exited)");
    EXPECT_EQ(messages, want) << int(t);
  }
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

// A guard whose restore takes a while and says when it has begun.
struct SlowGuard {
  SlowGuard(Recorder* r, std::promise<void>* b) : rec(r), begun(b) {}
  SlowGuard(SlowGuard&& o) noexcept
      : rec(std::exchange(o.rec, nullptr)), begun(std::exchange(o.begun, nullptr)) {}
  ~SlowGuard() {
    if (!rec) return;
    begun->set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    rec->add("restore slow");
  }
  Recorder* rec;
  std::promise<void>* begun;
};

TEST(Shutdown, SecondSignalDuringCleanUpChangesNothing) {
  // SIGTERM twice (and a SIGINT) while a restore is under way: the listeners stay registered,
  // so the process survives, the clean-up finishes in order and the status is 0.
  Recorder r;
  std::promise<int> exited;
  auto code = exited.get_future();
  std::promise<void> begun;
  auto begun_f = begun.get_future();
  GuardSlots slots;
  slots.detach->put(SlowGuard(&r, &begun));
  slots.primary->put(FakeGuard(&r, "primary"));
  asio::io_context io;
  asio::co_spawn(io, shutdown_task(std::nullopt, slots, recording_hooks(r, exited, true)),
                 asio::detached);
  asio::post(io, [] { ::kill(::getpid(), SIGTERM); });
  std::thread t([&] { io.run(); });
  ASSERT_EQ(begun_f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::kill(::getpid(), SIGTERM);
  ::kill(::getpid(), SIGINT);
  ASSERT_EQ(code.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(code.get(), 0);
  t.join();
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.steps, (std::vector<std::string>{"restore slow", "restore primary", "pasteboard",
                                               "unmount", "streams"}));
}

TEST(Shutdown, EmptySlotsAndNoLazyPasteAreSkipped) {
  Recorder r;
  std::promise<int> exited;
  run_shutdown_steps(GuardSlots{}, recording_hooks(r, exited, false));
  EXPECT_EQ(r.steps, (std::vector<std::string>{"unmount", "streams"}));
  EXPECT_EQ(exited.get_future().get(), 0);
}

TEST(Shutdown, SenderDroppedCountsAsStdinClosed) {
  Recorder r;
  std::promise<int> exited;
  auto code = exited.get_future();
  asio::io_context io;
  auto [tx, rx] = runtime::oneshot<StdinClosed>();
  asio::co_spawn(io, shutdown_task(std::move(rx), GuardSlots{}, recording_hooks(r, exited, false)),
                 asio::detached);
  asio::post(io, [tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
  io.run();
  EXPECT_EQ(code.get(), 0);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

TEST(Shutdown, SlotPutReplacesAndRestoresTheOldGuard) {
  Recorder r;
  GuardSlot slot("primary");
  slot.put(FakeGuard(&r, "first"));
  slot.put(FakeGuard(&r, "second"));
  EXPECT_EQ(r.steps, (std::vector<std::string>{"restore first"}));
  auto taken = slot.take();
  EXPECT_FALSE(slot.restore());
  taken.reset();
  EXPECT_EQ(r.steps.back(), "restore second");
}

TEST(Shutdown, GuardPutAfterTheShutdownRestoresAtOnce) {
  Recorder r;
  GuardSlot slot("detach");
  slot.put(FakeGuard(&r, "engaged"));
  EXPECT_TRUE(slot.restore_and_close());
  EXPECT_EQ(r.steps, (std::vector<std::string>{"restore engaged"}));
  // An engage that finishes while the process shuts down is restored, not left behind.
  slot.put(FakeGuard(&r, "late"));
  EXPECT_EQ(r.steps.back(), "restore late");
  EXPECT_FALSE(slot.occupied());
}

TEST(StdinWatch, BytesAreIgnoredUntilEndOfFile) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto rx = start_stdin_watch(fds[0]);
  ASSERT_TRUE(rx);
  ASSERT_EQ(write(fds[1], "hello\n", 6), 6);
  std::string big(10000, 'x');
  ASSERT_EQ(write(fds[1], big.data(), big.size()), ssize_t(big.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  StdinClosed v;
  EXPECT_EQ(rx->try_recv(v), runtime::TryRecv::Empty);
  close(fds[1]);
  EXPECT_TRUE(rx->blocking_recv().has_value());
  close(fds[0]);
}

}  // namespace
}  // namespace quorix
