#include "server/src/camera/camera_backend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>

#include "common/base/env.hpp"
#include "common/base/log.hpp"
#include "server/src/sweep.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

namespace quorix::camera {
namespace {
constexpr std::string_view kTarget = "quorix::camera";
constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};
}  // namespace

std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> d) {
  std::vector<std::span<const std::uint8_t>> units;
  size_t i = 0, start = SIZE_MAX;
  while (i + 3 <= d.size()) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      if (start != SIZE_MAX) {
        size_t end = i;
        if (end > start && d[end - 1] == 0) --end;  // the leading zero of a 4-byte start code
        if (end > start) units.push_back(d.subspan(start, end - start));
      }
      i += 3;
      start = i;
      continue;
    }
    ++i;
  }
  if (start != SIZE_MAX && start < d.size()) units.push_back(d.subspan(start));
  return units;
}

namespace {

void put_be32(base::Bytes& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void png_chunk(base::Bytes& out, const char* type, const base::Bytes& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_be32(out, static_cast<std::uint32_t>(
                    crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

}  // namespace

base::Result<base::Bytes> grayscale_png(const std::uint8_t* plane, std::size_t stride,
                                        std::uint32_t width, std::uint32_t height) {
  base::Bytes raw;
  raw.reserve((size_t{width} + 1) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // filter: none
    raw.insert(raw.end(), plane + y * stride, plane + y * stride + width);
  }
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  base::Bytes z(n);
  if (compress2(z.data(), &n, raw.data(), static_cast<uLong>(raw.size()), 1) != Z_OK)
    return base::Error("deflate of the frame failed");
  z.resize(n);
  base::Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  base::Bytes ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});  // 8-bit grayscale, deflate, no interlace
  png_chunk(out, "IHDR", ihdr);
  png_chunk(out, "IDAT", z);
  png_chunk(out, "IEND", {});
  return out;
}

namespace {

// Writes `bytes` to a new file `path` (mode 0600, never through a link; an old regular file of
// ours under that name is replaced).
base::Status write_private_file(const std::string& path, const base::Bytes& bytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
    ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error(std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return base::Error(std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

}  // namespace

namespace {

// An open sink stream of the virtual camera: its queue, started; stopped when this goes.
struct SinkFeed {
  std::shared_ptr<platform::CameraQueue> queue;
  std::uint32_t device = 0;
  std::uint32_t stream = 0;
};

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Finds the virtual camera by its UID, picks its sink stream (named "...sink...", else the
// second stream), takes the stream's queue and starts the stream.
base::Result<SinkFeed> open_sink_feed() {
  const std::string want = ascii_lower(kVirtualCameraUid);
  std::optional<platform::CameraDeviceInfo> camera;
  for (auto& d : platform::camera_devices()) {
    if (d.uid && ascii_lower(*d.uid) == want) {
      camera = std::move(d);
      break;
    }
  }
  if (!camera) return base::Error("Velmora Camera device not found (extension not active?)");
  const auto& streams = camera->streams;
  if (streams.size() < 2)
    return base::Error::msg("Velmora Camera exposes {} stream(s); expected a source + a sink",
                            streams.size());
  std::optional<std::size_t> sink;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const auto& st = streams[i];
    if (st.name && st.direction)
      KX_INFO(kTarget, "camera Phase-3b: enumerated stream", kv("index", i), kv("stream_id", st.id),
              kv("name", *st.name), kv("direction", *st.direction));
    else if (st.name)
      KX_INFO(kTarget, "camera Phase-3b: enumerated stream", kv("index", i), kv("stream_id", st.id),
              kv("name", *st.name));
    else if (st.direction)
      KX_INFO(kTarget, "camera Phase-3b: enumerated stream", kv("index", i), kv("stream_id", st.id),
              kv("direction", *st.direction));
    else
      KX_INFO(kTarget, "camera Phase-3b: enumerated stream", kv("index", i),
              kv("stream_id", st.id));
    if (!sink && st.name && ascii_lower(*st.name).find("sink") != std::string::npos) sink = i;
  }
  if (!sink) {
    KX_WARN(kTarget, "camera Phase-3b: no stream named '*Sink*' — falling back to streams[1]");
    sink = 1;
  }
  SinkFeed feed;
  feed.device = camera->id;
  feed.stream = streams[*sink].id;
  feed.queue = KX_TRY(platform::copy_stream_queue(feed.device, feed.stream));
  if (!feed.queue) return base::Error("CMIOStreamCopyBufferQueue OSStatus 0");
  KX_TRY(platform::start_camera_stream(feed.device, feed.stream));
  KX_INFO(kTarget, "camera Phase-3b: feeding the Velmora Camera sink stream",
          kv("device_id", feed.device), kv("sink_stream_id", feed.stream));
  return feed;
}

}  // namespace

struct MacCameraBackend::Decoder {
  std::optional<base::Bytes> sps, pps;
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  std::optional<SinkFeed> feed;
  // False when a newer decoder feeds the same stream: closing this feed leaves it running.
  bool stop_stream_on_close = true;
  FeedStats stats;
  bool build_failure_logged = false;
  base::Bytes buffer;
  bool dump = false;  // QUORIX_CAMERA_DUMP: a few decoded frames as PNG files
  std::optional<std::chrono::steady_clock::time_point> last_report;
  std::uint64_t png_frames = 0;
  std::vector<std::string> png_paths;
  std::function<std::chrono::steady_clock::time_point()> clock;

  // At most once a second: the decode progress, and with the dump on one of the first three
  // frames as a grayscale PNG.
  void report() {
    const auto now = clock ? clock() : std::chrono::steady_clock::now();
    if (last_report && now - *last_report < std::chrono::milliseconds(kProgressIntervalMs)) return;
    last_report = now;
    const auto w = static_cast<std::uint32_t>(frame->width),
               h = static_cast<std::uint32_t>(frame->height);
    const char* pix = frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P
                          ? "y420"
                          : "????";
    std::optional<double> avg_luma;
    if (dump) {
      std::optional<std::uint64_t> n;
      if (png_frames < kMaxPngFrames) n = ++png_frames;
      if (w && h && frame->data[0] && frame->linesize[0] >= static_cast<int>(w)) {
        const std::uint32_t ry = std::max(1u, h / 64), rx = std::max(1u, w / 64);
        double sum = 0;
        std::uint64_t count = 0;
        for (std::uint32_t y = 0; y < h; y += ry)
          for (std::uint32_t x = 0; x < w; x += rx, ++count)
            sum += frame->data[0][size_t{y} * frame->linesize[0] + x];
        avg_luma = count ? std::round(sum / double(count) * 10) / 10 : 0.0;
        if (n) {
          const std::string path =
              (user_temp_dir() / fmt::format("quorix-camera-frame-{}-{}.png", ::getpid(), *n))
                  .string();
          auto png = grayscale_png(frame->data[0], static_cast<size_t>(frame->linesize[0]), w, h);
          base::Status st = png ? write_private_file(path, *png) : base::Status(png.error());
          if (st) {
            png_paths.push_back(path);
            KX_INFO("quorix::camera::decode",
                    "camera Phase-2b: wrote a decoded grayscale frame PNG", kv("path", path));
          } else {
            KX_WARN("quorix::camera::decode", "camera: frame PNG write failed",
                    kv("error", st.error().to_string()));
          }
        }
      }
    }
    if (avg_luma)
      KX_INFO("quorix::camera::decode",
              "camera Phase-2b: VideoToolbox DECODED a frame (Phase-2 GREEN — the redirected "
              "webcam decodes)",
              kv("decoded", stats.decoded), kv("errors", stats.errors), kv("width", w),
              kv("height", h), kv("pixel_format", pix),
              kv("avg_luma", fmt::format("{:.1f}", *avg_luma)));
    else
      KX_INFO("quorix::camera::decode",
              "camera Phase-2b: VideoToolbox DECODED a frame (Phase-2 GREEN — the redirected "
              "webcam decodes)",
              kv("decoded", stats.decoded), kv("errors", stats.errors), kv("width", w),
              kv("height", h), kv("pixel_format", pix));
  }

  // The decoder goes first, so no picture is fed any more; then the sink stream is stopped.
  ~Decoder() {
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    if (feed) {
      if (stop_stream_on_close) platform::stop_camera_stream(feed->device, feed->stream);
      KX_INFO(kTarget, "camera Phase-3b: sink feed closed", kv("enqueued", stats.enqueued),
              kv("dropped_full", stats.dropped_full));
    }
  }

  bool build() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!c) return false;
    // The parameter sets as Annex B extradata.
    const size_t n = 8 + sps->size() + pps->size();
    c->extradata = static_cast<std::uint8_t*>(av_mallocz(n + AV_INPUT_BUFFER_PADDING_SIZE));
    c->extradata_size = static_cast<int>(n);
    std::memcpy(c->extradata, kStartCode, 4);
    std::memcpy(c->extradata + 4, sps->data(), sps->size());
    std::memcpy(c->extradata + 4 + sps->size(), kStartCode, 4);
    std::memcpy(c->extradata + 8 + sps->size(), pps->data(), pps->size());
    c->thread_count = 1;
    if (avcodec_open2(c, codec, nullptr) < 0) {
      avcodec_free_context(&c);
      return false;
    }
    ctx = c;
    pkt = av_packet_alloc();
    frame = av_frame_alloc();
    return pkt && frame;
  }

  void deliver() {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      if (!frame->data[0] || frame->width <= 0 || frame->height <= 0) {
        ++stats.errors;
        continue;
      }
      ++stats.decoded;
      if (feed) {
        if (feed->queue->count() >= feed->queue->capacity()) {
          ++stats.dropped_full;
        } else {
          platform::CameraPicture p;
          p.width = static_cast<std::uint32_t>(frame->width);
          p.height = static_cast<std::uint32_t>(frame->height);
          p.pixel_format =
              frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P ? "y420"
                                                                                          : "????";
          p.luma.resize(size_t{p.width} * p.height);
          for (std::uint32_t y = 0; y < p.height; ++y)
            std::memcpy(p.luma.data() + size_t{y} * p.width,
                        frame->data[0] + static_cast<size_t>(y) * frame->linesize[0], p.width);
          p.presentation_ns =
              static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count());
          if (feed->queue->enqueue(std::move(p)))
            ++stats.enqueued;
          else
            ++stats.dropped_full;
        }
        const std::uint64_t total = stats.enqueued + stats.dropped_full;
        if (total && total % 90 == 0) {
          KX_INFO("quorix::camera::feed",
                  "camera Phase-3b: sink feed stats (low dropped_full = extension draining)",
                  kv("enqueued", stats.enqueued), kv("dropped_full", stats.dropped_full));
        }
      }
      report();
      av_frame_unref(frame);
    }
  }
};

MacCameraBackend::MacCameraBackend() = default;
MacCameraBackend::~MacCameraBackend() {
  close_dump();
  decoder_.reset();
}

void MacCameraBackend::close_dump() {
  if (dump_fd_ >= 0) ::close(dump_fd_);
  dump_fd_ = -1;
}

FeedStats MacCameraBackend::stats() const { return decoder_ ? decoder_->stats : FeedStats{}; }

std::vector<std::string> MacCameraBackend::png_paths() const {
  return decoder_ ? decoder_->png_paths : std::vector<std::string>{};
}

void MacCameraBackend::on_media_type(std::uint8_t format, std::uint32_t width,
                                     std::uint32_t height) {
  format_ = format;
  width_ = width;
  height_ = height;
  const auto knob = base::env::get("QUORIX_CAMERA_DUMP");
  const bool dump = knob && (*knob == "1" || *knob == "true");
  if (format != kFormatH264) {
    if (dump)
      KX_INFO(kTarget, "camera: non-H.264 format — raw-stream dump skipped",
              kv("format", fmt::format("{:#x}", format)));
    return;
  }
  if (dump && dump_fd_ < 0) {
    // In the per-user directory; an old dump of ours under the same name is replaced, and
    // the new file is created exclusively, closed to others, never through a link.
    const std::string path =
        (user_temp_dir() / fmt::format("quorix-camera-{}-{}x{}.h264", ::getpid(), width, height))
            .string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
      ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      KX_WARN(kTarget, "camera: could not open the H.264 dump file",
              kv("error", std::strerror(errno)));
    } else {
      dump_fd_ = fd;
      dump_path_ = path;
      KX_INFO(kTarget,
              "camera Phase-2a: dumping the H.264 elementary stream (play with `ffplay <path>`)",
              kv("path", path), kv("width", width), kv("height", height));
    }
  }
  auto d = std::make_unique<Decoder>();
  d->dump = dump;
  d->clock = clock_;
  auto feed = open_sink_feed();
  if (feed.ok()) {
    d->feed = std::move(*feed);
  } else {
    KX_INFO(kTarget, "camera Phase-3b: no sink feed (extension inactive?) — decoding only",
            kv("error", feed.error().message()));
  }
  // The new feed is open before the old decoder goes, so the camera is never left dark.
  if (decoder_ && decoder_->feed && d->feed && decoder_->feed->device == d->feed->device &&
      decoder_->feed->stream == d->feed->stream)
    decoder_->stop_stream_on_close = false;
  decoder_ = std::move(d);
}

