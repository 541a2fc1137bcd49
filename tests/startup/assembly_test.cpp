// Server assembly: the forwarding handler's stamps and forwarding, the handler chain start-up
// plugs, the offer callback, the codec list, the auto-reconnect cookie switch and the plug
// order into a recording builder.
#include "server/src/assembly.hpp"

#include <gtest/gtest.h>

#include "common/base/env.hpp"
#include "server/src/auth_guard.hpp"
#include "server/src/stats.hpp"
#include "tests/auth_guard/capture_sink.hpp"

namespace quorix {
namespace {

using namespace std::chrono_literals;

// The inner handler: records calls and answers on_connect as told.
class RecordingHandler final : public tessel::ConnectionHandler {
 public:
  explicit RecordingHandler(std::vector<std::string>* log, bool allow = true)
      : log_(log), allow_(allow) {}
  tessel::ConnectDecision on_connect(const tessel::PeerAddress&) override {
    log_->push_back("connect");
    return allow_ ? tessel::ConnectDecision::Accept : tessel::ConnectDecision::Refuse;
  }
  bool on_disconnect(const tessel::PeerAddress&, std::chrono::nanoseconds,
                     const base::Error*) override {
    log_->push_back("disconnect");
    return true;
  }
  void on_auth(const tessel::PeerAddress&, const tessel::AuthOutcome& o) override {
    log_->push_back(o.success ? "auth ok" : "auth failed");
  }
  void on_fingerprint(const tessel::PeerAddress&, const tessel::ClientFingerprint&) override {
    log_->push_back("fingerprint");
  }

 private:
  std::vector<std::string>* log_;
  bool allow_;
};

const tessel::PeerAddress kPeer{tessel::IpAddress::v4(192, 0, 2, 7), 50000};

TEST(TimingHandler, StampsAndForwards) {
  base::ManualClock clock;
  auto activity = ConnectionActivity::create(true, clock);
  ASSERT_TRUE(activity);
  EXPECT_FALSE(ConnectionActivity::create(false, clock));
  std::vector<std::string> log;
  TimingConnectionHandler h(std::make_unique<RecordingHandler>(&log), activity);

  // A stamp in the first millisecond is 1, never 0.
  EXPECT_EQ(h.on_connect(kPeer), tessel::ConnectDecision::Accept);
  EXPECT_EQ(activity->last_connect_ms.load(), 1u);
  clock.advance(2500ms);
  h.on_auth(kPeer, {false, "[CredSSP] general error"});
  EXPECT_EQ(activity->last_auth_ms.load(), 0u);  // a failed authentication leaves it
  h.on_auth(kPeer, {true, std::nullopt});
  EXPECT_EQ(activity->last_auth_ms.load(), 2500u);
  EXPECT_EQ(h.on_connect(kPeer), tessel::ConnectDecision::Accept);
  EXPECT_EQ(activity->last_connect_ms.load(), 2500u);
  EXPECT_TRUE(h.on_disconnect(kPeer, 1s, nullptr));
  h.on_fingerprint(kPeer, {});
  EXPECT_EQ(log, (std::vector<std::string>{"connect", "auth failed", "auth ok", "connect",
                                           "disconnect", "fingerprint"}));
}

TEST(TimingHandler, RefusedPeerLeavesStampAndNoInnerAllowsAll) {
  base::ManualClock clock;
  auto activity = ConnectionActivity::create(true, clock);
  clock.advance(10ms);
  std::vector<std::string> log;
  TimingConnectionHandler refusing(std::make_unique<RecordingHandler>(&log, false), activity);
  EXPECT_EQ(refusing.on_connect(kPeer), tessel::ConnectDecision::Refuse);
  EXPECT_EQ(activity->last_connect_ms.load(), 0u);

  TimingConnectionHandler bare(nullptr, activity);
  EXPECT_EQ(bare.on_connect(kPeer), tessel::ConnectDecision::Accept);
  EXPECT_EQ(activity->last_connect_ms.load(), 10u);
  bare.on_auth(kPeer, {true, std::nullopt});
  EXPECT_EQ(activity->last_auth_ms.load(), 10u);
  EXPECT_FALSE(bare.on_disconnect(kPeer, 1s, nullptr));
  bare.on_fingerprint(kPeer, {});
}

TEST(TimingHandler, CounterNeverDecreases) {
  base::ManualClock clock;
  ConnectionActivity a(clock);
  a.last_connect_ms = 5000;
  a.stamp(a.last_connect_ms);
  EXPECT_EQ(a.last_connect_ms.load(), 5000u);
}

TEST(HandlerChain, WhatStartupPlugs) {
  base::env::clear_overlay();
  EXPECT_EQ(make_connection_handler(false, nullptr, false), nullptr);
  auto guard = make_connection_handler(true, nullptr, false);
  EXPECT_NE(dynamic_cast<auth_guard::AuthGuard*>(guard.get()), nullptr);
  auto timed = make_connection_handler(true, ConnectionActivity::create(true), false);
  EXPECT_NE(dynamic_cast<TimingConnectionHandler*>(timed.get()), nullptr);
  auto timed_bare = make_connection_handler(false, ConnectionActivity::create(true), false);
  EXPECT_NE(dynamic_cast<TimingConnectionHandler*>(timed_bare.get()), nullptr);
  auto with_stats = make_connection_handler(false, nullptr, true);
  ASSERT_NE(dynamic_cast<StatsConnectionHandler*>(with_stats.get()), nullptr);
  auto record = std::make_shared<LiveStats>();
  stats::publish(record);
  record->connected = true;
  EXPECT_EQ(with_stats->on_connect(kPeer), tessel::ConnectDecision::Accept);
  EXPECT_FALSE(with_stats->on_disconnect(kPeer, 1s, nullptr));
  EXPECT_FALSE(stats::live_stats()->connected.load());
}

TEST(Assembly, OfferCallbackAndReconnectCookie) {
  base::env::clear_overlay();
  EXPECT_EQ(udp_offer_fecl(), 1);
  base::env::set("QUORIX_UDP_OFFER_FECL", "1");
  EXPECT_EQ(udp_offer_fecl(), 2);
  struct Case {
    std::optional<std::string> value;
    bool cookie;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, true},
                                         {"0", false},
                                         {"false", false},
                                         {"FALSE", false},
                                         {"False", true},
                                         {"no", true},
                                         {" 0", true},
                                         {"", true}}) {
    base::env::clear_overlay();
    if (c.value) base::env::set("QUORIX_AUTO_RECONNECT", *c.value);
    auto cookie = provision_auto_reconnect_cookie();
    EXPECT_EQ(cookie.has_value(), c.cookie) << c.value.value_or("<unset>");
    if (cookie) {
      EXPECT_EQ(cookie->logon_id, static_cast<std::uint32_t>(getpid()));
    }
  }
  base::env::clear_overlay();
  kx_test::CaptureSink sink;
  base::log::set_sink(&sink);
  EXPECT_FALSE(provision_auto_reconnect_cookie([](std::uint8_t*, size_t) { return false; }));
  base::log::set_sink(nullptr);
  auto events = sink.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "could not generate auto-reconnect cookie random bits — skipping");
}

