// Channel attachment (which static and dynamic channels each factory gives, in which order),
// the server capability sets, the share-data frame, and the dynamic-channel bridges.
#include "server/rdp/server/channels.hpp"

#include <set>

#include "common/rdp/core/share.hpp"
#include "server/rdp/server/bridges.hpp"
#include "server/rdp/server/candidate.hpp"
#include "tests/session_engine/support.hpp"

namespace {

using namespace kxtest;
namespace core = rdp::core;

class NamedDvc final : public tessel::dvc::DvcProcessor {
 public:
  explicit NamedDvc(std::string name) : name_(std::move(name)) {}
  std::string_view channel_name() const override { return name_; }
  base::Result<tessel::dvc::DvcMessages> start(std::uint32_t) override {
    return tessel::dvc::DvcMessages{};
  }
  base::Result<tessel::dvc::DvcMessages> process(std::uint32_t, base::ByteView) override {
    tessel::dvc::DvcMessages out;
    out.push_back(std::make_unique<rdp::RawEncodable>("Reply", base::Bytes{1}));
    return out;
  }

 private:
  std::string name_;
};

class NullBackend final : public tessel::RdpdrHandler {
 public:
  base::Result<std::vector<rdp::SvcMessage>> process(base::ByteView) override {
    return std::vector<rdp::SvcMessage>{};
  }
  void set_handle(tessel::RdpdrHandle h) override { handle_set = h.router != nullptr; }
  bool handle_set = false;
};

// One small factory per interface (their build_backend signatures differ).
struct Clip : tessel::CliprdrServerFactory {
  std::unique_ptr<tessel::StaticChannelBackend> build_cliprdr_backend() override {
    return std::make_unique<NullBackend>();
  }
  void set_sender(tessel::ServerEventSender) override {}
};
struct Sound : tessel::SoundServerFactory {
  void set_sender(tessel::ServerEventSender) override {}
  std::unique_ptr<tessel::StaticChannelBackend> build_backend() override {
    return std::make_unique<NullBackend>();
  }
  void set_audio_sender(tessel::WaveSender s) override { wave = std::move(s); }
  tessel::WaveSender wave;
};
struct Rdpdr : tessel::RdpdrServerFactory {
  std::unique_ptr<tessel::RdpdrHandler> build_backend() override {
    return std::make_unique<NullBackend>();
  }
  std::string computer_name() override { return "host"; }
  void set_sender(tessel::ServerEventSender) override {}
};
struct Usb : tessel::UrbdrcServerFactory {
  void set_sender(tessel::ServerEventSender) override {}
  std::unique_ptr<tessel::dvc::DvcProcessor> event_sender() override {
    return std::make_unique<NamedDvc>("URBDRC");
  }
  tessel::UsbDeviceCallback build_backend() override { return nullptr; }
};
struct Camera : tessel::RdCameraServerFactory {
  void set_sender(tessel::ServerEventSender) override {}
  std::unique_ptr<tessel::dvc::DvcProcessor> event_sender() override {
    return std::make_unique<NamedDvc>("RDCamera_Device_Enumerator");
  }
  std::unique_ptr<tessel::rdcamera::CameraSink> build_backend() override { return nullptr; }
};
struct Audin : tessel::AudinServerFactory {
  std::unique_ptr<tessel::dvc::DvcProcessor> build_backend() override {
    return std::make_unique<NamedDvc>("AUDIO_INPUT");
  }
};
struct Gfx : tessel::GfxServerFactory {
  explicit Gfx(bool with_handle) : with_handle_(with_handle) {}
  void set_sender(tessel::ServerEventSender) override {}
  std::unique_ptr<tessel::dvc::DvcProcessor> build_backend() override {
    return std::make_unique<NamedDvc>("Microsoft::Windows::RDS::Graphics");
  }
  std::optional<tessel::GfxHandleTriple> build_server_with_handle() override {
    if (!with_handle_) return std::nullopt;
    auto h = std::make_shared<tessel::GfxServerCell>();
    h->server = std::make_unique<NamedDvc>("gfx server");
    return tessel::GfxHandleTriple{h, std::make_shared<std::atomic<bool>>(false), h};
  }
  bool with_handle_;
};

tessel::ChannelSources base_sources() {
  tessel::ChannelSources src;
  src.display = std::make_shared<runtime::Guarded<std::unique_ptr<tessel::RdpServerDisplay>>>(
      std::make_unique<FixedDisplay>());
  src.handler = std::make_shared<runtime::Guarded<std::unique_ptr<tessel::RdpServerInputHandler>>>(
      std::make_unique<RecordingInput>());
  src.sender = tessel::create_server_event_channel().first;
  src.udp_audio_format = std::make_shared<std::atomic<std::uint32_t>>(0xFFFFFFFFu);
  return src;
}

struct Layout {
  std::vector<std::string> static_names;
  std::vector<std::string> dynamic;  // "id:name"
};
Layout layout_of(tessel::ConnectionChannels& c) {
  Layout l;
  for (auto& p : c.static_channels) {
    l.static_names.emplace_back(p->channel_name());
    if (auto* d = dynamic_cast<tessel::DrdynvcChannel*>(p.get())) {
      for (std::uint32_t id = 0; id < d->server().next_channel_id(); ++id)
        if (auto* proc = d->server().processor(id))
          l.dynamic.push_back(fmt::format("{}:{}", id, proc->channel_name()));
    }
  }
  return l;
}

TEST(ChannelAttachment, NoFactoriesGivesDrdynvcWithTheBaseChannels) {
  auto src = base_sources();
  auto c = tessel::build_channels(src);
  auto l = layout_of(c);
  EXPECT_EQ(l.static_names, (std::vector<std::string>{"drdynvc"}));
  EXPECT_EQ(l.dynamic,
            (std::vector<std::string>{"0:FreeRDP::Advanced::Input",
                                      "1:Microsoft::Windows::RDS::DisplayControl", "2:ECHO"}));
  EXPECT_EQ(c.gfx_handle, nullptr);
}

TEST(ChannelAttachment, EveryFactoryGivesTheIdsInOrder) {
  auto src = base_sources();
  src.cliprdr = std::make_shared<Clip>();
  src.sound = std::make_shared<Sound>();
  src.rdpdr = std::make_shared<Rdpdr>();
  src.usb = std::make_shared<Usb>();
  src.camera = std::make_shared<Camera>();
  src.audin = std::make_shared<Audin>();
  src.gfx = std::make_shared<Gfx>(true);
  src.udp_audio_formats =
      std::vector<tessel::AudioFormat>{tessel::AudioFormat{1, 2, 48000, 192000, 4, 16, {}}};
  auto c = tessel::build_channels(src);
  auto l = layout_of(c);
  EXPECT_EQ(l.static_names, (std::vector<std::string>{"cliprdr", "rdpsnd", "rdpdr", "drdynvc"}));
  EXPECT_EQ(l.dynamic,
            (std::vector<std::string>{"0:FreeRDP::Advanced::Input",
                                      "1:Microsoft::Windows::RDS::DisplayControl", "2:ECHO",
                                      "3:Microsoft::Windows::RDS::Graphics", "4:AUDIO_PLAYBACK_DVC",
                                      "5:AUDIO_PLAYBACK_LOSSY_DVC", "6:URBDRC",
                                      "7:RDCamera_Device_Enumerator", "8:AUDIO_INPUT"}));
  EXPECT_NE(c.gfx_handle, nullptr);
}

TEST(ChannelAttachment, GraphicsWithoutAHandleStillRegistersTheChannel) {
  auto src = base_sources();
  src.gfx = std::make_shared<Gfx>(false);
  src.usb = std::make_shared<Usb>();
  auto c = tessel::build_channels(src);
  auto l = layout_of(c);
  EXPECT_EQ(l.dynamic[3], "3:Microsoft::Windows::RDS::Graphics");
  EXPECT_EQ(l.dynamic[4], "4:URBDRC");
  EXPECT_EQ(c.gfx_handle, nullptr);
}

TEST(ChannelAttachment, ServerHandsSendersToFactoriesAndKeepsTheGraphicsHandle) {
  auto sound = std::make_unique<Sound>();
  auto* sound_ptr = sound.get();
  auto server = tessel::RdpServerBuilder::create()
                    .with_addr({asio::ip::make_address("127.0.0.1"), 0})
                    .with_no_security()
                    .with_input_handler(std::make_unique<RecordingInput>())
                    .with_display_handler(std::make_unique<FixedDisplay>())
                    .with_sound_factory(std::move(sound))
                    .with_gfx_factory(std::make_unique<Gfx>(true))
                    .build();
  EXPECT_TRUE(sound_ptr->wave.valid());
  EXPECT_TRUE(server->has_wave_sender());
  tessel::acceptor::Acceptor acc(0, {800, 600}, tessel::capabilities(server->options(), 800, 600),
                                 std::nullopt, std::nullopt);
  server->attach_channels(acc);
  EXPECT_NE(server->gfx_handle, nullptr);
}

TEST(ChannelAttachment, BuilderWithoutPluginsLeavesTheWaveChannelWithoutSender) {
  auto server = tessel::RdpServerBuilder::create()
                    .with_addr({asio::ip::make_address("127.0.0.1"), 0})
                    .with_no_security()
                    .with_input_handler(std::make_unique<RecordingInput>())
                    .with_display_handler(std::make_unique<FixedDisplay>())
                    .build();
  EXPECT_FALSE(server->has_wave_sender());
  EXPECT_FALSE(server->has_factories());
  auto rx = server->wave_receiver()->lock_blocking();
  EXPECT_TRUE(rx->is_closed());
  EXPECT_EQ(server->options().max_request_size, 8'388'608u);
}

TEST(ServerObject, CredentialsDebugFormHidesThePassword) {
  CaptureSink sink;
  auto server = tessel::RdpServerBuilder::create()
                    .with_addr({asio::ip::make_address("127.0.0.1"), 0})
                    .with_no_security()
                    .with_input_handler(std::make_unique<RecordingInput>())
                    .with_display_handler(std::make_unique<FixedDisplay>())
                    .build();
  server->set_credentials(
      tessel::Credentials{"alice", security::Secret("s3cret-pw"), std::string("CORP")});
  server->set_credentials(std::nullopt);
  EXPECT_FALSE(server->credentials());
  auto lines = sink.lines();
  ASSERT_EQ(sink.count("Changing credentials"), 2u);
  for (const auto& l : lines) EXPECT_EQ(l.find("s3cret-pw"), std::string::npos) << l;
  EXPECT_EQ(sink.count("Credentials { username: \"alice\", domain: Some(\"CORP\"), .. }"), 1u);
}

TEST(ServerObject, ReplacingTheTunnelSenderClosesTheEarlierChannel) {
  auto server = tessel::RdpServerBuilder::create()
                    .with_addr({asio::ip::make_address("127.0.0.1"), 0})
                    .with_no_security()
                    .with_input_handler(std::make_unique<RecordingInput>())
                    .with_display_handler(std::make_unique<FixedDisplay>())
                    .build();
  auto [tx1, rx1] = runtime::unbounded_channel<tessel::TunnelOutbound>();
  auto [tx2, rx2] = runtime::unbounded_channel<tessel::TunnelOutbound>();
  server->set_multitransport_tunnel_sender(std::move(tx1));
  EXPECT_FALSE(rx1.is_closed());
  server->set_multitransport_tunnel_sender(std::move(tx2));
  EXPECT_TRUE(rx1.is_closed());
  EXPECT_FALSE(rx2.is_closed());
}

// ---- capabilities -----------------------------------------------------------------------

TEST(ServerCapabilities, NineSetsWithTheFieldValues) {
  tessel::RdpServerOptions opts;
  opts.max_request_size = 8'388'608;
  opts.codecs = tessel::default_server_codecs();
  auto caps = tessel::capabilities(opts, 1920, 1080);
  ASSERT_EQ(caps.size(), 9u);
  struct Row {
    std::uint16_t type;
    size_t length;  // 0: by content
  };
  const Row rows[] = {{1, 24},  {2, 28}, {3, 88}, {28, 12}, {8, 10},
                      {13, 88}, {20, 8}, {26, 8}, {29, 0}};
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(core::capability_type(caps[i]), rows[i].type) << i;
    if (rows[i].length) {
      EXPECT_EQ(core::capability_set_size(caps[i]), rows[i].length) << i;
    }
    base::ByteWriter w;
    ASSERT_TRUE(core::encode_capability_set(caps[i], w));
    EXPECT_EQ(w.buffer()[2] | (w.buffer()[3] << 8), int(w.size()))
        << "lengthCapability of set " << i;
  }
  const auto& g = std::get<core::GeneralCapability>(caps[0]);
  EXPECT_EQ(g.protocol_version, 0x0200);
  EXPECT_EQ(g.extra_flags, 0x0001);
  EXPECT_EQ(g.os_major_type, 0);
  EXPECT_EQ(g.refresh_rect_support, 0);
  EXPECT_EQ(g.suppress_output_support, 0);
  const auto& b = std::get<core::BitmapCapability>(caps[1]);
  EXPECT_EQ(b, (core::BitmapCapability{32, 1, 1, 1, 1920, 1080, 1, 1, 0, 0, 1}));
  const auto& o = std::get<core::OrderCapability>(caps[2]);
  EXPECT_EQ(o.desktop_save_y_granularity, 20);
  EXPECT_EQ(o.maximum_order_level, 1);
  EXPECT_EQ(o.desktop_save_size, 2048u);
  EXPECT_EQ(o.text_ansi_code_page, 0xE0);
  EXPECT_EQ(o.order_support, (std::array<std::uint8_t, 32>{}));
  EXPECT_EQ(std::get<core::SurfaceCommandsCapability>(caps[3]).cmd_flags, 0xFFFFFFFFu);
  EXPECT_EQ(std::get<core::PointerCapability>(caps[4]), (core::PointerCapability{1, 2048, 2048}));
  const auto& in = std::get<core::InputCapability>(caps[5]);
  EXPECT_EQ(in.input_flags, 0x00BD);
  EXPECT_EQ(in.keyboard_function_key, 128u);
  EXPECT_EQ(in.keyboard_layout, 0u);
  EXPECT_EQ(std::get<core::VirtualChannelCapability>(caps[6]),
            (core::VirtualChannelCapability{0, std::nullopt}));
  EXPECT_EQ(std::get<core::MultifragmentUpdateCapability>(caps[7]).max_request_size, 8'388'608u);
  EXPECT_EQ(std::get<core::BitmapCodecsCapability>(caps[8]), opts.codecs);
  // The desktop size appears in the Bitmap set only.
  auto other = tessel::capabilities(opts, 800, 600);
  for (size_t i = 0; i < 9; ++i)
    if (i != 1) {
      EXPECT_EQ(caps[i], other[i]) << i;
    }
}

