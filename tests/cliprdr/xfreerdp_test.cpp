// The clipboard PDUs against a real client: xfreerdp under Xvfb joins "cliprdr" on a server
// whose clipboard backend is a test recorder built only from this library's codecs. The
// client's capabilities and format list must decode, and text the server announces must
// reach an X application (xclip) through the client's format data request; text an X
// application copies must arrive in the client's format data response, and a file it copies
// in the file list and file contents responses.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/base/utf16.hpp"
#include "common/rdp/cliprdr/cliprdr.hpp"
#include "server/platform/command_runner.hpp"
#include "tests/support/recorder_session.hpp"

namespace {

using namespace kxtest;
namespace cb = rdp::cliprdr;
using quorix::platform::system_command_runner;

constexpr std::string_view kText = "copied from the server: ünïcode ✓";

// Speaks the initialization sequence and answers text requests; every PDU it gets is logged
// as one line, and a PDU that does not decode fails the channel.
class RecordingClipboard final : public tessel::StaticChannelBackend {
 public:
  explicit RecordingClipboard(std::shared_ptr<RecordingHandler::Log> log) : log_(std::move(log)) {}

  base::Result<std::vector<rdp::SvcMessage>> start() override {
    cb::GeneralCapability caps{cb::CB_CAPS_VERSION_2,
                               cb::CB_USE_LONG_FORMAT_NAMES | cb::CB_STREAM_FILECLIP_ENABLED |
                                   cb::CB_FILECLIP_NO_FILE_PATHS | cb::CB_CAN_LOCK_CLIPDATA};
    return std::vector<rdp::SvcMessage>{{cb::encode_capabilities(caps)},
                                        {cb::encode_monitor_ready()}};
  }

  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView payload) override {
    auto pdu = KX_TRY(cb::decode_header(payload));
    std::vector<rdp::SvcMessage> out;
    switch (pdu.msg_type) {
      case cb::CB_CLIP_CAPS: {
        auto caps = KX_TRY(cb::decode_capabilities(pdu));
        long_names_ = caps.general_flags & cb::CB_USE_LONG_FORMAT_NAMES;
        log_->add(fmt::format("caps version {} flags {:#x}", caps.version, caps.general_flags));
        break;
      }
      case cb::CB_TEMP_DIRECTORY:
        log_->add("temp dir " + KX_TRY(cb::decode_temp_directory(pdu)));
        break;
      case cb::CB_FORMAT_LIST: {
        auto formats = KX_TRY(cb::decode_format_list(pdu, long_names_));
        { std::string n; for (auto& f : formats) n += fmt::format(" {}:{}", f.id, f.name);
    log_->add(fmt::format("format list of {}{}", formats.size(), n)); }
        out.push_back({cb::encode_format_list_response(true)});
        // After our own announcement, a list is the client's copy: fetch files first, else
        // text. One request at a time: a newer list waits for the answer to the older one.
        auto files = std::find_if(formats.begin(), formats.end(), [](const cb::ClipboardFormat& f) {
          return f.name == cb::kFileGroupDescriptorW;
        });
        bool text = std::any_of(formats.begin(), formats.end(), [](const cb::ClipboardFormat& f) {
          return f.id == cb::CF_UNICODETEXT;
        });
        // On an owner change in X the client first announces every format it could convert
        // (its very first list), then reads the new owner's targets and announces those. A
        // request sent in between races that read and can leave the client with an empty
        // list, so only the second, specific list is fetched.
        bool provisional = first_list_ && same_formats(formats, *first_list_);
        if (!first_list_) first_list_ = formats;
        if (announced_ && !provisional && files != formats.end())
          next_ = files->id;
        else if (announced_ && !provisional && text)
          next_ = cb::CF_UNICODETEXT;
        request_next(out);
        if (!announced_) {
          announced_ = true;
          std::vector<cb::ClipboardFormat> ours{{cb::CF_UNICODETEXT, ""}};
          out.push_back({cb::encode_format_list(ours, {long_names_, false})});
        }
        break;
      }
      case cb::CB_FORMAT_LIST_RESPONSE:
        log_->add(pdu.ok() ? "list response ok" : "list response fail");
        break;
      case cb::CB_FORMAT_DATA_REQUEST: {
        auto id = KX_TRY(cb::decode_format_data_request(pdu));
        log_->add(fmt::format("data request {}", id));
        cb::FormatDataResponse resp{id == cb::CF_UNICODETEXT, {}};
        if (resp.ok) {
          resp.data = base::utf8_to_utf16le(kText);
          resp.data.insert(resp.data.end(), {0, 0});
        }
        out.push_back({cb::encode_format_data_response(resp)});
        break;
      }
      case cb::CB_FORMAT_DATA_RESPONSE: {
        auto resp = KX_TRY(cb::decode_format_data_response(pdu));
        bool was_files = requested_files_;
        pending_ = false;
        request_next(out);
        if (!resp.ok) {
          log_->add("data response fail");
        } else if (was_files) {
          auto files = KX_TRY(cb::decode_file_list(resp.data));
          for (const auto& f : files)
            log_->add(fmt::format("file {} size {} dir {}", f.wire_name(), f.size.value_or(0),
                                  f.is_directory()));
          // The first file's size, then its bytes.
          out.push_back({cb::encode_file_contents_request(
              {1, 0, cb::FILECONTENTS_SIZE, 0, 8, std::nullopt})});
        } else {
          log_->add("data response " + base::utf16le_to_utf8_lossy(resp.data, true));
        }
        break;
      }
      case cb::CB_FILECONTENTS_RESPONSE: {
        auto resp = KX_TRY(cb::decode_file_contents_response(pdu));
        if (!resp.ok) {
          log_->add(fmt::format("contents fail {}", resp.stream_id));
        } else if (resp.stream_id == 1) {
          auto size = KX_TRY(cb::decode_file_size(resp.data));
          log_->add(fmt::format("contents size {}", size));
          out.push_back({cb::encode_file_contents_request(
              {2, 0, cb::FILECONTENTS_RANGE, 0, static_cast<std::uint32_t>(size), std::nullopt})});
        } else {
          log_->add("contents data " + std::string(resp.data.begin(), resp.data.end()));
        }
        break;
      }
      default:
        log_->add(fmt::format("other {}", pdu.msg_type));
    }
    return out;
  }

