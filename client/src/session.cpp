// GCC 12 reports a false mismatched new/delete inside the coroutine frames of asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "client/src/session.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>

#include "client/src/active_session.hpp"
#include "client/src/clipboard_offer.hpp"
#include "client/src/frame_pacing.hpp"
#include "client/src/h264nal.hpp"
#include "client/src/input.hpp"
#include "client/src/protocol.hpp"
#include "common/base/base64.hpp"
#include "common/base/log.hpp"
#include "common/rdp/drdynvc/pdu.hpp"
#include "common/rdp/rdpdr/io.hpp"

namespace kx_rdp::session {
namespace {

using Clock = std::chrono::steady_clock;
using protocol::Command;
using protocol::Event;

constexpr std::string_view kTarget = "kx_rdp::session";
constexpr auto kTickPeriod = std::chrono::milliseconds(33);
constexpr auto kResizeWait = std::chrono::seconds(5);
// How long the end of a session waits for the writer to send what was queued.
constexpr auto kDrainLimit = std::chrono::seconds(2);
// With the graphics pipeline requested, frames wait this long for the first access unit.
constexpr auto kFirstH264Wait = std::chrono::seconds(2);
// Held graphics-pipeline replies from which server PDUs are no longer read.
constexpr size_t kMaxHeldReplies = 16;
// Held replies are released anyway after this long without an "h264ack".
constexpr auto kHoldLimit = std::chrono::seconds(3);

// Whole seconds elapsed (2.9 s counts as 2).
std::chrono::seconds whole_seconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d);
}

// One item of the reader queue: a PDU, or the text of the read failure that ended the reader.
struct ReadItem {
  std::optional<ReceivedPdu> pdu;
  std::string failure;
};

// What the loop, the writer task and the reader task share. All three run on one thread.
struct Shared {
  explicit Shared(const asio::any_io_executor& ex) : wake(ex), writer_wake(ex), reader_space(ex) {}

  // Wakes the loop.
  void kick() {
    kicked = true;
    wake.cancel();
  }

  asio::steady_timer wake;
  bool kicked = false;

  std::deque<base::Bytes> writes;  // an empty buffer asks only to flush pending TLS output
  bool writes_closed = false;      // the loop has ended; the writer drains and stops
  bool writer_ended = false;
  asio::steady_timer writer_wake;

  std::deque<ReadItem> reads;
  bool reader_ended = false;
  bool stop = false;  // the loop has ended; the reader stops
  asio::steady_timer reader_space;
};

asio::awaitable<void> wait(asio::steady_timer& t, Clock::time_point until) {
  t.expires_at(until);
  std::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> writer_task(std::shared_ptr<Shared> sh, std::shared_ptr<Transport> t) {
  for (;;) {
    if (!sh->writes.empty()) {
      // Everything queued since the last turn goes out in one write: under load the loop
      // produces many small buffers between two turns of this task.
      size_t len = 0;
      base::Status st;
      while (st && !sh->writes.empty()) {
        base::Bytes b = std::move(sh->writes.front());
        sh->writes.pop_front();
        len += b.size();
        if (!b.empty()) st = t->queue(b);
      }
      if (len > 0) KX_DEBUG(kTarget, "写回服务端：开始", kv("len", len));
      if (st) st = co_await t->flush();
      if (!st) {
        KX_DEBUG(kTarget, "写回服务端：失败，停止写", kv("error", st.error().to_string()));
        sh->writer_ended = true;
        sh->writes.clear();
        sh->kick();
        co_return;
      }
      if (len > 0) KX_DEBUG(kTarget, "写回服务端：完成", kv("len", len));
      continue;
    }
    if (sh->writes_closed) {
      sh->writer_ended = true;
      sh->kick();
      co_return;
    }
    co_await wait(sh->writer_wake, Clock::time_point::max());
  }
}

asio::awaitable<void> reader_task(std::shared_ptr<Shared> sh, std::shared_ptr<Transport> t) {
  for (;;) {
    auto pdu = co_await t->read_pdu();
    if (sh->stop) co_return;
    while (sh->reads.size() >= kReaderQueueCapacity && !sh->stop)
      co_await wait(sh->reader_space, Clock::time_point::max());
    if (sh->stop) co_return;
    if (!pdu) {
      sh->reads.push_back(ReadItem{std::nullopt, pdu.error().to_string()});
      sh->reader_ended = true;
      sh->kick();
      co_return;
    }
    sh->reads.push_back(ReadItem{std::move(*pdu), {}});
    sh->kick();
  }
}

struct PendingResize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  Clock::time_point deadline;
};

