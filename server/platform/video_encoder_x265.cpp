// HEVC through libx265: ultrafast preset with the zero-latency tune (no B-frames, no
// look-ahead, one frame thread, wavefront threads in a pool of our size), ABR with a VBV
// buffer so a bit-rate change takes effect at once.
#include <x265.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "server/platform/video_encoder_backend.hpp"

namespace quorix::platform::detail {
namespace {

// Turns NV12 pictures into HEVC NAL units, one picture in and one access unit out per call. The
// factory builds a backend and opens it from the configuration; after that, encode splits the
// chroma, runs the encoder and hands back views of its output. The parameter block stays alive
// after opening because a bit-rate change edits it and opens a second encoder from it. The
// availability probe at the end goes through the same factory, so it tests the real opening path.
constexpr double kVbvSeconds = 0.25;

// Rounds to the nearest kbit/s, never below 1: 1,499 gives 1, 1,500 gives 2 and 0 gives 1.
int kbps(std::uint32_t bps) {
  return static_cast<int>(std::max<std::uint32_t>(1, (bps + 500) / 1000));
}

// encode and set_bitrate use the encoder pointer unchecked, so open must have succeeded first.
// There is no lock: calls must not overlap.
class X265Backend final : public VideoBackend {
 public:
  // open can return early with only some of these allocated, hence a null check for each.
  ~X265Backend() override {
    if (encoder_) x265_encoder_close(encoder_);
    if (pic_) x265_picture_free(pic_);
    if (param_) x265_param_free(param_);
  }

  base::Status open(const VideoEncoderConfig& config) {
    param_ = x265_param_alloc();
    if (!param_) return base::Error("x265: out of memory");
    // The preset fills the whole parameter block, so it has to come before the individual settings
    // below.
    if (x265_param_default_preset(param_, "ultrafast", "zerolatency") < 0)
      return base::Error("x265: the ultrafast/zerolatency preset is unknown");
    param_->logLevel = X265_LOG_NONE;
    // Example: 1919 becomes 1920, 1080 with an alignment of 16 becomes 1088, and 20 becomes 32,
    // the HEVC minimum.
    coded_w_ = coded_dimension(config.width, config);
    coded_h_ = coded_dimension(config.height, config);
    param_->sourceWidth = static_cast<int>(coded_w_);
    param_->sourceHeight = static_cast<int>(coded_h_);
    param_->internalCsp = X265_CSP_I420;
    param_->internalBitDepth = 8;
    param_->fpsNum = config.fps ? config.fps : 30;
    param_->fpsDenom = 1;
    param_->bframes = 0;
    param_->lookaheadDepth = 0;
    param_->frameNumThreads = 1;
    // numaPools keeps only a pointer to this text. It is a member so that the pointer is still
    // good when set_bitrate opens another encoder from the same parameters.
    threads_ = std::to_string(config.threads ? config.threads : default_encoder_threads(config));
    param_->numaPools = threads_.c_str();
    param_->keyframeMax = -1;  // key frames only when asked for (the queue counts the interval)
    param_->keyframeMin = 0;
    param_->scenecutThreshold = 0;
    // Closed GOPs make key frames IDR pictures, which is the type encode tests for when it reports
    // a key frame.
    param_->bOpenGOP = 0;
    param_->bRepeatHeaders = 1;
    param_->bAnnexB = 0;  // 4-byte length before each NAL unit
    param_->bEnableAccessUnitDelimiters = 0;
    param_->bEmitInfoSEI = 0;
    param_->rc.rateControlMode = X265_RC_ABR;
    param_->rc.cuTree = 0;
    apply_rate(config.bitrate_bps);
    // Without these two flags the range and colour values below would not be written into the
    // stream.
    param_->vui.bEnableVideoSignalTypePresentFlag = 1;
    param_->vui.bEnableColorDescriptionPresentFlag = 1;
    if (config.full_range) {
      param_->vui.bEnableVideoFullRangeFlag = 1;
      param_->vui.colorPrimaries = 1;
      param_->vui.transferCharacteristics = 1;
      param_->vui.matrixCoeffs = 1;
    } else {
      param_->vui.bEnableVideoFullRangeFlag = 0;
      param_->vui.colorPrimaries = 6;
      param_->vui.transferCharacteristics = 6;
      param_->vui.matrixCoeffs = 6;
    }
    // Accepted entries change nothing here; they only confirm what is already set. Any other key,
    // value type or profile text, data-rate limits included, makes open fail.
    for (const auto& t : config.tuning) {
      const auto* text = std::get_if<std::string>(&t.value);
      if (t.key == "ProfileLevel" && text && *text == "HEVC_Main_AutoLevel") {
        // Main is what 8-bit 4:2:0 gives.
      } else if (t.key == "MaxFrameDelayCount" && std::holds_alternative<std::int32_t>(t.value)) {
        if (std::get<std::int32_t>(t.value) != 0)
          return base::Error("x265: only a frame delay of 0 is supported (real time)");
      } else if (t.key == "Quality" && std::holds_alternative<float>(t.value)) {
      } else {
        return base::Error::msg("x265: property {:?} is not supported with that value", t.key);
      }
    }
    if (x265_param_apply_profile(param_, "main") < 0)
      return base::Error("x265: profile main cannot be applied");
    encoder_ = x265_encoder_open(param_);
    if (!encoder_)
      return base::Error::msg("x265: the encoder refused {}x{}", param_->sourceWidth,
                              param_->sourceHeight);
    pic_ = x265_picture_alloc();
    x265_picture_init(param_, pic_);
    cb_.resize(std::size_t{coded_w_} / 2 * (coded_h_ / 2));
    cr_.resize(std::size_t{coded_w_} / 2 * (coded_h_ / 2));
    return {};
  }

