// H.264 through libx264: ultrafast preset with the zero-latency tune (no B-frames, no
// look-ahead, sliced threads). Rate control: constant quality capped by a VBV at the target
// bit rate, so a bit-rate change takes effect at once, a still screen's key frame gets the
// bits it needs (the re-sends after it refine what the cap held back) and simple content does
// not spend the whole target.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

// x264.h needs the fixed-width integer types declared before it.
#include <x264.h>

#include "server/platform/video_encoder_backend.hpp"

namespace quorix::platform::detail {
namespace {

// VBV buffer: half a second of the target rate. Small enough that a lower target is felt
// within a few frames, big enough for the key frame of a screen full of text at 6 Mbit/s.
constexpr double kVbvSeconds = 0.5;
// The quality under the cap: x264's default constant-rate factor.
constexpr float kRateFactor = 23.0f;

std::uint32_t kbps(std::uint32_t bps) { return std::max<std::uint32_t>(1, (bps + 500) / 1000); }

class X264Backend final : public VideoBackend {
 public:
  ~X264Backend() override {
    if (encoder_) x264_encoder_close(encoder_);
  }

  base::Status open(const VideoEncoderConfig& config) {
    if (x264_param_default_preset(&param_, "ultrafast", "zerolatency") < 0)
      return base::Error("x264: the ultrafast/zerolatency preset is unknown");
    param_.i_log_level = X264_LOG_NONE;
    param_.i_width = static_cast<int>(coded_dimension(config.width, config));
    param_.i_height = static_cast<int>(coded_dimension(config.height, config));
    param_.i_csp = X264_CSP_NV12;
    param_.i_threads =
        static_cast<int>(config.threads ? config.threads : default_encoder_threads(config));
    param_.b_sliced_threads = 1;
    param_.i_fps_num = config.fps ? config.fps : 30;
    param_.i_fps_den = 1;
    param_.i_timebase_num = 1;
    param_.i_timebase_den = param_.i_fps_num;
    param_.b_vfr_input = 0;
    param_.i_bframe = 0;
    param_.rc.i_lookahead = 0;
    param_.i_sync_lookahead = 0;
    // Key frames come only when asked for: the queue above counts the interval itself, so
    // the interval can change on the fly exactly.
    param_.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    param_.i_scenecut_threshold = 0;
    param_.b_intra_refresh = 0;
    param_.b_repeat_headers = 1;
    param_.b_annexb = 0;  // 4-byte length before each NAL unit
    param_.b_aud = 0;
    param_.rc.i_rc_method = X264_RC_CRF;
    param_.rc.f_rf_constant = kRateFactor;
    param_.rc.b_mb_tree = 0;
    // Text: 4×4 intra prediction follows glyph edges that 16×16 prediction smears.
    param_.analyse.intra |= X264_ANALYSE_I4x4;
    param_.analyse.inter |= X264_ANALYSE_I4x4;
    apply_rate(config.bitrate_bps);
    if (config.full_range) {
      param_.vui.b_fullrange = 1;
      param_.vui.i_colorprim = 1;  // BT.709
      param_.vui.i_transfer = 1;
      param_.vui.i_colmatrix = 1;
    } else {
      param_.vui.b_fullrange = 0;  // libyuv's BT.601 studio-range conversion
      param_.vui.i_colorprim = 6;
      param_.vui.i_transfer = 6;
      param_.vui.i_colmatrix = 6;
    }

    std::string profile = "baseline";
    int cabac = -1;
    for (const auto& t : config.tuning) {
      const auto* text = std::get_if<std::string>(&t.value);
      if (t.key == "ProfileLevel" && text) {
        if (*text == "H264_Baseline_AutoLevel")
          profile = "baseline";
        else if (*text == "H264_Main_AutoLevel")
          profile = "main";
        else if (*text == "H264_High_AutoLevel")
          profile = "high";
        else
          return base::Error::msg("x264: profile {:?} is not supported", *text);
      } else if (t.key == "H264EntropyMode" && text) {
        if (*text == "CABAC")
          cabac = 1;
        else if (*text == "CAVLC")
          cabac = 0;
        else
          return base::Error::msg("x264: entropy mode {:?} is not supported", *text);
      } else if (t.key == "MaxFrameDelayCount" && std::holds_alternative<std::int32_t>(t.value)) {
        if (std::get<std::int32_t>(t.value) != 0)
          return base::Error("x264: only a frame delay of 0 is supported (real time)");
      } else if (t.key == "DataRateLimits" && std::holds_alternative<VideoDataRateLimit>(t.value)) {
        const auto& lim = std::get<VideoDataRateLimit>(t.value);
        if (lim.bytes <= 0 || lim.seconds <= 0) return base::Error("x264: invalid data-rate limit");
        param_.rc.i_vbv_max_bitrate =
            static_cast<int>(kbps(static_cast<std::uint32_t>(lim.bytes * 8.0 / lim.seconds)));
        param_.rc.i_vbv_buffer_size = std::max(1, static_cast<int>(lim.bytes * 8.0 / 1000));
        fixed_vbv_ = true;
      } else if (t.key == "Quality" && std::holds_alternative<float>(t.value)) {
        // Rate control decides; accepted for compatibility.
      } else {
        return base::Error::msg("x264: property {:?} is not supported with that value", t.key);
      }
    }
    if (x264_param_apply_profile(&param_, profile.c_str()) < 0)
      return base::Error::msg("x264: profile {} cannot be applied", profile);
    if (cabac == 1 && profile == "baseline")
      return base::Error("x264: CABAC needs the Main or High profile");
    if (cabac >= 0) param_.b_cabac = cabac;
    if (profile != "high") param_.analyse.b_transform_8x8 = 0;

    encoder_ = x264_encoder_open(&param_);
    if (!encoder_)
      return base::Error::msg("x264: the encoder refused {}x{}", param_.i_width, param_.i_height);
    x264_encoder_parameters(encoder_, &param_);
    x264_picture_init(&pic_);
    pic_.img.i_csp = X264_CSP_NV12;
    pic_.img.i_plane = 2;
    return {};
  }