// The loop's state and its handlers. A handler returns an outcome when the session ends.
class Loop {
 public:
  Loop(std::shared_ptr<Shared> sh, ConnectionResult& r, SharedLocalItem local)
      : sh_(std::move(sh)),
        active_(r),
        desktop_w_(active_.desktop_width()),
        desktop_h_(active_.desktop_height()),
        local_(std::move(local)),
        webp_(r.webp_frames),
        last_frame_(Clock::now()),
        session_start_(last_frame_) {
    if (auto* dvc = active_.drdynvc()) link_ = dvc->h264_link();
  }

  using Step = base::Result<std::optional<SessionOutcome>>;

  Step on_command(Command& c);
  Step on_pdu(ReadItem& item);
  Step on_resize_deadline();
  Step on_tick();
  // After every iteration: the captured access units as "h264" events.
  void emit_h264();
  // Replies the graphics pipeline holds (0 without one).
  size_t gfx_held();
  // Whether server PDUs may be read now (not while too many replies are held).
  bool may_read() { return !link_ || gfx_held() < kMaxHeldReplies; }
  std::optional<Clock::time_point> resize_deadline() const {
    if (!pending_) return std::nullopt;
    return pending_->deadline;
  }

  // File downloads write on a thread of their own, which calls `wake` when a write finished.
  void set_download_wake(std::function<void()> wake) {
    if (auto* clip = active_.clipboard()) clip->set_wake(std::move(wake));
  }
  bool download_news() {
    auto* clip = active_.clipboard();
    return clip && clip->download_news();
  }
  // The download's next request once its writes caught up.
  Step on_download();

  // Pushes bytes to the writer; false when the writer has ended.
  bool push(base::Bytes b) {
    if (sh_->writer_ended) return false;
    sh_->writes.push_back(std::move(b));
    sh_->writer_wake.cancel();
    return true;
  }

 private:
  Step handle_outputs(std::vector<SessionOutput>& outputs);
  Step send_input(std::span<const rdp::core::FastPathInputEvent> events);
  Step announce_clipboard();
  Step gfx_ack(bool force);
  Step rdpdr_deferred();
  // Takes the graphics pipeline's latest Reset Graphics into the desktop size; with
  // `may_answer` it may answer the pending resize.
  void follow_reset(bool may_answer);

  std::shared_ptr<Shared> sh_;
  ActiveSession active_;
  std::optional<PendingResize> pending_;
  // The current desktop size: the connection's, then the graphics pipeline's latest reset.
  std::uint16_t desktop_w_, desktop_h_;
  std::uint8_t previous_buttons_ = 0;
  SharedLocalItem local_;
  Step flush();

  bool pictures_prepared_ = false;
  // Frame pacing.
  bool webp_;
  std::optional<DirtyRect> dirty_;
  bool first_update_seen_ = false;
  std::uint32_t unacked_ = 0;
  Clock::time_point last_frame_;

  // The graphics pipeline pass-through.
  Clock::time_point session_start_;
  std::shared_ptr<gfx::H264Link> link_;
  bool first_unit_seen_ = false;
  std::optional<Clock::time_point> hold_started_;