 private:
  std::shared_ptr<RecordingHandler::Log> log_;
  bool long_names_ = false;
  bool announced_ = false;
  void request_next(std::vector<rdp::SvcMessage>& out) {
    if (pending_ || !next_) return;
    requested_files_ = *next_ != cb::CF_UNICODETEXT;
    out.push_back({cb::encode_format_data_request(*next_)});
    next_.reset();
    pending_ = true;
  }

  static bool same_formats(const std::vector<cb::ClipboardFormat>& a,
                           const std::vector<cb::ClipboardFormat>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const auto& x, const auto& y) { return x.id == y.id && x.name == y.name; });
  }

  std::optional<std::vector<cb::ClipboardFormat>> first_list_;
  bool requested_files_ = false;
  bool pending_ = false;
  std::optional<std::uint32_t> next_;
};

class RecordingClipboardFactory final : public tessel::CliprdrServerFactory {
 public:
  explicit RecordingClipboardFactory(std::shared_ptr<RecordingHandler::Log> log)
      : log_(std::move(log)) {}
  std::unique_ptr<tessel::StaticChannelBackend> build_cliprdr_backend() override {
    return std::make_unique<RecordingClipboard>(log_);
  }
  void set_sender(tessel::ServerEventSender) override {}

 private:
  std::shared_ptr<RecordingHandler::Log> log_;
};

TEST(CliprdrRealPeer, XfreerdpCopiesTextBothWaysAndFilesFromTheClient) {
  if (!have("Xvfb") || !have("xfreerdp") || !have("xclip"))
    GTEST_SKIP() << "Xvfb, xfreerdp or xclip not installed";
  RecorderPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start("cliprdr", 300, [&](tessel::BuilderDone b) {
    return std::move(b).with_cliprdr_factory(std::make_unique<RecordingClipboardFactory>(peer.log));
  }));
  const auto& home = peer.home;
  const auto& log = peer.log;

  auto client =
      spawn_xfreerdp(home.string(), peer.x.display, peer.server.port(), {}, {"+clipboard"});
  ASSERT_TRUE(client);
  EXPECT_TRUE(log->wait_prefix("caps version 2", 30s));
  EXPECT_TRUE(log->wait_prefix("format list of", 10s));
  EXPECT_TRUE(log->wait_prefix("list response ok", 10s)) << "the client refused our format list";

  auto paste =
      system_command_runner().run({"env", "HOME=" + home.string(), "DISPLAY=" + peer.x.display,
                                   "timeout", "15", "xclip", "-o", "-selection", "clipboard"});
  ASSERT_TRUE(paste);
  EXPECT_TRUE(paste->success()) << paste->err;
  EXPECT_EQ(paste->out, kText);
  EXPECT_TRUE(log->wait_prefix("data request 13", 1s));

  // The other way: an X application copies, the client announces it, the server fetches it.
  auto copied = home / "copied.txt";
  {
    std::FILE* f = std::fopen(copied.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fputs("copied in X: ×÷ done", f);
    std::fclose(f);
  }
  auto copier = system_command_runner().spawn(
      {"env", "HOME=" + home.string(), "DISPLAY=" + peer.x.display, "xclip", "-i", "-selection",
       "clipboard", "-quiet", copied.string()});
  ASSERT_TRUE(copier);
  EXPECT_TRUE(log->wait_prefix("data response copied in X: ×÷ done", 20s));
  (*copier)->terminate();

  // A file copied in X (as a URI list): its descriptor, size and bytes come through the file
  // list and two file contents requests.
  auto file = home / "notes.txt";
  auto uris = home / "uris.txt";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fputs("file body 123", f);
    std::fclose(f);
    f = std::fopen(uris.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fputs(("file://" + file.string() + "\n").c_str(), f);
    std::fclose(f);
  }
  auto file_copier = system_command_runner().spawn(
      {"env", "HOME=" + home.string(), "DISPLAY=" + peer.x.display, "xclip", "-i", "-selection",
       "clipboard", "-t", "text/uri-list", "-quiet", uris.string()});
  ASSERT_TRUE(file_copier);
  EXPECT_TRUE(log->wait_prefix("file notes.txt size 13 dir false", 20s));
  EXPECT_TRUE(log->wait_prefix("contents size 13", 10s));
  EXPECT_TRUE(log->wait_prefix("contents data file body 123", 10s));
  (*file_copier)->terminate();
  for (const auto& line : log->snapshot())
    EXPECT_EQ(line.rfind("other", 0), std::string::npos) << line;
  if (::testing::Test::HasFailure())
    for (const auto& line : log->snapshot()) ADD_FAILURE() << "logged: " << line;

  (*client)->terminate();
}

}  // namespace
