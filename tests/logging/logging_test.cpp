// The logging subscriber: line formats, the audit JSON key order, the filter, where output and
// the audit file go, colour under a real pty, init's first lines and fatal errors in the log.
#include "server/src/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "common/base/env.hpp"
#include "tests/logging/test_util.hpp"

namespace quorix::logging {
namespace {

using base::log::Event;
using base::log::Field;
using base::log::kv;
using base::log::Level;
using test::lines_of;
using test::read_file;
using test::TempDir;

// 2026-12-21T14:05:09.000042Z
constexpr std::int64_t kT = 1797861909000042;

TEST(Format, HumanLine) {
  Field fields[] = {kv("peer", "127.0.0.1:5000"), kv("bytes", 42), kv("ok", true), kv("ratio", 0.5),
                    kv("why", "two words"),       kv("neg", -3)};
  Event e{Level::Info, "quorix::capture", "stream started", fields};
  EXPECT_EQ(format_human(e, kT, false),
            "2026-12-21T14:05:09.000042Z  INFO quorix::capture: stream started peer=127.0.0.1:5000 "
            "bytes=42 "
            "ok=true ratio=0.5 why=\"two words\" neg=-3\n");
  Event w{Level::Warn, "t", "", {}};
  EXPECT_EQ(format_human(w, kT, false), "2026-12-21T14:05:09.000042Z  WARN t:\n");
  Event err{Level::Error, "t", "x", {}};
  EXPECT_EQ(format_human(err, kT, false), "2026-12-21T14:05:09.000042Z ERROR t: x\n");

  // Outside text cannot forge a second line.
  Field evil[] = {kv("user", "bob\n2026-01-01T00:00:00Z  INFO forged")};
  Event inj{Level::Info, "quorix::audit", "line\r\nbreak", evil};
  auto line = format_human(inj, kT, false);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_NE(line.find("line\\r\\nbreak"), std::string::npos);

  auto coloured = format_human(e, kT, true);
  EXPECT_NE(coloured.find("\x1b[32m INFO\x1b[0m"), std::string::npos);
  EXPECT_EQ(format_human(e, kT, false).find('\x1b'), std::string::npos);
}

TEST(Format, TimestampIsRfc3339Utc) {
  EXPECT_EQ(format_timestamp(0), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(format_timestamp(kT), "2026-12-21T14:05:09.000042Z");
  EXPECT_EQ(format_timestamp(951782400123456), "2000-02-29T00:00:00.123456Z");
}

TEST(Format, AuditJsonKeyOrderAndTypes) {
  Field fields[] = {kv("event", "reject"), kv("peer", "10.0.0.9"), kv("port", 51234),
                    kv("locked", true),    kv("score", 1.25),      kv("quote", "a\"b\\c\n")};
  Event e{Level::Warn, "quorix::audit", "peer rejected", fields};
  std::string line = format_audit_json(e, kT);
  EXPECT_EQ(
      line,
      "{\"timestamp\":\"2026-12-21T14:05:09.000042Z\",\"level\":\"WARN\",\"message\":\"peer "
      "rejected\","
      "\"event\":\"reject\",\"peer\":\"10.0.0.9\",\"port\":51234,\"locked\":true,\"score\":1.25,"
      "\"quote\":\"a\\\"b\\\\c\\n\",\"target\":\"quorix::audit\"}\n");
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["quote"], "a\"b\\c\n");
  EXPECT_TRUE(j["port"].is_number_integer());

  // No message: no "message" key. Non-finite numbers become null so the line stays JSON.
  Field odd[] = {kv("x", std::numeric_limits<double>::infinity()),
                 kv("ctl", std::string("\x01", 1))};
  Event m{Level::Info, "quorix::audit", "", odd};
  auto l2 = format_audit_json(m, kT);
  EXPECT_EQ(l2,
            "{\"timestamp\":\"2026-12-21T14:05:09.000042Z\",\"level\":\"INFO\",\"x\":null,"
            "\"ctl\":\"\\u0001\",\"target\":\"quorix::audit\"}\n");
  EXPECT_TRUE(nlohmann::json::accept(l2));
}

TEST(Filter, BuiltInAndParsedDirectives) {
  struct Case {
    std::string filter;  // "" = built in (not verbose), "-v" = built in verbose
    Level level;
    std::string target;
    bool enabled;
  };
  const Case cases[] = {
      {"", Level::Info, "quorix::capture", true},
      {"", Level::Debug, "quorix::capture", false},
      {"", Level::Warn, "tessel_server::server", false},
      {"", Level::Error, "tessel_server::server", true},
      {"", Level::Warn, "tessel_server::encoder::rfx", false},
      {"", Level::Info, "tessel_server::servers", true},  // a different module, not a child
      {"", Level::Warn, std::string(kTlsTarget), false},
      {"", Level::Info, "tessel_acceptor", true},
      {"-v", Level::Debug, "tessel_server::server", true},
      {"-v", Level::Trace, "quorix", false},
      {"warn", Level::Info, "quorix::capture", false},
      {"warn", Level::Warn, "quorix::capture", true},
      {"info,quorix::capture=trace", Level::Trace, "quorix::capture::sck", true},
      {"info,quorix::capture=trace", Level::Debug, "quorix::input", false},
      {"quorix=debug", Level::Debug, "quorix::input", true},
      {"quorix=debug", Level::Error, "tessel_server", false},  // no default: other targets off
      {"debug,quorix::audit=off", Level::Error, "quorix::audit", false},
      {" Error , quorix::h264 = DEBUG ", Level::Debug, "quorix::h264", true},
      {"quorix::clipboard", Level::Trace, "quorix::clipboard", true},
      {"warn,info", Level::Info, "x", true},  // the later default wins
  };
  for (const auto& c : cases) {
    Filter f = c.filter.empty()   ? Filter::built_in(false)
               : c.filter == "-v" ? Filter::built_in(true)
                                  : Filter::parse(c.filter).value();
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled) << c.filter << " " << c.target;
  }
  for (std::string bad :
       {"", " , ", "quorix=loud", "=info", "quorix[span]=info", "a b", "verbose!"})
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
}

TEST(Filter, EnvironmentVariableOverridesVerbose) {
  base::env::set_overlay({{std::string(kFilterVar), "warn"}});
  Filter f = Filter::from_env(true);
  EXPECT_FALSE(f.enabled(Level::Info, "quorix"));
  EXPECT_TRUE(f.enabled(Level::Warn, "quorix"));
  base::env::set_overlay({{std::string(kFilterVar), "quorix=???"}});
  Filter g = Filter::from_env(false);  // unparsable: the built-in filter
  EXPECT_TRUE(g.enabled(Level::Info, "quorix"));
  EXPECT_FALSE(g.enabled(Level::Info, "tessel_server::server"));
  base::env::clear_overlay();
}

TEST(AuditPath, Location) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string dir;
    std::string name;
  };
  const Case cases[] = {
      {"audit.jsonl", ".", "audit.jsonl"},
      {"/var/log/q/audit.jsonl", "/var/log/q", "audit.jsonl"},
      {"/var/log/q/", "/var/log/q/", "quorix-audit.log"},
      {dir.path().string(), dir.path().string(), "quorix-audit.log"},  // an existing directory
      {"logs/..", "logs/..", "quorix-audit.log"},
  };
  for (const auto& c : cases) {
    auto [d, n] = audit_location(c.path);
    EXPECT_EQ(d.string(), c.dir) << c.path;
    EXPECT_EQ(n, c.name) << c.path;
  }
}

