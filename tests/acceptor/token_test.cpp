#include "server/rdp/acceptor/token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "tests/auth_guard/capture_sink.hpp"

namespace {

using namespace tessel::acceptor::token;

struct TokenFile : ::testing::Test {
  std::filesystem::path dir;
  std::filesystem::path file;
  void SetUp() override {
    char tmpl[] = "/tmp/kx-token-test-XXXXXX";
    dir = mkdtemp(tmpl);
    file = dir / "velmora-token";
    set_token_file(file.string());
  }
  void TearDown() override {
    set_token_file(std::nullopt);
    std::filesystem::remove_all(dir);
  }
  // A token file as the app writes it: readable by its owner only.
  void write(const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  std::vector<std::string> candidates(std::string_view presented) {
    auto r = auth_data_candidates_by_user(presented, "alice", security::Secret("pw"));
    std::vector<std::string> out;
    if (!r) return {"error: " + r.error().to_string()};
    for (auto& s : *r) out.emplace_back(s.view());
    return out;
  }
};

TEST_F(TokenFile, CandidatesTable) {
  const std::string t32(32, 'k');
  struct Case {
    std::optional<std::string> content;
    std::string presented;
    std::vector<std::string> want;
  } cases[] = {
      {std::nullopt, "alice", {"pw"}},
      {std::string(31, 'k').append("\n"), "alice", {"pw"}},
      {"  \n" + t32 + " \r\n", "alice", {"pw", t32}},
      {"\xc2\xa0" + t32 + "\xe3\x80\x80", "alice", {"pw", t32}},
      {t32 + "\xff", "alice", {"pw"}},  // not UTF-8: ignored
      {t32, "DOMAIN\\alice", {"pw", t32}},
      {t32, "alice@example.org", {"pw", t32}},
      {t32, "Alice", {"error: invalid username"}},
  };
  for (auto& c : cases) {
    std::filesystem::remove(file);
    if (c.content) write(*c.content);
    EXPECT_EQ(candidates(c.presented), c.want)
        << c.presented << " / " << c.content.value_or("<none>");
  }
}

TEST_F(TokenFile, ReplacedFileTakesEffectAtOnce) {
  write(std::string(40, 'a'));
  EXPECT_EQ(candidates("alice").back(), std::string(40, 'a'));
  write(std::string(40, 'b'));
  EXPECT_EQ(candidates("alice").back(), std::string(40, 'b'));
  std::filesystem::remove(file);
  EXPECT_EQ(candidates("alice").size(), 1u);
}

TEST_F(TokenFile, WhatIsNotAPrivateRegularFileIsNoTokenWithOneWarning) {
  // Each case leaves something other than a usable token file in place: no token, and one
  // warning naming the problem however often a client authenticates.
  const std::string t40(40, 't');
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    std::string warning;  // empty: silently no token
  } cases[] = {
      {"fifo", [](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is not a regular file"},
      {"link to /dev/zero", [](auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "is not a regular file"},
      {"directory", [](auto& p) { std::filesystem::create_directory(p); }, "is not a regular file"},
      {"group-readable",
       [&](auto& p) {
         std::ofstream(p) << t40;
         ::chmod(p.c_str(), 0640);
       },
       "is group/world-accessible (mode 640); refusing to use it. Fix with: chmod 600 "},
      {"world-writable",
       [&](auto& p) {
         std::ofstream(p) << t40;
         ::chmod(p.c_str(), 0602);
       },
       "is group/world-accessible (mode 602)"},
      {"over 4 KiB",
       [&](auto& p) {
         std::ofstream(p) << t40 << std::string(5000, ' ');
         ::chmod(p.c_str(), 0600);
       },
       "is larger than 4096 bytes"},
  };
  for (auto& c : cases) {
    // A good token in between, so the same problem again is a new one.
    std::filesystem::remove_all(file);
    write(t40);
    EXPECT_EQ(candidates("alice").back(), t40);
    std::filesystem::remove_all(file);
    c.make(file);
    kx_test::CaptureSink sink;
    base::log::set_sink(&sink);
    // Returns at once even for a FIFO with no writer.
    auto done = std::async(std::launch::async, [&] {
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(candidates("alice"), std::vector<std::string>{"pw"}) << c.name;
    });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.name;
    done.get();
    base::log::set_sink(nullptr);
    auto events = sink.take();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].level, base::log::Level::Warn);
    EXPECT_NE(events[0].message.find(c.warning), std::string::npos)
        << c.name << ": " << events[0].message;
    EXPECT_EQ(events[0].message.find(t40), std::string::npos) << "the token must not be logged";
  }
  // Made private and regular again, the token works.
  std::filesystem::remove_all(file);
  write(t40);
  EXPECT_EQ(candidates("alice").back(), t40);
}

TEST(Token, AccountName) {
  EXPECT_EQ(account_name("D\\u"), "u");
  EXPECT_EQ(account_name("u@d"), "u");
  EXPECT_EQ(account_name("u"), "u");
}

}  // namespace