  // With the graphics pipeline requested, the picture comes from the access units: frames wait
  // a little for the first one.
  bool waits_for_h264() const {
    return link_ && !first_unit_seen_ &&
           whole_seconds(Clock::now() - session_start_) < kFirstH264Wait;
  }
};

Loop::Step Loop::flush() {
  if (waits_for_h264()) return std::optional<SessionOutcome>{};
  auto st =
      flush_dirty(active_.desktop_image(), webp_, dirty_, unacked_, last_frame_, Clock::now());
  if (!st) return std::move(st).take_error();
  return std::optional<SessionOutcome>{};
}

// Replies the drive backend finished outside a request, as RDPDR channel data.
Loop::Step Loop::rdpdr_deferred() {
  auto* rdpdr = active_.rdpdr();
  if (!rdpdr) return std::optional<SessionOutcome>{};
  auto replies = rdpdr->backend().poll_deferred_messages();
  if (replies.empty()) return std::optional<SessionOutcome>{};
  std::vector<rdp::SvcMessage> messages;
  for (const auto& c : replies) {
    auto bytes = rdp::rdpdr::encode_io_completion(c);
    if (!bytes) return base::Error::msg("RDPDR 报文编码失败: {}", bytes.error().to_string());
    messages.push_back(rdp::SvcMessage{std::move(*bytes), 0});
  }
  auto frames = active_.encode_channel<rdp::rdpdr::ClientChannel>(messages);
  if (!frames) return base::Error::msg("RDPDR 报文编码失败: {}", frames.error().to_string());
  if (*frames && !push(std::move(**frames))) return base::Error(std::string(kWriterClosed));
  return std::optional<SessionOutcome>{};
}

Loop::Step Loop::on_tick() {
  auto step = flush();
  if (!step || *step) return step;
  if (!pictures_prepared_) {
    // Pictures come as bitmaps: their memory is made resident at the first tick, while the
    // first picture is still on its way (and the decoding library may still be loading), not
    // when it arrives; after the tick, so that the tick's timer runs from the session's start.
    // With the graphics pipeline the desktop image may never be used: nothing is made ahead.
    pictures_prepared_ = true;
    if (!link_) active_.prepare_pictures();
  }
  step = rdpdr_deferred();
  if (!step || *step) return step;
  if (gfx_held() == 0) {
    hold_started_.reset();
    return step;
  }
  auto now = Clock::now();
  if (!hold_started_) hold_started_ = now;
  if (whole_seconds(now - *hold_started_) >= kHoldLimit) {
    hold_started_ = now;
    return gfx_ack(true);
  }
  return step;
}

void Loop::emit_h264() {
  if (!link_) return;
  auto units = link_->drain();
  if (units.empty()) return;
  bool first_key = false;
  for (size_t i = 0; i < units.size(); ++i) {
    const auto& unit = units[i];
    Event::H264 e;
    if (link_->is_hevc(unit)) {
      e.key = h265nal::is_keyframe(unit);
      e.codec = h265nal::codec_string(unit).value_or("");
      e.data = base::base64_encode(unit);
    } else {
      e.key = h264nal::is_keyframe(unit);
      e.codec = h264nal::codec_string(unit).value_or("");
      e.data = base::base64_encode(h264vui::fast_output(unit));
    }
    if (i == 0) first_key = e.key;
    protocol::emit(Event{std::move(e)});
  }
  if (!first_unit_seen_) {
    first_unit_seen_ = true;
    // The browser's decoder shows the whole picture from a key frame on.
    if (first_key) dirty_.reset();
  }
}

size_t Loop::gfx_held() {
  auto* dvc = active_.drdynvc();
  if (!dvc || !dvc->gfx() || !dvc->gfx()->channel_id()) return 0;
  return dvc->gfx()->held();
}

