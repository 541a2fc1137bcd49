#include "common/base/base64.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Base64, Rfc4648Vectors) {
  const char* vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                              {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}};
  for (auto& v : vectors) {
    std::string in = v[0];
    std::vector<std::uint8_t> bytes(in.begin(), in.end());
    EXPECT_EQ(base::base64_encode(bytes), v[1]);
    auto back = base::base64_decode(v[1]);
    ASSERT_TRUE(back) << v[1];
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Base64, RefusesNonCanonical) {
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm9v====", "Z===", "Zm-v", "Zm9v\n", "=Zm9",
                          "Zg==Zg=="}) {
    EXPECT_FALSE(base::base64_decode(bad)) << bad;
  }
}

TEST(Base64, AllByteValues) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  auto text = base::base64_encode(all);
  EXPECT_EQ(text.size(), base::base64_encoded_size(256));
  EXPECT_EQ(*base::base64_decode(text), all);
}

}  // namespace
