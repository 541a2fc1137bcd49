// Sound output over a live session: the real kx-rdp binary against a scripted TLS server on
// loopback that joins "rdpsnd" and plays the server's side of MS-RDPEA: format exchange,
// training, waves in WaveInfo/Wave and Wave2 form. Each wave is confirmed and reaches the
// parent as an "audio" event carrying exactly the samples sent (a known tone).
#include <gtest/gtest.h>

#include <cmath>

#include "common/base/base64.hpp"
#include "common/rdp/audin/audin.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/core/svc.hpp"
#include "common/rdp/drdynvc/pdu.hpp"
#include "common/rdp/rdpsnd/rdpsnd.hpp"
#include "tests/client/peer_harness.hpp"
#include "tests/client/scripted_rdp.hpp"
#include "tests/support/tls_test_context.hpp"

namespace kx_rdp_test {
namespace {

using namespace std::chrono_literals;
namespace core = rdp::core;
namespace snd = rdp::rdpsnd;
// The tests hold the client from both ends: JSON lines through Client stand for the parent
// process, and virtual-channel PDUs through a ServerConn stand for the server. serve_connection
// must finish and "connected" must arrive before any channel traffic starts. SndPeer then speaks
// on the static sound channel, and DvcPeer on a dynamic channel wrapped in the first static one.
// Both drop frames that are not theirs and join chunks, so a test reads the client's replies as a
// plain sequence of messages. tone() supplies audio whose bytes can be compared exactly at the far
// end.
const std::string kClient = KX_RDP_BINARY;

// `frames` frames of a 1 kHz tone at 44,100 Hz, 16-bit stereo (left and right in antiphase).
base::Bytes tone(int frames, int phase = 0) {
  base::Bytes out;
  for (int i = 0; i < frames; ++i) {
    // The phase carries the wave on across calls: tone(882, 441) starts at the sample where
    // tone(441) stopped. The peak of 12000 stays well inside 16 bits, so negating it for the right
    // channel cannot overflow.
    auto v = static_cast<std::int16_t>(
        std::lround(12000 * std::sin(2 * M_PI * 1000 * (i + phase) / 44100.0)));
    for (std::int16_t s : {v, static_cast<std::int16_t>(-v)}) {
      // Low byte first, four bytes a frame. Frame 1 at phase 0 is 1704 (0x06A8) on the left and
      // -1704 (0xF958) on the right, giving A8 06 58 F9.
      out.push_back(static_cast<std::uint8_t>(s & 0xFF));
      out.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
    }
  }
  return out;
}

// Server's end of the static sound channel. It borrows the connection, which must outlive it, and
// keeps one reassembler for its whole life because a message's chunks can be spread over several
// frames.
class SndPeer {
 public:
  SndPeer(ServerConn& c, std::uint16_t channel_id) : c_(c), channel_(channel_id) {}
  void send(const base::Bytes& pdu) { c_.send_svc(channel_, {rdp::SvcMessage{pdu, 0}}); }
  // Both PDUs go out in one call so that nothing comes between them: a Wave PDU carries no message
  // type and is known only by following its WaveInfo.
  void send_both(const base::Bytes& a, const base::Bytes& b) {
    c_.send_svc(channel_, {rdp::SvcMessage{a, 0}, rdp::SvcMessage{b, 0}});
  }
  // Gives the client's next whole message on this channel, or nullopt once the connection yields
  // no more frames.
  std::optional<base::Bytes> next() {
    while (auto f = c_.frame()) {
      // 0x03 is the TPKT version byte; fast-path input starts differently and is not MCS data.
      if (f->empty() || (*f)[0] != 0x03) continue;
      auto pdu = core::decode_mcs_frame(*f);
      if (!pdu.ok()) continue;
      auto* sdr = std::get_if<core::SendDataRequest>(&*pdu);
      if (!sdr || sdr->channel_id != channel_) continue;
      auto whole = reassembler_.push(sdr->user_data);
      // A chunk error ends the read, while an empty result only means that more chunks are due and
      // the loop goes on.
      if (!whole.ok()) return std::nullopt;
      if (*whole) return base::Bytes((*whole)->begin(), (*whole)->end());
    }
    return std::nullopt;
  }

