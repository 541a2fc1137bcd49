// Drives the real kx-rdp binary through pipes: the connection line, command lines and events
// byte for byte, exit statuses, the command reader's ordering and back-pressure, and logging.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/client/child_process.hpp"

namespace {

using kx_rdp_test::run_child;

const std::string kClient = KX_RDP_BINARY;
// The same program with its test seams read from the environment.
const std::string kHooked = KX_RDP_HOOKED_BINARY;

// A loopback port nothing listens on: bound once, then released.
int closed_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

std::string connect_line(int port, const std::string& extra = "") {
  return R"({"host":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"username":"alice","password":"s3cret-pw","width":800,"height":600)" + extra + "}";
}

std::string input_error(const std::string& message) {
  return R"({"event":"error","stage":"input","message":")" + message + "\"}\n";
}

std::string command_error(const std::string& message) {
  return R"({"event":"error","stage":"command","message":"命令不合法: )" + message + "\"}\n";
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/kx-rdp-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The descriptions the drain session logged for the commands it took, in order.
std::vector<std::string> drained_commands(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  const std::string marker = "kx_rdp::driver: command seq=";
  while (std::getline(in, line)) {
    auto at = line.find(marker);
    if (at == std::string::npos) continue;
    auto c = line.find("command=\"", at + marker.size());
    if (c == std::string::npos) continue;
    std::string d = line.substr(c + 9);
    if (!d.empty() && d.back() == '"') d.pop_back();
    out.push_back(d);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The connection line: one process per case.

struct ConnectCase {
  const char* name;
  std::string input;
  std::string events;
  int status;
};

TEST(ClientBinary, ConnectionLineTable) {
  const int port = closed_port();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::vector<ConnectCase> cases = {
      {"no input at all", "", input_error("没有收到连接参数"), 2},
      {"empty first line", "\n",
       input_error("连接参数不是合法 JSON: EOF while parsing a value at line 1 column 0"), 2},
      {"only spaces", "   \t \n",
       input_error("连接参数不是合法 JSON: EOF while parsing a value at line 1 column 0"), 2},
      {"not valid UTF-8", "{\"host\":\"\xff\"}\n", input_error("没有收到连接参数"), 2},
      {"missing port",
       R"({"host":"h","username":"u","password":"p","width":1,"height":1})"
       "\n",
       input_error("连接参数不是合法 JSON: missing field `port` at line 1 column 63"), 2},
      {"domain null", connect_line(1, R"(,"domain":null)") + "\n",
       input_error(
           "连接参数不是合法 JSON: invalid type: null, expected a string at line 1 column 109"),
       2},
      {"duplicate host",
       R"({"host":"a","host":"b"})"
       "\n",
       input_error("连接参数不是合法 JSON: duplicate field `host` at line 1 column 18"), 2},
      {"port out of range",
       R"({"host":"a","port":70000})"
       "\n",
       input_error("连接参数不是合法 JSON: invalid value: integer `70000`, expected u16 at line 1 "
                   "column 24"),
       2},
      {"port negative",
       R"({"port":-1})"
       "\n",
       input_error(
           "连接参数不是合法 JSON: invalid value: integer `-1`, expected u16 at line 1 column 10"),
       2},
      {"h264 wrong type",
       R"({"h264":"yes"})"
       "\n",
       input_error(
           R"(连接参数不是合法 JSON: invalid type: string \"yes\", expected a boolean at line 1 column 13)"),
       2},
      {"drive not an object",
       R"({"drive":5})"
       "\n",
       input_error("连接参数不是合法 JSON: invalid type: integer `5`, expected struct Drive at "
                   "line 1 column 10"),
       2},
      {"drive without path",
       R"({"drive":{"name":"D"}})"
       "\n",
       input_error("连接参数不是合法 JSON: missing field `path` at line 1 column 21"), 2},
      {"an array", "[1]\n",
       input_error("连接参数不是合法 JSON: invalid type: sequence, expected struct Connect at line "
                   "1 column 0"),
       2},
      {"two objects", connect_line(1) + "{}\n",
       input_error("连接参数不是合法 JSON: trailing characters at line 1 column 97"), 2},
      {"longer than 64 MiB", std::string((std::size_t{64} << 20) + 1, ' ') + "\n",
       input_error("连接参数不是合法 JSON: line longer than 67108864 bytes"), 2},
      {"syntax error",
       R"({"host" "a"})"
       "\n",
       input_error("连接参数不是合法 JSON: expected `:` at line 1 column 9"), 2},
      {"unreachable host", connect_line(port) + "\n",
       R"({"event":"error","stage":"session","message":"TCP 连接 )" + addr +
           R"( 失败: Connection refused"})"
           "\n",
       1},
      {"unreachable, drive null and unknown keys, no line break",
       connect_line(port, R"(,"drive":null,"zoom":[1])"),
       R"({"event":"error","stage":"session","message":"TCP 连接 )" + addr +
           R"( 失败: Connection refused"})"
           "\n",
       1},
      {"unreachable, white space around, CRLF", "\xe3\x80\x80 " + connect_line(port) + " \r\n",
       R"({"event":"error","stage":"session","message":"TCP 连接 )" + addr +
           R"( 失败: Connection refused"})"
           "\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_child(kClient, c.input);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, c.events);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.find("s3cret-pw"), std::string::npos);
  }
}

