#include "client/src/h264nal.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kx_rdp {

namespace h264nal {

std::vector<base::ByteView> nal_units(base::ByteView au) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= au.size();) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 3;
    } else {
      ++i;
    }
  }
  std::vector<base::ByteView> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : au.size();
    while (end > starts[k] && au[end - 1] == 0) --end;
    if (end > starts[k]) out.push_back(au.subspan(starts[k], end - starts[k]));
  }
  return out;
}

bool is_keyframe(base::ByteView au) {
  for (auto u : nal_units(au))
    if ((u[0] & 0x1F) == 5) return true;
  return false;
}

std::optional<std::string> codec_string(base::ByteView au) {
  for (auto u : nal_units(au))
    if (u.size() >= 4 && (u[0] & 0x1F) == 7) return fmt::format("avc1.{:02X}{:02X}{:02X}", u[1], u[2], u[3]);
  return std::nullopt;
}

}  // namespace h264nal

namespace h265nal {

bool is_keyframe(base::ByteView au) {
  for (auto u : h264nal::nal_units(au)) {
    const unsigned t = (u[0] >> 1) & 0x3F;
    if (t >= 16 && t <= 21) return true;
  }
  return false;
}

std::optional<std::string> codec_string(base::ByteView au) {
  for (auto u : h264nal::nal_units(au)) {
    if (u.size() < 3 || ((u[0] >> 1) & 0x3F) != 33) continue;
    const auto r = h264vui::unescape(u.subspan(2));
    if (r.size() < 13) return std::nullopt;
    static constexpr const char* kSpace[] = {"", "A", "B", "C"};
    std::string s = fmt::format("hev1.{}{}", kSpace[r[1] >> 6], r[1] & 0x1F);
    const std::uint32_t flags = (std::uint32_t(r[2]) << 24) | (std::uint32_t(r[3]) << 16) |
                                (std::uint32_t(r[4]) << 8) | r[5];
    std::uint32_t rev = 0;
    for (int j = 0; j < 32; ++j)
      if (flags & (1u << j)) rev |= 1u << (31 - j);
    s += fmt::format(".{:X}.{}{}", rev, (r[1] & 0x20) ? 'H' : 'L', r[12]);
    int last = -1;
    for (int k = 6; k <= 11; ++k)
      if (r[k] != 0) last = k;
    for (int k = 6; k <= last; ++k) s += fmt::format(".{:X}", r[k]);
    return s;
  }
  return std::nullopt;
}

}  // namespace h265nal

namespace h264vui {

bool Bits::bit(unsigned& v) {
  if (pos_ >= size()) return false;
  v = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
  ++pos_;
  return true;
}

bool Bits::bits(unsigned n, std::uint32_t& v) {
  if (n > 32 || pos_ + n > size()) return false;
  v = 0;
  for (unsigned i = 0; i < n; ++i) {
    unsigned b = 0;
    bit(b);
    v = (v << 1) | b;
  }
  return true;
}

bool Bits::skip(size_t n) {
  if (pos_ + n > size()) return false;
  pos_ += n;
  return true;
}

bool Bits::ue_value(std::uint32_t& v) {
  unsigned zeros = 0;
  for (;;) {
    unsigned b = 0;
    if (!bit(b)) return false;
    if (b) break;
    if (++zeros >= 32) return false;
  }
  std::uint32_t rest = 0;
  if (!bits(zeros, rest)) return false;
  v = static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + rest);
  return true;
}

bool Bits::ue() {
  std::uint32_t v = 0;
  return ue_value(v);
}

bool Bits::skip_hrd() {
  std::uint32_t cpb_cnt_minus1 = 0;
  if (!ue_value(cpb_cnt_minus1) || !skip(8)) return false;
  // A count beyond the standard's 31 cannot be parsed sensibly.
  if (cpb_cnt_minus1 > 31) return false;
  for (std::uint32_t i = 0; i <= cpb_cnt_minus1; ++i)
    if (!ue() || !ue() || !skip(1)) return false;
  return skip(20);
}

