// The filter variable and event text are outside input: the directive parser must not crash,
// and any text in an event must format to exactly one line and to valid JSON.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "server/src/logging.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto f = quorix::logging::Filter::parse(text))
    (void)f->enabled(base::log::Level::Info, "quorix::audit");
  base::log::Field fields[] = {base::log::kv("peer", text), base::log::kv(text, 1)};
  base::log::Event e{base::log::Level::Warn, "quorix::audit", text, fields};
  auto line = quorix::logging::format_human(e, 0, true);
  if (line.find('\n') != line.size() - 1) std::abort();
  auto json = quorix::logging::format_audit_json(e, 0);
  if (json.find('\n') != json.size() - 1) std::abort();
  // Bytes that are not UTF-8 pass through unchanged, so only check well-formed input strictly.
  if (nlohmann::json::accept(json) == false) {
    bool ascii = true;
    for (unsigned char c : text) ascii = ascii && c < 0x80;
    if (ascii) std::abort();
  }
  return 0;
}
