// The server's clipboard: conversions of text and HTML both ways, the channel's fetch of the
// client's copy (one request at a time, one retry, superseded replies never taken), answers
// to the client's requests from the pasteboard, and the poller's rules on a scripted clock.
#include "server/src/clipboard/clipboard.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "common/base/log.hpp"
#include "common/base/utf16.hpp"
#include "common/rdp/cliprdr/cliprdr.hpp"
#include "tests/auth_guard/capture_sink.hpp"

namespace {

namespace cb = rdp::cliprdr;
using namespace quorix::clipboard;
using quorix::platform::SimPasteboard;
using namespace std::chrono_literals;

std::string str(const base::Bytes& b) { return std::string(b.begin(), b.end()); }
base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// A clock whose sleeps advance virtual time and run the test's script.
class ScriptClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return start_ + elapsed; }
  void sleep(std::chrono::milliseconds d) override {
    if (before_sleep) before_sleep(elapsed);
    elapsed += d;
    if (on_sleep) on_sleep(elapsed);
  }
  std::chrono::milliseconds elapsed{0};
  std::function<void(std::chrono::milliseconds)> on_sleep;
  std::function<void(std::chrono::milliseconds)> before_sleep;

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

TEST(ClipboardConvert, UnicodeText) {
  EXPECT_EQ(unicode_text_payload("A"), (base::Bytes{0x41, 0, 0, 0}));
  EXPECT_EQ(unicode_text_payload(""), (base::Bytes{0, 0}));
  struct Case {
    base::Bytes in;
    std::optional<std::string> out;
  } cases[] = {
      {{0x48, 0, 0x69, 0, 0, 0, 0x41, 0}, "Hi"},
      {{0x48, 0, 0x69}, std::nullopt},                 // odd length
      {{0x00, 0xD8, 0x41, 0}, std::nullopt},           // unpaired surrogate
      {{0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},  // a pair, no terminator
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto r = text_from_unicode_payload(c.in);
    ASSERT_EQ(bool(r), c.out.has_value());
    if (c.out) {
      EXPECT_EQ(*r, *c.out);
    }
  }
}

TEST(ClipboardConvert, CfHtmlOutgoing) {
  auto p = cf_html_payload("<b>x</b>");
  ASSERT_EQ(p.size(), 182u);
  EXPECT_EQ(
      str(p).substr(0, 105),
      "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:0000000181\r\nStartFragment:0000000139\r\n"
      "EndFragment:0000000147\r\n");
  EXPECT_EQ(str(p).substr(105, 76),
            "<html><body>\r\n<!--StartFragment--><b>x</b><!--EndFragment-->\r\n</body></html>");
  EXPECT_EQ(p.back(), 0);
  struct Case {
    std::string in, doc;
  } cases[] = {
      {"<HTML><BODY class=a>hi</BODY></HTML>",
       "<HTML><BODY class=a><!--StartFragment-->hi<!--EndFragment--></BODY></HTML>"},
      {"<p><!--StartFragment-->a<!--EndFragment--></p>",
       "<p><!--StartFragment-->a<!--EndFragment--></p>"},
      {"<body>x",
       "<html><body>\r\n<!--StartFragment--><body>x<!--EndFragment-->\r\n</body></html>"},
  };
  for (const auto& c : cases) {
    auto out = str(cf_html_payload(c.in));
    EXPECT_EQ(out.substr(105, out.size() - 106), c.doc);
  }
  // Invalid UTF-8 never reaches here: the caller repairs it; the offsets are byte offsets.
  auto u = str(cf_html_payload("<i>ü</i>"));
  auto back = html_from_cf_html(bytes(u));
  ASSERT_TRUE(back);
  EXPECT_EQ(str(*back), u.substr(105, u.size() - 106));
}

TEST(ClipboardConvert, CfHtmlIncoming) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      // Only fragment offsets: the fragment.
      {"Version:0.9\r\nStartFragment:50\r\nEndFragment:55\r\n<a>hello</a>", "hello"},
      // No header at all: from the first "<".
      {"<b>x</b>", "<b>x</b>"},
      // The whole HTML range is preferred; EndHTML beyond the end is cut.
      {"StartHTML:26\r\nEndHTML:99\r\n<p>a</p>\0\0", "<p>a</p>"},
      // Offsets that make no range fall back to the first "<".
      {"StartHTML:50\r\nEndHTML:10\r\n<p>", "<p>"},
      // Negative numbers are not offsets.
      {"StartHTML:-1\r\nEndHTML:5\r\n<p>", "<p>"},
      {"no markup", std::nullopt},
      {std::string("\0\0", 2), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = html_from_cf_html(bytes(c.in));
    ASSERT_EQ(r.has_value(), c.out.has_value()) << c.in;
    if (c.out) {
      EXPECT_EQ(str(*r), *c.out) << c.in;
    }
  }
  EXPECT_EQ(parse_header_number(" +12 "), 12);
  EXPECT_EQ(parse_header_number("-0"), 0);
  EXPECT_FALSE(parse_header_number("-3"));
  EXPECT_FALSE(parse_header_number("1x"));
  EXPECT_FALSE(parse_header_number(""));
}

