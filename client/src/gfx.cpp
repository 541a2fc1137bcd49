#include "client/src/gfx.hpp"

#include <algorithm>

#include "client/src/h264nal.hpp"

namespace kx_rdp::gfx {

namespace egfx = rdp::egfx;

std::vector<base::Bytes> H264Link::drain() {
  std::lock_guard lock(mu_);
  std::vector<base::Bytes> out(std::make_move_iterator(queue_.begin()),
                               std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

void H264Link::push(base::Bytes unit) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(unit));
  }
  frames_.fetch_add(1);
}

bool H264Link::is_hevc(base::ByteView unit) {
  auto units = h264nal::nal_units(unit);
  bool vps = std::any_of(units.begin(), units.end(), [](base::ByteView u) {
    return u.size() >= 2 && u[0] == 0x40 && u[1] == 0x01;
  });
  if (vps)
    hevc_ = true;
  else if (h264nal::codec_string(unit))
    hevc_ = false;
  return hevc_;
}

std::pair<std::uint32_t, std::uint32_t> H264Link::size() const {
  std::lock_guard lock(size_mu_);
  return size_;
}

void H264Link::set_size(std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(size_mu_);
  size_ = {width, height};
}

void H264Link::reset_to(std::uint32_t width, std::uint32_t height, bool pipeline_start) {
  std::lock_guard lock(size_mu_);
  size_ = {width, height};
  const bool start = pipeline_start && (!reset_ || reset_->pipeline_start);
  reset_ = Reset{width, height, start};
}

std::optional<H264Link::Reset> H264Link::take_reset() {
  std::lock_guard lock(size_mu_);
  return std::exchange(reset_, std::nullopt);
}

std::vector<egfx::CapabilitySet> SizeTracker::capabilities() {
  std::uint32_t v81 = egfx::RDPGFX_CAPS_FLAG_SMALL_CACHE | egfx::RDPGFX_CAPS_FLAG_AVC420_ENABLED;
  if (hevc_wish_) v81 |= egfx::kCapsFlagHevcWish;
  return {{egfx::RDPGFX_CAPVERSION_81, v81, {}},
          {egfx::RDPGFX_CAPVERSION_8, egfx::RDPGFX_CAPS_FLAG_SMALL_CACHE, {}}};
}

void SizeTracker::on_reset_graphics(std::uint32_t width, std::uint32_t height) {
  link_->reset_to(width, height, !started_);
  started_ = true;
}

base::Result<DecodedFrame> CaptureDecoder::decode(base::ByteView bitstream) {
  link_->push(base::Bytes(bitstream.begin(), bitstream.end()));
  auto [w, h] = link_->size();
  if (blank_.width != w || blank_.height != h ||
      (!blank_.pixels && size_t{w} * h * 4 <= kMaxBlankBytes)) {
    // Reset Graphics allows 32,766 a side (4 GiB of RGBA); nothing ever reads these pixels, so
    // past kMaxBlankBytes the frame carries its size only.
    std::shared_ptr<const base::Bytes> px;
    if (size_t{w} * h * 4 <= kMaxBlankBytes)
      px = std::make_shared<const base::Bytes>(size_t{w} * h * 4, 0);
    blank_ = DecodedFrame{w, h, std::move(px)};
  }
  return blank_;
}

GatedGfx::GatedGfx(std::shared_ptr<H264Link> link, bool hevc_wish)
    : link_(link),
      tracker_(link, hevc_wish),
      decoder_(link),
      client_(tracker_, decoder_, &segments_) {}

base::Result<std::vector<base::Bytes>> GatedGfx::start(std::uint32_t channel_id) {
  channel_id_ = channel_id;
  return client_.start();
}

base::Result<std::vector<base::Bytes>> GatedGfx::process(std::uint32_t, base::ByteView message) {
  std::uint64_t before = link_->frames();
  auto replies = client_.process(message);
  (void)client_.take_output();  // the blank pictures are never shown
  std::uint64_t captured = link_->frames() - before;
  if (!replies) {
    if (replies.error().to_string().find(kUnknownSurface) == std::string::npos)
      return std::move(replies).take_error();
    enqueue(captured, {});
    return release_ready();
  }
  enqueue(captured, std::move(*replies));
  return release_ready();
}

void GatedGfx::close() {
  // Replies held for a closed channel have nowhere to go.
  client_.close();
  pending_.clear();
  channel_id_.reset();
}

void GatedGfx::enqueue(std::uint64_t n, std::vector<base::Bytes> replies) {
  size_t b = replies.size();
  if (b == 0) {
    if (n > 0) pending_.push_back(Pending{std::nullopt, n});
    return;
  }
  for (size_t k = 0; k < b; ++k) {
    std::uint64_t waits;
    if (k + 1 < b)
      waits = k < n ? 1 : 0;
    else
      waits = n >= b - 1 ? n - (b - 1) : 0;
    pending_.push_back(Pending{std::move(replies[k]), waits});
  }
}

std::vector<base::Bytes> GatedGfx::release_ready() {
  std::vector<base::Bytes> out;
  while (!pending_.empty() && pending_.front().waits == 0) {
    if (pending_.front().msg) out.push_back(std::move(*pending_.front().msg));
    pending_.pop_front();
  }
  return out;
}

std::optional<GatedGfx::Released> GatedGfx::released() {
  auto msgs = release_ready();
  if (msgs.empty()) return std::nullopt;
  return Released{channel_id_.value_or(0), std::move(msgs)};
}

std::optional<GatedGfx::Released> GatedGfx::browser_ack() {
  if (!pending_.empty() && pending_.front().waits > 0) --pending_.front().waits;
  return released();
}

std::optional<GatedGfx::Released> GatedGfx::force_release() {
  while (!pending_.empty()) {
    pending_.front().waits = 0;
    if (pending_.front().msg) break;
    pending_.pop_front();
  }
  return released();
}

size_t GatedGfx::held() const {
  return static_cast<size_t>(std::count_if(pending_.begin(), pending_.end(),
                                           [](const Pending& p) { return p.msg.has_value(); }));
}

}  // namespace kx_rdp::gfx