  std::string_view name() const override { return "H.264 (x264)"; }

  base::Status encode(const Nv12View& picture, bool idr, std::vector<Nal>& nals,
                      bool& keyframe) override {
    pic_.img.plane[0] = const_cast<std::uint8_t*>(picture.y);
    pic_.img.i_stride[0] = static_cast<int>(picture.y_stride);
    pic_.img.plane[1] = const_cast<std::uint8_t*>(picture.uv);
    pic_.img.i_stride[1] = static_cast<int>(picture.uv_stride);
    pic_.i_type = idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
    pic_.i_pts = pts_++;
    x264_nal_t* out = nullptr;
    int count = 0;
    x264_picture_t pic_out;
    const int size = x264_encoder_encode(encoder_, &out, &count, &pic_, &pic_out);
    if (size < 0) return base::Error("x264: encoding failed");
    if (size == 0 || count == 0) return base::Error("x264: the encoder held the frame back");
    keyframe = pic_out.b_keyframe != 0;
    nals.clear();
    for (int i = 0; i < count; ++i) {
      const auto& n = out[i];
      if (n.i_payload < 4) continue;
      Nal nal;
      nal.data = n.p_payload + 4;
      nal.size = static_cast<std::size_t>(n.i_payload - 4);
      nal.parameter_set = n.i_type == NAL_SPS || n.i_type == NAL_PPS;
      nal.skip = n.i_type == NAL_SEI || n.i_type == NAL_AUD || n.i_type == NAL_FILLER;
      nals.push_back(nal);
    }
    return {};
  }

  base::Status set_bitrate(std::uint32_t bits_per_second) override {
    apply_rate(bits_per_second);
    if (x264_encoder_reconfig(encoder_, &param_) < 0)
      return base::Error::msg("x264: bit rate {} refused", bits_per_second);
    return {};
  }

 private:
  void apply_rate(std::uint32_t bps) {
    param_.rc.i_bitrate = static_cast<int>(kbps(bps));
    if (!fixed_vbv_) {
      param_.rc.i_vbv_max_bitrate = param_.rc.i_bitrate;
      param_.rc.i_vbv_buffer_size =
          std::max(1, static_cast<int>(param_.rc.i_bitrate * kVbvSeconds));
    }
  }

  x264_param_t param_{};
  x264_picture_t pic_{};
  x264_t* encoder_ = nullptr;
  std::int64_t pts_ = 0;
  bool fixed_vbv_ = false;
};

}  // namespace

base::Result<std::unique_ptr<VideoBackend>> make_x264_backend(const VideoEncoderConfig& config) {
  auto backend = std::make_unique<X264Backend>();
  if (auto st = backend->open(config); !st) return std::move(st).take_error();
  return std::unique_ptr<VideoBackend>(std::move(backend));
}

}  // namespace quorix::platform::detail