TEST(AuditPath, SwitchAndDefaults) {
  struct Case {
    std::optional<std::string> audit_json;
    std::optional<std::string> audit_file;
    std::optional<std::string> log_dir;
    std::optional<std::string> home;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "/h", std::nullopt},
      {" YES ", std::nullopt, std::nullopt, "/h", "/h/Library/Logs/quorix-audit.log"},
      {"OFF", std::nullopt, std::nullopt, "/h", std::nullopt},
      {"0", std::nullopt, std::nullopt, "/h", std::nullopt},
      {"", std::nullopt, std::nullopt, "/h", std::nullopt},
      {"1", std::nullopt, "/logs", "/h", "/logs/quorix-audit.log"},
      {"1", std::nullopt, std::nullopt, std::nullopt, "./quorix-audit.log"},
      {"0", "/x/a.log", std::nullopt, "/h", "/x/a.log"},  // an explicit file wins over the switch
      {std::string("\xff", 1), std::nullopt, std::nullopt, "/h", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.audit_json)
      base::env::set_overlay({{"QUORIX_AUDIT_JSON", *c.audit_json}});
    else
      base::env::clear_overlay();
    ::unsetenv("QUORIX_AUDIT_JSON");
    Options o;
    o.audit_file = c.audit_file;
    if (c.log_dir) o.log_dir = *c.log_dir;
    Environment env;
    env.stdout_is_terminal = true;  // the terminal does not matter for the audit file
    env.home = c.home;
    EXPECT_EQ(resolve_audit_path(o, env), c.expected) << c.audit_json.value_or("<unset>");
  }
  base::env::clear_overlay();
}

