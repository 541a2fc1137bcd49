// The client's end of the clipboard channel (MS-RDPECLIP) on behalf of the parent: it offers the
// shared local item (what the parent last copied) to the server and, when the server copies,
// fetches the best format it understands and reports it as an event. Text travels as
// CF_UNICODETEXT, images as CF_DIB (PNG on the parent's side). Notes about clipboard activity go to
// standard error, one line each, beginning
// "[clipboard] "; clipboard contents are never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/src/clipboard_download.hpp"
#include "client/src/local_item.hpp"
#include "common/rdp/cliprdr/cliprdr.hpp"
#include "common/rdp/core/svc.hpp"

namespace kx_rdp::clipboard {

// Limits, inclusive.
inline constexpr std::size_t kMaxTextBytes = 1048576;  // UTF-8, either direction
inline constexpr std::size_t kMaxDibBytes = 16777216;  // CF_DIB from the server

// The id under which the client registers "FileGroupDescriptorW" for its offered files.
inline constexpr std::uint32_t kFileListFormatId = 0xC0FE;
// The id under which the client registers "Preferred DropEffect" next to it.
inline constexpr std::uint32_t kDropEffectFormatId = 0xC0FD;

// The general capability flags the client announces: long format names, stream file clips
// without paths, huge files; no clipboard locks.
inline constexpr std::uint32_t kClientCapabilityFlags =
    rdp::cliprdr::CB_USE_LONG_FORMAT_NAMES | rdp::cliprdr::CB_STREAM_FILECLIP_ENABLED |
    rdp::cliprdr::CB_FILECLIP_NO_FILE_PATHS | rdp::cliprdr::CB_HUGE_FILE_SUPPORT_ENABLED;

// The formats offered for a local item: text → CF_UNICODETEXT, image → CF_DIB; nothing else.
std::vector<rdp::cliprdr::ClipboardFormat> announced_formats(const std::optional<LocalItem>& item);
// The formats of the file-copy initiation, which offers a `LocalFiles` item instead of its
// (empty) announced formats: "FileGroupDescriptorW" under kFileListFormatId, then "Preferred
// DropEffect" under kDropEffectFormatId.
std::vector<rdp::cliprdr::ClipboardFormat> file_copy_formats();

// The text as UTF-16LE with one terminating zero unit.
base::Bytes utf16le_nul(std::string_view utf8);
// Little-endian 16-bit units in pairs (a trailing odd byte ignored), up to the first zero unit.
std::u16string text_from_utf16le(base::ByteView bytes);

// A copy of the shared item taken under its lock.
std::optional<LocalItem> copy_item(const SharedLocalItem& local);
// Replaces the local item with text.
void store_text(const SharedLocalItem& local, std::string text);
// Replaces the local item with a file list.
void store_files(const SharedLocalItem& local, LocalFiles files);
// Replaces the local item with the PNG converted to a CF_DIB; on error the item is unchanged.
base::Status store_png(const SharedLocalItem& local, base::ByteView png);

// Writes one "[clipboard] " note line to standard error.
void note(std::string_view text);

class Channel final : public rdp::core::SvcProcessor {
 public:
  enum class Wanted : std::uint8_t { Text, Image, Files };

  explicit Channel(SharedLocalItem local);
  ~Channel() override;

  std::string_view channel_name() const override { return rdp::cliprdr::kChannelName; }
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView payload) override;

  // The Format List PDU announcing the local item as it is now; empty before the server's
  // Monitor Ready (the item is announced then).
  std::vector<rdp::SvcMessage> announce();

  bool ready() const { return ready_; }
  bool downloading() const { return job_ != nullptr; }
  // Downloads write on a thread of their own from now on; `wake` is called from that thread when
  // a write finished (download_news() then holds until resume_download() runs). Without it they
  // write on the caller's thread.
  void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }
  bool download_news() const { return writer_ && writer_->has_results(); }
  // The download's next request (or its end) once the disk has caught up.
  std::vector<rdp::SvcMessage> resume_download();
  // The File Contents Response that carries the parent's "filedata" answer (base64 text; a
  // failure when it is missing or not canonical base64).
  std::vector<rdp::SvcMessage> file_data(std::uint32_t stream,
                                         const std::optional<std::string>& data);
  std::optional<Wanted> wanted() const { return wanted_; }

 private:
  void on_remote_copy(const std::vector<rdp::cliprdr::ClipboardFormat>& formats,
                      std::vector<rdp::SvcMessage>& out);
  void on_format_data_request(std::uint32_t format_id, std::vector<rdp::SvcMessage>& out);
  void on_format_data_response(const rdp::cliprdr::FormatDataResponse& r);
  rdp::SvcMessage format_list() const;
  void on_remote_file_list(base::ByteView data, std::vector<rdp::SvcMessage>& out);
  void apply_file_step(FileStep step, std::vector<rdp::SvcMessage>& out);

  SharedLocalItem local_;
  std::optional<Wanted> wanted_;
  bool ready_ = false;
  bool long_names_ = false;  // both sides announced CB_USE_LONG_FORMAT_NAMES
  std::function<void()> wake_;
  std::shared_ptr<RangeWriter> writer_;  // made with the first download; outlives every job
  std::unique_ptr<FileJob> job_;         // the download of the server's last file list, if any
};

}  // namespace kx_rdp::clipboard
