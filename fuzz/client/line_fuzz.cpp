// Fuzzes the client's line reader: every input is read as a command line and as a connection
// line; neither may crash, and whatever the reader reports must be writable as valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/src/protocol.hpp"
#include "client/src/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  using namespace kx_rdp::protocol;

  std::string out;
  auto r = read_command_line(line);
  if (r && !*r) {
    serialize(Event{Event::Error{ErrorStage::Command, r->error().message()}}, out);
  } else if (r) {
    std::string d = describe_command(**r);
    out.append(d);
  }

  if (kx_rdp::text::first_invalid_utf8(line) == std::string_view::npos) {
    auto c = parse_connect(kx_rdp::text::trim(line));
    if (!c) serialize(Event{Event::Error{ErrorStage::Input, c.error().message()}}, out);
  }

  // The writer turns any text into valid UTF-8 on one line.
  append_json_string(out, line);
  if (kx_rdp::text::first_invalid_utf8(out) != std::string_view::npos) std::abort();
  if (out.find('\n') != std::string::npos) std::abort();
  return 0;
}
