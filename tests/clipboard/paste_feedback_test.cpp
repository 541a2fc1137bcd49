// The end of an eager paste through the real backend: the completion sound and the Finder
// auto-paste script run through the command runner, found on PATH, where recording fakes stand
// in for afplay and osascript; a missing program or a failing script is logged and skipped, and
// a paste that fails runs neither.
#include "server/src/clipboard/paste_feedback.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/rdp/cliprdr/cliprdr.hpp"
#include "server/src/clipboard/clipboard.hpp"
#include "tests/auth_guard/capture_sink.hpp"

namespace {

namespace cb = rdp::cliprdr;
namespace fs = std::filesystem;
using namespace quorix::clipboard;
using quorix::platform::SimPasteboard;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

fs::path g_bin;               // the fakes' folder, first on PATH
kx_test::CaptureSink g_sink;  // lives for the process: detached threads may still log

// Puts the fakes' folder first on PATH before any test (and any thread) runs.
class FakesOnPath : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/kx-pastefeedback-XXXXXX";
    g_bin = ::mkdtemp(tmpl);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (g_bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    base::log::set_sink(&g_sink);
  }
  void TearDown() override {
    base::log::set_sink(nullptr);
    std::error_code ec;
    fs::remove_all(g_bin, ec);
  }
};
[[maybe_unused]] const auto* const g_env = ::testing::AddGlobalTestEnvironment(new FakesOnPath);