 private:
  ServerConn& c_;
  std::uint16_t channel_;
  core::SvcReassembler reassembler_;
};

TEST(SoundSession, FormatsTrainingWavesAndConfirms) {
  TempDir home;
  Listener listener;
  auto ctx = kx_test::make_tls_server_context();
  Client client(kClient, {{"HOME", home.path}});
  client.send(connect_line(listener.port(), "bob", "pw", 1024, 768));
  int fd = listener.accept_one(20000);
  ASSERT_GE(fd, 0);
  ServerConn conn(fd);
  auto asked = serve_connection(conn, ctx, 1024, 768);
  ASSERT_TRUE(asked);
  ASSERT_TRUE(client.wait_event("\"connected\"", 20s));
  ASSERT_NE(asked->channel_id("rdpsnd"), 0);
  SndPeer peer(conn, asked->channel_id("rdpsnd"));

  // The server offers mu-law, 22,050 Hz PCM and our format (index 2).
  snd::AudioFormatsPdu server;
  server.version = 8;
  // Both decoys have the same byte rate, 44100 * 2 = 22050 * 4 = 88200, so the client has to tell
  // formats apart by tag, sample rate and depth.
  snd::AudioFormat mulaw{snd::WAVE_FORMAT_MULAW, 2, 44100, 88200, 2, 8, {}};
  snd::AudioFormat pcm22{snd::WAVE_FORMAT_PCM, 2, 22050, 88200, 4, 16, {}};
  server.formats = {mulaw, pcm22, snd::AudioFormat{}};
  auto formats = snd::encode_audio_formats(server);
  ASSERT_TRUE(formats.ok());
  peer.send(*formats);
  auto reply = peer.next();
  ASSERT_TRUE(reply);
  auto h = snd::decode_header(*reply);
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(h->msg_type, snd::SNDC_FORMATS);
  auto client_formats = snd::decode_audio_formats(*h);
  ASSERT_TRUE(client_formats.ok());
  // A default-constructed AudioFormat is the one format the client supports, and its answer must
  // hold that entry alone, not an echo of the server's list.
  EXPECT_EQ(client_formats->formats, std::vector<snd::AudioFormat>{snd::AudioFormat{}});
  EXPECT_EQ(client_formats->version, 8);
  EXPECT_NE(client_formats->flags & snd::TSSNDCAPS_ALIVE, 0u);
  // The quality mode message follows the formats without another request, so it has to be read
  // here or it would be taken for the training reply.
  auto quality = peer.next();
  ASSERT_TRUE(quality);
  auto qh = snd::decode_header(*quality);
  ASSERT_TRUE(qh.ok());
  EXPECT_EQ(qh->msg_type, snd::SNDC_QUALITYMODE);

  // The stated pack size, 1024, differs from the 16 bytes of data on purpose: the reply has to
  // return the stated value and timestamp, not a measured length.
  peer.send(snd::encode_training({0x1234, 1024, base::Bytes(16, 0)}));
  auto training = peer.next();
  ASSERT_TRUE(training);
  auto th = snd::decode_header(*training);
  ASSERT_TRUE(th.ok());
  ASSERT_EQ(th->msg_type, snd::SNDC_TRAINING);
  auto tc = snd::decode_training(*th);
  ASSERT_TRUE(tc.ok());
  EXPECT_EQ(tc->timestamp, 0x1234);
  EXPECT_EQ(tc->pack_size, 1024);

  // Two waves, old and new form, each confirmed with its timestamp and block number.
  const base::Bytes first = tone(441);
  const base::Bytes second = tone(882, 441);
  auto wave = snd::encode_wave(100, 0, 7, first);
  ASSERT_TRUE(wave.ok());
  peer.send_both(wave->first, wave->second);
  // Reads exactly one message, so a missing or extra confirmation shows up at the next call. A
  // failed ASSERT leaves only this lambda, not the test.
  auto confirm = [&](std::uint16_t ts, std::uint8_t block) {
    auto m = peer.next();
    ASSERT_TRUE(m);
    auto ch = snd::decode_header(*m);
    ASSERT_TRUE(ch.ok());
    ASSERT_EQ(ch->msg_type, snd::SNDC_WAVECONFIRM);
    auto c = snd::decode_wave_confirm(*ch);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->timestamp, ts);
    EXPECT_EQ(c->confirmed_block_no, block);
  };
  confirm(100, 7);
  auto wave2 = snd::encode_wave2({200, 0, 8, 5000, second});
  ASSERT_TRUE(wave2.ok());
  peer.send(*wave2);
  confirm(200, 8);
  // The format number of a wave is not looked at: the client offered one format.
  const base::Bytes third = tone(441, 1323);
  // Format number 3 lies outside even the server's own list, whose indexes are 0 to 2. The samples
  // start at 1323 = 441 + 882, where the second wave ended.
  auto wave3 = snd::encode_wave2({300, 3, 9, 6000, third});
  ASSERT_TRUE(wave3.ok());
  peer.send(*wave3);
  confirm(300, 9);

