#include "base/base64.h"

#include <gtest/gtest.h>

namespace pos {
namespace {

TEST(Base64, RoundTripsEveryRemainderAndAllByteValues) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n <= all.size(); n += 1) {
    const std::string bytes = all.substr(0, n);
    const std::string text = encodeBase64(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = decodeBase64(text);
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, bytes) << n;
  }
  EXPECT_EQ(encodeBase64("f"), "Zg==");
  EXPECT_EQ(encodeBase64("fo"), "Zm8=");
  EXPECT_EQ(encodeBase64("foo"), "Zm9v");
  EXPECT_EQ(encodeBase64("\xfb\xff"), "+/8=");
}

TEST(Base64, DecodesOnlyStrictStandardForm) {
  struct Case {
    const char* text;
    const char* bytes;  // nullptr: refused
  };
  const Case cases[] = {
      {"", ""},
      {"Zm9vYmFy", "foobar"},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v\r\nYmFy", "foobar"},  // CR and LF are skipped anywhere
      {"Z\ng=\n=\n", "f"},
      {"\r\n", ""},
      {"+/8=", "\xfb\xff"},
      {"Zg", nullptr},    // padding missing
      {"Zm8", nullptr},   // padding missing
      {"Zh==", nullptr},  // spare bits not zero
      {"Zm9=", nullptr},  // spare bits not zero
      {"Z===", nullptr},  // too much padding
      {"====", nullptr},
      {"Zg=a", nullptr},      // data after padding inside the quantum
      {"Zg==Zm9v", nullptr},  // data after a padded quantum
      {"Zg===", nullptr},
      {"Zm9v YmFy", nullptr},  // space is not skipped
      {"Zm9v\tYmFy", nullptr},
      {"Zm9-YmFy", nullptr},  // URL-safe alphabet is not standard
      {"Zm9_YmFy", nullptr},
      {"Zm9vYmF", nullptr},  // not a whole quantum
      {"Zm9vYmFy\x80", nullptr},
  };
  for (const auto& c : cases) {
    auto got = decodeBase64(c.text);
    if (c.bytes == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, c.bytes) << c.text;
    }
  }
  EXPECT_EQ(decodeBase64(std::string_view("AA==", 4)), std::string(1, '\0'));
  EXPECT_FALSE(decodeBase64(std::string_view("AA\0=", 4)).has_value());
}

}  // namespace
}  // namespace pos
