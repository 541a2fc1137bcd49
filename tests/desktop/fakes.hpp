// A command runner that records argv with the time of the call and answers from a script.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/platform/command_runner.hpp"

namespace kx_test {

class RecordingRunner final : public quorix::platform::CommandRunner {
 public:
  // Returns the exit status for argv (or an error when it cannot be started).
  std::function<base::Result<int>(const std::vector<std::string>&)> answer =
      [](const std::vector<std::string>&) -> base::Result<int> { return 0; };

  base::Result<quorix::platform::CommandOutput> run(
      const std::vector<std::string>& argv, const quorix::platform::CommandOptions& = {}) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(argv);
    }
    auto r = answer(argv);
    if (!r) return std::move(r).take_error();
    quorix::platform::CommandOutput out;
    out.exit_code = *r;
    return out;
  }
  base::Result<std::unique_ptr<quorix::platform::Child>> spawn(
      const std::vector<std::string>&) override {
    return base::Error("not in tests");
  }
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace kx_test
