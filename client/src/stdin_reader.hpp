// Standard input of the client: one buffered line reader shared by the connection line and the
// command reader thread (bytes read behind the connection line stay in its buffer), and the
// thread that turns command lines into commands for the command queue.
#pragma once

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "client/src/command_queue.hpp"
#include "client/src/protocol.hpp"

namespace kx_rdp {

class LineReader {
 public:
  explicit LineReader(int fd, std::size_t max_line = protocol::kMaxLineBytes);

  enum class Status {
    Line,     // `out` holds the line without "\n" (and without a "\r" before it)
    End,      // end of input before any byte of a line
    Failed,   // a read failed
    TooLong,  // the line was longer than max_line bytes; it has been read and dropped
  };
  // The next line. A last line without "\n" at the end of input is returned as a line.
  Status read_line(std::string& out);
  // Overwrites the buffered bytes already returned (the connection line holds the password).
  void wipe_consumed();

 private:
  // 1 when bytes were read, 0 at the end of input, -1 on a failure.
  int fill();

  int fd_;
  std::size_t max_line_;
  std::vector<char> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// The command reader: reads lines until the end of input (or a read failure), writes a
// "command" error event for each line that does not parse and sends each command into the
// queue, waiting while it is full. Stops early when the receiving end is gone; closes the
// sending end when it stops.
void run_command_reader(LineReader& reader, CommandSender& sender);

// Starts run_command_reader on its own thread, which owns the reader and the sender.
std::thread start_command_reader(LineReader reader, CommandSender sender);

}  // namespace kx_rdp
