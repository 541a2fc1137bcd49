// Bad messages from a logged-in client over a real loopback session: malformed and unusual
// clipboard PDUs, a dynamic-channel message over the reassembly cap, and a camera whose device
// channel the client refuses (then sends data on). Each ends only itself: the session keeps
// running and the next clipboard copy from the client still reaches the pasteboard.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <map>

#include "client/src/config.hpp"
#include "client/src/connector.hpp"
#include "common/rdp/cam/cam.hpp"
#include "common/rdp/cliprdr/cliprdr.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/core/svc.hpp"
#include "common/rdp/drdynvc/pdu.hpp"
#include "server/src/camera/camera_factory.hpp"
#include "server/src/clipboard/clipboard.hpp"
#include "tests/support/recorder_session.hpp"

namespace {

namespace cb = rdp::cliprdr;
namespace cam = rdp::cam;
namespace dyc = rdp::drdynvc;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both static channels of the test client, "cliprdr" and "drdynvc", are requested with this one
// set of options.
constexpr std::uint32_t kOptions = rdp::core::kChannelOptionInitialized |
                                   rdp::core::kChannelOptionEncryptRdp |
                                   rdp::core::kChannelOptionCompressRdp;

// The client's "cliprdr": announces its capabilities on Monitor Ready, answers the server's
// data requests with `text` and records the server's file contents answers by stream id.
struct ClipState {
  // The script sends nothing until this is set, so no bad message arrives before the server has
  // started the clipboard exchange.
  bool ready = false;
  // Served as it stands when a request comes. The script also compares it with the wanted text to
  // tell whether that copy was already announced.
  std::string text;
  // A later answer for the same stream id would replace the earlier one, so the requests in
  // bad_messages use different ids, 71 to 74.
  std::map<std::uint32_t, std::string> answers;  // stream id → "fail" or "ok <bytes as hex>"
};
struct ClipSide final : rdp::core::SvcProcessor {
  explicit ClipSide(ClipState& s) : s_(s) {}
  std::string_view channel_name() const override { return cb::kChannelName; }
  std::uint32_t channel_options() const override { return kOptions; }
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView payload) override {
    std::vector<rdp::SvcMessage> out;
    // A PDU from the server that cannot be decoded makes process fail. run_client returns that
    // error and the test fails with it.
    auto pdu = KX_TRY(cb::decode_header(payload));
    if (pdu.msg_type == cb::CB_MONITOR_READY) {
      s_.ready = true;
      out.push_back({cb::encode_capabilities(
          {cb::CB_CAPS_VERSION_2, cb::CB_USE_LONG_FORMAT_NAMES | cb::CB_STREAM_FILECLIP_ENABLED})});
    } else if (pdu.msg_type == cb::CB_FORMAT_LIST) {
      // Accepts every list without looking at it. The server's poller repeats an announcement that
      // is not accepted, which would only add traffic here.
      out.push_back({cb::encode_format_list_response(true)});
    } else if (pdu.msg_type == cb::CB_FORMAT_DATA_REQUEST) {
      // The requested format id is not checked, because the script's lists offer nothing but
      // Unicode text.
      out.push_back({cb::encode_format_data_response(
          {true, quorix::clipboard::unicode_text_payload(s_.text)})});
    } else if (pdu.msg_type == cb::CB_FILECONTENTS_RESPONSE) {
      auto r = KX_TRY(cb::decode_file_contents_response(pdu));
      // A size answer is a 64-bit little-endian number, so the 10-byte file gives "ok
      // 0a00000000000000".
      s_.answers[r.stream_id] = r.ok ? "ok " + base::to_hex(r.data) : "fail";
    }
    return out;
  }

 private:
  // The processor is moved into the channel set and from there into the client, so its state lives
  // in the test, which must keep it alive until the client has finished.
  ClipState& s_;
};

