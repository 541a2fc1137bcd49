// The client's diagnostic log: a filter built from KX_RDP_LOG (levels and target=level
// directives) and a sink writing plain one-line records to the KX_RDP_LOG_FILE file or to
// standard error.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/log.hpp"

namespace kx_rdp::log {

enum class LevelFilter { Off, Error, Warn, Info, Debug, Trace };

struct Directive {
  std::string target;  // empty: every target
  LevelFilter level = LevelFilter::Error;
};

// Directives in the order given; for an event the directive with the longest target that the
// event's target starts with decides (a later one wins a tie). Targets no directive matches
// log errors only.
struct Filter {
  std::vector<Directive> directives;
  bool enabled(base::log::Level level, std::string_view target) const;
};

// Parses a comma-separated filter. Directives that do not parse are left out and listed in
// `invalid` when given.
Filter parse_filter(std::string_view filter_text, std::vector<std::string>* invalid = nullptr);

// One log record without its line break: "<UTC time> <LEVEL> <target>: <message> k=v ...".
// Text fields are written in double quotes with JSON escapes, so a record stays on one line.
std::string format_record(const base::log::Event& event);

class ClientSink : public base::log::Sink {
 public:
  // Writes to `fd`, closing it on destruction when `owned`.
  ClientSink(Filter filter, int fd, bool owned);
  ~ClientSink() override;
  ClientSink(const ClientSink&) = delete;
  ClientSink& operator=(const ClientSink&) = delete;

  bool enabled(base::log::Level level, std::string_view target) const override;
  void write(const base::log::Event& event) override;

 private:
  Filter filter_;
  int fd_;
  bool owned_;
  std::mutex mu_;
};

// Reads KX_RDP_LOG and KX_RDP_LOG_FILE and installs the process-wide sink. Returns the sink,
// which must live as long as anything may log; nullptr when KX_RDP_LOG is unset (then nothing is
// logged). Invalid directives are noted on standard error.
std::unique_ptr<ClientSink> install_from_env();

}  // namespace kx_rdp::log
