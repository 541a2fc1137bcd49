// RDP8 bulk decompression of the graphics pipeline's segmented data: the compressed example of
// MS-RDPEDYC 4.3.3 (one literal and one long match), uncompressed single and multipart segments
// sharing one history, and headers refused before the decompressor sees them.
#include <gtest/gtest.h>

#include "common/codecs/rdp_decode/zgfx_decoder.hpp"
#include "common/rdp/egfx/segmented.hpp"

namespace {

using base::Bytes;
using base::from_hex;
using codecs::rdp_decode::ZgfxDecoder;

TEST(Zgfx, CompressedExampleDecodes) {
  // MS-RDPEDYC 4.3.3's payload with the RDP8 compression type: literal 'q', then a match of
  // distance 1 and length 1594.
  ZgfxDecoder z;
  auto out =
      z.decompress(from_hex("e0"
                            "24"
                            "38c43ff47401"));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(*out, Bytes(1595, 'q'));
}

TEST(Zgfx, UncompressedSegmentsRoundTrip) {
  ZgfxDecoder z;
  for (size_t n : {size_t{1}, size_t{1000}, size_t{65535}, size_t{65536}, size_t{200000}}) {
    Bytes payload(n);
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + 5);
    auto out = z.decompress(rdp::egfx::wrap_segmented(payload));
    ASSERT_TRUE(out) << n << ": " << out.error().to_string();
    EXPECT_EQ(*out, payload) << n;
  }
}

TEST(Zgfx, MalformedHeadersAreRefused) {
  struct Case {
    const char* what;
    const char* hex;
  } cases[] = {
      {"empty", ""},
      {"unknown descriptor", "e304aa"},
      {"single without a bulk header", "e0"},
      {"not RDP8", "e001aa"},
      {"multipart without segments",
       "e1"
       "0000"
       "00000000"},
      {"multipart total over the cap",
       "e1"
       "0100"
       "00008100"
       "02000000"
       "04aa"},
      {"multipart segment past the data",
       "e1"
       "0100"
       "01000000"
       "09000000"
       "04aa"},
      {"multipart trailing bytes",
       "e1"
       "0100"
       "01000000"
       "02000000"
       "04aa"
       "ff"},
      {"multipart segment too large",
       "e1"
       "0100"
       "01000000"
       "00000200"
       "04"},
  };
  for (auto& c : cases) {
    ZgfxDecoder z;
    EXPECT_FALSE(z.decompress(from_hex(c.hex))) << c.what;
  }
}

}  // namespace