// Runs build() with the given environment and returns the subscriber; stderr lines land in a pipe.
struct Built {
  std::unique_ptr<Subscriber> sub;
  std::string err;
};

Built build_with(const Options& o, Environment env) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  env.stderr_fd = p[1];
  Built b{build(o, env), ""};
  ::close(p[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) b.err.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  return b;
}

TEST(Subscriber, OutputSelection) {
  TempDir home;
  base::env::clear_overlay();
  {
    // A terminal without a log directory: standard output, no quorix.log anywhere.
    Environment env;
    env.stdout_is_terminal = true;
    env.home = home.path().string();
    auto b = build_with({}, env);
    EXPECT_EQ(b.sub->main_file(), nullptr);
    EXPECT_TRUE(b.sub->colour());
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Library"));
    env.no_color = true;
    EXPECT_FALSE(build_with({}, env).sub->colour());
  }
  {
    // Redirected with HOME: ~/Library/Logs/quorix.log, never colour.
    Environment env;
    env.home = home.path().string();
    auto b = build_with({}, env);
    ASSERT_NE(b.sub->main_file(), nullptr);
    EXPECT_FALSE(b.sub->colour());
    EXPECT_TRUE(std::filesystem::exists(home.path() / "Library/Logs/quorix.log"));
    EXPECT_EQ(b.err, "");
  }
  {
    // Redirected without HOME: standard output, and no colour since it is not a terminal.
    Environment env;
    auto b = build_with({}, env);
    EXPECT_EQ(b.sub->main_file(), nullptr);
    EXPECT_FALSE(b.sub->colour());
  }
  {
    // A log directory that cannot be created falls back to standard output with a note.
    std::ofstream(home.path() / "plainfile") << "x";
    Options o;
    o.log_dir = home.path() / "plainfile" / "sub";
    auto b = build_with(o, {});
    EXPECT_EQ(b.sub->main_file(), nullptr);
    EXPECT_EQ(b.err.rfind("quorix: cannot create log dir \"" + o.log_dir->string() + "\": ", 0), 0u)
        << b.err;
    EXPECT_NE(b.err.find("; logging to stdout\n"), std::string::npos);
    Options a;
    a.audit_file = (home.path() / "plainfile" / "a.log").string();
    auto c = build_with(a, {});
    EXPECT_EQ(c.sub->audit_file(), nullptr);
    EXPECT_EQ(c.err.rfind("quorix: cannot open audit file \"" + *a.audit_file + "\": ", 0), 0u)
        << c.err;
    EXPECT_NE(c.err.find("; audit JSON disabled\n"), std::string::npos);
  }
}

TEST(Subscriber, AuditEventsReachTheAuditFileWhateverTheFilter) {
  TempDir dir;
  base::env::set_overlay({{std::string(kFilterVar), "error"}});
  Options o;
  o.log_dir = dir.path() / "logs";
  o.audit_file = (dir.path() / "audit" / "").string();  // a directory that does not exist yet
  auto b = build_with(o, {});
  base::env::clear_overlay();
  ASSERT_NE(b.sub->audit_file(), nullptr);
  Field f[] = {kv("event", "accept"), kv("peer", "127.0.0.1")};
  EXPECT_TRUE(b.sub->enabled(Level::Info, kAuditTarget));
  EXPECT_FALSE(b.sub->enabled(Level::Debug, kAuditTarget));
  b.sub->write(Event{Level::Info, kAuditTarget, "connection accepted", f});
  b.sub->write(Event{Level::Info, "quorix::other", "not audited", {}});
  b.sub->write(Event{Level::Error, kAuditTarget, "audited error", {}});
  auto audit = lines_of(read_file(dir.path() / "audit" / "quorix-audit.log"));
  ASSERT_EQ(audit.size(), 2u);
  auto j = nlohmann::json::parse(audit[0]);
  EXPECT_EQ(j["message"], "connection accepted");
  EXPECT_EQ(j["event"], "accept");
  EXPECT_EQ(j["target"], "quorix::audit");
  // The human output saw only the error (filter "error"), the audit event included.
  auto main = lines_of(read_file(dir.path() / "logs" / "quorix.log"));
  ASSERT_EQ(main.size(), 1u);
  EXPECT_NE(main[0].find("ERROR quorix::audit: audited error"), std::string::npos);
}

