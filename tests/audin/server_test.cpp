// The audio-input channel server against client PDUs made with the protocol library: the
// version and formats exchange, the choice of the first 16-bit 44.1 kHz PCM entry, what reaches
// the sink, format changes, short and unknown PDUs, and the progress log's cadence.
#include <gtest/gtest.h>

#include "common/base/log.hpp"
#include "common/rdp/audin/audin.hpp"
#include "server/rdp/server/audin.hpp"

namespace {

namespace ai = rdp::audin;
using tessel::audin::AudinServer;

const ai::AudioFormat kMono{1, 1, 44100, 88200, 2, 16, {}};
const ai::AudioFormat kStereo{1, 2, 44100, 176400, 4, 16, {}};
const ai::AudioFormat k48k{1, 2, 48000, 192000, 4, 16, {}};
const ai::AudioFormat k24bit{1, 2, 44100, 264600, 6, 24, {}};

struct Lines final : base::log::Sink {
  Lines() { base::log::set_sink(this); }
  ~Lines() override { base::log::set_sink(nullptr); }
  bool enabled(base::log::Level, std::string_view) const override { return true; }
  void write(const base::log::Event& e) override {
    std::string line(e.message);
    for (const auto& f : e.fields) {
      line += fmt::format(" {}=", f.name);
      std::visit([&](const auto& v) { line += fmt::format("{}", v); }, f.value);
    }
    lines.push_back(std::move(line));
  }
  size_t count(std::string_view s) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(s) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines;
};

struct Recorder final : tessel::audin::AudinSink {
  struct Log {
    std::vector<std::string> events;
  };
  explicit Recorder(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void on_format(const tessel::AudioFormat& f) override {
    log_->events.push_back(
        fmt::format("format {}ch {} {}", f.channels, f.samples_per_sec, f.bits_per_sample));
  }
  void on_data(std::span<const std::uint8_t> pcm) override {
    log_->events.push_back(fmt::format("data {}", pcm.size()));
  }
  std::shared_ptr<Log> log_;
};

base::Bytes bytes_of(const tessel::dvc::DvcMessages& m, size_t i) {
  return *rdp::encode_to_vec(*m.at(i));
}

base::Bytes formats(const std::vector<ai::AudioFormat>& f) {
  return *ai::encode_formats({f, std::nullopt});
}

TEST(AudinServer, OpensTheFirstUsableFormat) {
  auto log = std::make_shared<Recorder::Log>();
  AudinServer s(std::make_unique<Recorder>(log));
  auto start = s.start(1);
  ASSERT_TRUE(start);
  EXPECT_EQ(bytes_of(*start, 0), ai::encode_version(1));
  auto v = s.process(1, ai::encode_version(2));
  ASSERT_TRUE(v && v->size() == 1u);
  auto offered = ai::decode_formats(bytes_of(*v, 0));
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->formats, (std::vector<ai::AudioFormat>{kMono, kStereo}));
  EXPECT_EQ(offered->cb_size_formats_packet, 36u);

  auto open = s.process(1, formats({k48k, kStereo, kMono}));
  ASSERT_TRUE(open && open->size() == 1u);
  auto o = ai::decode_open(bytes_of(*open, 0));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->frames_per_packet, 441u);
  EXPECT_EQ(o->initial_format, 1u);
  EXPECT_EQ(o->format, kStereo);
  EXPECT_EQ(log->events, (std::vector<std::string>{"format 2ch 44100 16"}));
  ASSERT_TRUE(s.process(1, ai::encode_open_reply(0x80004005)));
  ASSERT_TRUE(s.process(1, ai::encode_data(base::Bytes(1764, 0))));
  ASSERT_TRUE(s.process(1, base::Bytes{ai::MSG_SNDIN_DATA}));
  EXPECT_EQ(log->events, (std::vector<std::string>{"format 2ch 44100 16", "data 1764", "data 0"}));
  EXPECT_EQ(s.packets(), 2u);
  EXPECT_EQ(s.total_bytes(), 1764u);
}

