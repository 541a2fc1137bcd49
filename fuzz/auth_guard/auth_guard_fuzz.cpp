// Fuzzes the connection guard with client-controlled input: the client texts that reach the
// audit stream (checked for the sanitiser's guarantees) and a sequence of connection events
// from a handful of addresses (checked against the table's bookkeeping).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base/log.hpp"
#include "common/base/utf16.hpp"
#include "server/src/auth_guard.hpp"

namespace {

using namespace std::chrono_literals;
using quorix::auth_guard::AuthGuard;
using quorix::auth_guard::GuardLimits;

class CheckingSink final : public base::log::Sink {
 public:
  bool enabled(base::log::Level, std::string_view) const override { return true; }
  void write(const base::log::Event& e) override {
    for (const auto& f : e.fields) {
      if (const auto* s = std::get_if<std::string>(&f.value)) {
        if (!base::is_valid_utf8(*s)) std::abort();
      }
    }
  }
};

void check_sanitized(std::string_view in) {
  std::string out = quorix::auth_guard::sanitize_client_field(in);
  if (!base::is_valid_utf8(out)) std::abort();
  std::u16string u = base::utf8_to_utf16(out);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < u.size(); ++i) {
    char16_t c = u[i];
    if (c >= 0xD800 && c <= 0xDBFF) ++i;  // a pair is one character
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) std::abort();
    ++chars;
  }
  if (chars > quorix::auth_guard::kMaxClientFieldChars) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_sanitized(text);

  static CheckingSink sink;
  base::log::set_sink(&sink);
  base::ManualClock clock;
  GuardLimits limits;
  limits.max_attempts = 3;
  limits.fail_threshold = 2;
  AuthGuard guard(limits, clock);
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    std::uint8_t op = data[i] & 7, arg = data[i + 1];
    tessel::PeerAddress p{tessel::IpAddress::v4(static_cast<std::uint8_t>(arg & 0x80 ? 127 : 10), 0,
                                                0, static_cast<std::uint8_t>(arg & 7)),
                          static_cast<std::uint16_t>(arg >> 3)};
    base::Error err("fuzz");
    switch (op) {
      case 0:
        guard.on_connect(p);
        break;
      case 1:
        guard.on_disconnect(p, std::chrono::milliseconds(arg * 20), &err);
        break;
      case 2:
        guard.on_disconnect(p, std::chrono::milliseconds(arg * 20), nullptr);
        break;
      case 3:
        guard.on_auth(p, {true, std::nullopt});
        break;
      case 4:
        guard.on_auth(p, {false, std::string(text.substr(i))});
        break;
      case 5:
        guard.on_fingerprint(p, {std::string(text.substr(i)), arg, arg, "unknown"});
        break;
      case 6:
        clock.advance(std::chrono::seconds(arg));
        break;
      default:
        clock.advance(std::chrono::milliseconds(arg));
        break;
    }
    if (guard.peer_count() > 8) std::abort();  // at most the eight non-loopback addresses
  }
  base::log::set_sink(nullptr);
  return 0;
}
