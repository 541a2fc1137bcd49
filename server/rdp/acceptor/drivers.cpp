#include "server/rdp/acceptor/drivers.hpp"

#include "common/base/log.hpp"
#include "common/rdp/core/x224.hpp"
#include "common/security/credssp.hpp"
#include "server/rdp/acceptor/token.hpp"

namespace tessel::acceptor {
namespace {

constexpr std::string_view kTarget = "tessel_acceptor";

// Early User Authorization Result values.
constexpr std::uint32_t kAuthzSuccess = 0;
constexpr std::uint32_t kAuthzAccessDenied = 5;

// One acceptor step: reads a PDU when the state waits for one, then writes the reply. On a
// failed step the reply it left (a negotiation failure, a Set Error Info) is still sent.
asio::awaitable<base::Status> single_step(Transport& t, Acceptor& acc) {
  base::Bytes input;
  PduHint hint = acc.next_pdu_hint();
  if (hint != PduHint::None) {
    KX_DEBUG(kTarget, "Wait for PDU", kv("hint", hint_name(hint)), kv("acceptor.state", state_name(acc.state())));
    auto pdu = co_await t.read_pdu(hint);
    if (!pdu) co_return custom_error("read frame by hint", std::move(pdu).take_error());
    input = std::move(*pdu);
    KX_TRACE(kTarget, "PDU received", kv("length", input.size()));
  }
  base::Bytes out;
  base::ByteWriter w(out);
  auto r = acc.step(input, w);
  if (!out.empty()) {
    KX_TRACE(kTarget, "Send response", kv("response_len", out.size()));
    auto st = co_await t.write_all(out);
    if (!st && r) co_return custom_error("write all", std::move(st).take_error());
  }
  if (!r) co_return std::move(r).take_error();
  co_return base::Status{};
}

asio::awaitable<base::Status> credssp_loop(Transport& t, Acceptor& acc, base::ByteView server_public_key) {
  const auto& creds = acc.creds();
  if (!creds) co_return general_error("no credentials while doing credssp");
  auto parsed = security::credssp::parse_user_name(creds->user);
  if (!parsed) co_return custom_error("invalid username", std::move(parsed).take_error());

  security::credssp::AcceptorConfig cfg;
  cfg.server_public_key.assign(server_public_key.begin(), server_public_key.end());
  std::string configured_user = creds->user;
  const security::Secret& password = creds->password;
  security::credssp::Acceptor sequence(std::move(cfg), [&](const security::ntlm::ClientIdentity& id) {
    return token::auth_data_candidates_by_user(id.user, configured_user, password);
  });
  for (;;) {
    KX_DEBUG(kTarget, "Wait for PDU", kv("acceptor.state", "Credssp"), kv("hint", "TsRequestHint"));
    auto msg = co_await t.read_ts_request();
    if (!msg) co_return custom_error("read frame by hint", std::move(msg).take_error());
    KX_TRACE(kTarget, "PDU received", kv("length", msg->size()));
    auto step = sequence.feed(*msg);
    if (!step.output.empty()) {
      KX_TRACE(kTarget, "Send response", kv("response_len", step.output.size()));
      auto st = co_await t.write_all(step.output);
      if (!st) co_return custom_error("write all", std::move(st).take_error());
    }
    switch (step.kind) {
      case security::credssp::AcceptorStep::Kind::Reply: continue;
      case security::credssp::AcceptorStep::Kind::Finished:
        KX_DEBUG(kTarget, "CredSSP finished", kv("candidate", sequence.candidate_index()));
        sequence.clear_delegated();
        co_return base::Status{};
      case security::credssp::AcceptorStep::Kind::Failed: {
        base::Error e = step.error ? std::move(*step.error) : base::Error("CredSSP failed");
        // A request that does not parse is reported under its own context, as operators match
        // the audit reason "[TsRequest] custom error".
        if (e.message() == "TsRequest") co_return custom_error("TsRequest", std::move(e));
        co_return custom_error("Credssp server error", std::move(e));
      }
    }
  }
}

}  // namespace

asio::awaitable<base::Result<BeginResult>> accept_begin(Transport& transport, Acceptor& acceptor) {
  while (!acceptor.reached_security_upgrade()) {
    auto st = co_await single_step(transport, acceptor);
    if (!st) co_return std::move(st).take_error();
  }
  co_return acceptor.security() == 0 ? BeginResult::Continue : BeginResult::ShouldUpgrade;
}

asio::awaitable<base::Status> accept_credssp(Transport& transport, Acceptor& acceptor,
                                             base::ByteView server_public_key) {
  if (!acceptor.should_perform_credssp()) co_return base::Status{};
  auto outcome = co_await credssp_loop(transport, acceptor, server_public_key);
  if (acceptor.selected_protocol() & rdp::core::kProtocolHybridEx) {
    std::uint32_t result = outcome ? kAuthzSuccess : kAuthzAccessDenied;
    KX_TRACE(kTarget, "HYBRID_EX", kv("result", result));
    base::ByteWriter w;
    w.u32le(result);
    auto st = co_await transport.write_all(w.buffer());
    if (!st && outcome) co_return custom_error("write all", std::move(st).take_error());
  }
  if (!outcome) co_return outcome;
  acceptor.mark_credssp_as_done();
  co_return base::Status{};
}

asio::awaitable<base::Result<AcceptorResult>> accept_finalize(Transport& transport, Acceptor& acceptor) {
  for (;;) {
    if (auto result = acceptor.get_result()) co_return std::move(*result);
    auto st = co_await single_step(transport, acceptor);
    if (!st) co_return std::move(st).take_error();
  }
}

std::string auth_failure_reason(const base::Error& e) {
  return fmt::format("[{}] {}", sequence_context(e), sequence_kind_text(e));
}

}  // namespace tessel::acceptor
