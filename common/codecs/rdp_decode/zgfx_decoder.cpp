#include "common/codecs/rdp_decode/zgfx_decoder.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "common/codecs/rdp_decode/library.hpp"

namespace codecs::rdp_decode {
namespace {

constexpr std::string_view kWhat = "RDP_SEGMENTED_DATA";
constexpr std::uint8_t kSingle = 0xE0;
constexpr std::uint8_t kMultipart = 0xE1;
constexpr std::uint8_t kTypeMask = 0x0F;
constexpr std::uint8_t kTypeRdp8 = 0x04;
// The largest message accepted (the channel reassembly cap of the system).
constexpr std::uint32_t kMaxMessage = 8'388'608;
// RDP 8.0: at most 65,535 bytes of one segment's data, and at most 1,000 bytes of expansion.
constexpr std::uint32_t kMaxSegment = 65'535 + 1'000 + 1;

base::Status check_bulk(base::ByteView bulk, size_t index) {
  if (bulk.empty()) return base::Error::msg("{}: segment {} is empty", kWhat, index);
  if ((bulk[0] & kTypeMask) != kTypeRdp8)
    return base::Error::msg("{}: segment {}: compression type {} is not RDP8", kWhat, index,
                            bulk[0] & kTypeMask);
  if (bulk.size() > kMaxSegment)
    return base::Error::msg("{}: segment {} of {} bytes is too large", kWhat, index, bulk.size());
  return {};
}

// The structure's headers, checked before the library parses them.
base::Status check(base::ByteView in) {
  base::ByteReader r(in, kWhat);
  std::uint8_t descriptor = r.u8("descriptor");
  KX_TRY(r.status());
  if (descriptor == kSingle) return check_bulk(r.rest(), 0);
  if (descriptor != kMultipart)
    return base::Error::msg("{}: unknown descriptor 0x{:02x}", kWhat, descriptor);
  std::uint16_t count = r.u16le("segmentCount");
  std::uint32_t total = r.u32le("uncompressedSize");
  KX_TRY(r.status());
  if (count == 0) return base::Error::msg("{}: no segments", kWhat);
  if (total > kMaxMessage)
    return base::Error::msg("{}: uncompressedSize {} is over the {} byte cap", kWhat, total,
                            kMaxMessage);
  for (std::uint16_t i = 0; i < count; ++i) {
    std::uint32_t size = r.u32le("size");
    base::ByteView bulk = r.bytes(size, "bulkData");
    KX_TRY(r.status());
    KX_TRY(check_bulk(bulk, i));
  }
  if (!r.empty())
    return base::Error::msg("{}: {} bytes after the last segment", kWhat, r.remaining());
  return {};
}

}  // namespace

struct ZgfxDecoder::Impl {
  const Library* lib = nullptr;
  ZGFX_CONTEXT* ctx = nullptr;
  ~Impl() {
    if (ctx) lib->zgfx_context_free(ctx);
  }
};

ZgfxDecoder::ZgfxDecoder() : impl_(std::make_unique<Impl>()) {}

ZgfxDecoder::~ZgfxDecoder() = default;

base::Result<base::Bytes> ZgfxDecoder::decompress(base::ByteView segmented) {
  // The decompressor (whose history carries over from message to message) is made on first
  // use, so that making the decoder never waits for the library to load.
  if (!impl_->ctx) {
    impl_->lib = KX_TRY(library());
    impl_->ctx = impl_->lib->zgfx_context_new(FALSE);
  }
  if (!impl_->ctx) return base::Error("ZGFX decompressor could not be created");
  KX_TRY(check(segmented));
  BYTE* out = nullptr;
  UINT32 out_size = 0;
  int rc = impl_->lib->zgfx_decompress(impl_->ctx, segmented.data(),
                                       static_cast<UINT32>(segmented.size()), &out, &out_size, 0);
  if (rc < 0) {
    std::free(out);
    return base::Error::msg("{}: RDP8 bulk data does not decompress ({})", kWhat, rc);
  }
  if (out_size > kMaxMessage) {
    std::free(out);
    return base::Error::msg("{}: {} bytes decompressed, over the cap", kWhat, out_size);
  }
  base::Bytes msg(out, out + out_size);
  std::free(out);
  return msg;
}

}  // namespace codecs::rdp_decode