// The client's "drdynvc": opens the camera enumerator, announces one camera and refuses the
// device channel the server then creates for it.
struct DvcState {
  // Both stay empty until the server creates the matching channel. bad_messages dereferences them
  // without a check, so the script waits for both first.
  std::optional<std::uint32_t> enumerator, refused_device;
};
struct DvcSide final : rdp::core::SvcProcessor {
  // Announced in the device message and compared again in the server's create request. The two
  // must match, or the refusal is never recorded and the script waits until its deadline.
  static constexpr std::string_view kDevice = "RDCam_Device_0";
  explicit DvcSide(DvcState& s) : s_(s) {}
  std::string_view channel_name() const override { return "drdynvc"; }
  std::uint32_t channel_options() const override { return kOptions; }
  // The exchange runs in steps driven by the server: capabilities, creation of the enumerator,
  // version request and answer, the device announcement, and last the create request for the
  // device channel, which is refused.
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView payload) override {
    std::vector<rdp::SvcMessage> out;
    auto pdu = KX_TRY(dyc::decode_server_pdu(payload));
    auto push = [&](const dyc::DrdynvcClientPdu& p) {
      out.push_back({*dyc::encode_client_pdu(p), rdp::core::kChannelFlagShowProtocol});
    };
    if (auto* caps = std::get_if<dyc::CapabilitiesRequestPdu>(&pdu)) {
      dyc::CapabilitiesResponsePdu rsp;
      // Never answers with more than the server offered: an offer above V2 gets V2, a lower one
      // gets its own version back.
      rsp.version = std::min(caps->version, dyc::CapsVersion::V2);
      push(rsp);
    } else if (auto* create = std::get_if<dyc::CreateRequestPdu>(&pdu)) {
      dyc::CreateResponsePdu rsp;
      rsp.channel_id = create->channel_id;
      if (create->channel_name == cam::kEnumeratorChannel) {
        s_.enumerator = create->channel_id;
        // The create response has to come before the version request in the same batch, since the
        // channel is open for data only once creation is confirmed.
        push(rsp);
        KX_TRY(dyc::encode_dvc_bytes(create->channel_id,
                                     cam::encode_bare(2, cam::SelectVersionRequest),
                                     rdp::core::kChannelFlagShowProtocol, out));
      } else {
        // The camera cannot be opened on this client (and no other channel is wanted).
        rsp.creation_status.value = 0xC0000001;
        push(rsp);
        // Other unwanted channels are refused in the same way but not remembered, so the later
        // stray data goes to the camera's channel id.
        if (create->channel_name == kDevice) s_.refused_device = create->channel_id;
      }
    } else if (auto* data = std::get_if<dyc::DrdynvcDataPdu>(&pdu)) {
      auto* d = std::get_if<dyc::DataPdu>(&*data);
      // Only an unfragmented message on the enumerator counts. The size check comes first because
      // byte 0 is read as the version and byte 1 as the message id.
      if (d && s_.enumerator && d->channel_id == *s_.enumerator && d->data.size() >= 2 &&
          d->data[1] == cam::SelectVersionResponse)
        KX_TRY(dyc::encode_dvc_bytes(*s_.enumerator,
                                     cam::encode_device_added(d->data[0], "Test Camera", kDevice),
                                     rdp::core::kChannelFlagShowProtocol, out));
    }
    return out;
  }

 private:
  DvcState& s_;
};

struct Step {
  const char* what;
  const char* channel;  // "cliprdr" or "drdynvc"
  std::vector<rdp::SvcMessage> messages;
};

