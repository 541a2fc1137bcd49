// Error: the error value of the whole system, a message with a chain of underlying causes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0);

  template <class... A>
  static Error msg(fmt::format_string<A...> f, A&&... args) {
    return Error(fmt::format(f, std::forward<A>(args)...));
  }

  // A new error whose message is `phrase` and whose causes are this error's chain.
  Error context(std::string phrase) &&;
  Error context(std::string phrase) const&;

  // The outermost message.
  const std::string& message() const;
  // The whole chain, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The chain without the outermost message.
  std::vector<std::string> causes() const;
  // The innermost message (the root cause).
  const std::string& root() const;
  // The message and its causes joined with ": ".
  std::string to_string() const;

  // An optional machine-readable code; modules define their own enumerations for it.
  int code() const { return code_; }
  Error&& with_code(int c) && { code_ = c; return std::move(*this); }

 private:
  std::vector<std::string> chain_;
  int code_ = 0;
};

// The report printed at the top of a program:
// "Error: <message>\n" and, with causes, "\nCaused by:\n" and one indented line each
// (numbered "    N: " from 0 when there are two or more).
std::string format_report(const Error& e);

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
