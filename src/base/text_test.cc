#include "base/text.h"

#include <gtest/gtest.h>

namespace pos {
namespace {

TEST(TrimSpace, CutsUnicodeWhiteSpaceFromBothEndsOnly) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"  a  ", "a"},
      {"\t\n\v\f\r a b \r\n", "a b"},
      {"\u00a0\u3000ชา\u2028\u2029", "ชา"},
      {"\u1680\u2000\u200a\u202f\u205f\u0085x", "x"},
      {"\ufeffx", "\ufeffx"},  // U+FEFF is not white space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

TEST(ValidText, CountsCodePointsAndRefusesSurroundingSpaceAndNul) {
  std::string thai100, thai101;
  for (int i = 0; i < 100; ++i) thai100 += "ก";
  thai101 = thai100 + "ก";
  EXPECT_TRUE(validText(thai100, 100));
  EXPECT_FALSE(validText(thai101, 100));
  EXPECT_TRUE(validText("😀😀", 2));
  EXPECT_FALSE(validText("😀😀a", 2));
  EXPECT_FALSE(validText("😀\xff\xff\xff\xff", 2));
  EXPECT_FALSE(validText(std::string(4 * 100 + 4, 'a'), 100));
  EXPECT_FALSE(validText("", 100));
  EXPECT_FALSE(validText(" a", 100));
  EXPECT_FALSE(validText("a\u00a0", 100));
  EXPECT_FALSE(validText(std::string("a\0b", 3), 100));
  EXPECT_TRUE(validText("a\tb", 100));
}

TEST(ParseInt64, AcceptsOnlyWholeDecimalNumbersInRange) {
  EXPECT_EQ(parseInt64("0"), 0);
  EXPECT_EQ(parseInt64("-12"), -12);
  EXPECT_EQ(parseInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseInt64("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "-", " 1", "1 ", "1.0", "1e3", "0x10", "9223372036854775808",
                          "-9223372036854775809", "99999999999999999999"}) {
    EXPECT_FALSE(parseInt64(bad).has_value()) << bad;
    EXPECT_EQ(readInt(bad), 0) << bad;
  }
}

TEST(TrimSpace, StrayBytesAreNeverWhiteSpace) {
  // 0x85 and 0xA0 alone are not U+0085 and U+00A0.
  EXPECT_EQ(trimSpace("\x85"
                      "a\xa0"),
            "\x85"
            "a\xa0");
  EXPECT_FALSE(startsWithSpace("\xa0x"));
  EXPECT_EQ(codePoints("\x85\xa0"), 2u);
}

TEST(StartsWithSpace, LooksAtTheFirstCodePoint) {
  EXPECT_TRUE(startsWithSpace(" x"));
  EXPECT_TRUE(startsWithSpace("\u00a0x"));
  EXPECT_FALSE(startsWithSpace("x "));
  EXPECT_FALSE(startsWithSpace(""));
}

}  // namespace
}  // namespace pos
