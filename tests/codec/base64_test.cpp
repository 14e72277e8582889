#include "codec/base64.hpp"

#include <gtest/gtest.h>

namespace {

using codec::Base64Decode;
using codec::Base64Encode;

TEST(Base64, RoundTripsTheRfc4648VectorsInEveryForm) {
  struct Case {
    std::string in, std, raw_std;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base64Encode(c.in, codec::kStdEncoding), c.std);
    EXPECT_EQ(Base64Encode(c.in, codec::kRawStdEncoding), c.raw_std);
    auto a = Base64Decode(c.std, codec::kStdEncoding);
    ASSERT_TRUE(a.ok()) << a.error().Text();
    EXPECT_EQ(*a, c.in);
    auto b = Base64Decode(c.raw_std, codec::kRawStdEncoding);
    ASSERT_TRUE(b.ok()) << b.error().Text();
    EXPECT_EQ(*b, c.in);
  }
}

TEST(Base64, UrlAlphabetReplacesPlusAndSlash) {
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(Base64Encode(bytes, codec::kStdEncoding), "+/+/");
  EXPECT_EQ(Base64Encode(bytes, codec::kRawURLEncoding), "-_-_");
  EXPECT_EQ(*Base64Decode("-_-_", codec::kRawURLEncoding), bytes);
  EXPECT_FALSE(Base64Decode("-_-_", codec::kStdEncoding).ok());
  EXPECT_FALSE(Base64Decode("+/+/", codec::kRawURLEncoding).ok());
}

TEST(Base64, RefusesMalformedText) {
  struct Case {
    const char* name;
    std::string text;
    codec::Base64Encoding enc;
    std::string want;
  };
  const Case cases[] = {
      {"missing padding", "Zg", codec::kStdEncoding, "illegal base64 data at input byte 0"},
      {"padding where none is used", "Zg==", codec::kRawStdEncoding, "illegal base64 data at input byte 2"},
      {"non-zero trailing bits", "Zh", codec::kRawStdEncoding, "illegal base64 data at input byte 1"},
      {"non-zero trailing bits padded", "Zh==", codec::kStdEncoding, "illegal base64 data at input byte 1"},
      {"single leftover character", "Zm9vY", codec::kRawStdEncoding, "illegal base64 data at input byte 4"},
      {"character outside alphabet", "Zm9*", codec::kStdEncoding, "illegal base64 data at input byte 3"},
      {"three pads", "Z===", codec::kStdEncoding, "illegal base64 data at input byte 1"},
      {"white space", "Zm9v Zg==", codec::kStdEncoding, "illegal base64 data at input byte 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Base64Decode(c.text, c.enc);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(Base64, LenientFormSkipsLineBreaksAndIgnoresUnusedBits) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string want;  // the bytes, or the error text
  };
  const Case cases[] = {
      {"plain", "Zm9vYmFy", true, "foobar"},
      {"line breaks anywhere", "Zm9v\r\nYm\nFy\n", true, "foobar"},
      {"break inside padding", "Zg=\n=", true, "f"},
      {"non-zero unused bits", "Zh==", true, "f"},
      {"missing padding", "Zg", false, "illegal base64 data at input byte 2"},
      {"padding cut short", "Zg=", false, "illegal base64 data at input byte 3"},
      {"padding too early", "Z===", false, "illegal base64 data at input byte 1"},
      {"data after padding", "Zg==Zg==", false, "illegal base64 data at input byte 4"},
      {"lone last symbol", "Zm9vY", false, "illegal base64 data at input byte 4"},
      {"URL alphabet", "Zm9v_-", false, "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Base64Decode(c.text, codec::kStdLenientEncoding);
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.ok() ? *r : r.error().Text(), c.want);
  }
  EXPECT_EQ(Base64Encode("f", codec::kStdLenientEncoding), "Zg==");
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (auto enc : {codec::kStdEncoding, codec::kRawStdEncoding, codec::kURLEncoding, codec::kRawURLEncoding,
                   codec::kStdLenientEncoding}) {
    for (std::size_t n : {254u, 255u, 256u}) {
      std::string in = all.substr(0, n);
      auto out = Base64Decode(Base64Encode(in, enc), enc);
      ASSERT_TRUE(out.ok());
      EXPECT_EQ(*out, in);
    }
  }
}

}  // namespace
