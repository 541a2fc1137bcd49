// The mixed-radix FFT against a direct DFT, the resampler block against a direct computation of
// the same filter-and-regrid, the chunk cadence, and the quality of 48 -> 44.1 kHz on tones.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "server/src/audio/fft.hpp"
#include "server/src/audio/resampler.hpp"

namespace quorix::audio {
namespace {

using cd = std::complex<double>;

std::vector<cd> direct_dft(const std::vector<cd>& x, bool inv) {
  const size_t n = x.size();
  std::vector<cd> out(n);
  const double sign = inv ? 1.0 : -1.0;
  for (size_t k = 0; k < n; ++k) {
    cd acc{};
    for (size_t j = 0; j < n; ++j)
      acc += x[j] * std::polar(1.0, sign * 2.0 * std::numbers::pi * static_cast<double>((j * k) % n) / n);
    out[k] = acc;
  }
  return out;
}

class FftSizes : public ::testing::TestWithParam<size_t> {};

TEST_P(FftSizes, MatchesDirectDft) {
  const size_t n = GetParam();
  std::mt19937 rng(static_cast<unsigned>(n));
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<Fft::Complex> in(n), out(n), back(n);
  std::vector<cd> ref_in(n);
  for (size_t i = 0; i < n; ++i) {
    in[i] = {d(rng), d(rng)};
    ref_in[i] = {in[i].real(), in[i].imag()};
  }
  Fft fft(n);
  for (bool inv : {false, true}) {
    if (inv) fft.inverse(in.data(), out.data());
    else fft.forward(in.data(), out.data());
    const auto ref = direct_dft(ref_in, inv);
    double err = 0, mag = 0;
    for (size_t k = 0; k < n; ++k) {
      err = std::max(err, std::abs(cd(out[k].real(), out[k].imag()) - ref[k]));
      mag = std::max(mag, std::abs(ref[k]));
    }
    EXPECT_LT(err / mag, 2e-5) << "n=" << n << " inverse=" << inv;
  }
  // Round trip.
  fft.forward(in.data(), out.data());
  fft.inverse(out.data(), back.data());
  for (size_t i = 0; i < n; ++i) EXPECT_NEAR(std::abs(back[i] / static_cast<float>(n) - in[i]), 0.0, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FftSizes, ::testing::Values(1, 2, 3, 4, 5, 7, 8, 11, 12, 49, 60, 343, 2058, 2240));

FftResampler make() {
  auto r = FftResampler::create({});
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

TEST(FftResampler, BlockGeometryAndFilter) {
  auto r = make();
  EXPECT_EQ(r.block_in(), 1120u);
  EXPECT_EQ(r.block_out(), 1029u);
  double sum = 0;
  for (double t : r.taps()) sum += t;
  EXPECT_NEAR(sum, 1.0, 1e-12);
  // Symmetric about its centre.
  for (size_t i = 0; i < r.taps().size() / 2; ++i) EXPECT_NEAR(r.taps()[i], r.taps()[r.taps().size() - 1 - i], 1e-15);
}

TEST(FftResampler, RejectsWrongChunkSize) {
  auto r = make();
  std::vector<float> a(1000), b(1000);
  EXPECT_FALSE(r.process(a, b).ok());
}

// First chunk nothing; then 32 of every 35 chunks give 1029 frames.
TEST(FftResampler, ChunkCadence) {
  auto r = make();
  std::vector<float> a(1024, 0.f), b(1024, 0.f);
  std::string pattern;
  for (int i = 0; i < 71; ++i) {
    auto n = r.process(a, b);
    ASSERT_TRUE(n.ok());
    ASSERT_TRUE(*n == 0 || *n == 1029) << *n;
    pattern += *n ? '1' : '0';
  }
  EXPECT_EQ(pattern[0], '0');
  int ones = 0;
  for (int i = 1; i <= 70; ++i) ones += pattern[i] == '1';
  EXPECT_EQ(ones, 64) << pattern;
  EXPECT_EQ(pattern.substr(1, 35).find('0'), pattern.substr(1, 35).find('0'));
  // The pattern repeats every 35 chunks.
  EXPECT_EQ(pattern.substr(1, 35), pattern.substr(36, 35));
}

// Two consecutive blocks computed directly in double: filter by linear convolution (through a
// direct DFT), move the spectrum to the output grid, inverse DFT, overlap-add.
TEST(FftResampler, MatchesDirectComputation) {
  auto r = make();
  const size_t ni = 2 * r.block_in(), no = 2 * r.block_out();
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-0.5, 0.5);
  // 1120 frames = 1024 + 96; feed two chunks, which complete one block and leave 928.
  std::vector<float> l(3 * 1024), rr(3 * 1024);
  for (size_t i = 0; i < l.size(); ++i) {
    l[i] = d(rng);
    rr[i] = d(rng);
  }
  std::vector<float> got_l, got_r;
  for (size_t c = 0; c < 3; ++c) {
    auto n = r.process(std::span(l).subspan(c * 1024, 1024), std::span(rr).subspan(c * 1024, 1024));
    ASSERT_TRUE(n.ok());
    got_l.insert(got_l.end(), r.out_left().begin(), r.out_left().end());
    got_r.insert(got_r.end(), r.out_right().begin(), r.out_right().end());
  }
  ASSERT_EQ(got_l.size(), 2 * r.block_out());  // chunks 2 and 3 each complete a block

  std::vector<cd> h(ni);
  for (size_t i = 0; i < r.block_in(); ++i) h[i] = r.taps()[i];
  const auto hs = direct_dft(h, false);
  std::vector<double> want_l(3 * r.block_out(), 0.0), want_r(3 * r.block_out(), 0.0);
  for (size_t b = 0; b < 2; ++b) {
    std::vector<cd> x(ni);
    for (size_t i = 0; i < r.block_in(); ++i) x[i] = {l[b * r.block_in() + i], rr[b * r.block_in() + i]};
    const auto xs = direct_dft(x, false);
    std::vector<cd> ys(no);
    for (size_t k = 0; k < r.block_out(); ++k) {
      ys[k] = xs[k] * hs[k] / static_cast<double>(ni);
      if (k) ys[no - k] = xs[ni - k] * hs[ni - k] / static_cast<double>(ni);
    }
    const auto y = direct_dft(ys, true);
    for (size_t i = 0; i < no; ++i) {
      want_l[b * r.block_out() + i] += y[i].real();
      want_r[b * r.block_out() + i] += y[i].imag();
    }
  }
  double err = 0;
  for (size_t i = 0; i < got_l.size(); ++i) {
    err = std::max(err, std::abs(got_l[i] - want_l[i]));
    err = std::max(err, std::abs(got_r[i] - want_r[i]));
  }
  EXPECT_LT(err, 2e-5);
}

// Resample a tone for ~1 s and fit the expected 44.1 kHz tone (known frequency, phase from the
// filter delay): SNR of the fit and the amplitude.
struct ToneCase {
  double freq;
  double min_snr_db;
};

class ToneQuality : public ::testing::TestWithParam<ToneCase> {};

TEST_P(ToneQuality, Snr) {
  const auto tc = GetParam();
  auto r = make();
  const double amp = 0.5;
  std::vector<float> l(1024), rr(1024), out;
  size_t pos = 0;
  for (int c = 0; c < 60; ++c) {
    for (size_t i = 0; i < 1024; ++i, ++pos) {
      l[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * tc.freq * pos / 48000.0));
      rr[i] = -l[i];
    }
    ASSERT_TRUE(r.process(l, rr).ok());
    out.insert(out.end(), r.out_left().begin(), r.out_left().end());
    for (size_t i = 0; i < r.out_right().size(); ++i) ASSERT_NEAR(r.out_right()[i], -r.out_left()[i], 1e-6);
  }
  double sig = 0, noise = 0;
  // Skip the start-up (filter fill) and compare against the delayed ideal tone.
  for (size_t j = 2000; j < out.size(); ++j) {
    const double t_in = static_cast<double>(j) * 48000.0 / 44100.0 - r.delay_input_frames();
    const double want = amp * std::sin(2 * std::numbers::pi * tc.freq * t_in / 48000.0);
    sig += want * want;
    noise += (out[j] - want) * (out[j] - want);
  }
  const double snr = 10 * std::log10(sig / noise);
  RecordProperty("snr_db_" + std::to_string(static_cast<int>(tc.freq)), std::to_string(snr));
  std::printf("tone %.0f Hz: SNR %.1f dB\n", tc.freq, snr);
  EXPECT_GT(snr, tc.min_snr_db);
}

INSTANTIATE_TEST_SUITE_P(Tones, ToneQuality,
                         ::testing::Values(ToneCase{100, 110}, ToneCase{440, 110}, ToneCase{1000, 110},
                                           ToneCase{5000, 110}, ToneCase{10000, 110}, ToneCase{15000, 110},
                                           ToneCase{19000, 110}, ToneCase{21000, 60}));

// A tone above the output Nyquist frequency is removed, not folded back.
TEST(FftResampler, RejectsAliases) {
  auto r = make();
  std::vector<float> l(1024), rr(1024), out;
  size_t pos = 0;
  for (int c = 0; c < 60; ++c) {
    for (size_t i = 0; i < 1024; ++i, ++pos)
      l[i] = rr[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 23000.0 * pos / 48000.0));
    ASSERT_TRUE(r.process(l, rr).ok());
    out.insert(out.end(), r.out_left().begin(), r.out_left().end());
  }
  double e = 0;
  for (size_t j = 2000; j < out.size(); ++j) e += out[j] * out[j];
  const double rms = std::sqrt(e / static_cast<double>(out.size() - 2000));
  const double db = 20 * std::log10(rms / (0.5 / std::sqrt(2.0)));
  std::printf("23 kHz tone after resampling: %.1f dB\n", db);
  EXPECT_LT(db, -60);
}

TEST(Pcm16, ConversionTable) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {{0.f, 0},       {1.f, 32767},  {-1.f, -32767}, {2.f, 32767},     {-7.f, -32767},
                        {NAN, 0},       {0.5f, 16384}, {-0.5f, -16384}, {0.6f / 32767.f, 1}, {-0.6f / 32767.f, -1}, {0.4f / 32767.f, 0}};
  for (const auto& c : cases) {
    std::vector<float> l{c.in}, r{-0.25f};
    std::vector<std::uint8_t> out;
    to_pcm16_interleaved(l, r, out);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(static_cast<std::int16_t>(out[0] | (out[1] << 8)), c.out) << c.in;
    EXPECT_EQ(static_cast<std::int16_t>(out[2] | (out[3] << 8)), -8192);
  }
}

}  // namespace
}  // namespace quorix::audio