// A server that accepts TCP and then says nothing: the X.224 step runs out of time and the
// attempt fails with the time-limit error (the limit shortened through the test hook).
TEST(ClientBinary, StalledServerGivesTheTimeLimitError) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 4), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  auto start = std::chrono::steady_clock::now();
  auto r = run_child(kHooked, connect_line(ntohs(a.sin_port)) + "\n",
                     {{"KX_RDP_TEST_STEP_TIMEOUT_MS", "700"}});
  auto took = std::chrono::steady_clock::now() - start;
  close(s);
  EXPECT_EQ(
      r.out,
      R"({"event":"error","stage":"session","message":"X.224 协商失败: timed out after 700 ms"})"
      "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(took, std::chrono::seconds(5));
}

// The same with the real bound of 30 s: the error comes within it (and not much later).
TEST(ClientBinary, StalledServerIsGivenUpAfterThirtySeconds) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 4), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  auto start = std::chrono::steady_clock::now();
  auto r = run_child(kClient, connect_line(ntohs(a.sin_port)) + "\n", {}, 60000);
  auto took = std::chrono::steady_clock::now() - start;
  close(s);
  EXPECT_EQ(
      r.out,
      R"({"event":"error","stage":"session","message":"X.224 协商失败: timed out after 30 s"})"
      "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_GE(took, std::chrono::seconds(29));
  EXPECT_LT(took, std::chrono::seconds(33));
}

// A server that closes the connection at once: the negotiation fails with the end of stream.
TEST(ClientBinary, ServerThatHangsUpFailsTheNegotiation) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 4), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread server([s] {
    int c = accept(s, nullptr, nullptr);
    if (c >= 0) close(c);
  });
  auto r = run_child(kClient, connect_line(ntohs(a.sin_port)) + "\n");
  server.join();
  close(s);
  EXPECT_EQ(r.out.rfind(R"({"event":"error","stage":"session","message":"X.224 协商失败: )", 0), 0u)
      << r.out;
  EXPECT_EQ(r.status, 1);
}

// ---------------------------------------------------------------------------------------------
// Command lines: one process reads them all; each bad line yields its error event in order and
// reading goes on; the accepted ones reach the session in order.

struct CommandCase {
  std::string line;
  std::string event;     // expected event line; empty when the command is accepted or skipped
  std::string accepted;  // the session's description of the accepted command; empty otherwise
};

