// Splits arbitrary bytes at NUL into an argument list and runs it through the option parser,
// the helper-mode parser, the autostart parser and the value parsers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/src/args.hpp"
#include "server/src/autostart/autostart.hpp"
#include "server/src/virtual_display/helper.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words{"kx-rdpd"};
  size_t start = 0;
  while (start <= text.size()) {
    size_t nul = text.find('\0', start);
    if (nul == std::string_view::npos) nul = text.size();
    words.emplace_back(text.substr(start, nul - start));
    start = nul + 1;
  }
  auto out = quorix::parse_args(words);
  if (out.status == quorix::ParseStatus::UsageError && (out.reason.empty() || out.exit_code() != 2))
    std::abort();
  if (out.status == quorix::ParseStatus::Ok && out.args.max_client_size) {
    auto s = *out.args.max_client_size;
    if (s.width < 200 || s.width > 8192 || s.height < 200 || s.height > 8192) std::abort();
  }
  std::span<const std::string> rest(words.data() + 1, words.size() - 1);
  if (auto req = quorix::virtual_display::parse_helper_args(rest)) {
    if (req->width < 200 || req->width > 8192 || req->height < 200 || req->height > 8192)
      std::abort();
  }
  (void)quorix::autostart::parse(rest);
  (void)quorix::parse_client_size(text);
  (void)quorix::parse_socket_address(text);
  (void)quorix::parse_pixel_count(text);
  (void)quorix::trim_unicode_space(text);
  (void)quorix::split_unicode_space(text);
  return 0;
}