TEST(ShareDataFrame, SetErrorInfoFrameBytes) {
  auto frame = tessel::encode_share_data_pdu(core::SetErrorInfoPdu{5}, 1003, 1002);
  ASSERT_TRUE(frame);
  // TPKT (4) + X.224 (3) + MCS indication (7) + share control (6) + share data (12) + 4.
  ASSERT_EQ(frame->size(), 36u);
  EXPECT_EQ((*frame)[0], 0x03);
  EXPECT_EQ(((*frame)[2] << 8) | (*frame)[3], 36);
  EXPECT_EQ((*frame)[7], 0x68);  // Send Data Indication
  EXPECT_EQ(((*frame)[8] << 8) | (*frame)[9], 1002 - 1001);
  EXPECT_EQ(((*frame)[10] << 8) | (*frame)[11], 1003);
  EXPECT_EQ((*frame)[12], 0x70);
  EXPECT_EQ((*frame)[13], 22);  // user data length in one byte
  auto msg = core::decode_share_control(base::ByteView(*frame).subspan(14));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->pdu_source, 1002);
  const auto* sd = std::get_if<core::ShareDataMessage>(&msg->pdu);
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sd->stream_id, core::StreamPriority::Medium);
  EXPECT_EQ(std::get<core::SetErrorInfoPdu>(sd->pdu).error_info, 5u);
}

