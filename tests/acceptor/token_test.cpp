#include "server/rdp/acceptor/token.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
  void write(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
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
      {std::string(31, 'k') + "\n", "alice", {"pw"}},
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
    EXPECT_EQ(candidates(c.presented), c.want) << c.presented << " / " << c.content.value_or("<none>");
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

TEST(Token, AccountName) {
  EXPECT_EQ(account_name("D\\u"), "u");
  EXPECT_EQ(account_name("u@d"), "u");
  EXPECT_EQ(account_name("u"), "u");
}

}  // namespace