Loop::Step Loop::gfx_ack(bool force) {
  auto* dvc = active_.drdynvc();
  if (!dvc || !dvc->gfx() || !dvc->gfx()->channel_id()) return std::optional<SessionOutcome>{};
  auto released = force ? dvc->gfx()->force_release() : dvc->gfx()->browser_ack();
  if (!released) return std::optional<SessionOutcome>{};
  std::vector<rdp::SvcMessage> messages;
  for (const auto& m : released->messages) {
    auto st = rdp::drdynvc::encode_dvc_bytes(released->channel_id, m, 0, messages);
    if (!st) return base::Error::msg("EGFX 确认编码失败: {}", st.error().to_string());
  }
  auto frames = active_.encode_channel<channels::DrdynvcClient>(messages);
  if (!frames) return base::Error::msg("EGFX 确认报文失败: {}", frames.error().to_string());
  if (*frames && !push(std::move(**frames))) return base::Error(std::string(kWriterClosed));
  return std::optional<SessionOutcome>{};
}

Loop::Step Loop::send_input(std::span<const rdp::core::FastPathInputEvent> events) {
  auto bytes = active_.encode_input(events);
  if (!bytes) return base::Error::msg("输入处理失败: {}", bytes.error().to_string());
  if (!push(std::move(*bytes))) return base::Error(std::string(kWriterClosed));
  return std::optional<SessionOutcome>{};
}