TEST(ShareDataFrame, FrameOf64KiBIsRefused) {
  core::UnknownShareDataPdu big{0x99, base::Bytes(65536 - 32, 0)};
  EXPECT_FALSE(tessel::encode_share_data_pdu(big, 1003, 1002));
  // The MCS user-data length field holds at most 0x7FFF.
  core::UnknownShareDataPdu fits{0x99, base::Bytes(0x7FFF - 18, 0)};
  auto frame = tessel::encode_share_data_pdu(fits, 1003, 1002);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 15u + 0x7FFF);
  EXPECT_EQ((*frame)[13], 0xFF);  // two-byte length with the top bit set
}

// ---- bridges ----------------------------------------------------------------------------

TEST(AInputBridge, EventMappingTable) {
  namespace ai = rdp::ainput;
  namespace m = tessel::mouse;
  struct Case {
    std::uint64_t flags;
    std::int32_t x, y;
    tessel::MouseEvent expected;
  };
  const Case cases[] = {
      {ai::kFlagButton1 | ai::kFlagDown, 0, 0, m::LeftPressed{}},
      {ai::kFlagButton1, 0, 0, m::LeftReleased{}},
      {ai::kFlagButton2 | ai::kFlagDown, 0, 0, m::RightPressed{}},
      {ai::kFlagButton3, 0, 0, m::MiddleReleased{}},
      {ai::kFlagButton1 | ai::kFlagWheel, 0, 120, m::LeftReleased{}},
      {ai::kFlagWheel, 0, -120, m::Scroll{0, -120}},
      {ai::kFlagRel, -5, 7, m::RelMove{-5, 7}},
      {ai::kFlagMove, 70000, 300, m::Move{0, 300}},
      {ai::kFlagMove, -1, 65535, m::Move{0, 65535}},
      // No recognised flag: a move to the origin, whatever the coordinates.
      {0x0100, 10, 10, m::Move{0, 0}},
      {0, -3, 40, m::Move{0, 0}},
      {ai::kFlagDown, 10, 10, m::Move{0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tessel::map_ainput_event({0, c.flags, c.x, c.y}), c.expected) << c.flags;
}

TEST(AInputBridge, StartsWithVersionAndDeliversEventsInOrder) {
  auto mice = std::make_shared<std::vector<tessel::MouseEvent>>();
  auto handler = std::make_shared<runtime::Guarded<std::unique_ptr<tessel::RdpServerInputHandler>>>(
      std::make_unique<RecordingInput>(mice));
  auto pool = std::make_shared<runtime::BlockingPool>();
  tessel::AInputHandler bridge(handler, pool);
  auto start = bridge.start(0);
  ASSERT_TRUE(start);
  ASSERT_EQ(start->size(), 1u);
  auto bytes = rdp::encode_to_vec(*(*start)[0]);
  EXPECT_EQ(*bytes, (base::Bytes{1, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  for (int i = 0; i < 200; ++i) {
    auto r = bridge.process(0, rdp::ainput::encode_mouse_event({0, rdp::ainput::kFlagMove, i, i}));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
  }
  EXPECT_TRUE(bridge.process(0, rdp::ainput::encode_mouse_event({0, 0x0100, 1, 1})));  // to (0, 0)
  EXPECT_FALSE(bridge.process(0, base::Bytes{2, 0, 1}));                               // short
  for (int i = 0; i < 2000; ++i) {
    {
      auto h = handler->lock_blocking();
      if (mice->size() == 201) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  auto h = handler->lock_blocking();
  ASSERT_EQ(mice->size(), 201u);
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ((*mice)[i],
              tessel::MouseEvent(tessel::mouse::Move{std::uint16_t(i), std::uint16_t(i)}));
  EXPECT_EQ((*mice)[200], tessel::MouseEvent(tessel::mouse::Move{0, 0}));
}

// A handler that does not keep up: the events waiting for it are bounded, the newest dropped.
TEST(AInputBridge, QueueForASlowHandlerIsBounded) {
  auto mice = std::make_shared<std::vector<tessel::MouseEvent>>();
  auto handler = std::make_shared<runtime::Guarded<std::unique_ptr<tessel::RdpServerInputHandler>>>(
      std::make_unique<RecordingInput>(mice));
  auto pool = std::make_shared<runtime::BlockingPool>();
  tessel::AInputHandler bridge(handler, pool);
  const std::size_t sent = tessel::kAInputQueueCapacity + 500;
  {
    auto held = handler->lock_blocking();  // the handler is busy
    for (std::size_t i = 0; i < sent; ++i)
      ASSERT_TRUE(bridge.process(
          0, rdp::ainput::encode_mouse_event({0, rdp::ainput::kFlagMove, std::int32_t(i), 1})));
  }
  // The queue's worth arrives (plus the one the drain job may have taken before it blocked).
  std::size_t got = 0;
  for (int i = 0; i < 2000; ++i) {
    {
      auto h = handler->lock_blocking();
      got = mice->size();
      if (got >= tessel::kAInputQueueCapacity) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(50ms);
  auto h = handler->lock_blocking();
  EXPECT_GE(mice->size(), tessel::kAInputQueueCapacity);
  EXPECT_LE(mice->size(), tessel::kAInputQueueCapacity + 1);
  // The oldest are the ones kept, in order. The one the drain job may have taken frees a slot
  // at a moment of its own: the extra event is whichever came next, not necessarily the one
  // after the queue's worth.
  for (std::size_t i = 0; i < std::min(mice->size(), tessel::kAInputQueueCapacity); ++i)
    EXPECT_EQ((*mice)[i], tessel::MouseEvent(tessel::mouse::Move{std::uint16_t(i), 1})) << i;
  if (mice->size() > tessel::kAInputQueueCapacity) {
    const auto* extra = std::get_if<tessel::mouse::Move>(&mice->back());
    ASSERT_NE(extra, nullptr);
    EXPECT_GE(std::size_t{extra->x}, tessel::kAInputQueueCapacity);
    EXPECT_LT(std::size_t{extra->x}, sent);
    EXPECT_EQ(extra->y, std::uint16_t{1});
  }
}

TEST(GfxBridge, RepliesAreDroppedWhileDiscardIsRaised) {
  auto h = std::make_shared<tessel::GfxServerCell>();
  h->server = std::make_unique<NamedDvc>("gfx");
  auto discard = std::make_shared<std::atomic<bool>>(false);
  tessel::GfxDvcBridge bridge(h, discard);
  EXPECT_EQ(bridge.process(3, base::Bytes{0})->size(), 1u);
  discard->store(true);
  EXPECT_TRUE(bridge.process(3, base::Bytes{0})->empty());
}

TEST(DisplayControlBridge, AnnouncesCapsAndRefusesBadLayouts) {
  auto display = std::make_shared<runtime::Guarded<std::unique_ptr<tessel::RdpServerDisplay>>>(
      std::make_unique<FixedDisplay>());
  tessel::DisplayControlServer server(
      tessel::DisplayControlBackend(display, std::make_shared<runtime::BlockingPool>()));
  auto start = server.start(1);
  ASSERT_TRUE(start);
  auto caps = rdp::disp::decode_caps(*rdp::encode_to_vec(*(*start)[0]));
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->max_num_monitors, 1u);
  EXPECT_EQ(caps->max_monitor_area_factor_a, 3840u);
  EXPECT_EQ(caps->max_monitor_area_factor_b, 2400u);
  EXPECT_FALSE(server.process(1, base::Bytes{1, 2, 3}));
}

// Counts the clipboard and drive backends a connection builds.
struct CountingClip : tessel::CliprdrServerFactory {
  std::unique_ptr<tessel::StaticChannelBackend> build_cliprdr_backend() override {
    ++built;
    return std::make_unique<NullBackend>();
  }
  void set_sender(tessel::ServerEventSender) override {}
  std::atomic<int> built{0};
};
struct CountingRdpdr : tessel::RdpdrServerFactory {
  std::unique_ptr<tessel::RdpdrHandler> build_backend() override {
    ++built;
    return std::make_unique<NullBackend>();
  }
  std::string computer_name() override { return "host"; }
  void set_sender(tessel::ServerEventSender) override {}
  std::atomic<int> built{0};
};

// A candidate builds no channel of its own before it has won: one that fails its negotiation
// leaves every factory untouched, and the channels come from the negotiated candidate's
// attachment only when it is called.
TEST(ChannelAttachment, ACandidateBuildsNoChannelsBeforeItWins) {
  auto src = base_sources();
  auto clip = std::make_shared<CountingClip>();
  auto rdpdr = std::make_shared<CountingRdpdr>();
  auto ctx = std::make_shared<tessel::NegotiationContext>();
  ctx->display = src.display;
  ctx->handler = src.handler;
  ctx->ev_sender = src.sender;
  ctx->cliprdr_factory = clip;
  ctx->rdpdr_factory = rdpdr;
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(listener.local_endpoint());
  auto server_side = listener.accept();
  // TPKT + X.224 Connection Request + RDP_NEG_REQ asking for TLS and CredSSP: this server offers
  // neither, so the candidate ends after the negotiation.
  const std::uint8_t request[] = {0x03, 0x00, 0x00, 0x13, 0x0e, 0xe0, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x01, 0x00, 0x08, 0x00, 0x03, 0x00, 0x00, 0x00};
  asio::write(client, asio::buffer(request));
  std::optional<std::optional<tessel::NegotiatedCandidate>> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result.emplace(co_await tessel::negotiate_candidate(std::move(server_side),
                                                            tessel::PeerAddress{}, ctx));
      },
      asio::detached);
  io.run_for(10s);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(clip->built.load(), 0);
  EXPECT_EQ(rdpdr->built.load(), 0);
}

}  // namespace