TEST(Subscriber, WritesToStandardOutputDescriptor) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Environment env;
  env.stdout_fd = p[1];
  auto b = build_with({}, env);
  b.sub->write(Event{Level::Info, "quorix::x", "hello", {}});
  b.sub->write(Event{Level::Debug, "quorix::x", "filtered out", {}});
  ::close(p[1]);
  char buf[1024];
  ssize_t n = ::read(p[0], buf, sizeof buf);
  ::close(p[0]);
  ASSERT_GT(n, 0);
  std::string out(buf, static_cast<std::size_t>(n));
  EXPECT_NE(out.find(" INFO quorix::x: hello\n"), std::string::npos);
  EXPECT_EQ(out.find("filtered"), std::string::npos);
}

// Runs `child` with standard output on a fresh pty and returns everything it wrote.
std::string run_on_pty(const std::function<void()>& child) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    child();
    ::_exit(0);
  }
  EXPECT_GT(pid, 0);
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    out.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  return out;
}

TEST(Subscriber, ColourOnlyOnTerminalAndWithoutNoColor) {
  struct Case {
    std::optional<std::string> no_color;
    bool colour;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"1", false}, {"", true}, {std::string("\xfe", 1), true}};
  for (const auto& c : cases) {
    std::string out = run_on_pty([&] {
      if (c.no_color)
        ::setenv("NO_COLOR", c.no_color->c_str(), 1);
      else
        ::unsetenv("NO_COLOR");
      ::unsetenv(std::string(kFilterVar).c_str());
      Environment env = Environment::current();
      if (!env.stdout_is_terminal) ::_exit(3);
      auto sub = build({}, env);
      sub->write(Event{Level::Warn, "quorix::tty", "on a terminal", {}});
    });
    EXPECT_NE(out.find("quorix::tty"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.colour) << c.no_color.value_or("<unset>");
  }
}

TEST(Init, FirstLinesNameTheFiles) {
  TempDir dir;
  base::env::clear_overlay();
  Options o;
  o.log_dir = dir.path();
  o.audit_file = (dir.path() / "audit.jsonl").string();
  init(o);
  KX_INFO("quorix::audit", "auth", kv("event", "auth"), kv("ok", false));
  auto main = lines_of(read_file(dir.path() / "quorix.log"));
  ASSERT_GE(main.size(), 3u);
  EXPECT_NE(main[0].find(" INFO quorix::logging: logging to rotating file (quorix.log) dir=" +
                         dir.path().string()),
            std::string::npos)
      << main[0];
  EXPECT_NE(main[1].find("JSON audit stream enabled (quorix::audit) audit_file=" + *o.audit_file),
            std::string::npos);
  auto audit = lines_of(read_file(dir.path() / "audit.jsonl"));
  ASSERT_EQ(audit.size(), 1u);
  auto j = nlohmann::json::parse(audit[0]);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(audit[0].rfind("{\"timestamp\":", 0), 0u);
}

// Runs `body` in a child process after init() with a log directory; returns the child's stderr.
std::string run_crashing_child(const std::filesystem::path& dir, const std::function<void()>& body,
                               int& status) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 2);
    Options o;
    o.log_dir = dir;
    init(o);
    body();
    ::_exit(0);
  }
  ::close(p[1]);
  std::string err;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  ::waitpid(pid, &status, 0);
  return err;
}

TEST(FatalHooks, UncaughtExceptionInThreadIsLoggedThenReported) {
  TempDir dir;
  int status = 0;
  std::string err = run_crashing_child(
      dir.path(), [] { std::thread([] { throw std::runtime_error("worker exploded"); }).join(); },
      status);
  EXPECT_TRUE(WIFSIGNALED(status));
  auto log = read_file(dir.path() / "quorix.log");
  EXPECT_NE(
      log.find(
          "ERROR quorix::logging: terminate called after throwing an exception: worker exploded"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("fatal signal"),
            std::string::npos);  // the abort that follows is not a second report
  EXPECT_NE(err.find("worker exploded"), std::string::npos) << err;  // the usual report
}

TEST(FatalHooks, FatalSignalAndFatalError) {
  TempDir dir;
  int status = 0;
  run_crashing_child(
      dir.path(), [] { ::raise(SIGSEGV); }, status);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_NE(
      read_file(dir.path() / "quorix.log").find("ERROR quorix::logging: fatal signal 11 (SEGV)"),
      std::string::npos);

  TempDir dir2;
  std::string err = run_crashing_child(
      dir2.path(), [] { fatal("virtual display mutex poisoned"); }, status);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_NE(read_file(dir2.path() / "quorix.log")
                .find("ERROR quorix::logging: virtual display mutex poisoned"),
            std::string::npos);
  EXPECT_NE(err.find("quorix: fatal: virtual display mutex poisoned"), std::string::npos);
}

}  // namespace
}  // namespace quorix::logging
