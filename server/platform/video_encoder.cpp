// The asynchronous queue around a codec backend: pictures are copied into a small pool of
// coded-size buffers, one encoding thread takes them in order, and every frame submitted is
// reported back through the callback (encoded, dropped or failed).
#include "server/platform/video_encoder.hpp"

#include <libyuv/convert_from_argb.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "server/platform/video_encoder_backend.hpp"

namespace quorix::platform {
namespace detail {

std::uint32_t default_encoder_threads(const VideoEncoderConfig& config) {
  // Measured with ultrafast/zerolatency at 1080p: 4 sliced threads roughly halve the time of
  // one; more threads than that only add synchronisation.
  const std::uint64_t pixels = std::uint64_t{config.width} * config.height;
  const std::uint32_t hw = std::max(1u, std::thread::hardware_concurrency());
  std::uint32_t want = pixels >= 1280u * 720u ? 4 : pixels >= 640u * 480u ? 2 : 1;
  return std::min(want, hw);
}

}  // namespace detail

namespace {

using detail::coded_dimension;

// Pictures that can wait for the encoding thread besides the one being encoded; a picture
// submitted when all are taken is reported as dropped.
constexpr std::size_t kPictureSlots = 3;

struct Slot {
  std::vector<std::uint8_t> y, uv;
  std::size_t y_stride = 0, uv_stride = 0;
};

struct Item {
  int slot = -1;  // -1: a drop marker
  std::int64_t pts = 0;
  bool force_idr = false;
};

class QueuedEncoder final : public VideoEncoder {
 public:
  QueuedEncoder(std::unique_ptr<detail::VideoBackend> backend, const VideoEncoderConfig& config,
                VideoEncoderCallback on_frame)
      : backend_(std::move(backend)),
        on_frame_(std::move(on_frame)),
        width_(config.width),
        height_(config.height),
        coded_width_(coded_dimension(config.width, config)),
        coded_height_(coded_dimension(config.height, config)),
        bitstream_(config.bitstream),
        keyframe_interval_(std::max(1u, config.keyframe_interval)) {
    const std::size_t cw = coded_width_;
    // A slot's planes are allocated when it is first filled, and a freed slot is the next one
    // taken: a stream the encoder keeps up with only ever allocates one.
    for (auto& s : slots_) {
      s.y_stride = cw;
      s.uv_stride = cw;
    }
    for (int i = 0; i < static_cast<int>(kPictureSlots); ++i) free_.push_back(i);
    worker_ = std::thread([this] { run(); });
  }

