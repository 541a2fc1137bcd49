// The server's clipboard: the "cliprdr" channel server with its per-connection backend, the
// factory that owns the state every connection shares, and the poller that announces the
// system pasteboard's changes to the client. Clipboard contents never reach the log: only
// sizes, format ids and format names do.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/rdp/cliprdr/cliprdr.hpp"
#include "server/platform/file_promises.hpp"
#include "server/platform/pasteboard.hpp"
#include "server/rdp/server/plugins.hpp"
#include "server/src/clipboard/channel_timer.hpp"
#include "server/src/clipboard/files.hpp"

namespace quorix::clipboard {

// The format ids the server gives its registered formats.
inline constexpr std::uint32_t kHtmlFormatId = 0xC0F0;
inline constexpr std::uint32_t kRtfFormatId = 0xC0F1;
inline constexpr std::uint32_t kFileListFormatId = 0xC0F2;
// The most clipboard locks one client may hold; older ones are released first.
inline constexpr std::size_t kMaxLocks = 64;
// The largest format data payload taken from the client.
inline constexpr std::size_t kIncomingPayloadCap = 52'428'800;
// How long a client format list stands before anything is requested from it. A client may
// announce a provisional list and, a few milliseconds later, the one it really holds; a request
// made from the first one races the client's own look at its clipboard and can cost the copy.
inline constexpr std::chrono::milliseconds kListSettle{300};

// Time as the poller and the deferred announcement see it; tests give their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
};
Clock& system_clock();

// What the factory, every backend and the poller share.
struct Shared {
  platform::Pasteboard* pasteboard = nullptr;
  Clock* clock = nullptr;
  bool rich_clipboard = true;
  bool lazy_paste = true;
  std::mutex sender_mutex;
  std::optional<tessel::ServerEventSender> sender;
  std::atomic<std::uint64_t> active_backends{0};
  std::mutex file_paths_mutex;
  std::vector<std::string> file_paths;
  // The encoded CLIPRDR_FILELIST of the announced files (empty when none is announced).
  base::Bytes file_list;
  // The folder of the last paste from the client; pastes run one at a time.
  std::mutex paste_mutex;
  std::mutex paste_dir_mutex;
  std::optional<std::filesystem::path> paste_temp_dir;
  // Where paste folders are made (the per-user temporary directory unless a test sets it).
  std::optional<std::filesystem::path> paste_parent;
  // How long a file contents request waits for its answer.
  std::chrono::milliseconds response_timeout = kResponseTimeout;
  // How long a client format list stands before its fetch starts (0: at once).
  std::chrono::milliseconds list_settle = kListSettle;
  // The promised files of the last lazy paste.
  platform::FilePromises* promises = &platform::file_promises();
  std::mutex lazy_mutex;
  std::vector<std::uint64_t> lazy_ids;
  // Pastes and disconnect clean-ups in progress, for tests to wait on.
  std::atomic<int> pastes_running{0};
  // Which connection's backend made the last paste (0: none). Only that backend's disconnect
  // removes the paste; a connection that never pasted leaves it alone.
  std::atomic<std::uint64_t> next_backend_id{0};
  std::atomic<std::uint64_t> paste_owner{0};
  std::atomic<std::int64_t> self_change_count{-1};
  std::atomic<std::int64_t> remote_write_cc{-1};
  // The change count of the pasteboard as last announced to a client (-1: none).
  std::atomic<std::int64_t> announced_cc{-1};
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> locked_gen{0};
  // Whether the last client to negotiate capabilities takes long format names.
  std::atomic<bool> long_names{true};
  // Set when the factory goes: the poller and deferred announcements end.
  std::atomic<bool> stopped{false};
  // Whether the poller should run (a sender was set) and whether its thread was started.
  std::mutex poller_mutex;
  bool poller_wanted = false;
  bool poller_started = false;
  // Serialises every pasteboard access of this feature.
  std::mutex pasteboard_mutex;
};

// Sends a server event through the shared sender; false without a sender or when the
// session's channel is closed.
bool send_event(Shared& shared, tessel::ServerEvent event);

// The formats the pasteboard's current contents are offered as, in offer order.
std::vector<rdp::cliprdr::ClipboardFormat> offered_formats(const std::vector<std::string>& types,
                                                           bool rich);

// What reading the pasteboard for an announcement came to.
enum class Announced {
  Sent,       // a format list was handed to the session
  Nothing,    // the pasteboard holds nothing the client could take: no list goes out
  NotHanded,  // the list could not be handed to the session (no sender, or its channel closed)
};

