#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enc/internal/base64.hpp"
#include "enc/internal/bech32.hpp"

namespace enc::internal {
namespace {

std::vector<std::uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

// Valid strings from BIP 173 decode, and their data survives a new encoding.
TEST(Bech32, DecodesAndReencodesReferenceStrings) {
  const char* valid[] = {
      "A12UEL5L",
      "a12uel5l",
      "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
      "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w",
      "?1ezyfcl",
  };
  for (const char* s : valid) {
    SCOPED_TRACE(s);
    auto d = Bech32Decode(s);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    auto again = Bech32Encode(d->hrp, d->bytes);
    ASSERT_TRUE(again.ok());
    auto d2 = Bech32Decode(*again);
    ASSERT_TRUE(d2.ok());
    EXPECT_EQ(d2->bytes, d->bytes);
  }
  auto round = Bech32Encode("age", B("\x00\x01\xfe\xff"));
  ASSERT_TRUE(round.ok());
  auto back = Bech32Decode(*round);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->hrp, "age");
  EXPECT_EQ(back->bytes, B("\x00\x01\xfe\xff"));
}

TEST(Bech32, RejectsDamagedText) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::string good = "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw";
  std::string flipped = good;
  flipped[10] = flipped[10] == 'q' ? 'p' : 'q';
  std::string swapped = good;
  std::swap(swapped[8], swapped[9]);
  const Case cases[] = {
      {"one character changed", flipped, "invalid checksum"},
      {"two characters swapped", swapped, "invalid checksum"},
      {"checksum character changed", good.substr(0, good.size() - 1) + "y", "invalid checksum"},
      {"mixed case", "A12uEL5L", "mixed case"},
      {"no separator", "pzry9x0s0muk", "separator '1' at invalid position"},
      {"empty human-readable part", "1pzry9x0s0muk", "separator '1' at invalid position"},
      {"character outside the alphabet", "x1b4n0q5v", "invalid character data part: s[2]"},
      {"checksum too short", "li1dgmt3", "separator '1' at invalid position"},
      {"control character in the human-readable part", std::string("ab\x01" "c1qpzry9x8gf"),
       "invalid character human-readable part: s[2]"},
      {"blank first in the human-readable part", " x1qpzry9x8gf", "invalid character human-readable part: s[0]"},
      {"byte beyond ASCII last in the human-readable part", "abcd\x80" "1qpzry9x8gf",
       "invalid character human-readable part: s[4]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Bech32Decode(c.text);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Text(), c.want);
  }
  // Encoding names the position the same way.
  auto bad_hrp = Bech32Encode("ag e", B("\x01"));
  ASSERT_FALSE(bad_hrp.ok());
  EXPECT_EQ(bad_hrp.error().Text(), "invalid character human-readable part: s[2]");
}

TEST(Base64, StandardDecodingAcceptsPaddedTextAndLineBreaks) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYg==", "foob"}, {"Zm9v\r\nYmFy\n", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = Base64Decode(c.in);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ(std::string(d->begin(), d->end()), c.want);
    if (c.in.find('\n') == std::string::npos) {
      EXPECT_EQ(Base64Encode(*d), c.in);
    }
  }
}

TEST(Base64, StandardDecodingRejectsMalformedText) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"Zg", "illegal base64 data at input byte 2"},       // padding missing
      {"Zg=", "illegal base64 data at input byte 3"},      // padding cut short
      {"Z===", "illegal base64 data at input byte 1"},     // padding too early
      {"Zm9v!", "illegal base64 data at input byte 4"},    // outside the alphabet
      {"Zg==Zg==", "illegal base64 data at input byte 4"}, // data after padding
      {"Zm9v_-", "illegal base64 data at input byte 4"},   // URL alphabet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = Base64Decode(c.in);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Text(), c.want);
  }
}

TEST(Base64, RawStrictDecodingInsistsOnTheCanonicalForm) {
  auto ok = Base64RawDecodeStrict("Zm8");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(std::string(ok->begin(), ok->end()), "fo");
  EXPECT_EQ(Base64RawEncode(*ok), "Zm8");
  for (const char* bad : {"Zm9=", "Zm9", "Zg==", "Zh", "Z", "Zm\n8"}) {
    SCOPED_TRACE(bad);
    // "Zm9" and "Zh" carry non-zero unused bits: another encoding of the same bytes.
    EXPECT_FALSE(Base64RawDecodeStrict(bad).ok());
  }
}

}  // namespace
}  // namespace enc::internal