base::Bytes unescape(base::ByteView data) {
  base::Bytes out;
  out.reserve(data.size());
  unsigned zeros = 0;
  for (auto b : data) {
    if (b == 3 && zeros >= 2) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::optional<size_t> vui_skip_to_restriction(Bits& b) {
  unsigned f = 0;
  std::uint32_t v = 0;
  if (!b.bit(f)) return std::nullopt;
  if (f) {
    if (!b.bits(8, v)) return std::nullopt;
    if (v == 255 && !b.skip(32)) return std::nullopt;
  }
  if (!b.bit(f) || (f && !b.skip(1))) return std::nullopt;
  if (!b.bit(f)) return std::nullopt;
  if (f) {
    unsigned colour = 0;
    if (!b.skip(4) || !b.bit(colour) || (colour && !b.skip(24))) return std::nullopt;
  }
  if (!b.bit(f) || (f && (!b.ue() || !b.ue()))) return std::nullopt;
  if (!b.bit(f) || (f && !b.skip(65))) return std::nullopt;
  unsigned nal = 0, vcl = 0;
  if (!b.bit(nal) || (nal && !b.skip_hrd())) return std::nullopt;
  if (!b.bit(vcl) || (vcl && !b.skip_hrd())) return std::nullopt;
  if ((nal || vcl) && !b.skip(1)) return std::nullopt;
  if (!b.skip(1)) return std::nullopt;
  const size_t at = b.pos();
  if (!b.bit(f) || f) return std::nullopt;
  return at;
}

namespace {

// Appends ue(v) to a bit list.
void put_ue(std::vector<std::uint8_t>& bits, std::uint32_t v) {
  const std::uint64_t x = std::uint64_t{v} + 1;
  int n = 0;
  while ((x >> (n + 1)) != 0) ++n;
  for (int i = 0; i < n; ++i) bits.push_back(0);
  for (int i = n; i >= 0; --i) bits.push_back(static_cast<std::uint8_t>((x >> i) & 1));
}

// The rewritten sequence parameter set, or nullopt to keep it.
std::optional<base::Bytes> rewrite_sps(base::ByteView unit) {
  const base::Bytes rbsp = unescape(unit.subspan(1));
  if (rbsp.empty()) return std::nullopt;
  Bits b(rbsp);
  std::uint32_t profile = 0, v = 0;
  unsigned f = 0;
  if (!b.bits(8, profile) || !b.skip(16) || !b.ue()) return std::nullopt;
  static constexpr std::uint32_t kHigh[] = {100, 110, 122, 244, 44, 83, 86, 118, 128};
  if (std::find(std::begin(kHigh), std::end(kHigh), profile) != std::end(kHigh)) {
    if (!b.ue_value(v)) return std::nullopt;
    if (v == 3 && !b.skip(1)) return std::nullopt;
    if (!b.ue() || !b.ue() || !b.skip(1) || !b.bit(f) || f) return std::nullopt;
  }
  if (!b.ue() || !b.ue_value(v)) return std::nullopt;
  if (v == 0) {
    if (!b.ue()) return std::nullopt;
  } else if (v != 2) {
    return std::nullopt;
  }
  std::uint32_t max_refs = 0;
  if (!b.ue_value(max_refs) || !b.skip(1) || !b.ue() || !b.ue() || !b.bit(f)) return std::nullopt;
  if (!f && !b.skip(1)) return std::nullopt;
  if (!b.skip(1) || !b.bit(f)) return std::nullopt;
  if (f && (!b.ue() || !b.ue() || !b.ue() || !b.ue())) return std::nullopt;
  if (!b.bit(f) || !f) return std::nullopt;
  auto p = vui_skip_to_restriction(b);
  if (!p) return std::nullopt;

  std::vector<std::uint8_t> bits;
  bits.reserve(*p + 64);
  Bits head(rbsp);
  for (size_t i = 0; i < *p; ++i) {
    unsigned x = 0;
    head.bit(x);
    bits.push_back(static_cast<std::uint8_t>(x));
  }
  bits.push_back(1);  // bitstream_restriction_flag
  bits.push_back(1);  // motion_vectors_over_pic_boundaries_flag
  put_ue(bits, 0);    // max_bytes_per_pic_denom
  put_ue(bits, 0);    // max_bits_per_mb_denom
  put_ue(bits, 16);   // log2_max_mv_length_horizontal
  put_ue(bits, 16);   // log2_max_mv_length_vertical
  put_ue(bits, 0);    // max_num_reorder_frames
  // max_dec_frame_buffering must hold every reference frame, or the stream is invalid.
  put_ue(bits, std::max<std::uint32_t>(1, max_refs));
  bits.push_back(1);  // rbsp_stop_one_bit
  base::Bytes packed((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) packed[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));

  base::Bytes out;
  out.reserve(packed.size() + packed.size() / 2 + 1);
  out.push_back(unit[0]);
  unsigned zeros = 0;
  for (auto x : packed) {
    if (zeros >= 2 && x <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(x);
    zeros = x == 0 ? zeros + 1 : 0;
  }
  return out;
}

}  // namespace

base::Bytes fast_output(base::ByteView au) {
  const auto units = h264nal::nal_units(au);
  const bool has_sps =
      std::any_of(units.begin(), units.end(), [](auto u) { return (u[0] & 0x1F) == 7; });
  if (!has_sps) return base::Bytes(au.begin(), au.end());
  base::Bytes out;
  out.reserve(au.size() + 16);
  for (auto u : units) {
    static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
    out.insert(out.end(), std::begin(kStart), std::end(kStart));
    std::optional<base::Bytes> sps;
    if ((u[0] & 0x1F) == 7) sps = rewrite_sps(u);
    if (sps)
      out.insert(out.end(), sps->begin(), sps->end());
    else
      out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

}  // namespace h264vui
}  // namespace kx_rdp