// Reads the pasteboard and announces it. With `new_generation`, an announcement that goes out
// starts a new announcement generation first, so a client list still standing when it goes is
// superseded by it (the poller starts its own generation before it reads).
Announced announce_pasteboard(Shared& shared, bool new_generation = false);
// The same, false only when an announcement could not be handed to the session.
bool read_pasteboard(Shared& shared, bool new_generation = false);

// Logged once per connection when its connect-time exchange is over: the client's clipboard
// announced at connect was fetched (or given up) and the server made (or dropped) its own
// connect-time announcement. A copy the client makes from then on is a live copy.
inline constexpr std::string_view kConnectExchangeDone = "connect-time clipboard exchange complete";

// Watches the change count and announces every change that is not the server's own write,
// re-announcing until the client accepts. Returns when the session's channel is gone or the
// factory stopped.
void run_poller(std::shared_ptr<Shared> shared);

// Starts the poller's thread once a sender is set and it is not running yet. Fails when the
// thread cannot be started; a later call tries again.
base::Status ensure_poller(const std::shared_ptr<Shared>& shared);

// ---- conversions ------------------------------------------------------------------------

// CF_UNICODETEXT: UTF-16LE with one zero unit.
base::Bytes unicode_text_payload(std::string_view utf8);
// CF_UNICODETEXT from the client: up to the first zero unit, strictly decoded.
base::Result<std::string> text_from_unicode_payload(base::ByteView payload);
// "HTML Format" (CF_HTML) around an HTML document, with the trailing zero byte.
base::Bytes cf_html_payload(std::string_view html);
std::optional<base::Bytes> html_from_cf_html(base::ByteView payload);
std::optional<base::Bytes> rtf_from_payload(base::ByteView payload);
std::optional<std::int64_t> parse_header_number(std::string_view text);

// ---- the channel ------------------------------------------------------------------------

// One connection's pastes: a single thread runs them one after another; a newer file list
// replaces the one still waiting (and closes the router of the one running), so a client that
// keeps copying holds at most one paste thread.
struct PasteQueue {
  std::mutex mutex;
  std::optional<std::pair<std::vector<RemoteFileEntry>, std::shared_ptr<DownloadRouter>>> next;
  bool running = false;
};