// A fake that writes each argument, NUL-terminated, to <name>.rec, then prints `err` to
// standard error and exits with `status`.
void install_fake(const std::string& name, int status = 0, const std::string& err = "") {
  auto p = g_bin / name;
  {
    std::ofstream f(p);
    f << "#!/bin/sh\n"
      << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > " << (g_bin / (name + ".part")).string()
      << "\nmv " << (g_bin / (name + ".part")).string() << " " << (g_bin / (name + ".rec")).string()
      << "\nprintf '" << err << "' >&2\nexit " << status << "\n";
  }
  fs::permissions(p, fs::perms::owner_all);
}
void remove_fakes() {
  for (const char* n : {"afplay", "osascript", "afplay.rec", "osascript.rec"})
    fs::remove(g_bin / n);
}
std::vector<std::string> recorded(const std::string& name) {
  std::vector<std::string> args;
  std::string all = slurp(g_bin / (name + ".rec"));
  std::size_t at = 0;
  while (at < all.size()) {
    auto end = all.find('\0', at);
    args.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return args;
}
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

struct Bench {
  SimPasteboard pasteboard;
  std::unique_ptr<ClipboardFactory> factory;
  std::unique_ptr<tessel::StaticChannelBackend> backend;
  tessel::ServerEventReceiver events;
  fs::path tmp;
  Bench() {
    char tmpl[] = "/tmp/kx-pastefeedback-dir-XXXXXX";
    tmp = ::mkdtemp(tmpl);
    factory = std::make_unique<ClipboardFactory>(pasteboard, true, false);
    auto& s = *factory->shared();
    s.stopped = true;
    s.list_settle = 0ms;  // the scripted client answers at once
    s.paste_parent = tmp;
    auto [tx, rx] = tessel::create_server_event_channel();
    events = std::move(rx);
    s.sender = std::move(tx);
    backend = factory->build_cliprdr_backend();
    EXPECT_TRUE(backend->start());
    EXPECT_TRUE(backend->process(cb::encode_capabilities(
        {cb::CB_CAPS_VERSION_2, cb::CB_USE_LONG_FORMAT_NAMES | cb::CB_STREAM_FILECLIP_ENABLED})));
  }
  ~Bench() {
    backend.reset();
    eventually([&] { return factory->shared()->pastes_running.load() == 0; });
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
  // The client copies a list of folders (nothing to download) and the paste runs to its end.
  void paste_folders(const std::vector<std::string>& names) {
    std::vector<cb::FileDescriptor> list;
    for (const auto& n : names) {
      cb::FileDescriptor d;
      d.name = n;
      d.attributes = cb::FILE_ATTRIBUTE_DIRECTORY;
      list.push_back(d);
    }
    EXPECT_TRUE(backend->process(cb::encode_format_list(
        std::vector<cb::ClipboardFormat>{{0xC0AB, "FileGroupDescriptorW"}}, {true, false})));
    EXPECT_TRUE(
        backend->process(cb::encode_format_data_response({true, *cb::encode_file_list(list)})));
    EXPECT_TRUE(eventually([&] { return factory->shared()->pastes_running.load() == 0; }));
  }
};

bool logged(const std::string& message, std::vector<kx_test::CapturedEvent>& seen) {
  for (auto& e : g_sink.take()) seen.push_back(std::move(e));
  for (const auto& e : seen)
    if (e.message == message) return true;
  return false;
}

// The auto-paste script, written out here line by line as it is to reach osascript: a newline
// first, then the lines indented by 8, 12 and 16 spaces, and four spaces after the last newline.
const std::string kExpectedScript = R"(
        tell application "System Events"
            set frontApp to name of first application process whose frontmost is true
            if frontApp is "Finder" then
                keystroke "v" using command down
            end if
        end tell
    )";

TEST(PasteFeedback, TheScriptIsTheExactText) {
  ASSERT_EQ(kExpectedScript.size(), 258u);
  EXPECT_EQ(std::string(kAutoPasteScript), kExpectedScript);
}

// A published eager paste plays the sound and runs the auto-paste script once each.
TEST(PasteFeedback, APublishedPastePlaysTheSoundAndRunsTheAutoPaste) {
  remove_fakes();
  install_fake("afplay");
  install_fake("osascript");
  g_sink.take();
  Bench b;
  b.paste_folders({"folder"});
  ASSERT_TRUE(b.pasteboard.has(quorix::platform::kPbFileUrl));
  ASSERT_TRUE(eventually([] { return fs::exists(g_bin / "afplay.rec"); }));
  EXPECT_EQ(recorded("afplay"), std::vector<std::string>{"/System/Library/Sounds/Glass.aiff"});
  ASSERT_TRUE(fs::exists(g_bin / "osascript.rec"));  // waited for before the paste ended
  EXPECT_EQ(recorded("osascript"), (std::vector<std::string>{"-e", kExpectedScript}));
  std::vector<kx_test::CapturedEvent> seen;
  EXPECT_TRUE(logged("auto-paste check completed", seen));
}

// A script that fails (no Accessibility grant) is logged with its status and trimmed standard
// error; missing programs are logged and skipped; the paste stays published either way.
TEST(PasteFeedback, AFailingScriptOrMissingProgramsAreLoggedAndSkipped) {
  remove_fakes();
  install_fake("afplay");
  install_fake("osascript", 1, "  execution error: not allowed \\n");
  g_sink.take();
  {
    Bench b;
    b.paste_folders({"folder"});
    EXPECT_TRUE(b.pasteboard.has(quorix::platform::kPbFileUrl));
    std::vector<kx_test::CapturedEvent> seen;
    const std::string text =
        "auto-paste osascript exited non-zero (typically: no Accessibility grant for System "
        "Events, or Finder not running)";
    ASSERT_TRUE(logged(text, seen));
    for (const auto& e : seen) {
      if (e.message != text) continue;
      ASSERT_EQ(e.fields.size(), 2u);
      EXPECT_EQ(e.fields[0].first, "status");
      EXPECT_EQ(std::get<std::int64_t>(e.fields[0].second), 1);
      EXPECT_EQ(e.fields[1].first, "stderr");
      EXPECT_EQ(std::get<std::string>(e.fields[1].second), "execution error: not allowed");
    }
  }
  remove_fakes();
  g_sink.take();
  {
    Bench b;
    b.paste_folders({"folder"});
    EXPECT_TRUE(b.pasteboard.has(quorix::platform::kPbFileUrl));
    std::vector<kx_test::CapturedEvent> seen;
    EXPECT_TRUE(eventually([&] {
      bool sound = false, script = false;
      logged("", seen);
      for (const auto& e : seen) {
        sound = sound || e.message.rfind("afplay spawn failed: ", 0) == 0;
        script = script || e.message.rfind("osascript spawn failed for auto-paste: ", 0) == 0;
      }
      return sound && script;
    }));
  }
}

// A paste that fails publishes nothing and makes no sound.
TEST(PasteFeedback, AFailedPasteRunsNeither) {
  remove_fakes();
  install_fake("afplay");
  install_fake("osascript");
  Bench b;
  b.paste_folders({".."});
  EXPECT_FALSE(b.pasteboard.has(quorix::platform::kPbFileUrl));
  // The script would have been waited for before the paste ended; the sound starts before it.
  EXPECT_FALSE(fs::exists(g_bin / "osascript.rec"));
  EXPECT_FALSE(fs::exists(g_bin / "afplay.rec"));
}

}  // namespace