// Builds all the steps before any is sent. Both ids in `dvc` must be set by then.
std::vector<Step> bad_messages(const DvcState& dvc) {
  std::vector<Step> steps;
  auto clip = [&](const char* what, base::Bytes pdu) {
    std::vector<rdp::SvcMessage> m;
    m.push_back({std::move(pdu)});
    steps.push_back({what, "cliprdr", std::move(m)});
  };
  // Long messages are split into several channel messages that stay together in one step, so the
  // 9,000,000 bytes go out through a single send.
  auto dvc_bytes = [&](const char* what, std::uint32_t id, const base::Bytes& msg) {
    std::vector<rdp::SvcMessage> m;
    EXPECT_TRUE(dyc::encode_dvc_bytes(id, msg, rdp::core::kChannelFlagShowProtocol, m));
    steps.push_back({what, "drdynvc", std::move(m)});
  };
  // The first zero picks the first file of the server's list, the test's 10-byte file. The second
  // is the read position.
  auto request = [](std::uint32_t stream, std::uint32_t flags, std::uint32_t cb_requested) {
    return cb::encode_file_contents_request({stream, 0, flags, 0, cb_requested, std::nullopt});
  };
  dvc_bytes("data on the refused camera channel", *dvc.refused_device, base::Bytes{2, 1, 0});
  dvc_bytes("a 9,000,000-byte message", *dvc.enumerator, base::Bytes(9'000'000, 0x5A));
  // A clipboard header takes 8 bytes: type and flags of 2 bytes each, then a 4-byte length. Here
  // only the type is present.
  clip("short header", {0x02, 0x00});
  // The length field promises 9 bytes but one follows.
  clip("dataLen past the input", {0x04, 0, 0, 0, 9, 0, 0, 0, 1});
  clip("format data request without its format", {0x05, 0, 1, 0, 0xff, 0xff, 0, 0});
  // The length is right, 5 bytes, but after the 4-byte format id 0x0d a single byte is left, which
  // is half a UTF-16 unit.
  clip("format list with an odd name", {0x02, 0, 0, 0, 5, 0, 0, 0, 0x0d, 0, 0, 0, 0x41});
  // The first four bytes give stream id 71 and the rest is cut short, so the server can still
  // address a failure to that stream.
  clip("file contents request with only its streamId",
       cb::encode_pdu(cb::CB_FILECONTENTS_REQUEST, 0, base::Bytes{71, 0, 0, 0, 1, 0}));
  clip("file contents request, both flags", request(72, cb::FILECONTENTS_SIZE | 2, 8));
  clip("file contents request, no flag", request(73, 0, 8));
  // Asks for 4 bytes although a size takes 8. The expected answer still carries all 8.
  clip("file contents request, SIZE for 4 bytes", request(74, cb::FILECONTENTS_SIZE, 4));
  // Two bytes cannot hold the 4-byte stream id. This is a response, so the client expects nothing
  // back.
  clip("file contents response without its streamId",
       cb::encode_pdu(cb::CB_FILECONTENTS_RESPONSE, cb::CB_RESPONSE_OK, base::Bytes{1, 2}));
  clip("lock without its id", cb::encode_pdu(cb::CB_LOCK_CLIPDATA, 0, base::Bytes{1}));
  return steps;
}

// An absent string reads as empty, which never equals a wanted text, so the script simply keeps
// waiting.
std::string pasteboard_text(quorix::platform::Pasteboard& pb) {
  auto d = pb.data(quorix::platform::kPbString);
  return d ? std::string(d->begin(), d->end()) : "";
}

// The client: connects, then runs `script` after every PDU it handles (and every idle 200 ms)
// until it returns true or the deadline passes. `send` writes messages on a named channel.
using Send = std::function<asio::awaitable<base::Status>(std::string_view,
                                                         const std::vector<rdp::SvcMessage>&)>;