  auto e1 = client.wait_event("\"audio\"", 10s);
  auto e2 = client.wait_event("\"audio\"", 10s);
  auto e3 = client.wait_event("\"audio\"", 10s);
  ASSERT_TRUE(e1 && e2 && e3);
  // Whole lines are compared, so a changed byte, an added field or swapped waves would fail.
  EXPECT_EQ(*e1, R"({"event":"audio","data":")" + base::base64_encode(first) + "\"}");
  EXPECT_EQ(*e2, R"({"event":"audio","data":")" + base::base64_encode(second) + "\"}");
  EXPECT_EQ(*e3, R"({"event":"audio","data":")" + base::base64_encode(third) + "\"}");

  client.send(R"({"cmd":"quit"})");
  EXPECT_TRUE(client.wait_event(R"({"event":"disconnected","reason":"quit"})", 10s));
  EXPECT_EQ(client.wait_exit(10s), 0);
}

// The server's end of one dynamic channel over "drdynvc" (the first static channel).
class DvcPeer {
 public:
  explicit DvcPeer(ServerConn& c) : c_(c) {}
  void send(const rdp::drdynvc::DrdynvcServerPdu& pdu) {
    auto body = rdp::drdynvc::encode_pdu(pdu);
    ASSERT_TRUE(body.ok());
    c_.send_svc(kFirstStaticChannel, {rdp::SvcMessage{*body, 0}});
  }
  // Sends the message as a single DATA PDU, never split with DATA_FIRST, which suits the short
  // messages used here.
  void send_data(std::uint32_t id, const base::Bytes& data) {
    rdp::drdynvc::DataPdu d;
    d.channel_id = id;
    d.data = data;
    send(rdp::drdynvc::DrdynvcDataPdu(d));
  }
  // The client's next drdynvc PDU.
  std::optional<rdp::drdynvc::DrdynvcClientPdu> next() {
    while (auto f = c_.frame()) {
      if (f->empty() || (*f)[0] != 0x03) continue;
      auto pdu = core::decode_mcs_frame(*f);
      if (!pdu.ok()) continue;
      auto* sdr = std::get_if<core::SendDataRequest>(&*pdu);
      if (!sdr || sdr->channel_id != kFirstStaticChannel) continue;
      auto whole = reassembler_.push(sdr->user_data);
      // Unlike SndPeer, a chunk error or an undecodable PDU is passed over here and reading goes
      // on.
      if (!whole.ok() || !*whole) continue;
      auto dvc = rdp::drdynvc::decode_client_pdu(**whole);
      if (dvc.ok()) return *dvc;
    }
    return std::nullopt;
  }
  // The next whole message the client sent on dynamic channel `id` (DATA_FIRST + DATA joined).
  std::optional<base::Bytes> data(std::uint32_t id) {
    base::Bytes partial;
    // Zero means that no DATA_FIRST has been seen, so a lone DATA PDU is a whole message. With a
    // length of 3000 and 1600 bytes in the first part, the message is returned once DATA PDUs have
    // brought 1400 more.
    std::size_t expected = 0;
    while (auto p = next()) {
      auto* d = std::get_if<rdp::drdynvc::DrdynvcDataPdu>(&*p);
      // PDUs of other kinds or for other channels are consumed and lost, so a caller that needs
      // one must read it with next() first.
      if (!d) continue;
      if (auto* first = std::get_if<rdp::drdynvc::DataFirstPdu>(d);
          first && first->channel_id == id) {
        expected = first->length;
        partial = first->data;
        if (partial.size() >= expected) return partial;
        continue;
      }
      auto* one = std::get_if<rdp::drdynvc::DataPdu>(d);
      if (!one || one->channel_id != id) continue;
      if (expected == 0) return one->data;
      partial.insert(partial.end(), one->data.begin(), one->data.end());
      if (partial.size() >= expected) return partial;
    }
    return std::nullopt;
  }

 private:
  ServerConn& c_;
  core::SvcReassembler reassembler_;
};