Loop::Step Loop::on_command(Command& c) {
  if (auto* k = std::get_if<Command::Key>(&c.v)) {
    rdp::core::FastPathInputEvent e = input::key_event(k->scancode, k->ext, k->down);
    return send_input(std::span(&e, 1));
  }
  if (auto* m = std::get_if<Command::Mouse>(&c.v)) {
    auto events = input::mouse_events(previous_buttons_, m->x, m->y, m->buttons, m->wheel);
    previous_buttons_ = m->buttons;
    auto step = send_input(events);
    if (!step || *step) return step;
    // A pointer drawn into the desktop image follows the mouse.
    auto moved = active_.move_pointer(m->x, m->y);
    return handle_outputs(moved);
  }
  if (auto* r = std::get_if<Command::Resize>(&c.v)) {
    auto bytes = active_.encode_resize(r->width, r->height);
    if (!bytes) {
      protocol::emit(Event{
          Event::Resize{false, r->width, r->height, "编码失败: " + bytes.error().to_string()}});
      return std::optional<SessionOutcome>{};
    }
    if (!*bytes) {
      protocol::emit(Event{Event::Resize{false, r->width, r->height,
                                         "服务端不支持改分辨率（Display Control 不可用）"}});
      return std::optional<SessionOutcome>{};
    }
    if (!push(std::move(**bytes))) return base::Error(std::string(kWriterClosed));
    // Only a Reset Graphics that follows this request answers it.
    follow_reset(false);
    pending_ = PendingResize{r->width, r->height, Clock::now() + kResizeWait};
    KX_INFO(kTarget, "resize requested", kv("width", r->width), kv("height", r->height));
    return std::optional<SessionOutcome>{};
  }
  if (auto* t = std::get_if<Command::Clipboard>(&c.v)) {
    // Text over the limit is ignored without a note.
    if (t->text.size() > clipboard::kMaxTextBytes) return std::optional<SessionOutcome>{};
    clipboard::store_text(local_, std::move(t->text));
    return announce_clipboard();
  }
  if (auto* i = std::get_if<Command::ClipboardImage>(&c.v)) {
    auto png = base::base64_decode(i->png);
    base::Status stored = png ? clipboard::store_png(local_, *png) : base::Status(png.error());
    if (!stored) {
      clipboard::note(fmt::format("浏览器的图片转换失败: {}", stored.error().message()));
      return std::optional<SessionOutcome>{};
    }
    return announce_clipboard();
  }
  if (auto* m = std::get_if<Command::Mic>(&c.v)) {
    // Text that is not base64 is ignored; so is sound while the server has no microphone open.
    auto bytes = base::base64_decode(m->data);
    auto* dvc = active_.drdynvc();
    if (!bytes || !dvc) return std::optional<SessionOutcome>{};
    auto messages = dvc->mic_feed(*bytes);
    if (!messages) return base::Error::msg("麦克风报文编码失败: {}", messages.error().to_string());
    if (messages->empty()) return std::optional<SessionOutcome>{};
    auto frames = active_.encode_channel<channels::DrdynvcClient>(*messages);
    if (!frames) return base::Error::msg("麦克风报文编码失败: {}", frames.error().to_string());
    if (*frames && !push(std::move(**frames))) return base::Error(std::string(kWriterClosed));
    return std::optional<SessionOutcome>{};
  }
  if (std::holds_alternative<Command::Quit>(c.v)) {
    protocol::emit(Event{Event::Disconnected{"quit"}});
    (void)push(active_.encode_leave());
    return std::optional<SessionOutcome>(SessionOutcome{});
  }
  if (std::holds_alternative<Command::Ack>(c.v)) {
    if (unacked_ > 0) --unacked_;
    return flush();
  }
  if (std::holds_alternative<Command::H264Ack>(c.v)) {
    hold_started_.reset();
    return gfx_ack(false);
  }
  if (auto* f = std::get_if<Command::ClipboardFiles>(&c.v)) {
    auto list = clipboard::offer_paths(f->paths);
    if (!list) {
      clipboard::note(fmt::format("本机文件不能同步: {}", list.error().message()));
      return std::optional<SessionOutcome>{};
    }
    clipboard::note(
        fmt::format("本机复制了 {} 个文件（含文件夹内的条目）", list->descriptors.size()));
    clipboard::store_files(local_, std::move(*list));
    return announce_clipboard();
  }
  if (auto* f = std::get_if<Command::ClipboardPeerFiles>(&c.v)) {
    auto list = clipboard::offer_peer_entries(f->entries);
    if (!list) {
      clipboard::note(fmt::format("另一台电脑的文件不能同步: {}", list.error().message()));
      return std::optional<SessionOutcome>{};
    }
    clipboard::note(
        fmt::format("另一台电脑复制了 {} 个文件（含文件夹内的条目）", list->descriptors.size()));
    clipboard::store_files(local_, std::move(*list));
    return announce_clipboard();
  }
  if (auto* d = std::get_if<Command::FileData>(&c.v)) {
    auto* clip = active_.clipboard();
    if (!clip) return std::optional<SessionOutcome>{};
    auto bytes = active_.encode_channel<clipboard::Channel>(clip->file_data(d->stream, d->data));
    if (!bytes) return base::Error::msg("剪贴板报文编码失败: {}", bytes.error().to_string());
    if (*bytes && !push(std::move(**bytes))) return base::Error(std::string(kWriterClosed));
    return std::optional<SessionOutcome>{};
  }
  KX_DEBUG(kTarget, "command without a backend", kv("cmd", protocol::command_tag(c)));
  return std::optional<SessionOutcome>{};
}

// Offers the local item to the server (nothing before the server's clipboard is ready; it is
// offered then).
Loop::Step Loop::announce_clipboard() {
  auto* clip = active_.clipboard();
  if (!clip) return std::optional<SessionOutcome>{};
  auto messages = clip->announce();
  if (messages.empty()) return std::optional<SessionOutcome>{};
  auto bytes = active_.encode_channel<clipboard::Channel>(messages);
  if (!bytes) return base::Error::msg("剪贴板报文编码失败: {}", bytes.error().to_string());
  if (*bytes && !push(std::move(**bytes))) return base::Error(std::string(kWriterClosed));
  return std::optional<SessionOutcome>{};
}

