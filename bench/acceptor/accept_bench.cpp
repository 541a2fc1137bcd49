// Time from TCP accept to the acceptor's Accepted state over loopback TLS with CredSSP, driven
// by our own initiator (X.224, TLS, CredSSP, MCS, Client Info, capabilities, finalization).
// The certificate is made once, outside the timed part.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "tests/support/client_pdus.hpp"
#include "common/rdp/core/client_info.hpp"
#include "common/rdp/core/gcc.hpp"
#include "common/rdp/core/share.hpp"
#include "common/rdp/core/x224.hpp"
#include "common/security/credssp.hpp"
#include "server/rdp/acceptor/drivers.hpp"
#include "server/src/tls_material.hpp"

namespace {

namespace core = rdp::core;
using namespace tessel::acceptor;
using base::Bytes;


struct Material {
  Bytes public_key;
  std::shared_ptr<const security::TlsServerContext> server;
  std::shared_ptr<const security::TlsClientContext> client;
};

const Material& material() {
  static Material m = [] {
    Material x;
    auto cert = quorix::generate_self_signed_cert();
    x.public_key = *security::subject_public_key(cert->cert_der);
    std::vector<Bytes> chain{cert->cert_der};
    x.server = *security::TlsServerContext::create(chain, cert->key_der);
    security::TlsClientOptions opts;
    opts.verify = false;
    x.client = *security::TlsClientContext::create(opts);
    return x;
  }();
  return m;
}

asio::awaitable<bool> server_side(asio::ip::tcp::socket s) {
  tessel::Transport t(std::move(s));
  Acceptor acc(core::kProtocolSsl | core::kProtocolHybrid, {1024, 768},
               {core::GeneralCapability{}, core::BitmapCapability{32, 1, 1, 1, 1024, 768}},
               Credentials{"bench", security::Secret("pw"), std::nullopt}, std::nullopt);
  auto begin = co_await accept_begin(t, acc);
  if (!begin) co_return false;
  auto up = co_await t.upgrade_to_tls_server(material().server);
  if (!up) co_return false;
  acc.mark_security_upgrade_as_done();
  auto cred = co_await accept_credssp(t, acc, material().public_key);
  if (!cred) co_return false;
  auto result = co_await accept_finalize(t, acc);
  co_return result.ok();
}

asio::awaitable<bool> client_side(asio::ip::tcp::socket s) {
  tessel::Transport t(std::move(s));
  core::ConnectionRequest req;
  req.negotiation = core::NegotiationRequest{0, core::kProtocolSsl | core::kProtocolHybrid};
  base::ByteWriter w;
  (void)req.encode(w);
  if (!co_await t.write_all(w.buffer())) co_return false;
  if (!co_await t.read_pdu(PduHint::X224)) co_return false;
  if (!co_await t.upgrade_to_tls_client(material().client)) co_return false;
  security::credssp::InitiatorConfig cfg;
  cfg.user = "bench";
  cfg.password = security::Secret("pw");
  cfg.server_public_key = material().public_key;
  security::credssp::Initiator init(std::move(cfg));
  auto first = init.start();
  if (!first || !co_await t.write_all(*first)) co_return false;
  for (;;) {
    auto msg = co_await t.read_ts_request();
    if (!msg) co_return false;
    auto step = init.feed(*msg);
    if (!step) co_return false;
    if (!step->output.empty() && !co_await t.write_all(step->output)) co_return false;
    if (step->done) break;
  }
  // The rest of the sequence: each client PDU, reading the server's answers where they come.
  core::ClientConnectInitial ci;
  ci.gcc.blocks.core = core::ClientCoreData{};
  ci.gcc.blocks.security = core::ClientSecurityData{};
  ci.gcc.blocks.network = core::ClientNetworkData{};
  base::ByteWriter w2;
  (void)ci.encode(w2);
  core::ClientInfoPdu info;
  info.info.user_name = "bench";
  base::ByteWriter w3;
  (void)info.encode(w3);
  core::ConfirmActivePdu confirm;
  confirm.capabilities = {core::GeneralCapability{}};
  struct Step {
    Bytes pdu;
    int replies;
  };
  std::vector<Step> steps = {
      {w2.take(), 1},
      {kx_test::mcs_frame(core::ErectDomainRequest{}), 0},
      {kx_test::mcs_frame(core::AttachUserRequest{}), 1},
      {kx_test::mcs_frame(core::ChannelJoinRequest{1002, 1002}), 1},
      {kx_test::mcs_frame(core::ChannelJoinRequest{1002, 1003}), 1},
      {kx_test::send_data(1003, w3.buffer()), 2},  // licence, Demand Active
      {kx_test::share_control(confirm), 0},
      {kx_test::share_data(core::SynchronizePdu{}), 0},
      {kx_test::share_data(core::ControlPdu{core::ControlAction::Cooperate, 0, 0}), 0},
      {kx_test::share_data(core::ControlPdu{core::ControlAction::RequestControl, 0, 0}), 0},
      {kx_test::share_data(core::FontListPdu{}), 4},
  };
  for (auto& step_pdu : steps) {
    if (!co_await t.write_all(step_pdu.pdu)) co_return false;
    for (int i = 0; i < step_pdu.replies; ++i)
      if (!co_await t.read_pdu(PduHint::AnyRdp)) co_return false;
  }
  co_return true;
}

void BM_AcceptToAccepted(benchmark::State& state) {
  (void)material();
  asio::io_context io_ctx;
  asio::ip::tcp::acceptor listener(io_ctx, {asio::ip::make_address("127.0.0.1"), 0});
  auto endpoint = listener.local_endpoint();
  std::vector<double> samples;
  bool all_ok = true;
  for (auto _ : state) {
    bool server_ok = false, client_ok = false;
    std::chrono::steady_clock::time_point accepted, done;
    asio::co_spawn(
        io_ctx,
        [&]() -> asio::awaitable<void> {
          auto r = co_await listener.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
          accepted = std::chrono::steady_clock::now();
          server_ok = co_await server_side(std::move(std::get<1>(r)));
          done = std::chrono::steady_clock::now();
        },
        asio::detached);
    asio::co_spawn(
        io_ctx,
        [&]() -> asio::awaitable<void> {
          asio::ip::tcp::socket s(io_ctx);
          auto r = co_await s.async_connect(endpoint, asio::experimental::as_tuple(asio::use_awaitable));
          if (std::get<0>(r)) co_return;
          client_ok = co_await client_side(std::move(s));
        },
        asio::detached);
    io_ctx.run();
    io_ctx.restart();
    all_ok = all_ok && server_ok && client_ok;
    double secs = std::chrono::duration<double>(done - accepted).count();
    state.SetIterationTime(secs);
    samples.push_back(secs * 1e3);
  }
  std::sort(samples.begin(), samples.end());
  state.counters["median_ms"] = samples.empty() ? 0 : samples[samples.size() / 2];
  state.counters["ok"] = all_ok ? 1 : 0;
}
BENCHMARK(BM_AcceptToAccepted)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