TEST(ClipboardConvert, Rtf) {
  auto r = rtf_from_payload(bytes(std::string(" \r\n{\\rtf1 x}\0\0", 14)));
  ASSERT_TRUE(r);
  EXPECT_EQ(str(*r), "{\\rtf1 x}");
  EXPECT_FALSE(rtf_from_payload(bytes("hello")));
  EXPECT_FALSE(rtf_from_payload(bytes(std::string("\0", 1))));
}

// Drives one backend with client PDUs and decodes what it answers.
struct Harness {
  SimPasteboard pasteboard;
  ScriptClock clock;
  std::unique_ptr<ClipboardFactory> factory;
  std::unique_ptr<tessel::StaticChannelBackend> backend;
  explicit Harness(bool rich = true) {
    factory = std::make_unique<ClipboardFactory>(pasteboard, rich, true, clock);
    factory->shared()->stopped = true;     // no deferred announcement from a thread
    factory->shared()->list_settle = 0ms;  // each list is fetched at once
    backend = factory->build_cliprdr_backend();
    auto start = backend->start();
    EXPECT_TRUE(start);
    feed(cb::encode_capabilities({cb::CB_CAPS_VERSION_2, cb::CB_USE_LONG_FORMAT_NAMES}));
  }
  // The PDUs the backend answers, each as "type" plus a short description.
  std::vector<std::string> feed(const base::Bytes& pdu) {
    auto out = backend->process(pdu);
    EXPECT_TRUE(out) << (out ? "" : out.error().to_string());
    std::vector<std::string> lines;
    if (!out) return lines;
    for (const auto& m : *out) {
      auto p = cb::decode_header(m.data);
      EXPECT_TRUE(p);
      if (p->msg_type == cb::CB_FORMAT_DATA_REQUEST)
        lines.push_back(fmt::format("request {:#x}", *cb::decode_format_data_request(*p)));
      else if (p->msg_type == cb::CB_FORMAT_LIST_RESPONSE)
        lines.push_back("list ok");
      else if (p->msg_type == cb::CB_FORMAT_DATA_RESPONSE)
        lines.push_back(p->ok() ? "data " + str(base::Bytes(p->body.begin(), p->body.end()))
                                : "data fail");
      else
        lines.push_back(fmt::format("pdu {}", p->msg_type));
    }
    return lines;
  }
  std::vector<std::string> copy(std::vector<cb::ClipboardFormat> formats) {
    return feed(cb::encode_format_list(formats, {true, false}));
  }
  std::vector<std::string> reply(std::string_view data) {
    return feed(cb::encode_format_data_response({true, bytes(data)}));
  }
  std::vector<std::string> reply_text(std::string_view utf8) {
    return feed(cb::encode_format_data_response({true, unicode_text_payload(utf8)}));
  }
  std::vector<std::string> fail() { return feed(cb::encode_format_data_response({false, {}})); }
  std::string pb(std::string_view type) {
    auto d = pasteboard.data(type);
    return d ? str(*d) : "<none>";
  }
};

