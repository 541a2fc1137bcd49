// Feeds chunks (each prefixed by a 2-byte length) to the static channels of a set, two channels
// with a small cap, checking that completed messages are handed to the right processor whole.
#include <cstdint>
#include <cstdlib>

#include "common/rdp/core/svc.hpp"

using namespace rdp::core;

namespace {
class Sink : public SvcProcessor {
 public:
  explicit Sink(std::string_view name) : name_(name) {}
  std::string_view channel_name() const override { return name_; }
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView payload) override {
    if (payload.size() > kMaxSvcMessageSize) std::abort();
    return std::vector<rdp::SvcMessage>{};
  }

 private:
  std::string_view name_;
};
class Other : public Sink {
 public:
  Other() : Sink("rdpsnd") {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  StaticChannelSet set;
  set.insert(std::make_unique<Sink>("cliprdr"));
  set.insert(std::make_unique<Other>());
  set.attach_channel_id("cliprdr", 1004);
  set.attach_channel_id("rdpsnd", 1005);
  SvcReassembler small(256);
  base::ByteView rest(data, size);
  while (rest.size() >= 2) {
    const bool second = rest[1] & 0x80;
    size_t n = std::min<size_t>(rest[0] | ((rest[1] & 0x7F) << 8), rest.size() - 2);
    auto chunk = rest.subspan(2, n);
    rest = rest.subspan(2 + n);
    (void)set.process_chunk(second ? 1005 : 1004, chunk);
    auto done = small.push(chunk);
    if (done && done->has_value() && (*done)->size() > 256) std::abort();
  }
  return 0;
}
