// The guard's audit events through the server's real logging set-up: one JSON object per
// event in the audit file in a temporary directory, keys in the fixed order, client texts
// sanitised; and the same events in the human-readable main log.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/base/env.hpp"
#include "common/base/log.hpp"
#include "server/src/auth_guard.hpp"
#include "server/src/logging.hpp"

namespace quorix::auth_guard {
namespace {

using namespace std::chrono_literals;
using tessel::ConnectDecision;
using tessel::PeerAddress;
namespace fs = std::filesystem;

std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

std::vector<std::string> keys(std::vector<std::string> rest) {
  std::vector<std::string> k = {"timestamp",      "level", "schema_version",
                                "quorix_version", "host",  "event"};
  k.insert(k.end(), rest.begin(), rest.end());
  k.push_back("target");
  return k;
}

TEST(AuditFile, OneJsonObjectPerEvent) {
  char tmpl[] = "/tmp/kx-guard-audit-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root(tmpl);
  base::env::clear_overlay();

  quorix::logging::Options opts;
  opts.log_dir = root / "logs";
  opts.audit_file = (root / "audit").string() + "/";
  quorix::logging::init(opts);
  const fs::path audit_path = root / "audit" / "quorix-audit.log";
  ASSERT_TRUE(fs::exists(audit_path));

  base::ManualClock clock;
  GuardLimits limits;
  limits.max_attempts = 2;
  AuthGuard g(limits, clock);
  const PeerAddress p{*tessel::IpAddress::parse("192.0.2.44"), 51515};
  const std::string long_name = "name\twith \"quotes\"\n" + std::string(300, 'x');

  ASSERT_EQ(g.on_connect(p), ConnectDecision::Accept);           // accept
  g.on_auth(p, {false, "[Credssp server error] custom error"});  // auth
  base::Error err("Credssp server error");
  g.on_disconnect(p, 1500ms, &err);                                           // disconnect
  ASSERT_EQ(g.on_connect(p), ConnectDecision::Accept);                        // accept
  g.on_auth(p, {true, std::nullopt});                                         // auth
  g.on_fingerprint(p, {long_name, 0x00080004, 19045, "WINDOWS/WINDOWS_NT"});  // fingerprint
  ASSERT_EQ(g.on_connect(p), ConnectDecision::Refuse);                        // reject
  const PeerAddress q{*tessel::IpAddress::parse("192.0.2.45"), 1};
  for (int i = 0; i < 5; ++i) g.record_outcome(clock.now(), q.ip, true);
  ASSERT_EQ(g.on_connect(q), ConnectDecision::Refuse);  // reject

  auto lines = read_lines(audit_path);
  ASSERT_EQ(lines.size(), 8u);
  std::vector<nlohmann::ordered_json> ev;
  for (const auto& line : lines) {
    ev.push_back(nlohmann::ordered_json::parse(line, nullptr, false));
    ASSERT_FALSE(ev.back().is_discarded()) << line;
    EXPECT_EQ(ev.back()["target"], "quorix::audit");
    EXPECT_EQ(ev.back()["schema_version"], 1);
    EXPECT_EQ(ev.back()["quorix_version"], "0.9.11");
    EXPECT_EQ(ev.back()["host"], host_name());
  }

  EXPECT_EQ(keys_of(ev[0]), keys({"src_ip", "src_port"}));
  EXPECT_EQ(ev[0]["event"], "accept");
  EXPECT_EQ(ev[0]["level"], "INFO");
  EXPECT_EQ(ev[0]["src_ip"], "192.0.2.44");
  EXPECT_EQ(ev[0]["src_port"], 51515);

  EXPECT_EQ(keys_of(ev[1]), keys({"src_ip", "src_port", "outcome", "reason"}));
  EXPECT_EQ(ev[1]["level"], "WARN");
  EXPECT_EQ(ev[1]["outcome"], "did_not_complete");
  EXPECT_EQ(ev[1]["reason"], "[Credssp server error] custom error");

  EXPECT_EQ(keys_of(ev[2]), keys({"src_ip", "src_port", "duration_ms", "outcome"}));
  EXPECT_EQ(ev[2]["event"], "disconnect");
  EXPECT_EQ(ev[2]["duration_ms"], 1500);
  EXPECT_EQ(ev[2]["outcome"], "failure");

  EXPECT_EQ(keys_of(ev[4]), keys({"src_ip", "src_port", "outcome"}));
  EXPECT_EQ(ev[4]["outcome"], "success");

  EXPECT_EQ(keys_of(ev[5]),
            keys({"src_ip", "src_port", "client_name", "rdp_version", "client_build", "platform"}));
  EXPECT_EQ(ev[5]["event"], "fingerprint");
  EXPECT_EQ(ev[5]["client_name"], sanitize_client_field(long_name));
  EXPECT_EQ(ev[5]["client_name"].get<std::string>().size(), 200u);
  EXPECT_EQ(ev[5]["rdp_version"], "0x80004");
  EXPECT_EQ(ev[5]["client_build"], 19045);
  EXPECT_EQ(ev[5]["platform"], "WINDOWS/WINDOWS_NT");

  EXPECT_EQ(keys_of(ev[6]), keys({"reason", "src_ip", "window_attempts"}));
  EXPECT_EQ(ev[6]["reason"], "rate_limit");
  EXPECT_EQ(ev[6]["window_attempts"], 2);

  EXPECT_EQ(keys_of(ev[7]), keys({"reason", "src_ip", "retry_after_secs"}));
  EXPECT_EQ(ev[7]["reason"], "lockout");
  EXPECT_EQ(ev[7]["src_ip"], "192.0.2.45");
  EXPECT_EQ(ev[7]["retry_after_secs"], 30);

  // The human-readable log carries the same events, one line each.
  int audit_lines = 0;
  for (const auto& line : read_lines(root / "logs" / "quorix.log")) {
    if (line.find(" quorix::audit: ") != std::string::npos) ++audit_lines;
  }
  EXPECT_EQ(audit_lines, 8);

  base::log::set_sink(nullptr);
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace quorix::auth_guard
