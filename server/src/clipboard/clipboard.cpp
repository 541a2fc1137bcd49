#include "server/src/clipboard/clipboard.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/base/log.hpp"
#include "common/base/utf16.hpp"
#include "server/src/clipboard/image.hpp"
#include "server/src/clipboard/paste_feedback.hpp"
#include "server/src/sweep.hpp"

namespace quorix::clipboard {
namespace cb = rdp::cliprdr;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTarget = "quorix::clipboard";

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

// The end of a connection's connect-time exchange (see kConnectExchangeDone), with how the
// server's own announcement ended.
void connect_exchange_done(std::string_view outcome) {
  KX_INFO(kTarget, kConnectExchangeDone, kv("outcome", outcome));
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_repaired(base::ByteView bytes) {
  std::string_view in(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (base::is_valid_utf8(in)) return std::string(in);
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n > 0 && i + n <= in.size() && base::is_valid_utf8(in.substr(i, n))) {
      out.append(in.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

std::string want_name(const ClipboardBackend::Want& w) {
  static constexpr const char* kNames[] = {"Text", "Html", "Rtf", "Image", "Other"};
  return fmt::format("{}({})", kNames[static_cast<int>(w.kind)], w.id);
}

std::int64_t locked_change_count(Shared& s) {
  std::lock_guard lock(s.pasteboard_mutex);
  return s.pasteboard->change_count();
}

std::uint32_t read_u32(base::ByteView b) {
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
         std::uint32_t(b[3]) << 24;
}

// The paste thread of one connection: runs the waiting file list, then any that arrived
// meanwhile, and ends when none waits. A list whose router was closed (superseded, or its
// connection gone) before it started is skipped.
void run_pastes(std::shared_ptr<Shared> shared, std::shared_ptr<PasteQueue> queue,
                std::uint64_t owner) {
  for (;;) {
    std::vector<RemoteFileEntry> entries;
    std::shared_ptr<DownloadRouter> router;
    {
      std::lock_guard lock(queue->mutex);
      if (!queue->next) {
        queue->running = false;
        break;
      }
      entries = std::move(queue->next->first);
      router = std::move(queue->next->second);
      queue->next.reset();
    }
    std::lock_guard paste_lock(shared->paste_mutex);
    if (router->closed()) continue;
    shared->paste_owner.store(owner);
    bool done = false;
    if (shared->lazy_paste) {
      KX_DEBUG(kTarget, "attempting lazy paste path");
      done = lazy_paste(shared, router, entries);
    }
    if (!done) {
      KX_DEBUG(kTarget, "dispatching eager paste path");
      run_eager_paste_locked(shared, *router, entries);
    }
  }
  shared->pastes_running.fetch_sub(1);
}

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

bool send_event(Shared& shared, tessel::ServerEvent event) {
  std::lock_guard lock(shared.sender_mutex);
  if (!shared.sender) return false;
  return shared.sender->send(std::move(event));
}

std::vector<cb::ClipboardFormat> offered_formats(const std::vector<std::string>& types, bool rich) {
  auto has = [&](std::string_view t) {
    return std::find(types.begin(), types.end(), t) != types.end();
  };
  std::vector<cb::ClipboardFormat> out;
  if (rich && has(platform::kPbHtml)) out.push_back({kHtmlFormatId, std::string(cb::kHtmlFormat)});
  if (rich && has(platform::kPbRtf))
    out.push_back({kRtfFormatId, std::string(cb::kRichTextFormat)});
  if (has(platform::kPbPng) || has(platform::kPbTiff)) out.push_back({cb::CF_DIB, ""});
  if (has(platform::kPbString)) out.push_back({cb::CF_UNICODETEXT, ""});
  return out;
}

Announced announce_pasteboard(Shared& shared, bool new_generation) {
  std::vector<std::string> types;
  std::optional<base::Bytes> urls;
  std::int64_t count = 0;
  {
    std::lock_guard lock(shared.pasteboard_mutex);
    count = shared.pasteboard->change_count();
    types = shared.pasteboard->types();
    if (std::find(types.begin(), types.end(), platform::kPbFileUrl) != types.end())
      urls = shared.pasteboard->data(platform::kPbFileUrl);
  }
  if (urls) {
    auto files =
        scan_file_urls(std::string_view(reinterpret_cast<const char*>(urls->data()), urls->size()));
    if (!files.entries.empty()) {
      // A list that cannot be encoded is not announced and never replaces the served one.
      auto list = cb::encode_file_list(files.entries);
      if (!list) {
        KX_WARN(kTarget, "file list cannot be announced", kv("error", list.error().to_string()),
                kv("file_count", files.entries.size()));
      } else {
        {
          std::lock_guard lock(shared.file_paths_mutex);
          shared.file_paths = std::move(files.paths);
          shared.file_list = std::move(*list);
        }
        KX_DEBUG(kTarget, "advertising file copy to client (recursive)",
                 kv("file_count", files.entries.size()));
        std::vector<cb::ClipboardFormat> formats{
            {kFileListFormatId, std::string(cb::kFileGroupDescriptorW)}};
        auto pdu = cb::encode_format_list(formats, {shared.long_names.load(), false});
        shared.announced_cc.store(count);
        if (new_generation) shared.generation.fetch_add(1);
        return send_event(shared,
                          tessel::event::ClipboardFileCopy{{rdp::SvcMessage{std::move(pdu)}}})
                   ? Announced::Sent
                   : Announced::NotHanded;
      }
    }
  }
  auto formats = offered_formats(types, shared.rich_clipboard);
  if (formats.empty()) return Announced::Nothing;
  {
    std::lock_guard lock(shared.file_paths_mutex);
    shared.file_paths.clear();
    shared.file_list.clear();
  }
  KX_DEBUG(kTarget, "advertising pasteboard formats to client", kv("format_count", formats.size()));
  auto pdu = cb::encode_format_list(formats, {shared.long_names.load(), false});
  shared.announced_cc.store(count);
  if (new_generation) shared.generation.fetch_add(1);
  return send_event(shared, tessel::event::Clipboard{{rdp::SvcMessage{std::move(pdu)}}})
             ? Announced::Sent
             : Announced::NotHanded;
}

bool read_pasteboard(Shared& shared, bool new_generation) {
  return announce_pasteboard(shared, new_generation) != Announced::NotHanded;
}

void run_poller(std::shared_ptr<Shared> shared) {
  Shared& s = *shared;
  Clock& clock = *s.clock;
  std::int64_t last = locked_change_count(s);
  while (!s.stopped) {
    if (s.active_backends.load() == 0) {
      clock.sleep(1000ms);
      continue;
    }
    clock.sleep(250ms);
    if (s.stopped) return;
    std::int64_t current = locked_change_count(s);
    if (current == last) continue;
    last = current;
    if (current == s.self_change_count.load() || current == s.remote_write_cc.load()) {
      KX_DEBUG(kTarget, "skipping pasteboard tick (self-write)", kv("current", current));
      continue;
    }
    // A connection's first announcement already offered this change: offering it again would
    // make the client take its clipboard back from a copy it made since.
    if (current == s.announced_cc.load()) {
      KX_DEBUG(kTarget, "skipping pasteboard tick (announced already)", kv("current", current));
      continue;
    }
    std::uint64_t my_gen = s.generation.fetch_add(1) + 1;
    if (!read_pasteboard(s)) return;
    for (auto delay : {1000ms, 2500ms, 5000ms}) {
      clock.sleep(delay);
      if (s.stopped) return;
      if (s.generation.load() != my_gen) break;
      if (s.locked_gen.load() == s.generation.load()) {
        KX_DEBUG(kTarget, "format list accepted; retry loop done", kv("my_gen", my_gen));
        break;
      }
      if (!read_pasteboard(s)) return;
    }
  }
}

// ---- conversions ------------------------------------------------------------------------

base::Bytes unicode_text_payload(std::string_view utf8) {
  auto out = base::utf8_to_utf16le(utf8);
  out.push_back(0);
  out.push_back(0);
  return out;
}

base::Result<std::string> text_from_unicode_payload(base::ByteView payload) {
  if (payload.size() % 2)
    return base::Error(fmt::format("odd-length UTF-16 payload of {} bytes", payload.size()));
  std::u16string units;
  units.reserve(payload.size() / 2);
  for (std::size_t i = 0; i + 1 < payload.size(); i += 2) {
    auto u = static_cast<char16_t>(payload[i] | (payload[i + 1] << 8));
    if (u == 0) break;
    units.push_back(u);
  }
  return base::utf16_to_utf8(units);
}

base::Bytes cf_html_payload(std::string_view text) {
  constexpr std::string_view kStart = "<!--StartFragment-->";
  constexpr std::string_view kEnd = "<!--EndFragment-->";
  std::string doc;
  auto s = text.find(kStart);
  auto e = text.find(kEnd);
  if (s != std::string_view::npos && e != std::string_view::npos && e >= s + kStart.size()) {
    doc = text;
  } else {
    auto lower = ascii_lower(text);
    auto open = lower.find("<body");
    auto close = lower.rfind("</body");
    auto gt = open == std::string::npos ? std::string::npos : lower.find('>', open);
    if (open != std::string::npos && close != std::string::npos && gt != std::string::npos &&
        close >= gt + 1) {
      doc.append(text.substr(0, gt + 1))
          .append(kStart)
          .append(text.substr(gt + 1, close - gt - 1))
          .append(kEnd)
          .append(text.substr(close));
    } else {
      doc.append("<html><body>\r\n")
          .append(kStart)
          .append(text)
          .append(kEnd)
          .append("\r\n</body></html>");
    }
  }
  constexpr std::size_t kHeader = 105;
  std::size_t end_html = kHeader + doc.size();
  auto fs = doc.find(kStart);
  auto fe = doc.find(kEnd);
  std::size_t start_fragment = fs == std::string::npos ? kHeader : kHeader + fs + kStart.size();
  std::size_t end_fragment = fe == std::string::npos ? end_html : kHeader + fe;
  auto header = fmt::format(
      "Version:0.9\r\nStartHTML:{:010}\r\nEndHTML:{:010}\r\nStartFragment:{:010}\r\nEndFragment:{:"
      "010}\r\n",
      kHeader, end_html, start_fragment, end_fragment);
  base::Bytes out(header.begin(), header.end());
  out.insert(out.end(), doc.begin(), doc.end());
  out.push_back(0);
  return out;
}

std::optional<std::int64_t> parse_header_number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (negative && v != 0) return std::nullopt;
  return v;
}

std::optional<base::Bytes> html_from_cf_html(base::ByteView payload) {
  while (!payload.empty() && payload.back() == 0) payload = payload.first(payload.size() - 1);
  if (payload.empty()) return std::nullopt;
  std::size_t n = payload.size();
  auto lt = std::find(payload.begin(), payload.end(), std::uint8_t('<'));
  std::string header = utf8_repaired(payload.first(std::size_t(lt - payload.begin())));
  std::optional<std::int64_t> start_html, end_html, start_frag, end_frag;
  std::size_t pos = 0;
  while (pos <= header.size()) {
    auto nl = header.find('\n', pos);
    std::string_view line = std::string_view(header).substr(
        pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? header.size() + 1 : nl + 1;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = base::trim_unicode_space(line.substr(0, colon));
    auto value = parse_header_number(line.substr(colon + 1));
    if (!value) continue;
    if (key == "StartHTML")
      start_html = value;
    else if (key == "EndHTML")
      end_html = value;
    else if (key == "StartFragment")
      start_frag = value;
    else if (key == "EndFragment")
      end_frag = value;
  }
  auto range = [&](std::optional<std::int64_t> a,
                   std::optional<std::int64_t> b) -> std::optional<base::ByteView> {
    if (!a || !b) return std::nullopt;
    auto stop = std::min<std::uint64_t>(n, std::uint64_t(*b));
    if (std::uint64_t(*a) >= stop) return std::nullopt;
    return payload.subspan(std::size_t(*a), std::size_t(stop - std::uint64_t(*a)));
  };
  std::optional<base::ByteView> chosen = range(start_html, end_html);
  if (!chosen) chosen = range(start_frag, end_frag);
  if (!chosen && lt != payload.end()) chosen = payload.subspan(std::size_t(lt - payload.begin()));
  if (!chosen) return std::nullopt;
  auto text = utf8_repaired(*chosen);
  return base::Bytes(text.begin(), text.end());
}

std::optional<base::Bytes> rtf_from_payload(base::ByteView payload) {
  while (!payload.empty() && payload.back() == 0) payload = payload.first(payload.size() - 1);
  std::size_t i = 0;
  while (i < payload.size() && (payload[i] == ' ' || payload[i] == '\t' || payload[i] == '\n' ||
                                payload[i] == '\f' || payload[i] == '\r'))
    ++i;
  payload = payload.subspan(i);
  constexpr std::string_view kMagic = "{\\rtf";
  if (payload.size() < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), payload.begin()))
    return std::nullopt;
  return base::Bytes(payload.begin(), payload.end());
}

// ---- the channel ------------------------------------------------------------------------

ClipboardBackend::ClipboardBackend(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
  shared_->active_backends.fetch_add(1);
  id_ = shared_->next_backend_id.fetch_add(1) + 1;
}

ClipboardBackend::~ClipboardBackend() {
  // No delayed job runs once the backend starts going.
  timer_.stop();
  shared_->active_backends.fetch_sub(1);
  // A paste waiting for this connection's answers fails at once, and one not yet started never
  // starts.
  router_->close();
  {
    std::lock_guard lock(pastes_->mutex);
    if (pastes_->next) pastes_->next->second->close();
    pastes_->next.reset();
  }
  // A connection that never pasted has nothing of its own to remove: the paste folder and the
  // pasteboard belong to whichever connection pasted last.
  if (!pasted_) return;
  // Its folder goes, and the pasteboard is cleared when it still shows the pasted files, when
  // the last paste was this connection's. Off the session thread: the paste in progress holds
  // the paste lock until it has seen the failure.
  shared_->pastes_running.fetch_add(1);
  try {
    std::thread([shared = shared_, id = id_] {
      {
        std::lock_guard lock(shared->paste_mutex);
        if (shared->paste_owner.load() == id) clear_pasteboard_if_ours(*shared);
      }
      shared->pastes_running.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    shared_->pastes_running.fetch_sub(1);
    KX_WARN(kTarget, "paste clean-up not started", kv("error", e.what()));
  }
}

void teardown_previous_paste(Shared& shared) {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(shared.lazy_mutex);
    ids.swap(shared.lazy_ids);
  }
  if (!ids.empty()) shared.promises->remove(ids);
  std::optional<std::filesystem::path> dir;
  {
    std::lock_guard lock(shared.paste_dir_mutex);
    dir = std::exchange(shared.paste_temp_dir, std::nullopt);
  }
  if (dir) {
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
  }
}

void clear_pasteboard_if_ours(Shared& shared) {
  teardown_previous_paste(shared);
  auto ours = shared.self_change_count.load();
  if (ours < 0) return;
  std::lock_guard lock(shared.pasteboard_mutex);
  auto current = shared.pasteboard->change_count();
  if (current != ours) {
    KX_DEBUG("quorix::file_promise_lazy",
             "lazy paste: skipping pasteboard clear (something else owns the clipboard now)",
             kv("our_cc", ours), kv("current_cc", current));
    return;
  }
  shared.self_change_count.store(shared.pasteboard->write({}));
  KX_INFO("quorix::file_promise_lazy",
          "lazy paste: pasteboard cleared on disconnect (our URLs were stale)",
          kv("cleared_cc", ours));
}

base::Result<std::vector<rdp::SvcMessage>> ClipboardBackend::start() {
  // A poller that could not start before gets another chance; without it this connection would
  // never hear of the pasteboard's changes.
  KX_TRY(ensure_poller(shared_));
  cb::GeneralCapability caps{cb::CB_CAPS_VERSION_2,
                             cb::CB_USE_LONG_FORMAT_NAMES | cb::CB_STREAM_FILECLIP_ENABLED |
                                 cb::CB_FILECLIP_NO_FILE_PATHS | cb::CB_CAN_LOCK_CLIPDATA};
  return std::vector<rdp::SvcMessage>{{cb::encode_capabilities(caps)},
                                      {cb::encode_monitor_ready()}};
}

base::Result<std::vector<rdp::SvcMessage>> ClipboardBackend::process(base::ByteView payload) {
  // A message that cannot be read ends that message only: it is logged and dropped, with
  // whatever answer the client still waits for, and the channel goes on.
  std::lock_guard lock(state_mutex_);
  std::vector<rdp::SvcMessage> out;
  out_ = &out;
  auto st = process_pdu(payload);
  if (!st) {
    const std::uint16_t type =
        payload.size() >= 2 ? std::uint16_t(payload[0] | payload[1] << 8) : 0;
    KX_WARN(kTarget, "clipboard message refused", kv("msg_type", type),
            kv("error", st.error().to_string()));
  }
  out_ = nullptr;
  // Only this connection ends: the session closes it on the error.
  if (channel_error_) return *channel_error_;
  return out;
}

base::Status ClipboardBackend::process_pdu(base::ByteView payload) {
  auto pdu = KX_TRY(cb::decode_header(payload));
  switch (pdu.msg_type) {
    case cb::CB_CLIP_CAPS: {
      auto caps = KX_TRY(cb::decode_capabilities(pdu));
      std::uint32_t negotiated =
          caps.general_flags & (cb::CB_USE_LONG_FORMAT_NAMES | cb::CB_STREAM_FILECLIP_ENABLED |
                                cb::CB_FILECLIP_NO_FILE_PATHS | cb::CB_CAN_LOCK_CLIPDATA);
      long_names_ = negotiated & cb::CB_USE_LONG_FORMAT_NAMES;
      client_can_lock_ = negotiated & cb::CB_CAN_LOCK_CLIPDATA;
      shared_->long_names = long_names_;
      KX_INFO(kTarget, "clipboard capabilities negotiated", kv("capabilities", negotiated),
              kv("file_clipboard_negotiated", (negotiated & cb::CB_STREAM_FILECLIP_ENABLED) != 0));
      break;
    }
    case cb::CB_FORMAT_LIST: {
      auto formats = cb::decode_format_list(pdu, long_names_);
      if (!formats) {
        // The client learns that its list was not taken.
        send(cb::encode_format_list_response(false));
        return std::move(formats).take_error();
      }
      send(cb::encode_format_list_response(true));
      if (initial_advertise_pending_) on_ready();
      on_client_format_list(*formats);
      on_remote_copy(*formats);
      break;
    }
    case cb::CB_FORMAT_LIST_RESPONSE:
      if (pdu.ok()) {
        auto gen = shared_->generation.load();
        shared_->locked_gen.store(gen);
        KX_DEBUG(kTarget, "remote accepted our format list", kv("gen", gen));
      } else {
        KX_DEBUG(kTarget, "remote rejected our format list (will be retried by poller)");
      }
      break;
    case cb::CB_FORMAT_DATA_REQUEST: {
      auto id = cb::decode_format_data_request(pdu);
      if (!id) {
        // A request that cannot be read is still answered, with a failure.
        send(cb::encode_format_data_response({false, {}}));
        return std::move(id).take_error();
      }
      on_format_data_request(*id);
      break;
    }
    case cb::CB_FORMAT_DATA_RESPONSE:
      on_format_data_response(KX_TRY(cb::decode_format_data_response(pdu)));
      break;
    case cb::CB_FILECONTENTS_REQUEST: {
      // Unusual flags or sizes are answered too (SIZE wins, neither flag fails); a request too
      // short to read still gets its failure answer when its streamId is there.
      auto r = cb::read_file_contents_request(pdu);
      if (!r) {
        if (pdu.body.size() >= 4)
          send(cb::encode_file_contents_response({false, read_u32(pdu.body), {}}));
        return std::move(r).take_error();
      }
      on_file_contents_request(*r);
      break;
    }
    case cb::CB_FILECONTENTS_RESPONSE: {
      auto r = cb::decode_file_contents_response(pdu);
      if (!r) {
        // The paste waiting for this stream hears of the failure now, not at its time-out.
        if (pdu.body.size() >= 4) router_->deliver(read_u32(pdu.body), {false, false, {}});
        return std::move(r).take_error();
      }
      if (!router_->deliver(r->stream_id, {false, r->ok, std::move(r->data)}))
        KX_DEBUG("quorix::file_promise", "no awaiter for FileContentsResponse; dropping",
                 kv("stream_id", r->stream_id));
      break;
    }
    case cb::CB_LOCK_CLIPDATA: {
      auto id = KX_TRY(cb::decode_clipdata_id(pdu));
      std::vector<std::string> paths;
      {
        std::lock_guard lock(shared_->file_paths_mutex);
        paths = shared_->file_paths;
      }
      std::erase_if(locks_, [&](const auto& l) { return l.first == id; });
      if (locks_.size() >= kMaxLocks) locks_.pop_front();
      locks_.emplace_back(id, std::move(paths));
      break;
    }
    case cb::CB_UNLOCK_CLIPDATA: {
      auto id = KX_TRY(cb::decode_clipdata_id(pdu));
      std::erase_if(locks_, [&](const auto& l) { return l.first == id; });
      break;
    }
    case cb::CB_TEMP_DIRECTORY:
      break;
    default:
      KX_DEBUG(kTarget, "unexpected clipboard PDU", kv("msg_type", pdu.msg_type));
  }
  return {};
}

void ClipboardBackend::on_ready() {
  initial_advertise_pending_ = false;
  ready_generation_ = shared_->generation.load();
  KX_DEBUG(kTarget,
           "deferring connect-time pasteboard advertise past the client's own initial FormatList "
           "ack (racing it "
           "through the shared writer would confuse the client's still-open init handshake)",
           kv("delay_ms", 300));
  if (shared_->stopped) return;
  auto st = timer_.schedule(ChannelTimer::Slot::Announce, std::chrono::steady_clock::now() + 300ms,
                            [this] {
                              std::lock_guard lock(state_mutex_);
                              announce_at_connect();
                            });
  if (!st) channel_error_ = std::move(st).take_error();
}

void ClipboardBackend::announce_at_connect() {
  if (shared_->stopped) return;
  // The client's own clipboard, announced with its first list, is still being fetched: an
  // announcement now would make the client give up that copy before its data is in. It goes
  // out once the fetch is over.
  if (settle_pending_ || current_ || !queue_.empty() || awaiting_stale_) {
    KX_DEBUG(kTarget, "connect-time pasteboard advertise waits for the client's copy");
    announce_after_fetch_ = true;
    return;
  }
  // The client knows the pasteboard already: the poller announced a change since, or the
  // pasteboard now holds (or is about to hold) the client's own copy.
  if (shared_->generation.load() != ready_generation_) {
    KX_DEBUG(kTarget,
             "connect-time pasteboard advertise dropped: the pasteboard was announced since");
    connect_exchange_done("announced since");
    return;
  }
  if (took_client_copy_) {
    KX_DEBUG(kTarget, "connect-time pasteboard advertise dropped: the client's copy was taken");
    connect_exchange_done("client copy taken");
    return;
  }
  // Read on the timer's thread without the channel's lock: reading the pasteboard can wait on
  // another application, and the session thread must not wait with it. The announcement is a
  // generation of its own: a client list that came before it is the client's no more once the
  // client takes it, and is not fetched.
  auto st = timer_.schedule(ChannelTimer::Slot::Announce, std::chrono::steady_clock::now(),
                            [shared = shared_] {
                              if (shared->stopped) return;
                              switch (announce_pasteboard(*shared, true)) {
                                case Announced::Sent:
                                  connect_exchange_done("pasteboard announced");
                                  break;
                                case Announced::Nothing:
                                  connect_exchange_done("nothing to announce");
                                  break;
                                case Announced::NotHanded:
                                  break;
                              }
                            });
  if (!st) channel_error_ = std::move(st).take_error();
}

void ClipboardBackend::send(base::Bytes pdu) {
  if (out_) {
    out_->push_back({std::move(pdu)});
    return;
  }
  send_event(*shared_, tessel::event::Clipboard{{rdp::SvcMessage{std::move(pdu)}}});
}

void ClipboardBackend::on_remote_copy(const std::vector<cb::ClipboardFormat>& formats) {
  std::string names;
  for (const auto& f : formats)
    names += fmt::format("{}{}:{}", names.empty() ? "" : ",", f.id, f.name);
  KX_DEBUG(kTarget, "remote clipboard format list received (connect-time announce or a live copy)",
           kv("format_count", formats.size()), kv("formats", names));
  auto now = shared_->clock->now();
  if (current_) {
    // The reply to the request in flight belongs to the previous copy.
    ++stale_replies_;
    awaiting_stale_ = now;
  } else if (awaiting_stale_ && now >= *awaiting_stale_ && now - *awaiting_stale_ >= 5s) {
    // A reply owed for longer than the fetch time-out is no longer owed: a client that never
    // answered it must not cost every later copy its data.
    awaiting_stale_.reset();
    stale_replies_ = 0;
  }
  if (settle_pending_)
    KX_DEBUG(kTarget, "the previous remote format list was replaced before it settled");
  queue_.clear();
  fallback_.clear();
  got_text_.reset();
  got_html_.reset();
  got_rtf_.reset();
  got_png_.reset();
  current_.reset();
  retried_ = false;

  auto files = std::find_if(formats.begin(), formats.end(), [](const cb::ClipboardFormat& f) {
    return f.name == cb::kFileGroupDescriptorW;
  });
  {
    auto offered = [&](std::uint32_t id) {
      return std::any_of(formats.begin(), formats.end(),
                         [&](const cb::ClipboardFormat& f) { return f.id == id; });
    };
    auto named = [&](std::string_view name) -> std::optional<std::uint32_t> {
      for (const auto& f : formats)
        if (ascii_iequal(f.name, name)) return f.id;
      return std::nullopt;
    };
    if (offered(cb::CF_UNICODETEXT)) queue_.push_back({WantKind::Text, cb::CF_UNICODETEXT});
    if (shared_->rich_clipboard) {
      if (auto id = named(cb::kHtmlFormat)) queue_.push_back({WantKind::Html, *id});
      if (auto id = named(cb::kRichTextFormat)) queue_.push_back({WantKind::Rtf, *id});
    }
    if (offered(cb::CF_DIBV5))
      queue_.push_back({WantKind::Image, cb::CF_DIBV5});
    else if (offered(cb::CF_DIB))
      queue_.push_back({WantKind::Image, cb::CF_DIB});
  }
  if (files != formats.end()) {
    // The file list is requested alone; the other formats stand by in case it does not come
    // (a client may offer files for a copy that holds none).
    KX_DEBUG(kTarget, "remote advertised files; requesting file list", kv("format_id", files->id));
    fallback_ = std::exchange(queue_, {});
    queue_.push_back({WantKind::Other, files->id});
  } else if (queue_.empty() && !formats.empty()) {
    KX_DEBUG(kTarget, "remote format list had none of our supported formats; nothing requested");
  }
  const std::uint64_t seq = ++settle_seq_;
  list_generation_ = shared_->generation.load();
  if (shared_->list_settle.count() > 0) {
    settle_pending_ = true;
    auto st = timer_.schedule(ChannelTimer::Slot::Fetch,
                              std::chrono::steady_clock::now() + shared_->list_settle, [this, seq] {
                                std::lock_guard lock(state_mutex_);
                                on_list_settled(seq);
                              });
    if (!st) channel_error_ = std::move(st).take_error();
    return;
  }
  on_list_settled(seq);
}

void ClipboardBackend::on_list_settled(std::uint64_t seq) {
  // A later list replaced this one after its job was taken: that list has its own job.
  if (seq != settle_seq_) return;
  settle_pending_ = false;
  if (shared_->generation.load() != list_generation_) {
    // The server announced its own pasteboard after this list: the client holds that now, and a
    // request would ask it for a copy it gave up.
    KX_DEBUG(kTarget, "remote format list superseded by our own announcement; nothing requested");
    queue_.clear();
    fallback_.clear();
    if (std::exchange(announce_after_fetch_, false)) announce_at_connect();
    return;
  }
  // The client's clipboard moved on: files this server pasted from its previous copy no longer
  // stand for what the client holds.
  clear_published_files(*shared_);
  if (!awaiting_stale_) {
    advance_fetch();
  } else {
    KX_DEBUG(kTarget, "waiting for the superseded request's reply before fetching the new copy");
  }
}

void ClipboardBackend::file_list_missed() {
  queue_ = std::exchange(fallback_, {});
  if (!queue_.empty())
    KX_DEBUG(kTarget, "no file list from the remote; fetching the copy's other formats",
             kv("format_count", queue_.size()));
  advance_fetch();
}

void ClipboardBackend::advance_fetch() {
  // Nothing is requested or written before the client's list has settled.
  if (settle_pending_) return;
  if (!queue_.empty()) {
    current_ = queue_.front();
    queue_.pop_front();
    retried_ = false;
    KX_DEBUG(kTarget, "requesting remote format data", kv("want", want_name(*current_)));
    send(cb::encode_format_data_request(current_->id));
    return;
  }
  auto text = std::exchange(got_text_, std::nullopt);
  auto html = std::exchange(got_html_, std::nullopt);
  auto rtf = std::exchange(got_rtf_, std::nullopt);
  auto png = std::exchange(got_png_, std::nullopt);
  write_collected(std::move(text), std::move(html), std::move(rtf), std::move(png));
  if (std::exchange(announce_after_fetch_, false)) announce_at_connect();
}

void ClipboardBackend::write_collected(std::optional<std::string> text,
                                       std::optional<base::Bytes> html,
                                       std::optional<base::Bytes> rtf,
                                       std::optional<base::Bytes> png) {
  if (!text && !html && !rtf && !png) return;
  took_client_copy_ = true;
  auto len = [](const auto& v) { return v ? fmt::format("{}", v->size()) : std::string("none"); };
  KX_DEBUG(kTarget, "writing remote clipboard to the pasteboard", kv("text", len(text)),
           kv("html", len(html)), kv("rtf", len(rtf)), kv("image", len(png)));
  platform::PasteboardItems items;
  if (rtf) items.emplace(std::string(platform::kPbRtf), std::move(*rtf));
  if (html) items.emplace(std::string(platform::kPbHtml), std::move(*html));
  if (png) items.emplace(std::string(platform::kPbPng), std::move(*png));
  if (text)
    items.emplace(std::string(platform::kPbString), base::Bytes(text->begin(), text->end()));
  std::lock_guard lock(shared_->pasteboard_mutex);
  shared_->remote_write_cc.store(shared_->pasteboard->write(std::move(items)));
}

void ClipboardBackend::on_format_data_response(const cb::FormatDataResponse& response) {
  if (stale_replies_ > 0) {
    --stale_replies_;
    KX_DEBUG(kTarget, "discarding the reply to a superseded clipboard request");
    if (stale_replies_ == 0 && awaiting_stale_) {
      awaiting_stale_.reset();
      if (!current_) advance_fetch();
    }
    return;
  }
  auto want = std::exchange(current_, std::nullopt);
  if (want && want->kind == WantKind::Other) {
    if (!response.ok) {
      KX_WARN(kTarget, "remote returned error for the file list", kv("want", want_name(*want)));
      file_list_missed();
    } else if (!on_remote_file_list(response.data)) {
      file_list_missed();
    }
    return;
  }
  if (!response.ok) {
    if (!want || retried_) {
      KX_WARN(kTarget, "remote returned error for format data",
              kv("want", want ? want_name(*want) : "none"));
      advance_fetch();
    } else {
      KX_DEBUG(kTarget, "remote returned error for format data; retrying once",
               kv("want", want_name(*want)));
      current_ = want;
      retried_ = true;
      send(cb::encode_format_data_request(want->id));
    }
    return;
  }
  const auto& data = response.data;
  if (data.size() > kIncomingPayloadCap) {
    KX_WARN(kTarget, "clipboard payload exceeds cap; dropping", kv("len", data.size()),
            kv("cap", kIncomingPayloadCap));
    advance_fetch();
    return;
  }
  WantKind kind = want ? want->kind : WantKind::Text;
  switch (kind) {
    case WantKind::Text: {
      if (data.size() % 2) {
        KX_WARN(kTarget, "odd-length UTF-16 payload", kv("len", data.size()));
        break;
      }
      auto text = text_from_unicode_payload(data);
      if (text)
        got_text_ = std::move(*text);
      else
        KX_WARN(kTarget, "UTF-16 decode failed", kv("len", data.size()));
      break;
    }
    case WantKind::Html:
      if (auto html = html_from_cf_html(data))
        got_html_ = std::move(*html);
      else
        KX_WARN(kTarget, "remote HTML Format payload had no markup", kv("len", data.size()));
      break;
    case WantKind::Rtf:
      if (auto rtf = rtf_from_payload(data))
        got_rtf_ = std::move(*rtf);
      else
        KX_WARN(kTarget, "remote Rich Text Format payload isn't RTF", kv("len", data.size()));
      break;
    case WantKind::Image: {
      auto png = dib_to_png(data);
      if (png)
        got_png_ = std::move(*png);
      else
        KX_WARN(kTarget, fmt::format("DIB decode failed: {}", png.error().to_string()),
                kv("len", data.size()));
      break;
    }
    case WantKind::Other:
      break;
  }
  advance_fetch();
}

void ClipboardBackend::on_format_data_request(std::uint32_t id) {
  auto fail = [&] { send(cb::encode_format_data_response({false, {}})); };
  auto read = [&](std::string_view type) {
    std::lock_guard lock(shared_->pasteboard_mutex);
    return shared_->pasteboard->data(type);
  };
  if (id == cb::CF_UNICODETEXT) {
    auto text = read(platform::kPbString);
    if (!text) return fail();
    return send(
        cb::encode_format_data_response({true, unicode_text_payload(utf8_repaired(*text))}));
  }
  if (id == kHtmlFormatId) {
    auto html = read(platform::kPbHtml);
    if (!html) return fail();
    return send(cb::encode_format_data_response({true, cf_html_payload(utf8_repaired(*html))}));
  }
  if (id == kRtfFormatId) {
    auto rtf = read(platform::kPbRtf);
    if (!rtf) return fail();
    if (rtf->empty() || rtf->back() != 0) rtf->push_back(0);
    return send(cb::encode_format_data_response({true, std::move(*rtf)}));
  }
  if (id == kFileListFormatId) {
    base::Bytes list;
    {
      std::lock_guard lock(shared_->file_paths_mutex);
      list = shared_->file_list;
    }
    if (list.empty()) return fail();
    return send(cb::encode_format_data_response({true, std::move(list)}));
  }
  if (id == cb::CF_DIB) {
    auto image = read(platform::kPbPng);
    if (!image) image = read(platform::kPbTiff);
    if (!image) return fail();
    auto dib = image_to_dib(*image);
    if (!dib) {
      KX_WARN(kTarget, fmt::format("DIB encode failed: {}", dib.error().to_string()));
      return fail();
    }
    return send(cb::encode_format_data_response({true, std::move(*dib)}));
  }
  KX_DEBUG(kTarget, "unsupported format requested by remote", kv("other", id));
  fail();
}

void ClipboardBackend::on_file_contents_request(const cb::FileContentsRequest& r) {
  std::vector<std::string> paths;
  auto locked = r.clip_data_id
                    ? std::find_if(locks_.begin(), locks_.end(),
                                   [&](const auto& l) { return l.first == *r.clip_data_id; })
                    : locks_.end();
  if (locked != locks_.end()) {
    // A locked copy is served from what was announced when the client locked it.
    paths = locked->second;
  } else {
    std::lock_guard lock(shared_->file_paths_mutex);
    paths = shared_->file_paths;
  }
  send(answer_file_contents(r, paths));
}

bool ClipboardBackend::on_remote_file_list(base::ByteView data) {
  auto list = cb::decode_file_list(data);
  if (!list) {
    KX_WARN(kTarget, "remote file list refused", kv("error", list.error().to_string()),
            kv("len", data.size()));
    return false;
  }
  KX_DEBUG(kTarget, "remote file list received", kv("file_count", list->size()));
  auto entries = remote_entries(*list);
  if (entries.empty()) return false;
  // A new file list supersedes the previous paste: its downloads end at once, and a list still
  // waiting for the paste thread is replaced.
  pasted_ = true;
  took_client_copy_ = true;
  // The fetch ends here: the paste publishes the files when it has them.
  if (std::exchange(announce_after_fetch_, false)) announce_at_connect();
  auto router = router_->successor();
  router_->close();
  router_ = router;
  bool start = false;
  {
    std::lock_guard lock(pastes_->mutex);
    if (pastes_->next) {
      KX_DEBUG(kTarget, "waiting paste superseded by a newer file list");
      pastes_->next->second->close();
    }
    pastes_->next.emplace(std::move(entries), std::move(router));
    if (!pastes_->running) start = pastes_->running = true;
  }
  if (!start) return true;
  shared_->pastes_running.fetch_add(1);
  // Off the session thread, which must stay free to deliver the answers a paste waits for.
  try {
    std::thread(run_pastes, shared_, pastes_, id_).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(pastes_->mutex);
      pastes_->running = false;
      pastes_->next.reset();
    }
    shared_->pastes_running.fetch_sub(1);
    KX_WARN(kTarget, "paste not started", kv("error", e.what()));
  }
  return true;
}

bool lazy_paste(const std::shared_ptr<Shared>& shared,
                const std::shared_ptr<DownloadRouter>& router,
                const std::vector<RemoteFileEntry>& entries) {
  constexpr const char* kLazy = "quorix::file_promise_lazy";
  if (entries.empty()) return true;
  for (const auto& e : entries) {
    if (!e.is_dir && !e.file_size) {
      KX_DEBUG(kLazy, "lazy paste: entry missing size hint — falling back to eager",
               kv("index", e.index));
      return false;
    }
  }
  teardown_previous_paste(*shared);
  auto dir = make_paste_dir(shared->paste_parent.value_or(user_temp_dir()), "quorix-lazy-paste-");
  if (!dir) {
    KX_WARN(kLazy,
            fmt::format("lazy paste: failed to create temp dir: {}", dir.error().to_string()));
    return false;
  }
  {
    std::lock_guard lock(shared->paste_dir_mutex);
    shared->paste_temp_dir = *dir;
  }
  std::vector<std::filesystem::path> dests, roots;
  for (const auto& e : entries) {
    auto d = safe_relative_path(*dir, e);
    if (!d) {
      KX_WARN(kLazy, "lazy paste: rejecting entry with unsafe relative_path", kv("index", e.index));
      return false;
    }
    dests.push_back(*d);
    if (!e.relative_path || e.relative_path->empty()) roots.push_back(*d);
  }
  std::vector<std::size_t> folders;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].is_dir) folders.push_back(i);
  std::stable_sort(folders.begin(), folders.end(), [&](std::size_t a, std::size_t b) {
    return std::distance(dests[a].begin(), dests[a].end()) <
           std::distance(dests[b].begin(), dests[b].end());
  });
  for (auto i : folders) {
    std::error_code ec;
    std::filesystem::create_directories(dests[i], ec);
    if (ec) {
      KX_WARN(kLazy, fmt::format("lazy paste: create_dir_all failed: {}", ec.message()));
      return false;
    }
  }
  std::vector<std::uint64_t> ids;
  auto withdraw = [&] {
    shared->promises->remove(ids);
    return false;
  };
  std::weak_ptr<Shared> weak_shared = shared;
  std::weak_ptr<DownloadRouter> weak_router = router;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.is_dir) continue;
    std::error_code ec;
    std::filesystem::create_directories(dests[i].parent_path(), ec);
    if (ec) {
      KX_WARN(kLazy,
              fmt::format("lazy paste: create_dir_all for file parent failed: {}", ec.message()));
      return withdraw();
    }
    // A sparse placeholder: readers see the right size at once.
    int fd = ::open(dests[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    bool sized = fd >= 0 && ::ftruncate(fd, off_t(*e.file_size)) == 0;
    if (fd >= 0) ::close(fd);
    if (!sized) {
      KX_WARN(kLazy, fmt::format("lazy paste: pre-allocate failed: {}", std::strerror(errno)));
      return withdraw();
    }
    auto fill = [weak_shared, weak_router, dest = dests[i], size = *e.file_size,
                 index = e.index]() -> base::Status {
      auto s = weak_shared.lock();
      auto r = weak_router.lock();
      if (!s || !r) return base::Error("range: channel closed");
      KX_DEBUG("quorix::file_promise_lazy", "lazy presenter: downloading on read",
               kv("index", index));
      auto sender = [&](base::Bytes pdu) {
        return send_event(*s, tessel::event::Clipboard{{rdp::SvcMessage{std::move(pdu)}}});
      };
      auto st = download_file(*r, sender, size, dest, index, kLazyChunk, 1, s->response_timeout);
      if (st)
        KX_INFO("quorix::file_promise_lazy", "lazy paste: bytes written", kv("index", index));
      else
        KX_WARN("quorix::file_promise_lazy", "lazy paste: download failed; removing temp file",
                kv("index", index), kv("error", st.error().to_string()));
      return st;
    };
    ids.push_back(shared->promises->present(dests[i].string(), std::move(fill)));
  }
  {
    std::lock_guard lock(shared->lazy_mutex);
    shared->lazy_ids = ids;
  }
  if (!roots.empty()) {
    auto list = file_uri_list(roots);
    platform::PasteboardItems items;
    items.emplace(std::string(platform::kPbFileUrl), base::Bytes(list.begin(), list.end()));
    std::lock_guard lock(shared->pasteboard_mutex);
    shared->self_change_count.store(shared->pasteboard->write(std::move(items)));
  }
  KX_INFO(kLazy, "lazy paste: presenters registered and pasteboard published",
          kv("roots", roots.size()), kv("presenters", ids.size()));
  return true;
}

void run_eager_paste(const std::shared_ptr<Shared>& shared, DownloadRouter& router,
                     const std::vector<RemoteFileEntry>& entries) {
  // One paste at a time: a later paste waits, then replaces the earlier one's folder (and
  // withdraws the promised files of a lazy one).
  std::lock_guard paste_lock(shared->paste_mutex);
  run_eager_paste_locked(shared, router, entries);
}

void run_eager_paste_locked(const std::shared_ptr<Shared>& shared, DownloadRouter& router,
                            const std::vector<RemoteFileEntry>& entries) {
  constexpr const char* kPaste = "quorix::file_promise";
  teardown_previous_paste(*shared);
  auto dir = make_paste_dir(shared->paste_parent.value_or(user_temp_dir()), "quorix-paste-");
  if (!dir) {
    KX_WARN(kPaste, fmt::format("failed to create paste temp dir: {}", dir.error().to_string()));
    return;
  }
  {
    std::lock_guard lock(shared->paste_dir_mutex);
    shared->paste_temp_dir = *dir;
  }
  auto sender = [&](base::Bytes pdu) {
    return send_event(*shared, tessel::event::Clipboard{{rdp::SvcMessage{std::move(pdu)}}});
  };
  auto roots = eager_paste(entries, *dir, router, sender, shared->response_timeout);
  if (!roots) return;
  std::size_t files = std::count_if(entries.begin(), entries.end(),
                                    [](const RemoteFileEntry& e) { return !e.is_dir; });
  if (!roots->empty()) {
    auto list = file_uri_list(*roots);
    platform::PasteboardItems items;
    items.emplace(std::string(platform::kPbFileUrl), base::Bytes(list.begin(), list.end()));
    std::lock_guard lock(shared->pasteboard_mutex);
    shared->self_change_count.store(shared->pasteboard->write(std::move(items)));
  }
  KX_INFO(kPaste, "published remote paste to NSPasteboard", kv("files", files),
          kv("roots", roots->size()));
  finish_eager_paste(platform::system_command_runner());
}

base::Result<std::vector<rdp::SvcMessage>> ClipboardBackend::refused(base::ByteView head) {
  std::lock_guard lock(state_mutex_);
  std::vector<rdp::SvcMessage> out;
  out_ = &out;
  // Only the start of the message is here: its msgType (and a file answer's streamId).
  const std::uint16_t type = head.size() >= 2 ? std::uint16_t(head[0] | head[1] << 8) : 0;
  if (type == cb::CB_FORMAT_DATA_RESPONSE) {
    KX_WARN(kTarget, "clipboard payload exceeds cap; dropping", kv("cap", kIncomingPayloadCap));
    if (stale_replies_ > 0) {
      on_format_data_response({false, {}});
    } else if (current_) {
      // The same answer would come again: the format is given up without the retry.
      retried_ = true;
      on_format_data_response({false, {}});
    }
  } else if (type == cb::CB_FILECONTENTS_RESPONSE && head.size() >= 12) {
    std::uint32_t stream = std::uint32_t(head[8]) | std::uint32_t(head[9]) << 8 |
                           std::uint32_t(head[10]) << 16 | std::uint32_t(head[11]) << 24;
    router_->deliver(stream, {false, false, {}});
  }
  out_ = nullptr;
  return out;
}

// ---- the factory ------------------------------------------------------------------------

ClipboardFactory::ClipboardFactory(platform::Pasteboard& pasteboard, bool rich_clipboard,
                                   bool lazy_paste, Clock& clock)
    : shared_(std::make_shared<Shared>()) {
  shared_->pasteboard = &pasteboard;
  shared_->clock = &clock;
  shared_->rich_clipboard = rich_clipboard;
  shared_->lazy_paste = lazy_paste;
}

ClipboardFactory::~ClipboardFactory() { shared_->stopped = true; }

std::unique_ptr<tessel::StaticChannelBackend> ClipboardFactory::build_cliprdr_backend() {
  return std::make_unique<ClipboardBackend>(shared_);
}

void ClipboardFactory::set_sender(tessel::ServerEventSender sender) {
  {
    std::lock_guard lock(shared_->sender_mutex);
    shared_->sender = std::move(sender);
  }
  {
    std::lock_guard lock(shared_->poller_mutex);
    shared_->poller_wanted = true;
  }
  auto st = ensure_poller(shared_);
  if (!st)
    KX_WARN(kTarget, "pasteboard poller not started; the next connection starts it",
            kv("error", st.error().to_string()));
}

base::Status ensure_poller(const std::shared_ptr<Shared>& shared) {
  std::lock_guard lock(shared->poller_mutex);
  if (!shared->poller_wanted || shared->poller_started) return {};
  try {
    std::thread([shared] { run_poller(shared); }).detach();
  } catch (const std::system_error& e) {
    return base::Error(fmt::format("pasteboard poller not started: {}", e.what()));
  }
  shared->poller_started = true;
  return {};
}

}  // namespace quorix::clipboard