// `channels` and `script` are taken by value so that they live in the coroutine's frame across
// every suspension.
asio::awaitable<base::Status> run_client(std::uint16_t port, rdp::core::StaticChannelSet channels,
                                         std::function<asio::awaitable<bool>(const Send&)> script) {
  auto ex = co_await asio::this_coro::executor;
  kx_rdp::Transport t{asio::ip::tcp::socket(ex)};
  co_await t.socket().async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  kx_rdp::protocol::Connect c;
  c.host = "127.0.0.1";
  c.port = port;
  c.username = "kxtest";
  c.password = kx_rdp::SecretString("correct horse");
  c.width = 1024;
  c.height = 768;
  auto cfg = kx_rdp::config(c);
  auto r = co_await kx_rdp::connect_sequence(t, cfg, "127.0.0.1", "127.0.0.1", std::move(channels));
  if (!r) co_return std::move(r).take_error();
  // `send` and `handle` capture this by reference. It stays in the frame for as long as they are
  // awaited.
  auto result = std::move(*r);
  Send send = [&](std::string_view name,
                  const std::vector<rdp::SvcMessage>& msgs) -> asio::awaitable<base::Status> {
    auto id = result.channels.channel_id_by_name(name);
    if (!id) co_return base::Error("channel not joined");
    base::ByteWriter w;
    auto enc = rdp::core::encode_svc_messages(msgs, result.user_channel_id, *id, false, w,
                                              result.svc_chunk_size);
    if (!enc) co_return enc;
    // A session that has stopped reading must fail the test, not hang it.
    t.arm(20s);
    auto st = co_await t.write_all(w.buffer());
    // Each arm is paired with a disarm, so a write's limit cannot run on into the next read.
    t.disarm();
    if (!st && t.timed_out()) co_return base::Error("the session stopped reading");
    co_return st;
  };
  // Frames that do not decode as MCS, or that belong to the I/O channel, are skipped as success.
  // Other channel data goes to its processor, and the replies return on the same channel.
  auto handle = [&](const base::Bytes& frame) -> asio::awaitable<base::Status> {
    auto mcs = rdp::core::decode_mcs_frame(frame);
    if (!mcs) co_return base::Status{};
    auto* sdi = std::get_if<rdp::core::SendDataIndication>(&*mcs);
    if (!sdi || sdi->channel_id == result.io_channel_id) co_return base::Status{};
    auto replies = result.channels.process_chunk(sdi->channel_id, sdi->user_data);
    if (!replies) co_return std::move(replies).take_error();
    if (!*replies || (*replies)->empty()) co_return base::Status{};
    base::ByteWriter w;
    auto enc = rdp::core::encode_svc_messages(**replies, result.user_channel_id, sdi->channel_id,
                                              false, w, result.svc_chunk_size);
    if (!enc) co_return enc;
    t.arm(20s);
    auto st = co_await t.write_all(w.buffer());
    t.disarm();
    if (!st && t.timed_out()) co_return base::Error("the session stopped reading");
    co_return st;
  };
  // These PDUs were read during the connect sequence and will not be read again. Handling them
  // first keeps an early Monitor Ready from being lost.
  for (auto& early : result.early_pdus) {
    if (early.kind != rdp::core::FrameKind::Tpkt) continue;
    auto st = co_await handle(early.bytes);
    if (!st) co_return st;
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The script runs before each read. A read that only times out goes round again, so the script
  // sees pasteboard changes that bring no PDU with them.
  while (!co_await script(send)) {
    if (std::chrono::steady_clock::now() > deadline) co_return base::Error("script timed out");
    t.arm(200ms);
    auto pdu = co_await t.read_pdu();
    t.disarm();
    if (!pdu) {
      if (t.timed_out()) continue;
      // This is how the test notices that a bad message ended the whole session: the read fails
      // without a timeout and the error comes out through the future.
      co_return std::move(pdu).take_error().context("the session ended");
    }
    if (pdu->kind == rdp::core::FrameKind::Tpkt) {
      auto st = co_await handle(pdu->bytes);
      if (!st) co_return st;
    }
  }
  t.close();
  co_return base::Status{};
}

TEST(BadMessageSession, EachBadMessageEndsOnlyItselfAndTheNextCopyStillWorks) {
  // The pasteboard outlives the clipboard's detached threads.
  static auto* pasteboard = new quorix::platform::SimPasteboard();
  char tmpl[] = "/tmp/kx-badmsg-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const fs::path dir = tmpl;
  // The temporary stream closes at the end of the statement, so all ten bytes are in the file
  // before the server can be asked for its size.
  std::ofstream(dir / "ten", std::ios::binary) << "0123456789";

  auto clipboard = std::make_unique<quorix::clipboard::ClipboardFactory>(*pasteboard, false, false);
  // Taken before the factory is moved into the server, as the test still has to set the file list.
  auto shared = clipboard->shared();
  {
    // The list is shared with the clipboard's own threads. Filling it directly makes file index 0
    // valid without a file copy on the pasteboard.
    std::lock_guard lock(shared->file_paths_mutex);
    shared->file_paths = {(dir / "ten").string()};
  }
  auto log = std::make_shared<kxtest::RecordingHandler::Log>();
  kxtest::RecorderServer server;
  ASSERT_NO_FATAL_FAILURE(server.start(log, [&](tessel::BuilderDone b) {
    return std::move(b)
        .with_cliprdr_factory(std::move(clipboard))
        .with_camera_factory(std::make_unique<quorix::camera::MacCameraFactory>());
  }));

  ClipState clip;
  DvcState dvc;
  rdp::core::StaticChannelSet channels;
  channels.insert(std::make_unique<ClipSide>(clip));
  channels.insert(std::make_unique<DvcSide>(dvc));

  std::vector<std::string> copied;
  // 0 sends the bad messages, 1 and 2 each make one copy and wait for it, and 3 ends the client.
  int stage = 0;
  auto script = [&](const Send& send) -> asio::awaitable<bool> {
    if (stage == 0) {
      if (!clip.ready || !dvc.refused_device || !dvc.enumerator) co_return false;
      // All steps go out back to back. The server's answers are read only after the script returns
      // to run_client's loop.
      for (auto& step : bad_messages(dvc)) {
        auto st = co_await send(step.channel, step.messages);
        if (!st) {
          ADD_FAILURE() << step.what << ": " << st.error().to_string();
          // True only stops the client here. The failure is already recorded, and `copied` stays
          // empty.
          co_return true;
        }
      }
      stage = 1;
    }
    // Two copies in turn, each taken once the one before is on the pasteboard.
    if (stage == 1 || stage == 2) {
      const std::string want = stage == 1 ? "after" : "and again";
      // True once per stage, so each copy is announced a single time. The text is set before the
      // list goes out, ready for the server's request.
      if (clip.text != want) {
        clip.text = want;
        std::vector<rdp::SvcMessage> m;
        const std::vector<cb::ClipboardFormat> formats{{cb::CF_UNICODETEXT, ""}};
        m.push_back({cb::encode_format_list(formats, {true, false})});
        auto st = co_await send("cliprdr", m);
        if (!st) {
          ADD_FAILURE() << "copy " << want << ": " << st.error().to_string();
          co_return true;
        }
      }
      // Checked on every run of the script, since the text arrives only after later rounds have
      // answered the server's data request.
      if (pasteboard_text(*pasteboard) == want) {
        copied.push_back(want);
        ++stage;
      }
    }
    co_return stage == 3;
  };

  asio::io_context io;
  auto fut =
      asio::co_spawn(io, run_client(server.port(), std::move(channels), script), asio::use_future);
  // Runs the whole client on this thread and returns when the coroutine is done, so get() does not
  // block. An exception, such as a refused connect, is rethrown there.
  io.run();
  auto st = fut.get();
  EXPECT_TRUE(st.ok()) << st.error().to_string();
  EXPECT_EQ(copied, (std::vector<std::string>{"after", "and again"}));
  // Every file contents request got its one answer: SIZE wins over RANGE and ignores the
  // requested size; no flag and an unreadable request fail.
  EXPECT_EQ(
      clip.answers,
      (std::map<std::uint32_t, std::string>{
          {71, "fail"}, {72, "ok 0a00000000000000"}, {73, "fail"}, {74, "ok 0a00000000000000"}}));
  // With an error code, a failed cleanup does not throw and cannot fail the test.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