TEST(AudinServer, ClientPduTable) {
  struct Case {
    const char* name;
    std::vector<base::Bytes> pdus;  // after a Version
    std::vector<std::string> sink;
    size_t replies;   // PDUs the server answered after the version exchange
    const char* log;  // a line that must appear
  } cases[] = {
      {"48 kHz only", {formats({k48k})}, {}, 0, "not opening the mic offered=1"},
      {"NumFormats 5, two entries",
       {[] {
         auto b = formats({k24bit, kMono});
         b[1] = 5;
         return b;
       }()},
       {"format 1ch 44100 16"},
       1,
       "opening the mic index=1 channels=1"},
      {"data before formats",
       {ai::encode_data(base::Bytes(882, 0))},
       {},
       0,
       "packets=1 total_bytes=882 last_len=882"},
      {"short version", {base::Bytes{1, 2, 0}}, {}, 1, "client_version=0 session_version=1"},
      {"open reply failed", {ai::encode_open_reply(0x80004005)}, {}, 0, "hresult=0x80004005"},
      {"short open reply", {base::Bytes{4}}, {}, 0, "hresult=0xffffffff"},
      {"format change out of range, then valid",
       {formats({kStereo, k24bit, kMono}), ai::encode_format_change(7),
        ai::encode_data(base::Bytes(4, 0)), ai::encode_format_change(1),
        ai::encode_data(base::Bytes(4, 0)), ai::encode_format_change(2),
        ai::encode_data(base::Bytes(2, 0))},
       {"format 2ch 44100 16", "format 1ch 44100 16", "data 2"},
       1,
       "unsupported format — dropping the mic audio index=Some(1)"},
      {"format change confirming the opened format keeps the stream",
       {formats({kStereo, kMono}), ai::encode_format_change(0), ai::encode_data(base::Bytes(8, 0)),
        ai::encode_format_change(0), ai::encode_format_change(1), ai::encode_format_change(0),
        ai::encode_data(base::Bytes(4, 0))},
       {"format 2ch 44100 16", "data 8", "format 1ch 44100 16", "format 2ch 44100 16", "data 4"},
       1,
       "Format Change confirms the current format index=0"},
      {"short format change",
       {formats({kMono}), base::Bytes{7, 0}},
       {"format 1ch 44100 16"},
       1,
       "index=None"},
      {"server's own id from the client", {base::Bytes{3, 0, 0, 0}}, {}, 0, "message_id=0x03"},
      {"empty", {base::Bytes{}}, {}, 0, "MS-RDPEAI message empty — ignoring"},
      {"garbage formats",
       {base::Bytes{2, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 1, 2}},
       {},
       0,
       "offered=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    auto log = std::make_shared<Recorder::Log>();
    AudinServer s(std::make_unique<Recorder>(log));
    size_t replies = 0;
    for (const auto& p : c.pdus) {
      auto r = s.process(1, p);
      ASSERT_TRUE(r);
      replies += r->size();
    }
    EXPECT_EQ(log->events, c.sink);
    EXPECT_EQ(replies, c.replies);
    EXPECT_GE(lines.count(c.log), 1u) << c.log;
  }
}

TEST(AudinServer, ProgressLogEveryTwoHundredPackets) {
  Lines lines;
  AudinServer s(nullptr);
  for (int i = 1; i <= 400; ++i) {
    ASSERT_TRUE(s.process(1, ai::encode_data(base::Bytes(882, 0))));
    if (i == 199) {
      EXPECT_EQ(lines.count("receiving microphone audio"), 1u);
    }
  }
  EXPECT_EQ(lines.count("receiving microphone audio"), 3u);
  EXPECT_EQ(lines.count("packets=400 total_bytes=352800 last_len=882"), 1u);
}

TEST(AudinServer, MessageEncodingNeedsRoom) {
  tessel::audin::AudinMsg m(6, base::Bytes{1, 2, 3});
  EXPECT_EQ(m.size(), 4u);
  std::uint8_t small[3];
  EXPECT_FALSE(m.encode(small).ok());
  std::uint8_t ok[4];
  ASSERT_TRUE(m.encode(ok).ok());
  EXPECT_EQ(base::Bytes(ok, ok + 4), (base::Bytes{6, 1, 2, 3}));
}

}  // namespace