TEST(MicSession, ServerOpensAndTheParentsSamplesArriveFrameAligned) {
  namespace dyc = rdp::drdynvc;
  namespace ai = rdp::audin;
  TempDir home;
  Listener listener;
  auto ctx = kx_test::make_tls_server_context();
  Client client(kClient, {{"HOME", home.path}});
  std::string line = connect_line(listener.port(), "bob", "pw", 1024, 768);
  // Inserts before the last character, the closing brace, so the field lands inside the JSON
  // object.
  line.insert(line.size() - 1, R"(,"mic":true)");
  client.send(line);
  int fd = listener.accept_one(20000);
  ASSERT_GE(fd, 0);
  ServerConn conn(fd);
  auto asked = serve_connection(conn, ctx, 1024, 768);
  ASSERT_TRUE(asked);
  ASSERT_TRUE(client.wait_event("\"connected\"", 20s));
  DvcPeer dvc(conn);
  dvc.send(dyc::CapabilitiesRequestPdu{});
  dvc.send(dyc::CreateRequestPdu{5, std::string(ai::kChannelName)});
  bool created = false;
  // Passes over whatever the client sends before the create response, such as its answer to the
  // capabilities request.
  while (auto p = dvc.next()) {
    if (auto* r = std::get_if<dyc::CreateResponsePdu>(&*p)) {
      EXPECT_EQ(r->channel_id, 5u);
      EXPECT_EQ(r->creation_status.value, 0u);
      created = true;
      break;
    }
  }
  ASSERT_TRUE(created);
  dvc.send_data(5, ai::encode_version(ai::SNDIN_VERSION_Version_2));
  auto version = dvc.data(5);
  ASSERT_TRUE(version);
  EXPECT_EQ(*ai::message_id(*version), ai::MSG_SNDIN_VERSION);
  ai::FormatsPdu formats;
  formats.formats = {ai::AudioFormat{1, 1, 16000, 32000, 2, 16, {}}, ai::AudioFormat{}};
  dvc.send_data(5, *ai::encode_formats(formats));
  auto ours = dvc.data(5);
  ASSERT_TRUE(ours);
  auto of = ai::decode_formats(*ours);
  ASSERT_TRUE(of.ok());
  EXPECT_EQ(of->formats, std::vector<ai::AudioFormat>{ai::AudioFormat{}});
  // 441 frames a packet at 4 bytes a frame makes the 1,764-byte packets expected below.
  dvc.send_data(5, *ai::encode_open(ai::OpenPdu{441, 0, ai::AudioFormat{}}));
  std::optional<std::uint32_t> result;
  // Other messages may come before the open reply; they are skipped. If the connection ends first,
  // result stays empty and the comparison with 0 fails too.
  while (auto m = dvc.data(5)) {
    if (*ai::message_id(*m) == ai::MSG_SNDIN_OPEN_REPLY) {
      result = *ai::decode_open_reply(*m);
      break;
    }
  }
  ASSERT_EQ(result, 0u);
  ASSERT_TRUE(client.wait_event(R"({"event":"mic","open":true})", 10s));

  // 4,000 bytes then 1,293: three packets of 1,764 bytes, the stream's bytes in order.
  const base::Bytes stream = tone(1324);  // 5,296 bytes
  auto part = [&](std::size_t from, std::size_t n) {
    return base::Bytes(stream.begin() + from, stream.begin() + from + n);
  };
  // 4,000 bytes hold two packets (3,528) and leave 472 over. The last command brings that to 472 +
  // 1,293 = 1,765: a third packet and one byte that must not be sent.
  client.send(R"({"cmd":"mic","data":")" + base::base64_encode(part(0, 4000)) + "\"}");
  // The bad command sits between the two good ones to show that it neither ends the session nor
  // disturbs the 472 bytes held back.
  client.send(R"({"cmd":"mic","data":"not base64!"})");
  client.send(R"({"cmd":"mic","data":")" + base::base64_encode(part(4000, 1293)) + "\"}");
  base::Bytes got;
  while (got.size() < 3 * 1764) {
    auto m = dvc.data(5);
    ASSERT_TRUE(m);
    auto id = ai::message_id(*m);
    ASSERT_TRUE(id.ok());
    // Messages other than sample data may come between packets and do not count towards the total.
    if (*id != ai::MSG_SNDIN_DATA) continue;
    auto d = ai::decode_data(*m);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->size(), 1764u);
    got.insert(got.end(), d->begin(), d->end());
  }
  EXPECT_EQ(got, part(0, 3 * 1764));

  // Closing the dynamic channel ends only the microphone: the session must still answer "quit"
  // afterwards.
  dvc.send(dyc::ClosePdu{{}, 5});
  ASSERT_TRUE(client.wait_event(R"({"event":"mic","open":false})", 10s));
  client.send(R"({"cmd":"quit"})");
  EXPECT_TRUE(client.wait_event(R"({"event":"disconnected","reason":"quit"})", 10s));
  EXPECT_EQ(client.wait_exit(10s), 0);
}

}  // namespace
}  // namespace kx_rdp_test