  std::string_view name() const override { return "HEVC (x265)"; }

  base::Status encode(const Nv12View& picture, bool idr, std::vector<Nal>& nals,
                      bool& keyframe) override {
    // x265 takes planar 4:2:0: split the interleaved chroma. Our coded size, not the
    // parameters' (x265 may have padded those to its minimum coding unit).
    const std::size_t cw = coded_w_ / 2, ch = coded_h_ / 2;
    // Chroma bytes 10 20 11 21 become 10 11 in the Cb buffer and 20 21 in the Cr buffer. Rows are
    // packed without padding, so the stride given to x265 is the chroma width.
    for (std::size_t r = 0; r < ch; ++r) {
      const std::uint8_t* s = picture.uv + r * picture.uv_stride;
      std::uint8_t* u = cb_.data() + r * cw;
      std::uint8_t* v = cr_.data() + r * cw;
      for (std::size_t c = 0; c < cw; ++c) {
        u[c] = s[2 * c];
        v[c] = s[2 * c + 1];
      }
    }
    pic_->planes[0] = const_cast<std::uint8_t*>(picture.y);
    pic_->stride[0] = static_cast<int>(picture.y_stride);
    pic_->planes[1] = cb_.data();
    pic_->stride[1] = static_cast<int>(cw);
    pic_->planes[2] = cr_.data();
    pic_->stride[2] = static_cast<int>(cw);
    pic_->sliceType = idr ? X265_TYPE_IDR : X265_TYPE_AUTO;
    pic_->pts = pts_++;
    x265_nal* out = nullptr;
    std::uint32_t count = 0;
    x265_picture pic_out;
    x265_picture_init(param_, &pic_out);
    const int got = x265_encoder_encode(encoder_, &out, &count, pic_, &pic_out);
    if (got < 0) return base::Error("x265: encoding failed");
    // With no look-ahead or B-frames a picture must come out of the call that took it in. No
    // output is an error, so the caller never takes an empty frame for a good one.
    if (got == 0 || count == 0) return base::Error("x265: the encoder held the frame back");
    // Read from the output, not from the request: a newly opened encoder starts with an IDR even
    // when none was asked for.
    keyframe = pic_out.sliceType == X265_TYPE_IDR;
    nals.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto& n = out[i];
      // Anything shorter than the length prefix is passed over, as the unsigned subtraction below
      // would wrap.
      if (n.sizeBytes < 4) continue;
      Nal nal;
      // Points past the prefix into the encoder's own memory, so the bytes must be used before the
      // next encode or a set_bitrate that closes this encoder.
      nal.data = n.payload + 4;
      nal.size = n.sizeBytes - 4;
      nal.parameter_set =
          n.type == NAL_UNIT_VPS || n.type == NAL_UNIT_SPS || n.type == NAL_UNIT_PPS;
      nal.skip = n.type == NAL_UNIT_PREFIX_SEI || n.type == NAL_UNIT_SUFFIX_SEI ||
                 n.type == NAL_UNIT_ACCESS_UNIT_DELIMITER || n.type == NAL_UNIT_FILLER_DATA;
      nals.push_back(nal);
    }
    return {};
  }

