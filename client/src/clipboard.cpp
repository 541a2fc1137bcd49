#include "client/src/clipboard.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "client/src/clipboard_image.hpp"
#include "client/src/clipboard_offer.hpp"
#include "client/src/protocol.hpp"
#include "common/base/base64.hpp"
#include "common/base/log.hpp"
#include "common/base/utf16.hpp"
#include "common/rdp/core/gcc_blocks.hpp"

namespace kx_rdp::clipboard {
namespace {

namespace cl = rdp::cliprdr;
constexpr std::string_view kTarget = "kx_rdp::clipboard";

rdp::SvcMessage message(base::Bytes pdu) { return rdp::SvcMessage{std::move(pdu), 0}; }

std::string describe_formats(const std::vector<cl::ClipboardFormat>& formats) {
  std::string s;
  for (const auto& f : formats) {
    if (!s.empty()) s += ',';
    s += std::to_string(f.id);
    if (!f.name.empty()) s += ':' + f.name;
  }
  return s;
}

}  // namespace

std::vector<cl::ClipboardFormat> announced_formats(const std::optional<LocalItem>& item) {
  if (!item) return {};
  if (std::holds_alternative<LocalText>(*item))
    return {cl::ClipboardFormat{cl::CF_UNICODETEXT, ""}};
  if (std::holds_alternative<LocalImage>(*item)) return {cl::ClipboardFormat{cl::CF_DIB, ""}};
  return {};
}

std::vector<cl::ClipboardFormat> file_copy_formats() {
  return {cl::ClipboardFormat{kFileListFormatId, std::string(cl::kFileGroupDescriptorW)},
          cl::ClipboardFormat{kDropEffectFormatId, std::string(cl::kPreferredDropEffect)}};
}

base::Bytes utf16le_nul(std::string_view utf8) {
  base::Bytes out = base::utf8_to_utf16le(utf8);
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::u16string text_from_utf16le(base::ByteView bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (unit == 0) break;
    out.push_back(unit);
  }
  return out;
}

std::optional<LocalItem> copy_item(const SharedLocalItem& local) {
  std::lock_guard lock(local->mu);
  return local->item;
}

void store_text(const SharedLocalItem& local, std::string text) {
  std::lock_guard lock(local->mu);
  local->item = LocalText{std::move(text)};
}

void store_files(const SharedLocalItem& local, LocalFiles files) {
  std::lock_guard lock(local->mu);
  local->item = std::move(files);
}

void note(std::string_view text) {
  std::string line = fmt::format("[clipboard] {}\n", text);
  // One write per note so that lines from other writers do not interleave within it.
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

Channel::Channel(SharedLocalItem local) : local_(std::move(local)) {}
Channel::~Channel() = default;

rdp::SvcMessage Channel::format_list() const {
  // Files go out through the file-copy initiation, with its own two formats.
  const auto item = copy_item(local_);
  auto formats = item && std::holds_alternative<LocalFiles>(*item) ? file_copy_formats()
                                                                   : announced_formats(item);
  return message(cl::encode_format_list(formats, cl::FormatNameMode{long_names_, false}));
}

std::vector<rdp::SvcMessage> Channel::announce() {
  if (!ready_) return {};
  std::vector<rdp::SvcMessage> out;
  out.push_back(format_list());
  return out;
}

base::Result<std::vector<rdp::SvcMessage>> Channel::process(base::ByteView payload) {
  std::vector<rdp::SvcMessage> out;
  auto pdu = cl::decode_header(payload);
  if (!pdu) {
    // A malformed PDU concerns this channel only.
    KX_WARN(kTarget, "clipboard PDU refused", kv("error", pdu.error().to_string()));
    return out;
  }
  switch (pdu->msg_type) {
    case cl::CB_CLIP_CAPS: {
      auto caps = cl::decode_capabilities(*pdu);
      if (!caps) {
        KX_WARN(kTarget, "clipboard capabilities refused", kv("error", caps.error().to_string()));
        break;
      }
      long_names_ = (caps->general_flags & cl::CB_USE_LONG_FORMAT_NAMES) != 0;
      KX_DEBUG(kTarget, "server clipboard capabilities", kv("version", caps->version),
               kv("flags", caps->general_flags));
      break;
    }
    case cl::CB_MONITOR_READY: {
      // Our capabilities, then the format list of the local item.
      ready_ = true;
      out.push_back(message(cl::encode_capabilities(
          cl::GeneralCapability{cl::CB_CAPS_VERSION_2, kClientCapabilityFlags})));
      out.push_back(format_list());
      KX_DEBUG(kTarget, "clipboard ready", kv("long_names", long_names_));
      break;
    }
    case cl::CB_FORMAT_LIST: {
      auto formats = cl::decode_format_list(*pdu, long_names_);
      out.push_back(message(cl::encode_format_list_response(formats.ok())));
      if (!formats) {
        KX_WARN(kTarget, "format list refused", kv("error", formats.error().to_string()));
        break;
      }
      on_remote_copy(*formats, out);
      break;
    }
    case cl::CB_FORMAT_DATA_REQUEST: {
      auto id = cl::decode_format_data_request(*pdu);
      if (!id) {
        out.push_back(message(cl::encode_format_data_response({false, {}})));
        break;
      }
      on_format_data_request(*id, out);
      break;
    }
    case cl::CB_FORMAT_DATA_RESPONSE: {
      auto r = cl::decode_format_data_response(*pdu);
      if (!r) {
        wanted_.reset();
        KX_WARN(kTarget, "format data response refused", kv("error", r.error().to_string()));
        break;
      }
      if (wanted_ == Wanted::Files) {
        wanted_.reset();
        if (r->ok) on_remote_file_list(r->data, out);
        break;
      }
      on_format_data_response(*r);
      break;
    }
    case cl::CB_FILECONTENTS_RESPONSE: {
      auto r = cl::decode_file_contents_response(*pdu);
      if (!r) {
        KX_WARN(kTarget, "file contents response refused", kv("error", r.error().to_string()));
        break;
      }
      if (!job_) break;
      auto step = job_->on_response(std::move(*r));
      if (step) apply_file_step(std::move(*step), out);
      break;
    }
    case cl::CB_FORMAT_LIST_RESPONSE:
    case cl::CB_LOCK_CLIPDATA:
    case cl::CB_UNLOCK_CLIPDATA:
    case cl::CB_TEMP_DIRECTORY:
      break;
    case cl::CB_FILECONTENTS_REQUEST: {
      auto req = cl::decode_file_contents_request(*pdu);
      if (!req) {
        KX_WARN(kTarget, "file contents request refused", kv("error", req.error().to_string()));
        cl::FileContentsResponse fail;
        fail.ok = false;
        // The stream id sits right after the header when the body has one.
        if (payload.size() >= cl::kHeaderSize + 4)
          fail.stream_id = std::uint32_t(payload[8]) | std::uint32_t(payload[9]) << 8 |
                           std::uint32_t(payload[10]) << 16 | std::uint32_t(payload[11]) << 24;
        out.push_back(message(cl::encode_file_contents_response(fail)));
        break;
      }
      auto served = serve_file_contents(local_, *req);
      if (served.response)
        out.push_back(message(cl::encode_file_contents_response(*served.response)));
      if (served.forward)
        protocol::emit(protocol::Event{
            protocol::Event::FileRead{served.forward->stream, served.forward->index,
                                      served.forward->offset, served.forward->len}});
      break;
    }
    default:
      KX_DEBUG(kTarget, "clipboard PDU ignored", kv("type", pdu->msg_type));
      break;
  }
  return out;
}

void Channel::on_remote_copy(const std::vector<cl::ClipboardFormat>& formats,
                             std::vector<rdp::SvcMessage>& out) {
  note(fmt::format("远端复制了，格式 {}", describe_formats(formats)));
  // A new remote copy ends a download in progress; what it wrote stays.
  job_.reset();
  std::optional<std::pair<Wanted, std::uint32_t>> choice;
  for (const auto& f : formats)
    if (f.name == cl::kFileGroupDescriptorW) {
      choice = {Wanted::Files, f.id};
      break;
    }
  if (!choice)
    for (const auto& f : formats)
      if (f.id == cl::CF_UNICODETEXT) {
        choice = {Wanted::Text, f.id};
        break;
      }
  if (!choice)
    for (const auto& f : formats)
      if (f.id == cl::CF_DIB) {
        choice = {Wanted::Image, f.id};
        break;
      }
  if (!choice) return;
  wanted_ = choice->first;
  out.push_back(message(cl::encode_format_data_request(choice->second)));
}

void Channel::on_format_data_request(std::uint32_t format_id, std::vector<rdp::SvcMessage>& out) {
  auto item = copy_item(local_);
  cl::FormatDataResponse r{false, {}};
  if (item) {
    if (auto* t = std::get_if<LocalText>(&*item); t && format_id == cl::CF_UNICODETEXT) {
      r = {true, utf16le_nul(t->text)};
    } else if (auto* i = std::get_if<LocalImage>(&*item); i && format_id == cl::CF_DIB) {
      r = {true, i->dib};
    } else if (auto* f = std::get_if<LocalFiles>(&*item); f && format_id == kFileListFormatId) {
      auto list = cl::encode_file_list(f->descriptors);
      if (list) r = {true, std::move(*list)};
    } else if (std::holds_alternative<LocalFiles>(*item) && format_id == kDropEffectFormatId) {
      // The offered files are to be copied (DROPEFFECT_COPY).
      r = {true, base::Bytes{1, 0, 0, 0}};
    }
  }
  out.push_back(message(cl::encode_format_data_response(r)));
}

void Channel::on_format_data_response(const cl::FormatDataResponse& r) {
  auto wanted = wanted_;
  wanted_.reset();
  if (!r.ok || !wanted) return;
  if (*wanted == Wanted::Files) return;  // handled by process()
  if (*wanted == Wanted::Text) {
    if (r.data.size() % 2 != 0) return;
    auto text = base::utf16_to_utf8(text_from_utf16le(r.data));
    if (!text || text->size() > kMaxTextBytes) return;
    protocol::emit(protocol::Event{protocol::Event::Clipboard{std::move(*text)}});
    return;
  }
  if (*wanted == Wanted::Image) {
    if (r.data.size() > kMaxDibBytes) {
      note("远端图片超过上限，不同步");
      return;
    }
    auto png = dib_to_png(r.data);
    if (!png) {
      note(fmt::format("远端图片转换失败: {}", png.error().message()));
      return;
    }
    protocol::emit(protocol::Event{protocol::Event::ClipboardImage{base::base64_encode(*png)}});
  }
}

std::vector<rdp::SvcMessage> Channel::file_data(std::uint32_t stream,
                                                const std::optional<std::string>& data) {
  cl::FileContentsResponse r;
  r.stream_id = stream;
  auto bytes = data ? base::base64_decode(*data) : base::Result<base::Bytes>(base::Error("none"));
  if (bytes) {
    r.data = std::move(*bytes);
  } else {
    note("另一台电脑没给出远端要的内容");
    r.ok = false;
  }
  std::vector<rdp::SvcMessage> out;
  out.push_back(message(cl::encode_file_contents_response(r)));
  return out;
}

void Channel::on_remote_file_list(base::ByteView data, std::vector<rdp::SvcMessage>& out) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    note("找不到用户目录，远端文件不同步");
    return;
  }
  // The entry limit is checked on the count before the list is decoded.
  if (data.size() >= 4) {
    const std::uint32_t count = static_cast<std::uint32_t>(data[0]) | (data[1] << 8) |
                                (data[2] << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
    if (count > kMaxRemoteEntries) {
      note(fmt::format("远端文件不同步: 条目超过上限 {}", kMaxRemoteEntries));
      return;
    }
  }
  auto files = cl::decode_file_list(data);
  if (!files) {
    note(fmt::format("远端文件不同步: {}", files.error().message()));
    return;
  }
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Locks are not negotiated, so the requests carry no clip data id.
  if (!writer_)
    writer_ = wake_ ? std::make_shared<RangeWriter>(wake_) : std::make_shared<RangeWriter>();
  auto started = FileJob::start(home, std::move(*files), std::nullopt, now, writer_);
  if (!started) {
    note(fmt::format("远端文件不同步: {}", started.error().message()));
    return;
  }
  job_ = std::move(started->first);
  apply_file_step(std::move(started->second), out);
}

std::vector<rdp::SvcMessage> Channel::resume_download() {
  std::vector<rdp::SvcMessage> out;
  if (!writer_) return out;
  if (!job_) {
    (void)writer_->take_results();
    return out;
  }
  if (auto step = job_->on_written()) apply_file_step(std::move(*step), out);
  return out;
}

void Channel::apply_file_step(FileStep step, std::vector<rdp::SvcMessage>& out) {
  if (auto* r = std::get_if<FileStep::Request>(&step.v)) {
    out.push_back(message(cl::encode_file_contents_request(r->request)));
    return;
  }
  if (std::holds_alternative<FileStep::Wait>(step.v)) return;
  job_.reset();
  if (auto* d = std::get_if<FileStep::Done>(&step.v)) {
    std::vector<std::string> paths;
    for (auto& p : d->top_level) paths.push_back(base::utf16_to_utf8_lossy(base::utf8_to_utf16(p)));
    protocol::emit(protocol::Event{protocol::Event::ClipboardFiles{std::move(paths)}});
    return;
  }
  note(fmt::format("远端文件同步失败: {}", std::get<FileStep::Failed>(step.v).message));
}

base::Status store_png(const SharedLocalItem& local, base::ByteView png) {
  auto dib = KX_TRY(png_to_dib(png));
  std::lock_guard lock(local->mu);
  local->item = LocalImage{std::move(dib)};
  return {};
}

}  // namespace kx_rdp::clipboard
