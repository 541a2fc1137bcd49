#include "common/base/error.hpp"

namespace base {

Error::Error(std::string message, int code) : code_(code) { chain_.push_back(std::move(message)); }

Error Error::context(std::string phrase) && {
  Error out;
  out.code_ = code_;
  out.chain_.reserve(chain_.size() + 1);
  out.chain_.push_back(std::move(phrase));
  for (auto& c : chain_) out.chain_.push_back(std::move(c));
  return out;
}

Error Error::context(std::string phrase) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(phrase));
}

const std::string& Error::message() const {
  static const std::string empty;
  return chain_.empty() ? empty : chain_.front();
}

const std::string& Error::root() const {
  static const std::string empty;
  return chain_.empty() ? empty : chain_.back();
}

std::vector<std::string> Error::causes() const {
  if (chain_.size() <= 1) return {};
  return {chain_.begin() + 1, chain_.end()};
}

std::string Error::to_string() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string format_report(const Error& e) {
  std::string out = "Error: " + e.message() + "\n";
  auto causes = e.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    out += "    " + causes[0] + "\n";
  } else {
    for (size_t i = 0; i < causes.size(); ++i) out += fmt::format("{:>5}: {}\n", i, causes[i]);
  }
  return out;
}

}  // namespace base