// One connection's clipboard channel: speaks MS-RDPECLIP on "cliprdr" and fetches what the
// client copies, one format data request at a time.
class ClipboardBackend final : public tessel::StaticChannelBackend {
 public:
  explicit ClipboardBackend(std::shared_ptr<Shared> shared);
  ~ClipboardBackend() override;
  base::Result<std::vector<rdp::SvcMessage>> start() override;
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView payload) override;
  // A format data response up to the payload cap, with room for the PDU header.
  std::size_t max_message_size() const override { return kIncomingPayloadCap + 64 * 1024; }
  // A reply too large for the channel fails the request it answers.
  base::Result<std::vector<rdp::SvcMessage>> refused(base::ByteView head) override;

  enum class WantKind { Text, Html, Rtf, Image, Other };
  struct Want {
    WantKind kind = WantKind::Text;
    std::uint32_t id = 0;
  };

 private:
  // One client PDU; an error leaves the answers already queued in out_.
  base::Status process_pdu(base::ByteView payload);
  void on_ready();
  void on_remote_copy(const std::vector<rdp::cliprdr::ClipboardFormat>& formats);
  // The client's last format list stood for the settle time: its fetch starts.
  void on_list_settled(std::uint64_t seq);
  void on_format_data_request(std::uint32_t id);
  void on_format_data_response(const rdp::cliprdr::FormatDataResponse& response);
  // The file list of the current copy did not come: the copy's other formats are fetched.
  void file_list_missed();
  void advance_fetch();
  // Writes one copy's formats to the pasteboard in one step.
  void write_collected(std::optional<std::string> text, std::optional<base::Bytes> html,
                       std::optional<base::Bytes> rtf, std::optional<base::Bytes> png);
  // The first announcement of the pasteboard, once the client's own copy is in.
  void announce_at_connect();
  // Inside process() the answer goes out with the others; from the timer, as a server event.
  void send(base::Bytes pdu);

  std::shared_ptr<Shared> shared_;
  // Guards everything below against the timer's thread; process() holds it throughout.
  std::mutex state_mutex_;
  std::vector<rdp::SvcMessage>* out_ = nullptr;
  // Set when the connection cannot go on (a thread of its own could not be started).
  std::optional<base::Error> channel_error_;
  bool long_names_ = false;
  bool initial_advertise_pending_ = true;
  bool announce_after_fetch_ = false;
  // Announcement generations when the channel was ready and when the last client list came.
  std::uint64_t ready_generation_ = 0, list_generation_ = 0;
  // Whether a copy of the client's was written to the pasteboard or handed to a paste.
  bool took_client_copy_ = false;
  // The fetch of the client's current copy.
  std::optional<Want> current_;
  bool retried_ = false;
  std::deque<Want> queue_;
  // The formats the current copy offers besides its file list, fetched when that list fails.
  std::deque<Want> fallback_;
  // A client format list is standing for the settle time; `settle_seq_` counts the lists.
  bool settle_pending_ = false;
  std::uint64_t settle_seq_ = 0;
  std::optional<std::string> got_text_;
  std::optional<base::Bytes> got_html_, got_rtf_, got_png_;
  // Replies still due to requests of superseded copies: the client answers in order, so the
  // next this many replies are not the current request's.
  std::uint32_t stale_replies_ = 0;
  std::optional<std::chrono::steady_clock::time_point> awaiting_stale_;
  // Pending file contents requests of this connection's current paste; each new file list gets
  // a fresh router and the previous one is closed.
  std::shared_ptr<DownloadRouter> router_ = std::make_shared<DownloadRouter>();
  // This backend's id among the connections (see Shared::paste_owner).
  std::uint64_t id_ = 0;
  // Whether this connection ever handed a file list to a paste.
  bool pasted_ = false;
  std::shared_ptr<PasteQueue> pastes_ = std::make_shared<PasteQueue>();
  // Lock id → the announced paths when the client locked them.
  std::deque<std::pair<std::uint32_t, std::vector<std::string>>> locks_;
  // False when the data holds no file list to paste.
  bool on_remote_file_list(base::ByteView data);
  void on_file_contents_request(const rdp::cliprdr::FileContentsRequest& r);

  // Locks this server holds on the client's clipboard data: one is taken when the client's list
  // offers files (and the client can lock), and all are expired when its clipboard moves on.
  bool client_can_lock_ = false;
  std::vector<std::uint32_t> client_locks_;
  std::uint32_t next_clip_data_id_ = 1;
  // Runs for every client format list before the copy is fetched.
  void on_client_format_list(const std::vector<rdp::cliprdr::ClipboardFormat>& formats);
  // The client's clipboard changed while its previous data (a file list) was locked.
  void on_file_list_missing(const std::vector<std::uint32_t>& expired);
  // Last member: stopped first in the destructor, before anything its jobs touch goes.
  ChannelTimer timer_;
};

// Clears the pasteboard when it still shows the files this server published last (the client's
// clipboard moved on without a new file list following). The paste's folder stays.
void clear_published_files(Shared& shared);

// Downloads a client's file list into a new paste folder and puts its top-level items on the
// pasteboard as file URLs; all or nothing. Runs on its own thread, one paste at a time.
void run_eager_paste(const std::shared_ptr<Shared>& shared, DownloadRouter& router,
                     const std::vector<RemoteFileEntry>& entries);
// The same with the paste lock already held by the caller.
void run_eager_paste_locked(const std::shared_ptr<Shared>& shared, DownloadRouter& router,
                            const std::vector<RemoteFileEntry>& entries);

// Lazy paste: placeholders of the right sizes in a new paste folder, each filled from the client
// when a reader first asks for it through the file promises; the top-level items go on the
// pasteboard at once. False (nothing published) when the list cannot be pasted lazily (a file
// without a size, an unsafe name, a folder that cannot be made): the caller pastes eagerly.
bool lazy_paste(const std::shared_ptr<Shared>& shared,
                const std::shared_ptr<DownloadRouter>& router,
                const std::vector<RemoteFileEntry>& entries);
// The lazy chunking: 128 KiB ranges, one in flight.
inline constexpr std::uint32_t kLazyChunk = 131'072;

// Removes the last paste's folder and unregisters its promised files.
void teardown_previous_paste(Shared& shared);

// Removes the last paste's folder and clears the pasteboard when it still shows that paste.
void clear_pasteboard_if_ours(Shared& shared);

class ClipboardFactory final : public tessel::CliprdrServerFactory {
 public:
  ClipboardFactory(platform::Pasteboard& pasteboard, bool rich_clipboard, bool lazy_paste,
                   Clock& clock = system_clock());
  ~ClipboardFactory() override;
  std::unique_ptr<tessel::StaticChannelBackend> build_cliprdr_backend() override;
  void set_sender(tessel::ServerEventSender sender) override;
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorix::clipboard
