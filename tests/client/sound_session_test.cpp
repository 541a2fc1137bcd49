// Sound output over a live session: the real kx-rdp binary against a scripted TLS server on
// loopback that joins "rdpsnd" and plays the server's side of MS-RDPEA: format exchange,
// training, waves in WaveInfo/Wave and Wave2 form. Each wave is confirmed and reaches the
// parent as an "audio" event carrying exactly the samples sent (a known tone).
#include <gtest/gtest.h>

#include <cmath>

#include "common/base/base64.hpp"
#include "common/rdp/core/mcs.hpp"
#include "common/rdp/core/svc.hpp"
#include "common/rdp/rdpsnd/rdpsnd.hpp"
#include "tests/client/peer_harness.hpp"
#include "tests/client/scripted_rdp.hpp"
#include "tests/support/tls_test_context.hpp"

namespace kx_rdp_test {
namespace {

using namespace std::chrono_literals;
namespace core = rdp::core;
namespace snd = rdp::rdpsnd;
const std::string kClient = KX_RDP_BINARY;

// `frames` frames of a 1 kHz tone at 44,100 Hz, 16-bit stereo (left and right in antiphase).
base::Bytes tone(int frames, int phase = 0) {
  base::Bytes out;
  for (int i = 0; i < frames; ++i) {
    auto v = static_cast<std::int16_t>(std::lround(12000 * std::sin(2 * M_PI * 1000 * (i + phase) / 44100.0)));
    for (std::int16_t s : {v, static_cast<std::int16_t>(-v)}) {
      out.push_back(static_cast<std::uint8_t>(s & 0xFF));
      out.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
    }
  }
  return out;
}

class SndPeer {
 public:
  SndPeer(ServerConn& c, std::uint16_t channel_id) : c_(c), channel_(channel_id) {}
  void send(const base::Bytes& pdu) { c_.send_svc(channel_, {rdp::SvcMessage{pdu, 0}}); }
  void send_both(const base::Bytes& a, const base::Bytes& b) {
    c_.send_svc(channel_, {rdp::SvcMessage{a, 0}, rdp::SvcMessage{b, 0}});
  }
  std::optional<base::Bytes> next() {
    while (auto f = c_.frame()) {
      if (f->empty() || (*f)[0] != 0x03) continue;
      auto pdu = core::decode_mcs_frame(*f);
      if (!pdu.ok()) continue;
      auto* sdr = std::get_if<core::SendDataRequest>(&*pdu);
      if (!sdr || sdr->channel_id != channel_) continue;
      auto whole = reassembler_.push(sdr->user_data);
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
  EXPECT_EQ(client_formats->formats, std::vector<snd::AudioFormat>{snd::AudioFormat{}});
  EXPECT_EQ(client_formats->version, 8);
  EXPECT_NE(client_formats->flags & snd::TSSNDCAPS_ALIVE, 0u);
  auto quality = peer.next();
  ASSERT_TRUE(quality);
  auto qh = snd::decode_header(*quality);
  ASSERT_TRUE(qh.ok());
  EXPECT_EQ(qh->msg_type, snd::SNDC_QUALITYMODE);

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

  auto e1 = client.wait_event("\"audio\"", 10s);
  auto e2 = client.wait_event("\"audio\"", 10s);
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(*e1, R"({"event":"audio","data":")" + base::base64_encode(first) + "\"}");
  EXPECT_EQ(*e2, R"({"event":"audio","data":")" + base::base64_encode(second) + "\"}");

  client.send(R"({"cmd":"quit"})");
  EXPECT_TRUE(client.wait_event(R"({"event":"disconnected","reason":"quit"})", 10s));
  EXPECT_EQ(client.wait_exit(10s), 0);
}

}  // namespace
}  // namespace kx_rdp_test