TEST(ClientBinary, CommandLineTable) {
  const std::vector<CommandCase> cases = {
      {R"({"cmd":"key","scancode":30,"down":true})", "", "key"},
      {R"({"cmd":"mouse","x":10,"y":20,"buttons":0})", "", "mouse x=10 y=20 buttons=0 wheel=0"},
      {R"({"scancode":30,"cmd":"key","down":false})", "", "key"},
      {R"({"cmd":"Quit"})",
       command_error(
           "unknown variant `Quit`, expected one of `key`, `mouse`, `resize`, `ack`, `clipboard`, "
           "`clipboardimage`, `clipboardfiles`, `clipboardpeerfiles`, `filedata`, `h264ack`, "
           "`mic`, "
           "`quit` at line 1 column 13"),
       ""},
      {R"({"cmd":"key","scancode":256,"down":true})",
       command_error("invalid value: integer `256`, expected u8"), ""},
      {R"({"cmd":"mouse","x":-1,"y":0,"buttons":0})",
       command_error("invalid value: integer `-1`, expected u16"), ""},
      {R"({"cmd":"mouse","x":1.0,"y":0,"buttons":0})",
       command_error("invalid type: floating point `1.0`, expected u16"), ""},
      {R"({"cmd":"clipboard"})", command_error("missing field `text`"), ""},
      {R"({"cmd":"filedata","stream":7})", "", "filedata stream=7 data=none"},
      {R"({"cmd":"filedata","stream":7,"data":null})", "", "filedata stream=7 data=none"},
      {"   ", "", ""},
      {"", "", ""},
      {R"({"cmd":"ack"}{"cmd":"ack"})", command_error("trailing characters at line 1 column 14"),
       ""},
      {R"({"cmd":"mouse","x":1,"y":2,"buttons":3,"wheel":-120})", "",
       "mouse x=1 y=2 buttons=3 wheel=-120"},
      {R"({"cmd":"mouse","x":1,"y":2,"buttons":3,"wheel":40000})",
       command_error("invalid value: integer `40000`, expected i16"), ""},
      {R"({"cmd":"mouse","x":1,"y":2,"buttons":3,"wheel":1e2})",
       command_error("invalid type: floating point `100.0`, expected i16"), ""},
      {R"({"cmd":"key","scancode":30,"scancode":31,"down":true})",
       command_error("duplicate field `scancode`"), ""},
      {R"({"cmd":"ack","cmd":"ack"})", command_error("duplicate field `cmd` at line 1 column 18"),
       ""},
      {R"({"x":1})", command_error("missing field `cmd` at line 1 column 7"), ""},
      {R"({"cmd":5})",
       command_error("invalid type: integer `5`, expected variant identifier at line 1 column 8"),
       ""},
      {R"({"cmd":{}})",
       command_error("invalid type: map, expected variant identifier at line 1 column 7"), ""},
      {"[1,2]",
       command_error(
           "invalid type: sequence, expected internally tagged enum Command at line 1 column 0"),
       ""},
      {R"("hello")",
       command_error(
           R"(invalid type: string \"hello\", expected internally tagged enum Command at line 1 column 7)"),
       ""},
      {R"({"cmd":"key")", command_error("EOF while parsing an object at line 1 column 12"), ""},
      {"not json", command_error("expected ident at line 1 column 2"), ""},
      {"{\"cmd\":\"clipboard\",\"text\":\"\xe4\xbd\xa0\xe5\xa5\xbd\\n\"}", "", "clipboard 7 bytes"},
      // Payloads stay base64 text here; the features that use them decode and judge them.
      {R"({"cmd":"mic","data":"AAA"})", "", "mic 3 bytes"},
      {R"({"cmd":"clipboardimage","png":"iVBORw0KGgo"})", "", "clipboardimage 11 bytes"},
      {R"({"cmd":"clipboardimage","png":5})",
       command_error("invalid type: integer `5`, expected a string"), ""},
      {R"({"cmd":"clipboardfiles","paths":["/a","/b"]})", "", "clipboardfiles 2 paths"},
      {R"({"cmd":"clipboardfiles","paths":"/a"})",
       command_error(R"(invalid type: string \"/a\", expected a sequence)"), ""},
      {R"({"cmd":"clipboardpeerfiles","entries":[{"path":["a","b.txt"]}]})", "",
       "clipboardpeerfiles 1 entries"},
      {R"({"cmd":"clipboardpeerfiles","entries":[{"dir":true}]})",
       command_error("missing field `path`"), ""},
      {R"({"cmd":"clipboardpeerfiles","entries":[{"path":["a"],"mtime":-5}]})",
       command_error("invalid value: integer `-5`, expected u64"), ""},
      {R"({"cmd":"key","scancode":"30","down":true})",
       command_error(R"(invalid type: string \"30\", expected u8)"), ""},
      {R"({"cmd":"key","scancode":30,"down":1})",
       command_error("invalid type: integer `1`, expected a boolean"), ""},
      {R"({"cmd":"resize","width":1920,"height":1080})", "", "resize 1920x1080"},
      {R"({"cmd":"resize","width":1920,"height":null})",
       command_error("invalid type: null, expected u16"), ""},
      {R"({"cmd":"h264ack","anything":[1,2,{"a":1}]})", "", "h264ack"},
      {R"({"cmd":"filedata","stream":4294967296})",
       command_error("invalid value: integer `4294967296`, expected u32"), ""},
      {"\xff\xfe{\"cmd\":\"ack\"}", command_error("invalid UTF-8 at line 1 column 1"), ""},
      {"\xe3\x80\x80{\"cmd\":\"ack\"}\xc2\xa0", "", "ack"},
      {"{\"cmd\":\"ack\"}\r", "", "ack"},
      {R"({"cmd":"key","scancode":01,"down":true})",
       command_error("invalid number at line 1 column 26"), ""},
      {R"({"cmd":"clipboard","text":"a\qb"})", command_error("invalid escape at line 1 column 30"),
       ""},
      {R"({"cmd":"mic","data":"\ud800"})",
       command_error("lone leading surrogate in hex escape at line 1 column 27"), ""},
      {R"({"cmd":"clipboard","text":"x"} trailing)",
       command_error("trailing characters at line 1 column 32"), ""},
      {R"({"cmd":"quit","reason":"x"})", "", "quit"},
  };
  TempDir dir;
  std::string input = connect_line(1) + "\n";
  std::string events;
  std::vector<std::string> accepted;
  for (const auto& c : cases) {
    input += c.line + "\n";
    events += c.event;
    if (!c.accepted.empty()) accepted.push_back(c.accepted);
  }
  auto log = dir.path / "client.log";
  auto r = run_child(kHooked, input,
                     {{"KX_RDP_TEST_SESSION", "drain"},
                      {"KX_RDP_LOG", "kx_rdp::driver=debug"},
                      {"KX_RDP_LOG_FILE", log.string()}});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  // Line by line first, for readable failures; then the whole output byte for byte.
  std::istringstream got(r.out), want(events);
  for (std::string g, w; std::getline(want, w);) {
    ASSERT_TRUE(std::getline(got, g)) << "missing event: " << w;
    EXPECT_EQ(g, w);
  }
  EXPECT_EQ(r.out, events);
  EXPECT_EQ(drained_commands(read_file(log)), accepted);
}

