// The H.264/H.265 helpers on outside access units: splitting, key-frame tests, codec strings
// and the sequence-parameter-set rewrite, whose output must split into as many units.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "client/src/h264nal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  base::ByteView au(data, size);
  const auto units = kx_rdp::h264nal::nal_units(au);
  (void)kx_rdp::h264nal::is_keyframe(au);
  (void)kx_rdp::h264nal::codec_string(au);
  (void)kx_rdp::h265nal::is_keyframe(au);
  (void)kx_rdp::h265nal::codec_string(au);
  const auto out = kx_rdp::h264vui::fast_output(au);
  if (kx_rdp::h264nal::codec_string(au) && kx_rdp::h264nal::nal_units(out).size() != units.size())
    std::abort();
  return 0;
}
