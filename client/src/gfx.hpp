// The browser pass-through of the graphics pipeline: the H.264/H.265 bitstreams the server
// sends are captured unchanged for the browser's decoder (`CaptureDecoder` into `H264Link`),
// and the client's replies (the frame acknowledgements that pace the server) are held by
// `GatedGfx` until the browser has acknowledged as many decoded units as were received.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "client/src/gfx_client.hpp"
#include "common/codecs/rdp_decode/zgfx_decoder.hpp"

namespace kx_rdp::gfx {

// Captured access units waiting for the session loop, the graphics size and the codec
// decision. Shared by the session loop, GatedGfx, SizeTracker and CaptureDecoder.
class H264Link {
 public:
  H264Link(std::uint32_t width, std::uint32_t height) : size_{width, height} {}

  // All queued access units, oldest first; the queue is left empty.
  std::vector<base::Bytes> drain();
  void push(base::Bytes unit);
  // True for an HEVC unit, false for H.264; sticky across units without parameter sets.
  bool is_hevc(base::ByteView unit);

  std::pair<std::uint32_t, std::uint32_t> size() const;
  void set_size(std::uint32_t width, std::uint32_t height);

  // A Reset Graphics, as the session loop learns of it.
  struct Reset {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Every reset since the last take was the first of a pipeline (the one that follows its
    // Caps Confirm): it tells the size the pipeline starts at, which answers no request.
    bool pipeline_start = false;
  };
  // A Reset Graphics set the size: `set_size` from it also records it here, for the session
  // loop. Taking it clears it.
  void reset_to(std::uint32_t width, std::uint32_t height, bool pipeline_start);
  std::optional<Reset> take_reset();
  std::uint64_t frames() const { return frames_.load(); }

 private:
  mutable std::mutex mu_;
  std::deque<base::Bytes> queue_;
  mutable std::mutex size_mu_;
  std::pair<std::uint32_t, std::uint32_t> size_;
  std::optional<Reset> reset_;
  std::atomic<std::uint64_t> frames_{0};
  bool hevc_ = false;
};

// Advertises 8.1 (SMALL_CACHE | AVC420_ENABLED, plus the HEVC wish when asked) and 8, and
// follows Reset Graphics into the link's size. A Caps Confirm starts a pipeline: the reset
// after it is the pipeline's first.
class SizeTracker final : public GfxEvents {
 public:
  SizeTracker(std::shared_ptr<H264Link> link, bool hevc_wish)
      : link_(std::move(link)), hevc_wish_(hevc_wish) {}
  std::vector<rdp::egfx::CapabilitySet> capabilities() override;
  void on_caps_confirm(const rdp::egfx::CapabilitySet&) override { started_ = false; }
  void on_reset_graphics(std::uint32_t width, std::uint32_t height) override;

 private:
  std::shared_ptr<H264Link> link_;
  bool hevc_wish_;
  bool started_ = false;  // the pipeline has had its first Reset Graphics
};

// Captures every bitstream into the link and returns a blank frame of the graphics size. The
// blank frame is kept and reused while the size stays the same; a graphics size of more than
// kMaxBlankBytes of RGBA gives a frame without pixels.
inline constexpr size_t kMaxBlankBytes = 64u << 20;
class CaptureDecoder final : public VideoDecoder {
 public:
  explicit CaptureDecoder(std::shared_ptr<H264Link> link) : link_(std::move(link)) {}
  base::Result<DecodedFrame> decode(base::ByteView bitstream) override;

 private:
  std::shared_ptr<H264Link> link_;
  DecodedFrame blank_;
};

// RDP8 bulk decompression (ZGFX) with one history per channel.
class ZgfxSegments final : public SegmentedDecoder {
 public:
  base::Result<base::Bytes> unwrap(base::ByteView segmented) override {
    return zgfx_.decompress(segmented);
  }

 private:
  codecs::rdp_decode::ZgfxDecoder zgfx_;
};

// The graphics pipeline channel with its replies held until the browser catches up.
class GatedGfx {
 public:
  GatedGfx(std::shared_ptr<H264Link> link, bool hevc_wish);
  GatedGfx(const GatedGfx&) = delete;
  GatedGfx& operator=(const GatedGfx&) = delete;

  static std::string_view channel_name() { return rdp::egfx::kChannelName; }
  // Records the channel id; the Caps Advertise PDU goes out unheld.
  base::Result<std::vector<base::Bytes>> start(std::uint32_t channel_id);
  // One server message: the replies that may go now.
  base::Result<std::vector<base::Bytes>> process(std::uint32_t channel_id, base::ByteView message);
  void close();

  // n frames were captured together with these replies.
  void enqueue(std::uint64_t frames, std::vector<base::Bytes> replies);
  std::vector<base::Bytes> release_ready();

  struct Released {
    std::uint32_t channel_id = 0;
    std::vector<base::Bytes> messages;
  };
  // One "h264ack" from the browser.
  std::optional<Released> browser_ack();
  // The browser has not acknowledged for too long: release at least the first held reply.
  std::optional<Released> force_release();

  // Held replies (placeholders not counted).
  size_t held() const;
  std::optional<std::uint32_t> channel_id() const { return channel_id_; }
  const GfxClient& client() const { return client_; }

 private:
  struct Pending {
    std::optional<base::Bytes> msg;
    std::uint64_t waits = 0;
  };
  std::optional<Released> released();

  std::shared_ptr<H264Link> link_;
  SizeTracker tracker_;
  CaptureDecoder decoder_;
  ZgfxSegments segments_;
  GfxClient client_;
  std::deque<Pending> pending_;
  std::optional<std::uint32_t> channel_id_;
};

}  // namespace kx_rdp::gfx
