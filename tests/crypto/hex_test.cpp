#include "crypto/hex.hpp"

#include <gtest/gtest.h>

#include <string>

#include "crypto/compare.hpp"

namespace {

TEST(Hex, EncodesAndDecodesTheRfc4648Vectors) {
  struct Case {
    std::string in, upper;
  };
  const Case cases[] = {
      {"", ""},           {"f", "66"},           {"fo", "666F"},           {"foo", "666F6F"},
      {"foob", "666F6F62"}, {"fooba", "666F6F6261"}, {"foobar", "666F6F626172"},
      {std::string("\x00\x7f\x80\xff", 4), "007F80FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upper);
    EXPECT_EQ(crypto::HexEncode(c.in, crypto::kHexUpper), c.upper);
    std::string lower = c.upper;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(crypto::HexEncode(c.in), lower);
    EXPECT_EQ(crypto::HexDecode(c.upper), c.in);
    EXPECT_EQ(crypto::HexDecode(lower), c.in);
    std::string appended = "x";
    crypto::AppendHex(appended, c.in, crypto::kHexUpper);
    EXPECT_EQ(appended, "x" + c.upper);
  }
}

TEST(Hex, DecodingRefusesOddLengthAndForeignCharacters) {
  for (const char* bad : {"6", "666", "6g", "g6", " 66", "66 ", "0x66", "6-"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(crypto::HexDecode(bad).has_value());
  }
}

TEST(Hex, DigitValueReadsBothCasesAndNothingElse) {
  const std::string_view lower = crypto::HexDigits(crypto::kHexLower);
  const std::string_view upper = crypto::HexDigits(crypto::kHexUpper);
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(crypto::HexDigitValue(lower[v]), v);
    EXPECT_EQ(crypto::HexDigitValue(upper[v]), v);
  }
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) {
    SCOPED_TRACE(static_cast<int>(c));
    EXPECT_EQ(crypto::HexDigitValue(c), -1);
  }
}

TEST(ConstantTimeEqual, IsTrueOnlyForTheSameBytes) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"abcd", "abcd", true},
      {"abcd", "abce", false},
      {"abcd", "abcde", false},
      {"ABCD", "abcd", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("a\0b", 3), "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(crypto::ConstantTimeEqual(c.a, c.b), c.want);
    EXPECT_EQ(crypto::ConstantTimeEqual(c.b, c.a), c.want);
  }
}

}  // namespace