TEST(Assembly, BitmapCodecList) {
  auto caps = server_bitmap_codecs();
  using rdp::core::CodecKind;
  std::vector<CodecKind> kinds;
  for (auto& c : caps.codecs) {
    kinds.push_back(c.kind());
    EXPECT_EQ(c.id, 0);
  }
  EXPECT_EQ(kinds,
            (std::vector<CodecKind>{CodecKind::NsCodec, CodecKind::RemoteFx,
                                    CodecKind::ImageRemoteFx, CodecKind::Qoi, CodecKind::Qoiz}));
  auto ns = std::get<rdp::core::NsCodecProperties>(caps.codecs[0].properties);
  EXPECT_EQ(ns, (rdp::core::NsCodecProperties{0, 0, 3}));
  EXPECT_EQ(std::get<rdp::core::RemoteFxProperties>(caps.codecs[1].properties).server,
            base::Bytes{0});
}

TEST(Assembly, BitmapCodecListNarrowedByTheEnvironment) {
  using rdp::core::CodecKind;
  struct Case {
    const char* value;
    std::vector<CodecKind> kinds;
  };
  const Case cases[] = {
      {"none", {}},
      {"", {}},
      {"remotefx", {CodecKind::RemoteFx, CodecKind::ImageRemoteFx}},
      {"qoiz,nscodec", {CodecKind::NsCodec, CodecKind::Qoiz}},
      {"nsc", {}},
  };
  for (const auto& c : cases) {
    base::env::set_overlay({{"QUORIX_BITMAP_CODECS", c.value}});
    std::vector<CodecKind> kinds;
    for (auto& codec : server_bitmap_codecs().codecs) kinds.push_back(codec.kind());
    EXPECT_EQ(kinds, c.kinds) << c.value;
  }
  base::env::clear_overlay();
}

// A builder that records the order of its stages.
struct RecordingBuilder {
  std::vector<std::string>* calls;
  RecordingBuilder step(const char* n) && {
    calls->push_back(n);
    return std::move(*this);
  }
  template <class T>
  RecordingBuilder with_cliprdr_factory(T) && {
    return std::move(*this).step("cliprdr");
  }
  template <class T>
  RecordingBuilder with_sound_factory(T) && {
    return std::move(*this).step("sound");
  }
  template <class T>
  RecordingBuilder with_rdpdr_factory(T) && {
    return std::move(*this).step("rdpdr");
  }
  template <class T>
  RecordingBuilder with_usb_factory(T) && {
    return std::move(*this).step("usb");
  }
  template <class T>
  RecordingBuilder with_camera_factory(T) && {
    return std::move(*this).step("camera");
  }
  template <class T>
  RecordingBuilder with_audin_factory(T) && {
    return std::move(*this).step("audin");
  }
  template <class T>
  RecordingBuilder with_bitmap_codecs(T) && {
    return std::move(*this).step("codecs");
  }
  template <class T>
  RecordingBuilder with_gfx_factory(T) && {
    return std::move(*this).step("gfx");
  }
  template <class T>
  RecordingBuilder with_connection_handler(T) && {
    return std::move(*this).step("handler");
  }
  int build() && {
    calls->push_back("build");
    return 42;
  }
};

TEST(Assembly, FactoryPlugOrder) {
  struct Features {
    int cliprdr = 0, sound = 0, rdpdr = 0, usb = 0, camera = 0, audin = 0, codecs = 0, gfx = 0,
        handler = 0;
  };
  std::vector<std::string> calls;
  EXPECT_EQ(plug_features(RecordingBuilder{&calls}, Features{}), 42);
  EXPECT_EQ(calls, (std::vector<std::string>{"cliprdr", "sound", "rdpdr", "usb", "camera", "audin",
                                             "codecs", "gfx", "handler", "build"}));
}

}  // namespace
}  // namespace quorix
