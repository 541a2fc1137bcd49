// Runs a program with the given standard input, extra environment and a time limit, and
// collects its standard output, standard error and exit status (tests only).
#pragma once

#include <map>
#include <string>

namespace kx_rdp_test {

struct ChildResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when it did not exit normally
  int signal = 0;   // the signal that ended it, if any
  bool timed_out = false;
};

// Starts `program` with the current environment minus every KX_RDP_* variable, plus `env`;
// writes `input` to its standard input from a separate thread and closes it; waits at most
// `timeout_ms` (then kills it).
ChildResult run_child(const std::string& program, const std::string& input,
                      const std::map<std::string, std::string>& env = {}, int timeout_ms = 20000);

}  // namespace kx_rdp_test