void MacCameraBackend::on_sample(std::span<const std::uint8_t> sample) {
  ++samples_;
  if (dump_fd_ >= 0 && dump_bytes_ < kDumpCapBytes) {
    const std::uint8_t* p = sample.data();
    size_t left = sample.size();
    bool failed = false;
    while (left > 0) {
      const ssize_t n = ::write(dump_fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = true;
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
      dump_bytes_ += static_cast<std::uint64_t>(n);
    }
    if (failed) {
      KX_WARN(kTarget, "camera: H.264 dump write failed — stopping dump",
              kv("error", std::strerror(errno)));
      close_dump();
    } else if (dump_bytes_ >= kDumpCapBytes) {
      KX_INFO(kTarget,
              "camera Phase-2a: H.264 dump reached its cap — play it to confirm a live image",
              kv("path", dump_path_), kv("frames", samples_), kv("bytes", dump_bytes_));
      close_dump();
    }
  }
  if (!decoder_) return;
  Decoder& d = *decoder_;
  d.buffer.clear();
  for (auto unit : split_annex_b(sample)) {
    const std::uint8_t type = unit[0] & 0x1F;
    if (type == 9) continue;
    if (type == 7) {
      d.sps = base::Bytes(unit.begin(), unit.end());
      continue;
    }
    if (type == 8) {
      d.pps = base::Bytes(unit.begin(), unit.end());
      continue;
    }
    d.buffer.insert(d.buffer.end(), kStartCode, kStartCode + 4);
    d.buffer.insert(d.buffer.end(), unit.begin(), unit.end());
  }
  if (!d.ctx && d.sps && d.pps) {
    if (d.build()) {
      KX_INFO("quorix::camera::decode", "camera Phase-2b: VideoToolbox H.264 decoder ready",
              kv("width", width_), kv("height", height_));
    } else if (!d.build_failure_logged) {
      d.build_failure_logged = true;
      KX_WARN(kTarget, "camera: VTDecompressionSession build failed",
              kv("error", "H.264 decoder unavailable"));
    }
  }
  if (!d.ctx || d.buffer.empty()) return;
  if (av_new_packet(d.pkt, static_cast<int>(d.buffer.size())) < 0) return;
  std::memcpy(d.pkt->data, d.buffer.data(), d.buffer.size());
  if (avcodec_send_packet(d.ctx, d.pkt) < 0) ++d.stats.errors;
  av_packet_unref(d.pkt);
  d.deliver();
}

}  // namespace quorix::camera
