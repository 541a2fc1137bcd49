// The shared line reader and the command reader thread, over real pipes.
#include "client/src/stdin_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using kx_rdp::LineReader;
using Status = kx_rdp::LineReader::Status;

// Runs LineReader and run_command_reader over kernel pipes, so they meet real reads, partial lines
// and end of input. A Pipe owns both descriptors; a test writes to one end, gives the other to the
// reader, and closes the write end to signal the end of input. Where writer and reader share a
// thread, that close must come before the reads that expect End, or they would block. The command
// tests add a bounded queue for parsed commands and a redirected output descriptor for error
// events.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) close(r);
    close_write();
  }
  void write_all(std::string_view s) {
    // One write must take everything; the texts are far smaller than a pipe's buffer, so writing
    // before anyone reads does not block.
    ASSERT_EQ(write(w, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void close_write() {
    if (w >= 0) close(w);
    // Resetting w makes a second call harmless: the destructor calls this again, and the old
    // number may by then belong to another descriptor.
    w = -1;
  }
};

TEST(LineReader, SplitsLinesAndKeepsBytesBehindTheFirst) {
  Pipe p;
  // A carriage return is dropped only right before a newline, so the one in front of "mid" stays.
  // An empty line counts as a line, the unterminated tail is still delivered, and End repeats with
  // an empty text.
  p.write_all("first\r\nsecond\n\n\rmid\r\nlast-no-break");
  p.close_write();
  LineReader reader(p.r, 64);
  std::string line;
  const std::pair<Status, std::string> want[] = {
      {Status::Line, "first"}, {Status::Line, "second"},        {Status::Line, ""},
      {Status::Line, "\rmid"}, {Status::Line, "last-no-break"}, {Status::End, ""},
      {Status::End, ""},
  };
  for (const auto& [st, text] : want) {
    EXPECT_EQ(reader.read_line(line), st);
    EXPECT_EQ(line, text);
  }
}

TEST(LineReader, RefusesOverlongLinesAndGoesOn) {
  Pipe p;
  // The limit of 10 counts the text without its line break: ten z with "\r\n" pass, eleven w do
  // not. Each overlong line is reported once and skipped up to its newline, and the unterminated
  // 30 v give one TooLong before End.
  p.write_all(std::string(10, 'x') + "\n" + std::string(11, 'y') + "\n" + std::string(10, 'z') +
              "\r\n" + std::string(11, 'w') + "\r\nok\n" + std::string(30, 'v'));
  p.close_write();
  LineReader reader(p.r, 10);
  std::string line;
  EXPECT_EQ(reader.read_line(line), Status::Line);
  EXPECT_EQ(line, std::string(10, 'x'));
  EXPECT_EQ(reader.read_line(line), Status::TooLong);
  EXPECT_EQ(reader.read_line(line), Status::Line);
  EXPECT_EQ(line, std::string(10, 'z'));
  EXPECT_EQ(reader.read_line(line), Status::TooLong);
  EXPECT_EQ(reader.read_line(line), Status::Line);
  EXPECT_EQ(line, "ok");
  EXPECT_EQ(reader.read_line(line), Status::TooLong);
  EXPECT_EQ(reader.read_line(line), Status::End);
}

TEST(LineReader, LinesSplitAcrossWrites) {
  Pipe p;
  LineReader reader(p.r, 1 << 20);
  std::thread writer([&] {
    // The pieces break inside both commands, and the second one ends one line and begins the next,
    // so the reader has to keep the rest between calls.
    p.write_all("{\"cmd\":");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    p.write_all("\"ack\"}\n{\"cmd\"");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    p.write_all(":\"quit\"}\n");
    p.close_write();
  });
  std::string line;
  EXPECT_EQ(reader.read_line(line), Status::Line);
  EXPECT_EQ(line, "{\"cmd\":\"ack\"}");
  EXPECT_EQ(reader.read_line(line), Status::Line);
  EXPECT_EQ(line, "{\"cmd\":\"quit\"}");
  EXPECT_EQ(reader.read_line(line), Status::End);
  writer.join();
}

TEST(LineReader, ReadFailure) {
  // Reading from descriptor -1 fails, and that must be told apart from an orderly end of input.
  LineReader reader(-1);
  std::string line;
  EXPECT_EQ(reader.read_line(line), Status::Failed);
}

TEST(CommandReader, SendsParsedCommandsAndReportsBadLines) {
  Pipe in, out;
  in.write_all("{\"cmd\":\"ack\"}\n\n   \nbogus\n{\"cmd\":\"resize\",\"width\":2,\"height\":3}\n");
  // Closed beforehand because the command reader runs on this very thread and returns only at the
  // end of input.
  in.close_write();
  int old = kx_rdp::protocol::set_output_fd(out.w);
  // Nothing is received until the reader has returned, so the queue needs room for both commands.
  auto [tx, rx] = kx_rdp::make_command_queue(8);
  LineReader reader(in.r);
  kx_rdp::run_command_reader(reader, tx);
  kx_rdp::protocol::set_output_fd(old);
  out.close_write();

  kx_rdp::protocol::Command c;
  ASSERT_EQ(rx.try_recv(c), kx_rdp::CommandQueue::Poll::Item);
  EXPECT_EQ(kx_rdp::protocol::command_tag(c), "ack");
  ASSERT_EQ(rx.try_recv(c), kx_rdp::CommandQueue::Poll::Item);
  EXPECT_TRUE((c == kx_rdp::protocol::Command{kx_rdp::protocol::Command::Resize{2, 3}}));
  // The queue reports Closed although tx is still in scope, so a receiver learns that the input
  // has ended.
  EXPECT_EQ(rx.try_recv(c), kx_rdp::CommandQueue::Poll::Closed);

  char buf[512];
  ssize_t n = read(out.r, buf, sizeof buf);
  ASSERT_GT(n, 0);
  // The exact match also shows that the empty line and the line of spaces raise no error: only
  // "bogus" does.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
            "{\"event\":\"error\",\"stage\":\"command\",\"message\":\"命令不合法: expected value "
            "at line 1 column 1\"}\n");
}

TEST(CommandReader, StopsWhenTheReceiverIsGone) {
  Pipe in;
  in.write_all("{\"cmd\":\"ack\"}\n{\"cmd\":\"ack\"}\n");  // the pipe stays open
  auto [tx, rx] = kx_rdp::make_command_queue(1);
  LineReader reader(in.r);
  // Closed before the reader starts, so already its first command finds no receiver.
  rx.close();
  // The reader must return on its own, while the pipe is still open; were it to block on the
  // pipe, closing the write end below releases it and the test fails.
  std::promise<void> done;
  auto stopped = done.get_future();
  auto& sender = tx;  // (a structured binding cannot be captured before C++20's later fix)
  std::thread t([&] {
    kx_rdp::run_command_reader(reader, sender);
    done.set_value();
  });
  const bool by_itself = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Must come after by_itself is set and before the join, which could otherwise wait forever on a
  // blocked reader.
  in.close_write();
  t.join();
  EXPECT_TRUE(by_itself) << "the command reader went on reading after the receiver was gone";
}

}  // namespace