// A line of more than 64 MiB is refused with an error event; the next line is read normally.
TEST(ClientBinary, OverlongCommandLineIsRefused) {
  TempDir dir;
  auto log = dir.path / "client.log";
  std::string input = connect_line(1) + "\n";
  input.append((std::size_t{64} << 20) + 1, 'a');
  input += "\n{\"cmd\":\"resize\",\"width\":640,\"height\":480}\n";
  auto r = run_child(kHooked, input,
                     {{"KX_RDP_TEST_SESSION", "drain"},
                      {"KX_RDP_LOG", "kx_rdp::driver=debug"},
                      {"KX_RDP_LOG_FILE", log.string()}});
  EXPECT_EQ(r.out, command_error("line longer than 67108864 bytes"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(drained_commands(read_file(log)), std::vector<std::string>{"resize 640x480"});
}

// Three hundred commands written in one go behind the connection line while the client is
// still "connecting": 256 wait in the queue, the reader waits with the next, and every command
// reaches the session in order.
TEST(ClientBinary, ThreeHundredCommandsDuringStartAreReadInOrder) {
  TempDir dir;
  auto log = dir.path / "client.log";
  std::string input = connect_line(1) + "\n";
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) {
    input += R"({"cmd":"mouse","x":)" + std::to_string(i) + R"(,"y":)" + std::to_string(299 - i) +
             R"(,"buttons":0})"
             "\n";
    want.push_back("mouse x=" + std::to_string(i) + " y=" + std::to_string(299 - i) +
                   " buttons=0 wheel=0");
  }
  auto r = run_child(kHooked, input,
                     {{"KX_RDP_TEST_SESSION", "drain:300"},
                      {"KX_RDP_LOG", "error,kx_rdp=debug"},
                      {"KX_RDP_LOG_FILE", log.string()}});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  std::string text = read_file(log);
  EXPECT_EQ(drained_commands(text), want);
  // The reader read the 257th line, found the queue full and read no further line until the
  // session had started taking commands.
  auto at = [&](const std::string& s) { return text.find(s); };
  auto read257 = at("kx_rdp::stdin_reader: command read seq=257 ");
  auto full = at("command queue full; reader waits");
  auto read258 = at("kx_rdp::stdin_reader: command read seq=258 ");
  auto first_taken = at("kx_rdp::driver: command seq=1 ");
  ASSERT_NE(read257, std::string::npos);
  ASSERT_NE(full, std::string::npos);
  ASSERT_NE(read258, std::string::npos);
  ASSERT_NE(first_taken, std::string::npos);
  EXPECT_LT(read257, full);
  EXPECT_LT(full, first_taken);
  // Line 258 was read only once the session (which waits 300 ms) took the first command.
  auto micros_of_day = [&](std::size_t pos) {
    std::size_t line_start = text.rfind('\n', pos);
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    std::string ts = text.substr(line_start + 11, 15);  // hh:mm:ss.uuuuuu
    return ((std::stoll(ts.substr(0, 2)) * 60 + std::stoll(ts.substr(3, 2))) * 60 +
            std::stoll(ts.substr(6, 2))) *
               1000000 +
           std::stoll(ts.substr(9, 6));
  };
  long long gap = micros_of_day(read258) - micros_of_day(read257);
  if (gap < 0) gap += 86400LL * 1000000;
  EXPECT_GE(gap, 200000) << "the reader went on while the queue was full";
}

// The shipped program has no test seams: with the stand-in's variable set it still connects
// (here to a port where nothing listens), and the step time limit stays its own 30 s.
TEST(ClientBinary, ShippedProgramHasNoTestSeams) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  // Bound but not listening: a connection is refused.
  auto refused = run_child(kClient, connect_line(port) + "\n", {{"KX_RDP_TEST_SESSION", "drain"}});
  EXPECT_EQ(refused.status, 1);
  const std::string want = R"({"event":"error","stage":"session","message":"TCP 连接 127.0.0.1:)" +
                           std::to_string(port) + " 失败: ";
  EXPECT_EQ(refused.out.rfind(want, 0), 0u) << refused.out;
  // Listening but silent: no time limit of 700 ms.
  ASSERT_EQ(listen(s, 4), 0);
  auto stalled =
      run_child(kClient, connect_line(port) + "\n", {{"KX_RDP_TEST_STEP_TIMEOUT_MS", "700"}}, 4000);
  close(s);
  EXPECT_TRUE(stalled.timed_out);
  EXPECT_EQ(stalled.out, "");
}