  ~QueuedEncoder() override {
    {
      std::lock_guard l(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }

  std::string_view name() const override { return backend_->name(); }

  base::Status submit(const VideoPicture& picture, std::int64_t pts, bool force_keyframe) override {
    const bool nv12 = picture.format == VideoPictureFormat::Nv12;
    if (!picture.plane[0] || (nv12 && !picture.plane[1]))
      return base::Error("video picture: a plane is missing");
    const std::size_t row = nv12 ? width_ : std::size_t{width_} * 4;
    if (picture.stride[0] < row || (nv12 && picture.stride[1] < (width_ + 1u) / 2 * 2))
      return base::Error::msg("video picture: stride {} is shorter than a row", picture.stride[0]);
    int slot = -1;
    {
      std::lock_guard l(mutex_);
      if (!free_.empty()) {
        slot = free_.front();
        free_.pop_front();
      }
    }
    if (slot >= 0) fill(slots_[static_cast<std::size_t>(slot)], picture);
    {
      std::lock_guard l(mutex_);
      queue_.push_back(Item{slot, pts, force_keyframe});
    }
    wake_.notify_one();
    return {};
  }

  base::Status set_bitrate(std::uint32_t bits_per_second) override {
    pending_bitrate_.store(std::max(1u, bits_per_second), std::memory_order_release);
    return {};
  }

  base::Status set_keyframe_interval(std::uint32_t frames) override {
    keyframe_interval_.store(std::max(1u, frames), std::memory_order_release);
    return {};
  }

 private:
  // Copies (or converts) the picture into a coded-size slot; an odd last column or row is
  // repeated so the padding the codec sees is the picture's edge.
  void fill(Slot& s, const VideoPicture& p) {
    const std::size_t cw = coded_width_, ch = coded_height_;
    if (s.y.empty()) {
      s.y.resize(cw * ch);
      s.uv.resize(cw * ch / 2);
    }
    if (p.format == VideoPictureFormat::Bgra) {
      libyuv::ARGBToNV12(p.plane[0], static_cast<int>(p.stride[0]), s.y.data(),
                         static_cast<int>(s.y_stride), s.uv.data(), static_cast<int>(s.uv_stride),
                         width_, height_);
    } else {
      for (std::size_t r = 0; r < height_; ++r)
        std::memcpy(s.y.data() + r * s.y_stride, p.plane[0] + r * p.stride[0], width_);
      const std::size_t cbytes = (width_ + 1u) / 2 * 2;
      for (std::size_t r = 0; r < (height_ + 1u) / 2; ++r)
        std::memcpy(s.uv.data() + r * s.uv_stride, p.plane[1] + r * p.stride[1], cbytes);
    }
    const std::size_t pw = (width_ + 1u) / 2;  // chroma columns and rows the picture has
    const std::size_t ph = (height_ + 1u) / 2;
    for (std::size_t r = 0; r < height_; ++r) {
      std::uint8_t* row = s.y.data() + r * s.y_stride;
      std::memset(row + width_, row[width_ - 1], cw - width_);
    }
    for (std::size_t r = height_; r < ch; ++r)
      std::memcpy(s.y.data() + r * s.y_stride, s.y.data() + (height_ - 1) * s.y_stride, cw);
    for (std::size_t r = 0; r < ph; ++r) {
      std::uint8_t* row = s.uv.data() + r * s.uv_stride;
      for (std::size_t c = pw; c < cw / 2; ++c) {
        row[2 * c] = row[2 * pw - 2];
        row[2 * c + 1] = row[2 * pw - 1];
      }
    }
    for (std::size_t r = ph; r < ch / 2; ++r)
      std::memcpy(s.uv.data() + r * s.uv_stride, s.uv.data() + (ph - 1) * s.uv_stride, cw);
  }

  void run() {
    pthread_setname_np(pthread_self(), "video-encode");
    std::vector<detail::Nal> nals;
    for (;;) {
      Item item;
      {
        std::unique_lock l(mutex_);
        wake_.wait(l, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        item = queue_.front();
        queue_.pop_front();
        if (stopping_ && item.slot >= 0) {
          free_.push_front(item.slot);
          item.slot = -1;  // shutting down: report what is left as dropped
        }
      }
      EncodedVideoFrame out;
      out.pts = item.pts;
      if (item.slot < 0) {
        out.status = VideoFrameStatus::Dropped;
        on_frame_(std::move(out));
        continue;
      }
      encode(slots_[static_cast<std::size_t>(item.slot)], item, nals, out);
      {
        std::lock_guard l(mutex_);
        free_.push_front(item.slot);
      }
      on_frame_(std::move(out));
    }
  }

  void encode(const Slot& s, const Item& item, std::vector<detail::Nal>& nals,
              EncodedVideoFrame& out) {
    if (const auto bps = pending_bitrate_.exchange(0, std::memory_order_acq_rel); bps != 0) {
      (void)backend_->set_bitrate(bps);  // the backends accept any positive rate
    }
    const bool idr = item.force_idr || first_ ||
                     since_key_ + 1 >= keyframe_interval_.load(std::memory_order_acquire);
    bool keyframe = false;
    auto st = backend_->encode(detail::Nv12View{s.y.data(), s.y_stride, s.uv.data(), s.uv_stride},
                               idr, nals, keyframe);
    if (!st) {
      out.status = VideoFrameStatus::Failed;
      out.error = st.error().to_string();
      return;
    }
    first_ = false;
    since_key_ = keyframe ? 0 : since_key_ + 1;
    out.status = VideoFrameStatus::Encoded;
    out.keyframe = keyframe;
    std::size_t total = 0;
    for (const auto& n : nals)
      if (!n.skip && !n.parameter_set) total += n.size + 4;
    out.data.reserve(total);
    for (const auto& n : nals) {
      if (n.skip) continue;
      if (n.parameter_set) {
        if (keyframe) out.parameter_sets.emplace_back(n.data, n.data + n.size);
        continue;
      }
      if (bitstream_ == VideoBitstream::AnnexB) {
        static constexpr std::uint8_t kStart[4] = {0, 0, 0, 1};
        out.data.insert(out.data.end(), kStart, kStart + 4);
      } else {
        const auto len = static_cast<std::uint32_t>(n.size);
        const std::uint8_t be[4] = {
            static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
            static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
        out.data.insert(out.data.end(), be, be + 4);
      }
      out.data.insert(out.data.end(), n.data, n.data + n.size);
    }
  }

  std::unique_ptr<detail::VideoBackend> backend_;
  VideoEncoderCallback on_frame_;
  const std::uint16_t width_, height_;
  const std::uint32_t coded_width_, coded_height_;
  const VideoBitstream bitstream_;
  std::atomic<std::uint32_t> keyframe_interval_;
  std::atomic<std::uint32_t> pending_bitrate_{0};
  Slot slots_[kPictureSlots];

  std::mutex mutex_;  // guards free_, queue_, stopping_
  std::condition_variable wake_;
  std::deque<int> free_;
  std::deque<Item> queue_;
  bool stopping_ = false;

  // Encoding thread only.
  bool first_ = true;
  std::uint32_t since_key_ = 0;
  std::thread worker_;
};

}  // namespace

std::unique_ptr<VideoEncoder> detail::make_queued_encoder(
    std::unique_ptr<detail::VideoBackend> backend, const VideoEncoderConfig& config,
    VideoEncoderCallback on_frame) {
  return std::make_unique<QueuedEncoder>(std::move(backend), config, std::move(on_frame));
}

base::Result<std::unique_ptr<VideoEncoder>> create_video_encoder(const VideoEncoderConfig& config,
                                                                 VideoEncoderCallback on_frame) {
  if (config.width == 0 || config.height == 0)
    return base::Error::msg("video encoder: invalid size {}x{}", config.width, config.height);
  if (!on_frame) return base::Error("video encoder: no frame callback");
  auto backend = config.codec == VideoCodec::Hevc ? detail::make_x265_backend(config)
                                                  : detail::make_x264_backend(config);
  if (!backend) return std::move(backend).take_error();
  return detail::make_queued_encoder(std::move(backend).value(), config, std::move(on_frame));
}

}  // namespace quorix::platform
