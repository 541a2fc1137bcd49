// The protocol module: commands and the connection line read into their values (defaults,
// nulls, widths), and every event written with its keys in order and the exact escaping.
#include "client/src/protocol.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace {

using namespace kx_rdp::protocol;

Command parse_ok(std::string_view line) {
  auto r = parse_command(line);
  EXPECT_TRUE(r.ok()) << line << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : Command{};
}

TEST(ProtocolCommands, DefaultsAndValues) {
  struct Case {
    const char* line;
    Command want;
  };
  using clipboard_files_entry = kx_rdp::clipboard_files::PeerEntry;
  const Case cases[] = {
      {R"({"cmd":"key","scancode":30,"down":true})", {Command::Key{30, false, true}}},
      {R"({"cmd":"key","scancode":255,"ext":true,"down":false})", {Command::Key{255, true, false}}},
      {R"({"cmd":"mouse","x":10,"y":20,"buttons":0})", {Command::Mouse{10, 20, 0, 0}}},
      {R"({"cmd":"mouse","x":65535,"y":0,"buttons":7,"wheel":-32768})",
       {Command::Mouse{65535, 0, 7, -32768}}},
      {R"({"cmd":"mouse","x":0,"y":0,"buttons":0,"wheel":32767})",
       {Command::Mouse{0, 0, 0, 32767}}},
      {R"({"cmd":"resize","width":1920,"height":1080})", {Command::Resize{1920, 1080}}},
      {R"({"cmd":"ack","x":[1,{"y":null}]})", {Command::Ack{}}},
      {R"({"cmd":"clipboard","text":"a\"b\\c\/d\u00e9\ud83d\ude00\n"})",
       {Command::Clipboard{"a\"b\\c/d\xc3\xa9\xf0\x9f\x98\x80\n"}}},
      {R"({"cmd":"clipboardimage","png":"iVBORw=="})", {Command::ClipboardImage{"iVBORw=="}}},
      {R"({"cmd":"clipboardfiles","paths":[]})", {Command::ClipboardFiles{}}},
      {R"({"cmd":"clipboardpeerfiles","entries":[{"path":["a","b"]},{"path":["c"],"dir":true,"size":18446744073709551615,"mtime":1700000000000},{"path":[],"mtime":null}]})",
       {Command::ClipboardPeerFiles{
           {clipboard_files_entry{{"a", "b"}, false, 0, std::nullopt},
            clipboard_files_entry{{"c"}, true, UINT64_MAX, 1700000000000ULL},
            clipboard_files_entry{{}, false, 0, std::nullopt}}}}},
      {R"({"cmd":"filedata","stream":4294967295,"data":"AQID"})",
       {Command::FileData{4294967295u, "AQID"}}},
      {R"({"cmd":"filedata","stream":7,"data":null})", {Command::FileData{7, std::nullopt}}},
      {R"({"cmd":"h264ack"})", {Command::H264Ack{}}},
      {R"({"cmd":"mic","data":""})", {Command::Mic{""}}},
      {R"({"cmd":"quit","reason":"x"})", {Command::Quit{}}},
      {" \t{ \"down\" : true , \"cmd\" : \"key\" , \"scancode\" : 1 } ",
       {Command::Key{1, false, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_TRUE(parse_ok(c.line) == c.want);
  }
}

TEST(ProtocolCommands, ReadCommandLineRules) {
  EXPECT_FALSE(read_command_line("").has_value());
  EXPECT_FALSE(read_command_line(" \t\xe3\x80\x80\xc2\xa0").has_value());
  auto bad = read_command_line("\xc3");
  ASSERT_TRUE(bad.has_value());
  ASSERT_FALSE(bad->ok());
  EXPECT_EQ(bad->error().message(), "命令不合法: invalid UTF-8 at line 1 column 1");
  auto overlong = read_command_line("{\"cmd\":\"clipboard\",\"text\":\"\xc0\xaf\"}");
  ASSERT_FALSE(overlong->ok());
  EXPECT_EQ(overlong->error().message(), "命令不合法: invalid UTF-8 at line 1 column 28");
  auto ok = read_command_line("\xe2\x80\x83{\"cmd\":\"ack\"}\xe2\x80\xa8");
  ASSERT_TRUE(ok.has_value() && ok->ok());
  EXPECT_EQ(command_tag(**ok), "ack");
  EXPECT_EQ(line_too_long_message(), "命令不合法: line longer than 67108864 bytes");
}

TEST(ProtocolCommands, FirstProblemWins) {
  struct Case {
    const char* line;
    const char* message;
  };
  const Case cases[] = {
      // The tag is checked as soon as it is read, before the rest of the object.
      {R"({"cmd":"nope","x":})",
       "unknown variant `nope`, expected one of `key`, `mouse`, `resize`, `ack`, "
       "`clipboard`, `clipboardimage`, `clipboardfiles`, `clipboardpeerfiles`, "
       "`filedata`, `h264ack`, `mic`, `quit` at line 1 column 13"},
      {R"({"x":,"cmd":"nope"})", "expected value at line 1 column 6"},
      // Keys are checked in their order in the object; missing keys last.
      {R"({"cmd":"mouse","y":70000,"x":"a"})", "invalid value: integer `70000`, expected u16"},
      {R"({"cmd":"mouse","buttons":1})", "missing field `x`"},
      {R"({"cmd":"mouse","x":1,"buttons":1})", "missing field `y`"},
      // Key problems are found before anything after the object.
      {R"({"cmd":"key"} x)", "missing field `scancode`"},
      {R"({"cmd":"key","scancode":-0,"down":true})",
       "invalid type: floating point `-0.0`, expected u8"},
      {R"({"cmd":"key","scancode":1.5e300,"down":true})",
       "invalid type: floating point `1.5e300`, expected u8"},
      {R"({"cmd":"key","scancode":99999999999999999999,"down":true})",
       "invalid type: floating point `1e20`, expected u8"},
      {R"({"cmd":"key","scancode":1e999,"down":true})", "number out of range at line 1 column 29"},
      {R"({"cmd":"key","scancode":[],"down":true})", "invalid type: sequence, expected u8"},
      {R"({"cmd":"key","scancode":{},"down":true})", "invalid type: map, expected u8"},
      {R"({"cmd":"key","scancode":true,"down":true})", "invalid type: boolean `true`, expected u8"},
      {R"({"cmd":"clipboard","text":"a\tb\u0001"x})", "expected `,` or `}` at line 1 column 39"},
      {R"({"cmd":"clipboard","text":5})", "invalid type: integer `5`, expected a string"},
      {R"({"cmd":"clipboardfiles","paths":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"cmd":"clipboardpeerfiles","entries":[5]})",
       "invalid type: integer `5`, expected struct PeerEntry"},
      {R"({"cmd":"clipboardpeerfiles","entries":[{"path":["a"],"path":["b"]}]})",
       "duplicate field `path`"},
      {R"({"cmd":"filedata","data":"AA=="})", "missing field `stream`"},
      {R"({"cmd":"filedata","stream":1,"data":7})", "invalid type: integer `7`, expected a string"},
      {R"({"cmd":"mic","data":"a","data":"b"})", "duplicate field `data`"},
      {R"({"cmd":null})", "invalid type: null, expected variant identifier at line 1 column 11"},
      {R"({"cmd":"ack",})", "trailing comma at line 1 column 14"},
      {R"({"cmd":"ack" "x"})", "expected `,` or `}` at line 1 column 14"},
      {R"({5:1})", "key must be a string at line 1 column 2"},
      {R"({"a)", "EOF while parsing a string at line 1 column 3"},
      {"{\"cmd\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
      {R"({"cmd":"key","scancode":-,"down":true})", "invalid number at line 1 column 26"},
      {R"({"cmd":"key","scancode":1.,"down":true})", "invalid number at line 1 column 27"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"true",
       "invalid type: boolean `true`, expected internally tagged enum Command at line 1 column 4"},
      {"12",
       "invalid type: integer `12`, expected internally tagged enum Command at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "invalid type: sequence, expected internally tagged enum Command at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = parse_command(c.line);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ProtocolCommands, DeepNestingIsRefused) {
  std::string deep = R"({"cmd":"ack","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  auto r = parse_command(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 144");
  std::string fine = R"({"cmd":"ack","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(parse_command(fine).ok());
}

TEST(ProtocolCommands, ValueCountIsBounded) {
  std::string many = R"({"cmd":"ack","x":[)";
  for (int i = 0; i < (1 << 21); ++i) many += "0,";
  many += "0]}";
  auto r = parse_command(many);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("too many values at line 1 column ", 0), 0u)
      << r.error().message();
}

TEST(ProtocolConnect, DefaultsAndNulls) {
  auto r = parse_connect(
      R"({"host":"h","port":3389,"username":"u","password":"p","width":1024,"height":768,"drive":null,"extra":{"a":1}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->host, "h");
  EXPECT_EQ(r->port, 3389);
  EXPECT_EQ(r->password.expose(), "p");
  EXPECT_EQ(r->domain, "");
  EXPECT_FALSE(r->drive.has_value());
  EXPECT_FALSE(r->mic || r->h264 || r->h265 || r->webp);

  auto full = parse_connect(
      R"({"webp":true,"h265":true,"h264":true,"mic":true,"drive":{"name":"Home","path":"/home/u"},"domain":" ","height":1,"width":65535,"password":"","username":"","port":0,"host":""})");
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->width, 65535);
  EXPECT_EQ(full->domain, " ");
  ASSERT_TRUE(full->drive.has_value());
  EXPECT_EQ(full->drive->name, "Home");
  EXPECT_EQ(full->drive->path, "/home/u");
  EXPECT_TRUE(full->mic && full->h264 && full->h265 && full->webp);
}

TEST(ProtocolConnect, ProblemsCarryPositions) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"host":"h","port":1,"username":"u","password":"p","width":1})",
       "missing field `height` at line 1 column 61"},
      {R"({"domain":null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"drive":{"name":"a","name":"b"}})", "duplicate field `name` at line 1 column 27"},
      {R"({"drive":{"name":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 18"},
      {R"({"drive":[]})", "invalid type: sequence, expected struct Drive at line 1 column 9"},
      {R"({"width":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 12"},
      {R"({"mic":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 13"},
      {R"("x")", "invalid type: string \"x\", expected struct Connect at line 1 column 3"},
      {R"({"password":"secret","port":"x"})",
       "invalid type: string \"x\", expected u16 at line 1 column 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_connect(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

std::string line_of(Event e) {
  std::string out;
  serialize(e, out);
  return out;
}

TEST(ProtocolEvents, EveryEventKeysInOrder) {
  struct Case {
    Event event;
    const char* want;
  };
  const Case cases[] = {
      {{Event::Connected{1920, 1080}}, R"({"event":"connected","width":1920,"height":1080})"},
      {{Event::Frame{1, 2, 3, 4, FrameFormat::Webp, "AAAA"}},
       R"({"event":"frame","x":1,"y":2,"w":3,"h":4,"fmt":"webp","png":"AAAA"})"},
      {{Event::Frame{}}, R"({"event":"frame","x":0,"y":0,"w":0,"h":0,"fmt":"png","png":""})"},
      {{Event::Resize{false, 800, 600, "服务器拒绝"}},
       R"({"event":"resize","ok":false,"width":800,"height":600,"reason":"服务器拒绝"})"},
      {{Event::Disconnected{"bye"}}, R"({"event":"disconnected","reason":"bye"})"},
      {{Event::Error{ErrorStage::Input, "x"}},
       R"({"event":"error","stage":"input","message":"x"})"},
      {{Event::Error{ErrorStage::Command, "x"}},
       R"({"event":"error","stage":"command","message":"x"})"},
      {{Event::Error{ErrorStage::Session, "x"}},
       R"({"event":"error","stage":"session","message":"x"})"},
      {{Event::Clipboard{"line1\nline2"}}, R"({"event":"clipboard","text":"line1\nline2"})"},
      {{Event::ClipboardImage{"iVBO"}}, R"({"event":"clipboardimage","png":"iVBO"})"},
      {{Event::ClipboardFiles{{"/a b", "c\"d"}}},
       R"({"event":"clipboardfiles","paths":["/a b","c\"d"]})"},
      {{Event::ClipboardFiles{}}, R"({"event":"clipboardfiles","paths":[]})"},
      {{Event::FileRead{4294967295u, 2, 18446744073709551615ULL, 4}},
       R"({"event":"fileread","stream":4294967295,"index":2,"offset":18446744073709551615,"len":4})"},
      {{Event::Audio{"AQ=="}}, R"({"event":"audio","data":"AQ=="})"},
      {{Event::Pointer{PointerKind::Hidden, 0, 0, 0, 0, ""}},
       R"({"event":"pointer","kind":"hidden","x":0,"y":0,"hot_x":0,"hot_y":0,"png":""})"},
      {{Event::Pointer{PointerKind::Shape, 5, 6, 7, 8, "iV"}},
       R"({"event":"pointer","kind":"shape","x":5,"y":6,"hot_x":7,"hot_y":8,"png":"iV"})"},
      {{Event::Pointer{PointerKind::Pos, 1, 2, 0, 0, ""}},
       R"({"event":"pointer","kind":"pos","x":1,"y":2,"hot_x":0,"hot_y":0,"png":""})"},
      {{Event::Pointer{PointerKind::Default, 0, 0, 0, 0, ""}},
       R"({"event":"pointer","kind":"default","x":0,"y":0,"hot_x":0,"hot_y":0,"png":""})"},
      {{Event::H264{true, "avc1.42e01f", "AAAB"}},
       R"({"event":"h264","key":true,"codec":"avc1.42e01f","data":"AAAB"})"},
      {{Event::Mic{true}}, R"({"event":"mic","open":true})"},
      {{Event::Mic{false}}, R"({"event":"mic","open":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_of(c.event), c.want);
}

TEST(ProtocolEvents, StringEscaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain/slash", R"("plain/slash")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"中文 é 😀", "\"中文 é 😀\""},
      // Invalid UTF-8 never reaches the parent as such.
      {"a\xff"
       "b\xc3",
       "\"a\xef\xbf\xbd"
       "b\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      // Long runs take the eight-byte path; a special byte late in a run is still seen.
      {std::string(37, 'x') + "\"" + std::string(9, 'y'),
       "\"" + std::string(37, 'x') + "\\\"" + std::string(9, 'y') + "\""},
      {std::string(16, 'z') + "\n", "\"" + std::string(16, 'z') + "\\n\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// A parent that stops reading never holds the emitter: while megabytes wait, "audio" lines are
// dropped, every other line is kept, and once the parent reads again everything kept arrives
// whole and in order.
TEST(ProtocolEvents, AParentThatStopsReadingLosesOnlySound) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int old = set_output_fd(fds[1]);
  const std::string sound(1 << 20, 'A');  // about 1 MiB per "audio" line
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 12; ++i) {
    emit(Event{Event::Audio{sound}});
    if (i == 6) emit(Event{Event::Mic{true}});
  }
  emit(Event{Event::Disconnected{"quit"}});
  // Nothing read yet: emitting did not wait for the parent.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(flush_output(std::chrono::milliseconds(50)));
  std::string got;
  std::thread parent([&] {
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  });
  set_output_fd(old);  // waits until every queued line is written
  close(fds[1]);
  parent.join();
  close(fds[0]);
  std::vector<std::string> lines;
  for (size_t at = 0; at < got.size();) {
    size_t nl = got.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << "a line was cut";
    lines.push_back(got.substr(at, nl - at));
    at = nl + 1;
  }
  const std::string audio_line = R"({"event":"audio","data":")" + sound + R"("})";
  size_t audio = 0;
  for (const auto& l : lines) audio += l == audio_line;
  EXPECT_GE(audio, 3u);
  EXPECT_LE(audio, 5u);  // about 4 MiB may wait
  ASSERT_EQ(lines.size(), audio + 2) << "only sound may be dropped";
  EXPECT_EQ(lines.back(), R"({"event":"disconnected","reason":"quit"})");
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"event":"mic","open":true})"), lines.end());
}

TEST(ProtocolEvents, EmitWritesWholeLinesToTheOutput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int old = set_output_fd(fds[1]);
  emit(Event{Event::Error{ErrorStage::Session, "TCP 连接 a:1 失败: x\ny"}});
  emit(Event{Event::Mic{true}});
  set_output_fd(old);
  close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(got,
            "{\"event\":\"error\",\"stage\":\"session\",\"message\":\"TCP 连接 a:1 失败: x\\ny\"}\n"
            "{\"event\":\"mic\",\"open\":true}\n");
}

TEST(ProtocolCommands, DescriptionsKeepPrivateFieldsOut) {
  EXPECT_EQ(describe_command(parse_ok(R"({"cmd":"key","scancode":30,"down":true})")), "key");
  EXPECT_EQ(describe_command(parse_ok(R"({"cmd":"clipboard","text":"secret"})")),
            "clipboard 6 bytes");
  EXPECT_EQ(describe_command(parse_ok(R"({"cmd":"filedata","stream":3,"data":"AAAA"})")),
            "filedata stream=3 data=4 bytes");
}

}  // namespace