Loop::Step Loop::on_download() {
  auto* clip = active_.clipboard();
  if (!clip) return std::optional<SessionOutcome>{};
  auto messages = clip->resume_download();
  if (messages.empty()) return std::optional<SessionOutcome>{};
  auto bytes = active_.encode_channel<clipboard::Channel>(messages);
  if (!bytes) return base::Error::msg("剪贴板报文编码失败: {}", bytes.error().to_string());
  if (*bytes && !push(std::move(**bytes))) return base::Error(std::string(kWriterClosed));
  return std::optional<SessionOutcome>{};
}

Loop::Step Loop::on_resize_deadline() {
  protocol::emit(Event{Event::Resize{false, pending_->width, pending_->height,
                                     "服务端没有改变分辨率（不支持动态改尺寸），界面按比例缩放"}});
  pending_.reset();
  return std::optional<SessionOutcome>{};
}

Loop::Step Loop::on_pdu(ReadItem& item) {
  if (!item.pdu) {
    protocol::emit(Event{Event::Disconnected{"服务端断开: " + item.failure}});
    return std::optional<SessionOutcome>(SessionOutcome{});
  }
  const auto started = Clock::now();
  auto outputs = active_.process(item.pdu->kind, item.pdu->bytes);
  if (!outputs) {
    const std::string text = outputs.error().to_string();
    if (text.find(channels::kNoSuchDvc) != std::string::npos) {
      KX_WARN(kTarget,
              "丢掉发给已关闭动态通道的数据（改尺寸期间正常；平时反复出现说明通道没建起来）",
              kv("error", text));
      return std::optional<SessionOutcome>{};
    }
    return base::Error::msg("解码失败: {} / {}", outputs.error().message(), text);
  }
  auto step = handle_outputs(*outputs);
  if (!step || *step) return step;
  // The moment the first picture starts to exist, for the time-to-first-frame breakdown.
  if (!first_update_seen_ && dirty_) {
    first_update_seen_ = true;
    KX_DEBUG(
        kTarget, "first desktop update",
        kv("decode_us",
           std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count()));
  }
  follow_reset(true);
  return step;
}

void Loop::follow_reset(bool may_answer) {
  if (!link_) return;
  auto reset = link_->take_reset();
  if (!reset) return;
  const auto w = static_cast<std::uint16_t>(reset->width);
  const auto h = static_cast<std::uint16_t>(reset->height);
  // The pipeline's first reset tells the size it starts at; when that is the size the session
  // already has it is no answer: a resize sent before it (Display Control can open first) is
  // still pending, and the reactivation that carries it out follows.
  const bool answer =
      may_answer && pending_ && (!reset->pipeline_start || w != desktop_w_ || h != desktop_h_);
  desktop_w_ = w;
  desktop_h_ = h;
  if (!answer) return;
  // A server that resizes through the graphics pipeline answers with Reset Graphics instead of
  // a reactivation: that answers the pending resize at once, with the size the server chose.
  protocol::emit(Event{Event::Resize{true, w, h, ""}});
  KX_INFO(kTarget, "resize answered by Reset Graphics", kv("width", w), kv("height", h));
  pending_.reset();
}

Loop::Step Loop::handle_outputs(std::vector<SessionOutput>& outputs) {
  for (auto& o : outputs) {
    if (auto* r = std::get_if<SessionOutput::Response>(&o.v)) {
      if (!push(std::move(r->bytes))) return base::Error(std::string(kWriterClosed));
      continue;
    }
    if (auto* g = std::get_if<SessionOutput::GracefulDisconnect>(&o.v)) {
      protocol::emit(Event{Event::Disconnected{g->reason}});
      return std::optional<SessionOutcome>(SessionOutcome{});
    }
    if (std::holds_alternative<SessionOutput::DeactivateAll>(o.v)) {
      // Without a pending resize the session reconnects at the size it has now, which a Reset
      // Graphics may have changed since the connection.
      std::uint16_t w = pending_ ? pending_->width : desktop_w_;
      std::uint16_t h = pending_ ? pending_->height : desktop_h_;
      protocol::emit(Event{Event::Resize{true, w, h, ""}});
      return std::optional<SessionOutcome>(SessionOutcome{SessionOutcome::Kind::Reconnect, w, h});
    }
    if (auto* g = std::get_if<SessionOutput::Graphics>(&o.v)) {
      if (const auto* c = std::get_if<graphics::Changed>(&g->what)) {
        add_dirty(dirty_, DirtyRect{c->rect.left, c->rect.top, c->rect.right, c->rect.bottom});
      } else if (auto e = pointer_event(g->what)) {
        protocol::emit(std::move(*e));
      }
    }
  }
  return std::optional<SessionOutcome>{};
}

}  // namespace