// A backend whose delayed work runs: the settle time of client lists and the connect-time
// announcement, with what it sends from its timer collected from the server-event channel.
struct TimedHarness : Harness {
  tessel::ServerEventReceiver events;
  kx_test::CaptureSink sink;
  TimedHarness(std::chrono::milliseconds settle, bool announce) {
    auto& s = *factory->shared();
    s.list_settle = settle;
    s.stopped = !announce;
    auto [tx, rx] = tessel::create_server_event_channel();
    events = std::move(rx);
    s.sender = std::move(tx);
    base::log::set_sink(&sink);
  }
  ~TimedHarness() {
    backend.reset();  // its timer stops before the sink goes
    base::log::set_sink(nullptr);
  }
  // The next PDU sent from the timer, as Harness::feed describes it; "none" after `limit`.
  std::string next_sent(std::chrono::milliseconds limit = 10s) {
    auto ev = events.blocking_recv_for(limit);
    if (!ev) return "none";
    auto* c = std::get_if<tessel::event::Clipboard>(&*ev);
    if (!c || c->messages.empty()) return "other event";
    auto p = cb::decode_header(c->messages[0].data);
    if (!p) return "bad pdu";
    if (p->msg_type == cb::CB_FORMAT_DATA_REQUEST)
      return fmt::format("request {:#x}", *cb::decode_format_data_request(*p));
    if (p->msg_type == cb::CB_FORMAT_LIST)
      return fmt::format("announce {}", cb::decode_format_list(*p, true)->size());
    return fmt::format("pdu {}", p->msg_type);
  }
  std::vector<std::string> seen;
  // The outcomes of the connect-time exchange logged so far, in order.
  std::vector<std::string> exchanges;
  void collect() {
    for (auto& e : sink.take()) {
      if (e.message == kConnectExchangeDone) exchanges.push_back(e.text("outcome"));
      seen.push_back(e.message);
    }
  }
  bool logged(const std::string& message, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      collect();
      if (std::find(seen.begin(), seen.end(), message) != seen.end()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  // The exchange's outcomes once one has been logged (none after `limit`).
  std::vector<std::string> exchange_outcomes(std::chrono::milliseconds limit = 10s) {
    logged(std::string(kConnectExchangeDone), limit);
    return exchanges;
  }
};

using V = std::vector<std::string>;

TEST(ClipboardBackend, FetchesEveryWantedFormatOneAtATimeAndWritesOnce) {
  Harness h;
  EXPECT_EQ(h.copy({{cb::CF_UNICODETEXT, ""},
                    {0xC123, "html format"},
                    {0xC124, "Rich Text Format"},
                    {cb::CF_TEXT, ""}}),
            (V{"list ok", "request 0xd"}));
  EXPECT_EQ(h.reply_text("grüß"), (V{"request 0xc123"}));
  EXPECT_EQ(h.reply("<b>b</b>"), (V{"request 0xc124"}));
  EXPECT_EQ(h.pasteboard.change_count(), 0);  // nothing written until the last answer
  EXPECT_EQ(h.reply(std::string("{\\rtf1 r}\0", 10)), V{});
  EXPECT_EQ(h.pasteboard.change_count(), 1);
  EXPECT_EQ(h.pb(quorix::platform::kPbString), "grüß");
  EXPECT_EQ(h.pb(quorix::platform::kPbHtml), "<b>b</b>");
  EXPECT_EQ(h.pb(quorix::platform::kPbRtf), "{\\rtf1 r}");
  // The write is the server's own: the poller will not announce it back.
  EXPECT_EQ(h.factory->shared()->remote_write_cc.load(), 1);
}

TEST(ClipboardBackend, WantsByOptionAndFileListsAreNotTakenForText) {
  Harness plain(false);
  EXPECT_EQ(plain.copy({{cb::CF_UNICODETEXT, ""}, {0xC123, "HTML Format"}}),
            (V{"list ok", "request 0xd"}));
  EXPECT_EQ(plain.reply_text("t"), V{});
  Harness files;
  // A file list is requested alone: the text beside it is not taken.
  EXPECT_EQ(files.copy({{cb::CF_UNICODETEXT, ""}, {0xC0FF, "FileGroupDescriptorW"}}),
            (V{"list ok", "request 0xc0ff"}));
  Harness none;
  EXPECT_EQ(none.copy({{cb::CF_TEXT, ""}, {0xC0FF, "filegroupdescriptorw"}}), (V{"list ok"}));
}

TEST(ClipboardBackend, ErrorIsRetriedOnceThenTheFormatIsGivenUp) {
  Harness h;
  EXPECT_EQ(h.copy({{cb::CF_UNICODETEXT, ""}, {0xC123, "HTML Format"}}),
            (V{"list ok", "request 0xd"}));
  EXPECT_EQ(h.fail(), (V{"request 0xd"}));
  EXPECT_EQ(h.fail(), (V{"request 0xc123"}));
  EXPECT_EQ(h.reply("<i>i</i>"), V{});
  EXPECT_EQ(h.pb(quorix::platform::kPbHtml), "<i>i</i>");
  EXPECT_EQ(h.pb(quorix::platform::kPbString), "<none>");
}

TEST(ClipboardBackend, UnconvertiblePayloadsLoseOnlyTheirFormat) {
  Harness h;
  h.copy({{cb::CF_UNICODETEXT, ""}, {0xC124, "Rich Text Format"}});
  EXPECT_EQ(h.reply("odd"), (V{"request 0xc124"}));
  EXPECT_EQ(h.reply("not rtf"), V{});
  EXPECT_EQ(h.pasteboard.change_count(), 0);
}

TEST(ClipboardBackend, ReplyToASupersededCopyIsNeverTaken) {
  Harness h;
  EXPECT_EQ(h.copy({{cb::CF_UNICODETEXT, ""}}), (V{"list ok", "request 0xd"}));
  // A new copy while the first request is unanswered: nothing is requested yet.
  EXPECT_EQ(h.copy({{cb::CF_UNICODETEXT, ""}}), (V{"list ok"}));
  // The old reply is dropped, then the new copy is fetched.
  EXPECT_EQ(h.reply_text("old"), (V{"request 0xd"}));
  EXPECT_EQ(h.pasteboard.change_count(), 0);
  EXPECT_EQ(h.reply_text("new"), V{});
  EXPECT_EQ(h.pb(quorix::platform::kPbString), "new");

  // The old reply never comes: a copy 6 s later fetches at once, and the reply it gets is
  // taken, as are those of every later copy; the debt of the unanswered request is gone.
  Harness late;
  late.copy({{cb::CF_UNICODETEXT, ""}});
  late.copy({{cb::CF_UNICODETEXT, ""}});
  late.clock.elapsed += 6s;
  EXPECT_EQ(late.copy({{cb::CF_UNICODETEXT, ""}}), (V{"list ok", "request 0xd"}));
  EXPECT_EQ(late.reply_text("third"), V{});
  EXPECT_EQ(late.pb(quorix::platform::kPbString), "third");
  for (std::string text : {"fourth", "fifth"}) {
    EXPECT_EQ(late.copy({{cb::CF_UNICODETEXT, ""}}), (V{"list ok", "request 0xd"})) << text;
    EXPECT_EQ(late.reply_text(text), V{}) << text;
    EXPECT_EQ(late.pb(quorix::platform::kPbString), text);
  }
}

// A list the client replaces within the settle time is never asked for: only the list that
// stood is fetched, and not before it stood for the settle time.
TEST(ClipboardBackend, AListReplacedBeforeItSettlesIsNeverAskedFor) {
  const auto settle = 1500ms;
  TimedHarness h(settle, false);
  // A provisional list of everything the client could convert, then the copy's own.
  EXPECT_EQ(h.copy({{cb::CF_UNICODETEXT, ""}, {0xC0AB, "FileGroupDescriptorW"}}), V{"list ok"});
  const auto last = std::chrono::steady_clock::now();
  EXPECT_EQ(h.copy({{cb::CF_UNICODETEXT, ""}}), V{"list ok"});
  EXPECT_EQ(h.next_sent(), "request 0xd");
  EXPECT_GE(std::chrono::steady_clock::now() - last, settle);
  EXPECT_EQ(h.reply_text("the copy"), V{});
  EXPECT_EQ(h.pb(quorix::platform::kPbString), "the copy");
  EXPECT_EQ(h.next_sent(0ms), "none");
}

// When the file list a copy offers does not come (refused, unreadable, or empty), the copy's
// other formats are fetched in their usual order, each with its one retry.
TEST(ClipboardBackend, AMissingFileListFallsBackToTheCopysOtherFormats) {
  const std::vector<cb::ClipboardFormat> offer{{0xC0AB, "FileGroupDescriptorW"},
                                               {cb::CF_DIB, ""},
                                               {0xC123, "HTML Format"},
                                               {cb::CF_UNICODETEXT, ""}};
  struct Case {
    const char* what;
    base::Bytes answer;
  } cases[] = {
      {"refused", cb::encode_format_data_response({false, {}})},
      {"unreadable", cb::encode_format_data_response({true, base::Bytes{1, 2, 3}})},
      {"empty", cb::encode_format_data_response(
                    {true, *cb::encode_file_list(std::vector<cb::FileDescriptor>{})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    EXPECT_EQ(h.copy(offer), (V{"list ok", "request 0xc0ab"}));
    EXPECT_EQ(h.feed(c.answer), V{"request 0xd"});
    EXPECT_EQ(h.reply_text("text of the copy"), V{"request 0xc123"});
    EXPECT_EQ(h.reply("<b>html</b>"), V{"request 0x8"});
    EXPECT_EQ(h.fail(), V{"request 0x8"});
    EXPECT_EQ(h.pasteboard.change_count(), 0);
    EXPECT_EQ(h.fail(), V{});
    EXPECT_EQ(h.pb(quorix::platform::kPbString), "text of the copy");
    EXPECT_EQ(h.pb(quorix::platform::kPbHtml), "<b>html</b>");
  }
}

// The connect-time announcement waits while the client's own copy is fetched; it is dropped when
// that copy was taken, and goes out when the copy gave nothing. The exchange's end is logged
// once, only after both: a client copy made before it would race the fetch.
TEST(ClipboardBackend, TheConnectTimeAnnouncementWaitsForTheClientsCopy) {
  const std::string waits = "connect-time pasteboard advertise waits for the client's copy";
  struct Case {
    const char* what;
    bool client_had_text;
    bool mac_had_text;
    const char* outcome;
  } cases[] = {
      {"the client's copy taken", true, true, "client copy taken"},
      {"the pasteboard announced", false, true, "pasteboard announced"},
      {"nothing on either side", false, false, "nothing to announce"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TimedHarness h(0ms, true);
    if (c.mac_had_text) {
      quorix::platform::PasteboardItems items;
      items.emplace(std::string(quorix::platform::kPbString), bytes("on the mac"));
      h.pasteboard.write(items);
    }
    EXPECT_EQ(h.copy({{cb::CF_UNICODETEXT, ""}, {0xC0AB, "FileGroupDescriptorW"}}),
              (V{"list ok", "request 0xc0ab"}));
    ASSERT_TRUE(h.logged(waits));
    EXPECT_EQ(h.fail(), V{"request 0xd"});
    EXPECT_EQ(h.exchanges, V{}) << "the exchange ended while the client's copy was fetched";
    if (c.client_had_text) {
      EXPECT_EQ(h.reply_text("on the client"), V{});
      EXPECT_EQ(h.pb(quorix::platform::kPbString), "on the client");
      EXPECT_TRUE(
          h.logged("connect-time pasteboard advertise dropped: the client's copy was taken", 0ms));
      EXPECT_EQ(h.next_sent(0ms), "none");
    } else {
      EXPECT_EQ(h.fail(), V{"request 0xd"});
      EXPECT_EQ(h.exchanges, V{});
      EXPECT_EQ(h.fail(), V{});
      if (c.mac_had_text) {
        EXPECT_EQ(h.next_sent(), "announce 1");
        EXPECT_EQ(h.pb(quorix::platform::kPbString), "on the mac");
      }
    }
    EXPECT_EQ(h.exchange_outcomes(), V{c.outcome});
    // A later copy on the client is a live copy: the exchange does not end again.
    EXPECT_EQ(h.copy({{cb::CF_UNICODETEXT, ""}}), (V{"list ok", "request 0xd"}));
    EXPECT_EQ(h.reply_text("a live copy"), V{});
    EXPECT_EQ(h.pb(quorix::platform::kPbString), "a live copy");
    h.collect();
    EXPECT_EQ(h.exchanges, V{c.outcome});
  }
}

// A client list that arrives while the connect-time announcement is on its way is replaced by
// it: the client takes the server's pasteboard, and the list is never asked for (asking for it
// would take back, as the client's copy, what the client now holds for the server).
TEST(ClipboardBackend, AClientListTheConnectTimeAnnouncementReplacedIsNeverAskedFor) {
  TimedHarness h(200ms, true);
  quorix::platform::PasteboardItems items;
  items.emplace(std::string(quorix::platform::kPbString), bytes("on the mac"));
  h.pasteboard.write(items);
  EXPECT_EQ(h.copy({{cb::CF_UNICODETEXT, ""}}), V{"list ok"});
  EXPECT_EQ(h.next_sent(), "request 0xd");
  ASSERT_TRUE(h.logged("connect-time pasteboard advertise waits for the client's copy"));
  {
    // The announcement reads the pasteboard once the client's copy gave nothing; the client's
    // next list comes before it goes out.
    std::lock_guard hold(h.factory->shared()->pasteboard_mutex);
    EXPECT_EQ(h.fail(), V{"request 0xd"});
    EXPECT_EQ(h.fail(), V{});
    EXPECT_EQ(h.copy({{cb::CF_UNICODETEXT, ""}}), V{"list ok"});
  }
  EXPECT_EQ(h.next_sent(), "announce 1");
  ASSERT_TRUE(h.logged("remote format list superseded by our own announcement; nothing requested"));
  EXPECT_EQ(h.exchange_outcomes(), V{"pasteboard announced"});
  EXPECT_EQ(h.next_sent(500ms), "none");
  EXPECT_EQ(h.pb(quorix::platform::kPbString), "on the mac");
}

TEST(ClipboardBackend, AnswersRequestsFromThePasteboard) {
  Harness h;
  quorix::platform::PasteboardItems items;
  items.emplace(std::string(quorix::platform::kPbString), bytes("A"));
  items.emplace(std::string(quorix::platform::kPbRtf), bytes("{\\rtf1}"));
  items.emplace(std::string(quorix::platform::kPbHtml), bytes("<b>x</b>"));
  h.pasteboard.write(items);
  struct Case {
    std::uint32_t id;
    std::string answer;
  } cases[] = {
      {cb::CF_UNICODETEXT, std::string("data A\0\0\0", 9)},
      {kRtfFormatId, std::string("data {\\rtf1}\0", 13)},
      {kHtmlFormatId, "data " + str(cf_html_payload("<b>x</b>"))},
      {0xC0EF, "data fail"},
      {cb::CF_TEXT, "data fail"},
      {cb::CF_DIBV5, "data fail"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(h.feed(cb::encode_format_data_request(c.id)), V{c.answer}) << c.id;
  h.pasteboard.write({});
  EXPECT_EQ(h.feed(cb::encode_format_data_request(cb::CF_UNICODETEXT)), V{"data fail"});
}

TEST(ClipboardBackend, MalformedPdusEndOnlyThemselves) {
  // Each message is refused alone: the answer the client waits for (if any) goes out, and the
  // channel goes on to fetch the next copy.
  struct Case {
    const char* what;
    base::Bytes pdu;
    V answer;
  } cases[] = {
      {"short header", {0x02, 0x00}, {}},
      {"dataLen past the input", {0x04, 0, 0, 0, 9, 0, 0, 0, 1}, {}},
      {"format data request without its format", {0x05, 0, 1, 0, 0xff, 0xff, 0, 0}, {}},
      // A list that cannot be read is refused to the client; a request too short to name its
      // format is still answered, with a failure.
      {"format list with an odd name",
       {0x02, 0, 0, 0, 5, 0, 0, 0, 0x0d, 0, 0, 0, 0x41},
       {"pdu 3 fail"}},
      {"format data request with half its format id",
       cb::encode_pdu(cb::CB_FORMAT_DATA_REQUEST, 0, base::Bytes{0x0d, 0}),
       {"pdu 5 fail"}},
      {"capabilities with no set", {0x07, 0, 0, 0, 0, 0, 0, 0}, {}},
      {"file contents request with only its streamId",
       cb::encode_pdu(cb::CB_FILECONTENTS_REQUEST, 0, base::Bytes{9, 0, 0, 0, 1, 0}),
       {"pdu 9 fail"}},
      {"file contents request, no body", cb::encode_pdu(cb::CB_FILECONTENTS_REQUEST, 0, {}), {}},
      {"file contents response without streamId",
       cb::encode_pdu(cb::CB_FILECONTENTS_RESPONSE, cb::CB_RESPONSE_OK, base::Bytes{1, 2}),
       {}},
      {"lock without its id", cb::encode_pdu(cb::CB_LOCK_CLIPDATA, 0, base::Bytes{1}), {}},
      {"unlock without its id", cb::encode_pdu(cb::CB_UNLOCK_CLIPDATA, 0, {}), {}},
  };
  for (const auto& c : cases) {
    Harness h;
    auto out = h.backend->process(c.pdu);
    ASSERT_TRUE(out) << c.what << ": " << out.error().to_string();
    V got;
    for (const auto& m : *out) {
      auto p = cb::decode_header(m.data);
      ASSERT_TRUE(p) << c.what;
      got.push_back(fmt::format("pdu {} {}", p->msg_type, p->failed() ? "fail" : "ok"));
    }
    EXPECT_EQ(got, c.answer) << c.what;
    EXPECT_EQ(h.copy({{cb::CF_UNICODETEXT, ""}}), (V{"list ok", "request 0xd"})) << c.what;
    EXPECT_EQ(h.reply_text("after"), V{}) << c.what;
    EXPECT_EQ(h.pb(quorix::platform::kPbString), "after") << c.what;
  }
}

// ---- the poller -------------------------------------------------------------------------

struct PollerRun {
  SimPasteboard pasteboard;
  ScriptClock clock;
  std::shared_ptr<Shared> shared;
  tessel::ServerEventReceiver events;
  std::vector<std::pair<std::chrono::milliseconds, std::vector<cb::ClipboardFormat>>> announced;

  PollerRun() {
    auto [tx, rx] = tessel::create_server_event_channel();
    events = std::move(rx);
    shared = std::make_shared<Shared>();
    shared->pasteboard = &pasteboard;
    shared->clock = &clock;
    shared->sender = std::move(tx);
  }
  // Runs the poller until `until` of virtual time, running `script` at each sleep.
  void run(std::chrono::milliseconds until, std::function<void(std::chrono::milliseconds)> script) {
    clock.before_sleep = [&](std::chrono::milliseconds t) { collect(t); };
    clock.on_sleep = [&, script](std::chrono::milliseconds t) {
      if (script) script(t);
      if (t >= until) shared->stopped = true;
    };
    run_poller(shared);
    collect(clock.elapsed);
  }
  void collect(std::chrono::milliseconds t) {
    while (auto ev = events.try_recv()) {
      auto* c = std::get_if<tessel::event::Clipboard>(&*ev);
      ASSERT_TRUE(c);
      auto p = cb::decode_header(c->messages.at(0).data);
      ASSERT_TRUE(p);
      announced.push_back({t, *cb::decode_format_list(*p, true)});
    }
  }
  void copy_text(std::string_view s) {
    quorix::platform::PasteboardItems items;
    items.emplace(std::string(quorix::platform::kPbString), bytes(s));
    pasteboard.write(items);
  }
};

TEST(ClipboardPoller, ChangeWithoutClientIsAnnouncedAtTheFirstTickAfterOne) {
  PollerRun r;
  r.run(20s, [&](auto t) {
    if (t == 1s) r.copy_text("x");
    if (t == 3s) r.shared->active_backends = 1;
    if (t == 4250ms)
      r.shared->locked_gen = r.shared->generation.load();  // accepted before the retry
  });
  ASSERT_EQ(r.announced.size(), 1u);
  // Announced on the first 250 ms tick after the backend appeared, and not before.
  EXPECT_EQ(r.announced[0].first, 3250ms);
  EXPECT_EQ(r.announced[0].second, (std::vector<cb::ClipboardFormat>{{cb::CF_UNICODETEXT, ""}}));
}

TEST(ClipboardPoller, UnacknowledgedListIsAnnouncedFourTimesThenPollingResumes) {
  PollerRun r;
  r.shared->active_backends = 1;
  r.run(30s, [&](auto t) {
    if (t == 500ms) r.copy_text("x");
  });
  std::vector<std::chrono::milliseconds> at;
  for (const auto& a : r.announced) at.push_back(a.first);
  // Noticed at the 500 ms tick; re-announced 1 s, 3.5 s and 8.5 s after.
  EXPECT_EQ(at, (std::vector<std::chrono::milliseconds>{500ms, 1500ms, 4000ms, 9000ms}));
}

TEST(ClipboardPoller, OwnWritesAreNotAnnouncedAndAcceptanceEndsRetries) {
  PollerRun r;
  r.shared->active_backends = 1;
  r.run(20s, [&](auto t) {
    if (t == 500ms) {
      r.copy_text("from the client");
      r.shared->remote_write_cc = r.pasteboard.change_count();
    }
    if (t == 2s) r.copy_text("local");
    if (t == 3000ms) r.shared->locked_gen = r.shared->generation.load();
  });
  ASSERT_EQ(r.announced.size(), 1u);
  EXPECT_EQ(r.announced[0].first, 2000ms);
}

TEST(ClipboardPoller, OffersFollowTheContentsAndTheRichSwitch) {
  using quorix::platform::kPbHtml;
  using quorix::platform::kPbRtf;
  using quorix::platform::kPbString;
  std::vector<std::string> all{std::string(kPbString), std::string(kPbHtml), std::string(kPbRtf)};
  EXPECT_EQ(offered_formats(all, true),
            (std::vector<cb::ClipboardFormat>{{kHtmlFormatId, "HTML Format"},
                                              {kRtfFormatId, "Rich Text Format"},
                                              {cb::CF_UNICODETEXT, ""}}));
  EXPECT_EQ(offered_formats(all, false),
            (std::vector<cb::ClipboardFormat>{{cb::CF_UNICODETEXT, ""}}));
  EXPECT_TRUE(offered_formats({std::string(kPbHtml)}, false).empty());
  // An empty pasteboard announces nothing.
  PollerRun r;
  EXPECT_TRUE(read_pasteboard(*r.shared));
  r.collect(0ms);
  EXPECT_TRUE(r.announced.empty());
  // No sender: the announcement cannot be handed over.
  r.copy_text("x");
  r.shared->sender.reset();
  EXPECT_FALSE(read_pasteboard(*r.shared));
}

}  // namespace

// ---- threads ----------------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KX_SANITIZED 1
#endif
#endif

// While it lives, the process's address space has room for small allocations but not for the
// stack of another thread, so starting one fails as it does when the system runs out.
class NoRoomForThreads {
 public:
  NoRoomForThreads() {
    ::getrlimit(RLIMIT_AS, &saved_);
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    rlimit tight = saved_;
    tight.rlim_cur = pages * std::uint64_t(::sysconf(_SC_PAGESIZE)) + 4 * 1024 * 1024;
    ok_ = ::setrlimit(RLIMIT_AS, &tight) == 0;
  }
  ~NoRoomForThreads() { ::setrlimit(RLIMIT_AS, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// A thread the clipboard needs that cannot start ends only that connection: its channel reports
// the error (the session then closes it) and the process goes on. The poller that could not
// start when the sender was set is started by the next connection's channel. Runs in a fresh
// copy of this test program: stacks of threads earlier tests joined are kept for reuse and
// would let a thread start without new address space.
TEST(ClipboardThreads, AThreadThatCannotStartEndsOnlyItsConnection) {
#ifdef KX_SANITIZED
  GTEST_SKIP() << "the sanitizers' own mappings need the address space this test takes away";
#else
  if (!std::getenv("KX_CLIPBOARD_THREADS_CHILD")) {
    char out[] = "/tmp/kx-clip-threads-XXXXXX";
    int fd = ::mkstemp(out);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string cmd = "KX_CLIPBOARD_THREADS_CHILD=1 timeout 60 /proc/" +
                            std::to_string(::getpid()) +
                            "/exe --gtest_filter=ClipboardThreads.* > " + out + " 2>&1";
    const int status = std::system(cmd.c_str());
    std::ifstream in(out);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(out);
    EXPECT_EQ(status, 0) << log;
    return;
  }
  static SimPasteboard pasteboard;  // the poller started at the end outlives the test
  auto factory = std::make_unique<ClipboardFactory>(pasteboard, true, true);
  auto [tx, rx] = tessel::create_server_event_channel();
  auto first = factory->build_cliprdr_backend();
  base::Result<std::vector<rdp::SvcMessage>> started = std::vector<rdp::SvcMessage>{};
  base::Result<std::vector<rdp::SvcMessage>> listed = std::vector<rdp::SvcMessage>{};
  {
    NoRoomForThreads cap;
    ASSERT_TRUE(cap.ok());
    factory->set_sender(std::move(tx));
    started = first->start();
    listed = first->process(cb::encode_format_list(
        std::vector<cb::ClipboardFormat>{{cb::CF_UNICODETEXT, ""}}, {false, false}));
  }
  EXPECT_FALSE(started);
  EXPECT_FALSE(factory->shared()->poller_started);
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().to_string().find("thread not started"), std::string::npos)
      << listed.error().to_string();
  first.reset();
  auto next = factory->build_cliprdr_backend();
  EXPECT_TRUE(next->start());
  EXPECT_TRUE(factory->shared()->poller_started);
  next.reset();
  factory.reset();  // the poller ends at its next tick
#endif
}