  // libx265 3.5 accepts a new rate through x265_encoder_reconfig but its rate control keeps
  // the old one, so a new rate reopens the encoder: the next frame is an IDR. Changes of less
  // than 5 % are ignored so the adaptive controller's fine steps do not cost key frames.
  base::Status set_bitrate(std::uint32_t bits_per_second) override {
    const int want = kbps(bits_per_second);
    const int have = param_->rc.bitrate;
    // At 10000 kbit/s, 9501 is ignored (499 × 20 = 9980) and 9500 reopens (500 × 20 = 10000). The
    // comparison is with the rate last applied, so small steps in one direction add up until they
    // pass the threshold.
    if (std::abs(want - have) * 20 < have) return {};
    apply_rate(bits_per_second);
    // The new encoder is opened before the old one is closed, so a refusal leaves a working
    // encoder in place.
    x265_encoder* fresh = x265_encoder_open(param_);
    if (!fresh) {
      param_->rc.bitrate = have;
      return base::Error::msg("x265: bit rate {} refused", bits_per_second);
    }
    x265_encoder_close(encoder_);
    encoder_ = fresh;
    return {};
  }

 private:
  void apply_rate(std::uint32_t bps) {
    param_->rc.bitrate = kbps(bps);
    param_->rc.vbvMaxBitrate = param_->rc.bitrate;
    // In kbit: 6000 kbit/s gives a buffer of 1500. Rates of 1 to 3 would truncate to 0, which
    // turns the VBV off, hence the minimum of 1.
    param_->rc.vbvBufferSize = std::max(1, static_cast<int>(param_->rc.bitrate * kVbvSeconds));
  }

  x265_param* param_ = nullptr;
  x265_picture* pic_ = nullptr;
  x265_encoder* encoder_ = nullptr;
  std::string threads_;
  std::uint32_t coded_w_ = 0, coded_h_ = 0;
  std::vector<std::uint8_t> cb_, cr_;
  std::int64_t pts_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<VideoBackend>> make_x265_backend(const VideoEncoderConfig& config) {
  auto backend = std::make_unique<X265Backend>();
  // On failure the backend is destroyed here, releasing whatever open had allocated.
  if (auto st = backend->open(config); !st) return std::move(st).take_error();
  return std::unique_ptr<VideoBackend>(std::move(backend));
}

}  // namespace quorix::platform::detail

namespace quorix::platform {

bool hevc_encoding_available() {
  // A function-local static: concurrent first calls wait for one probe, and the answer then holds
  // for the life of the process. The probe encoder is destroyed as soon as its result is read.
  static const bool available = [] {
    VideoEncoderConfig probe;
    probe.codec = VideoCodec::Hevc;
    probe.width = 64;
    probe.height = 64;
    probe.threads = 1;
    return detail::make_x265_backend(probe).ok();
  }();
  return available;
}

}  // namespace quorix::platform
