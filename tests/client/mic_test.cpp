// The microphone's audio-input exchange and packetisation: opens accepted only for 16-bit
// stereo PCM at 44,100 Hz (E_FAIL otherwise), packets of FramesPerPacket x 4 bytes, remainders
// kept frame-aligned for the next payload, and the half-second cap trimming whole frames.
#include "client/src/mic.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "client/src/protocol.hpp"
#include "common/rdp/audin/audin.hpp"

namespace kx_rdp::mic {
namespace {

namespace ai = rdp::audin;

struct Quiet {
  // The "mic" events go to /dev/null instead of the test's output.
  Quiet() : fd(::open("/dev/null", O_WRONLY)), old(protocol::set_output_fd(fd)) {}
  ~Quiet() {
    protocol::set_output_fd(old);
    ::close(fd);
  }
  int fd, old;
};

std::vector<base::Bytes> must(base::Result<std::vector<base::Bytes>> r) {
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? *r : std::vector<base::Bytes>{};
}

// A capture that answered the server's formats (offering `format` among others) and open.
std::pair<Capture, std::vector<base::Bytes>> opened(ai::AudioFormat format, std::uint32_t frames) {
  Capture c;
  must(c.process(ai::encode_version(ai::SNDIN_VERSION_Version_2)));
  ai::FormatsPdu formats;
  formats.formats = {ai::AudioFormat{rdp::rdpsnd::WAVE_FORMAT_ALAW, 2, 8000, 16000, 2, 8, {}},
                     ai::AudioFormat{}};
  auto f = ai::encode_formats(formats);
  auto reply = must(c.process(*f));
  EXPECT_EQ(reply.size(), 1u);
  auto ours = ai::decode_formats(reply.at(0));
  EXPECT_TRUE(ours.ok());
  EXPECT_EQ(ours->formats, std::vector<ai::AudioFormat>{ai::AudioFormat{}});
  auto o = ai::encode_open(ai::OpenPdu{frames, 0, format});
  auto replies = must(c.process(*o));
  return {std::move(c), std::move(replies)};
}

std::uint32_t open_result(const std::vector<base::Bytes>& replies) {
  for (const auto& r : replies)
    if (auto id = ai::message_id(r); id.ok() && *id == ai::MSG_SNDIN_OPEN_REPLY)
      return *ai::decode_open_reply(r);
  return 0xFFFFFFFF;
}

TEST(Mic, OpenAcceptsOnlyStereoPcmAt44100) {
  Quiet q;
  struct Case {
    const char* what;
    ai::AudioFormat format;
    std::uint32_t frames;
    std::uint32_t want;
  };
  const std::vector<Case> cases = {
      {"our format", ai::AudioFormat{}, 441, kOk},
      {"16,000 Hz mono", ai::AudioFormat{1, 1, 16000, 32000, 2, 16, {}}, 160, kEFail},
      {"44,100 Hz mono", ai::AudioFormat{1, 1, 44100, 88200, 2, 16, {}}, 441, kEFail},
      {"8-bit", ai::AudioFormat{1, 2, 44100, 88200, 2, 8, {}}, 441, kEFail},
      {"A-law", ai::AudioFormat{6, 2, 44100, 88200, 2, 8, {}}, 441, kEFail},
      {"no frames", ai::AudioFormat{}, 0, kEFail},
      {"too many frames", ai::AudioFormat{}, 48001, kEFail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [cap, replies] = opened(c.format, c.frames);
    EXPECT_EQ(open_result(replies), c.want);
    EXPECT_EQ(cap.open(), c.want == kOk);
    // A refused microphone takes no data.
    if (c.want != kOk) {
      EXPECT_TRUE(cap.feed(base::Bytes(4000, 1)).empty());
    }
  }
}

// The sample bytes of the data messages among `out`.
std::vector<base::Bytes> packets(const std::vector<base::Bytes>& out) {
  std::vector<base::Bytes> p;
  for (const auto& m : out)
    if (auto d = ai::decode_data(m); d.ok()) p.emplace_back(d->begin(), d->end());
  return p;
}

base::Bytes counting(std::size_t n, std::size_t from) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((from + i) * 7);
  return b;
}

TEST(Mic, Packetisation) {
  Quiet q;
  auto [cap, replies] = opened(ai::AudioFormat{}, 441);
  ASSERT_EQ(cap.packet_size(), 1764u);
  // 4,000 bytes: two packets, 472 pending; each data message follows an incoming-data message.
  auto out = cap.feed(counting(4000, 0));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(*ai::message_id(out[0]), ai::MSG_SNDIN_DATA_INCOMING);
  auto p = packets(out);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], counting(1764, 0));
  EXPECT_EQ(p[1], counting(1764, 1764));
  EXPECT_EQ(cap.pending(), 472u);
  // A payload of an odd length: its remainder waits, and the stream continues without a shift.
  out = cap.feed(counting(1293, 4000));
  ASSERT_EQ(packets(out).size(), 1u);
  EXPECT_EQ(packets(out)[0], counting(1764, 3528));
  EXPECT_EQ(cap.pending(), 1u);
  out = cap.feed(counting(1763, 5293));
  ASSERT_EQ(packets(out).size(), 1u);
  EXPECT_EQ(packets(out)[0], counting(1764, 5292));
  EXPECT_EQ(cap.pending(), 0u);
}

TEST(Mic, CapTrimsWholeFramesFromTheFront) {
  Quiet q;
  struct Case {
    std::size_t fed;
    std::size_t pending;  // after the cap, before packets (none: packet size above the total)
  };
  for (const auto& c : std::vector<Case>{{88200, 88200}, {88201, 88197}, {88204, 88200},
                                          {88203, 88199}, {200000, 88200}}) {
    SCOPED_TRACE(c.fed);
    auto [cap, replies] = opened(ai::AudioFormat{}, 30000);  // 120,000-byte packets
    EXPECT_TRUE(cap.feed(counting(c.fed, 0)).empty());
    EXPECT_EQ(cap.pending(), c.pending);
    // What stays is the newest bytes, starting on a frame boundary of the stream.
    EXPECT_EQ((c.fed - cap.pending()) % 4, 0u);
  }
}

TEST(Mic, FormatChangeDiscardsPendingAndCloseEndsIt) {
  Quiet q;
  auto [cap, replies] = opened(ai::AudioFormat{}, 441);
  cap.feed(counting(1000, 0));
  EXPECT_EQ(cap.pending(), 1000u);
  auto r = must(cap.process(ai::encode_format_change(0)));
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(cap.pending(), 0u);
  EXPECT_TRUE(cap.open());
  cap.close();
  EXPECT_FALSE(cap.open());
  EXPECT_TRUE(cap.feed(counting(4000, 0)).empty());
  Capture never_opened;
  never_opened.close();
  EXPECT_FALSE(never_opened.open());
}

}  // namespace
}  // namespace kx_rdp::mic