asio::awaitable<base::Result<SessionOutcome>> run(std::shared_ptr<Transport> transport,
                                                  ConnectionResult result,
                                                  CommandReceiver& commands,
                                                  SharedLocalItem local) {
  auto ex = co_await asio::this_coro::executor;
  auto sh = std::make_shared<Shared>(ex);
  std::weak_ptr<Shared> weak = sh;
  transport->set_no_delay();
  transport->set_output_hook([weak] {
    if (auto s = weak.lock()) {
      s->writes.emplace_back();
      s->writer_wake.cancel();
    }
  });
  for (auto& p : result.early_pdus) sh->reads.push_back(ReadItem{std::move(p), {}});
  result.early_pdus.clear();
  asio::co_spawn(ex, writer_task(sh, transport), asio::detached);
  asio::co_spawn(ex, reader_task(sh, transport), asio::detached);

  Loop loop(sh, result, std::move(local));
  loop.set_download_wake([ex, weak] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->kick();
    });
  });
  auto next_tick = Clock::now();  // the first tick comes at once
  base::Result<std::optional<SessionOutcome>> step = std::optional<SessionOutcome>{};
  for (;;) {
    // The branches in their fixed order; the first one ready is taken.
    Command c;
    auto poll = commands.try_recv(c);
    if (poll == CommandQueue::Poll::Item) {
      step = loop.on_command(c);
    } else if (poll == CommandQueue::Poll::Closed) {
      Command quit{Command::Quit{}};
      step = loop.on_command(quit);
    } else if (auto now = Clock::now(); now >= next_tick) {
      // The tick: the frame flush, deferred drive replies, held graphics replies. A late tick is
      // not caught up.
      next_tick = now + kTickPeriod;
      step = loop.on_tick();
    } else if (auto d = loop.resize_deadline(); d && now >= *d) {
      step = loop.on_resize_deadline();
    } else if (loop.download_news()) {
      step = loop.on_download();
    } else if (!sh->reads.empty() && loop.may_read()) {
      ReadItem item = std::move(sh->reads.front());
      sh->reads.pop_front();
      sh->reader_space.cancel();
      step = loop.on_pdu(item);
    } else {
      // Nothing is ready: sleep until a source wakes the loop or the next timer is due.
      bool armed = commands.arm([ex, weak] {
        asio::post(ex, [weak] {
          if (auto s = weak.lock()) s->kick();
        });
      });
      if (!armed) continue;
      auto until = next_tick;
      if (auto rd = loop.resize_deadline(); rd && *rd < until) until = *rd;
      co_await wait(sh->wake, until);
      sh->kicked = false;
      continue;
    }
    if (!step || *step) break;
    loop.emit_h264();
  }

  // The end: the reader stops at once; the writer sends what was queued (bounded), then the
  // connection closes.
  sh->stop = true;
  sh->reader_space.cancel();
  sh->writes_closed = true;
  sh->writer_wake.cancel();
  const auto drain_until = Clock::now() + kDrainLimit;
  while (!sh->writer_ended && Clock::now() < drain_until) {
    co_await wait(sh->wake, drain_until);
    sh->kicked = false;
  }
  transport->set_output_hook({});
  transport->close();
  if (!step) co_return std::move(step).take_error();
  co_return **step;
}

}  // namespace kx_rdp::session