// A connection line without a line break and then the end of input: the line is used, the queue
// closes at once and the session ends as after "quit".
TEST(ClientBinary, ConnectionLineWithoutLineBreakThenEnd) {
  auto r = run_child(kHooked, connect_line(1), {{"KX_RDP_TEST_SESSION", "drain"}});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
}

TEST(ClientBinary, LogFileOnlyWithLogFilter) {
  TempDir dir;
  auto file = dir.path / "unused.log";
  auto r =
      run_child(kClient, connect_line(closed_port()) + "\n", {{"KX_RDP_LOG_FILE", file.string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(r.err, "");
}

TEST(ClientBinary, LogFileInMissingFolderLogsToStandardError) {
  TempDir dir;
  auto file = dir.path / "missing" / "client.log";
  auto r = run_child(kClient, connect_line(closed_port()) + "\n",
                     {{"KX_RDP_LOG", "info,bogus=loud"}, {"KX_RDP_LOG_FILE", file.string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("INFO kx_rdp::main: connection line read"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("bogus=loud"), std::string::npos) << "invalid directive noted";
  EXPECT_EQ(r.err.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(r.err.find("alice"), std::string::npos);
}

TEST(ClientBinary, LogFileIsAppendedNotTruncated) {
  TempDir dir;
  auto file = dir.path / "client.log";
  { std::ofstream(file) << "earlier line\n"; }
  auto r = run_child(kClient, connect_line(closed_port()) + "\n",
                     {{"KX_RDP_LOG", "debug"}, {"KX_RDP_LOG_FILE", file.string()}});
  EXPECT_EQ(r.status, 1);
  std::string text = read_file(file);
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u);
  EXPECT_NE(text.find("kx_rdp::main: connection line read"), std::string::npos);
  EXPECT_EQ(text.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(text.find("\x1b["), std::string::npos) << "no colour escapes";
}

TEST(ClientBinary, LogFileIsCreatedForItsOwnerOnly) {
  TempDir dir;
  auto file = dir.path / "client.log";
  auto r = run_child(kClient, connect_line(closed_port()) + "\n",
                     {{"KX_RDP_LOG", "debug"}, {"KX_RDP_LOG_FILE", file.string()}});
  EXPECT_EQ(r.status, 1);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Standard output that cannot be written ends the process at once with its own status (3).
TEST(ClientBinary, UnwritableStandardOutputEndsTheProcess) {
  std::string cmd = "printf '' | '" + kClient + "' 1>&- 2>/dev/null";
  int st = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 3);
}

}  // namespace
