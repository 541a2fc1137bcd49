// The server end of the graphics pipeline ("Microsoft::Windows::RDS::Graphics", MS-RDPEGFX):
// capability exchange, surface set-up, AVC420 frames queued as StartFrame / WireToSurface1 /
// EndFrame, and the client's acknowledgements, quality reports and cache offers handed to a
// GfxHandler. Callbacks are not made from inside process(): they are collected and delivered by
// deliver_events() once the caller has released the server's mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/rdp/egfx/egfx.hpp"
#include "server/rdp/dvc/server.hpp"
#include "server/rdp/server/plugins.hpp"

namespace tessel {

struct GfxCapSet {
  std::uint32_t version = 0;
  std::uint32_t flags = 0;
  base::Bytes data;  // the set's data bytes as received (flags included)
  bool operator==(const GfxCapSet&) const = default;
};
std::string gfx_capset_debug(const GfxCapSet& c);

struct GfxQoeReport {
  std::uint32_t frame_id = 0;
  std::uint32_t timestamp = 0;
  std::uint16_t time_diff_se = 0;
  std::uint16_t time_diff_edr = 0;
};

// An inclusive rectangle with its quantisation parameter and quality.
struct GfxRegion {
  std::uint16_t left = 0, top = 0, right = 0, bottom = 0;
  std::uint8_t qp = 22;
  std::uint8_t quality = 100;
};

inline constexpr std::uint32_t kGfxCapV8 = 0x00080004;
inline constexpr std::uint32_t kGfxCapV81 = 0x00080105;
inline constexpr std::uint32_t kGfxCapV10 = 0x000A0002;
inline constexpr std::uint32_t kGfxCapV101 = 0x000A0100;
inline constexpr std::uint32_t kGfxCapV102 = 0x000A0200;
inline constexpr std::uint32_t kGfxCapV103 = 0x000A0301;
inline constexpr std::uint32_t kGfxCapV104 = 0x000A0400;
inline constexpr std::uint32_t kGfxCapV105 = 0x000A0502;
inline constexpr std::uint32_t kGfxCapV106 = 0x000A0600;
inline constexpr std::uint32_t kGfxCapV106Err = 0x000A0601;
inline constexpr std::uint32_t kGfxCapV107 = 0x000A0701;
inline constexpr std::uint32_t kGfxSuspendAcks = 0xFFFFFFFF;

// What the graphics server calls, in this slot order.
class GfxHandler {
 public:
  virtual ~GfxHandler() = default;
  virtual void capabilities_advertise(const std::vector<GfxCapSet>& sets) { (void)sets; }
  virtual void on_ready(const GfxCapSet& negotiated) { (void)negotiated; }
  virtual void on_frame_ack(std::uint32_t frame_id, std::uint32_t queue_depth) {
    (void)frame_id;
    (void)queue_depth;
  }
  virtual void on_qoe_metrics(const GfxQoeReport& report) { (void)report; }
  virtual void on_surface_created(std::uint16_t id, std::uint16_t w, std::uint16_t h, bool mapped) {
    (void)id, (void)w, (void)h, (void)mapped;
  }
  virtual void on_surface_deleted(std::uint16_t id) { (void)id; }
  virtual void on_close() {}
  // The client refused to create the graphics channel: it will never advertise capabilities.
  virtual void on_refused() {}
  // The server's preference when it picks the set to confirm.
  virtual std::vector<GfxCapSet> preferred_capabilities() const;
  // Frames the server lets out unacknowledged (asked once, at creation).
  virtual std::uint32_t max_frames_in_flight() const { return 3; }
  // Accepted cache slots for a cache import offer of `entries` entries.
  virtual std::vector<std::uint16_t> on_cache_import_offer(std::size_t entries) {
    (void)entries;
    return {};
  }
};

class EgfxServer final : public dvc::DvcProcessor {
 public:
  explicit EgfxServer(std::shared_ptr<GfxHandler> handler);

  std::string_view channel_name() const override { return "Microsoft::Windows::RDS::Graphics"; }
  base::Result<dvc::DvcMessages> start(std::uint32_t channel_id) override;
  base::Result<dvc::DvcMessages> process(std::uint32_t channel_id, base::ByteView payload) override;
  void close(std::uint32_t channel_id) override;
  void refused(std::uint32_t channel_id) override;

  // Delivers the callbacks collected by process()/close(); call without the server's mutex.
  static void deliver_events(const GfxServerHandle& handle);

  std::optional<std::uint32_t> channel_id() const { return channel_id_; }
  // Negotiated set, once CapabilitiesConfirm was sent.
  const std::optional<GfxCapSet>& negotiated() const { return negotiated_; }
  void set_output_size(std::uint16_t w, std::uint16_t h);
  // One monitor list entry: left, top, right, bottom (inclusive), flags.
  struct Monitor {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    std::uint32_t flags = 0;
  };
  bool reset_graphics(std::uint16_t w, std::uint16_t h, const std::vector<Monitor>& monitors);
  std::optional<std::uint16_t> create_surface(std::uint16_t w, std::uint16_t h,
                                              std::uint8_t pixel_format);
  bool map_surface_to_output(std::uint16_t surface_id, std::uint32_t x, std::uint32_t y);
  // StartFrame, WireToSurface1 (AVC420) and EndFrame; the frame id, or nothing when the
  // channel is not ready or too many frames are unacknowledged.
  std::optional<std::uint32_t> queue_avc420_frame(std::uint16_t surface_id,
                                                  base::ByteView bitstream,
                                                  const std::vector<GfxRegion>& regions,
                                                  std::uint32_t timestamp_ms);
  // Every queued PDU, oldest first, each wrapped for the channel (RDP_SEGMENTED_DATA).
  dvc::DvcMessages take_queued_pdus();
  std::size_t queued() const { return queue_.size(); }
  std::uint32_t frames_unacked() const;

 private:
  struct Event {
    enum Kind { Advertise, Ready, Ack, Qoe, SurfaceCreated, Close, Refused } kind = Close;
    std::vector<GfxCapSet> sets;
    GfxCapSet negotiated;
    std::uint32_t a = 0, b = 0;
    GfxQoeReport qoe;
  };
  static Event make_event(Event::Kind k);
  void queue_pdu(base::Bytes pdu);
  base::Status handle_pdu(const rdp::egfx::Pdu& pdu, dvc::DvcMessages& out);

  std::shared_ptr<GfxHandler> handler_;
  std::uint32_t max_in_flight_ = 3;
  std::optional<std::uint32_t> channel_id_;
  std::optional<GfxCapSet> negotiated_;
  std::uint16_t out_w_ = 0, out_h_ = 0;
  std::uint16_t next_surface_ = 0;
  std::uint32_t next_frame_ = 1;
  std::uint32_t last_acked_ = 0;
  bool suspended_ = false;
  std::deque<base::Bytes> queue_;
  std::vector<Event> events_;
};

}  // namespace tessel
