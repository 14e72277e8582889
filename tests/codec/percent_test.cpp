#include "codec/percent.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using codec::PercentDecode;
using codec::PercentDecodeLenient;
using codec::PercentEncode;

std::string AllBytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  return s;
}

// The wanted texts were written by Python 3.11's urllib.parse on the input
// bytes: quote(b, safe='') for kPathSegment and kQueryComponent,
// quote_plus(b, safe='') for kForm, quote(b) (safe='/') for kPath and
// quote(b, safe='$&+:=@') for the named set.
TEST(PercentEncode, MatchesPythonUrllibForEachForm) {
  constexpr codec::PercentEncoding kGoPathSegment{.keep = "$&+:=@"};
  struct Case {
    const char* name;
    std::string in;
    std::string segment, form, path, named;
  };
  const Case cases[] = {
      {"empty", "", "", "", "", ""},
      {"unreserved", "abcXYZ019-._~", "abcXYZ019-._~", "abcXYZ019-._~", "abcXYZ019-._~", "abcXYZ019-._~"},
      {"space", "a b", "a%20b", "a+b", "a%20b", "a%20b"},
      {"query delimiters", "a/b?c#d&e=f+g", "a%2Fb%3Fc%23d%26e%3Df%2Bg", "a%2Fb%3Fc%23d%26e%3Df%2Bg",
       "a/b%3Fc%23d%26e%3Df%2Bg", "a%2Fb%3Fc%23d&e=f+g"},
      {"percent sign", "100%", "100%25", "100%25", "100%25", "100%25"},
      {"utf-8", "\xc3\xbc", "%C3%BC", "%C3%BC", "%C3%BC", "%C3%BC"},
      {"nul, del and high byte", std::string("\x00\x7f\xff", 3), "%00%7F%FF", "%00%7F%FF", "%00%7F%FF", "%00%7F%FF"},
      {"reserved", "!*'();:@&=+$,/?#[]", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%23%5B%5D",
       "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%23%5B%5D",
       "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C/%3F%23%5B%5D", "%21%2A%27%28%29%3B:@&=+$%2C%2F%3F%23%5B%5D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PercentEncode(c.in, codec::kPathSegment), c.segment);
    EXPECT_EQ(PercentEncode(c.in, codec::kQueryComponent), c.segment);
    EXPECT_EQ(PercentEncode(c.in, codec::kForm), c.form);
    EXPECT_EQ(PercentEncode(c.in, codec::kPath), c.path);
    EXPECT_EQ(PercentEncode(c.in, kGoPathSegment), c.named);
  }
}

// Every byte value once, so no byte of the strict set is kept or escaped by
// mistake. Written by Python: quote(bytes(range(256)), safe='').
TEST(PercentEncode, EscapesEveryByteOutsideTheUnreservedSet) {
  const std::string want =
      "%00%01%02%03%04%05%06%07%08%09%0A%0B%0C%0D%0E%0F%10%11%12%13%14%15%16%17%18%19%1A%1B%1C%1D%1E%1F%20%"
      "21%22%23%24%25%26%27%28%29%2A%2B%2C-.%2F0123456789%3A%3B%3C%3D%3E%3F%40ABCDEFGHIJKLMNOPQRSTUVWXYZ%5B"
      "%5C%5D%5E_%60abcdefghijklmnopqrstuvwxyz%7B%7C%7D~%7F%80%81%82%83%84%85%86%87%88%89%8A%8B%8C%8D%8E%8F"
      "%90%91%92%93%94%95%96%97%98%99%9A%9B%9C%9D%9E%9F%A0%A1%A2%A3%A4%A5%A6%A7%A8%A9%AA%AB%AC%AD%AE%AF%B0%"
      "B1%B2%B3%B4%B5%B6%B7%B8%B9%BA%BB%BC%BD%BE%BF%C0%C1%C2%C3%C4%C5%C6%C7%C8%C9%CA%CB%CC%CD%CE%CF%D0%D1%D"
      "2%D3%D4%D5%D6%D7%D8%D9%DA%DB%DC%DD%DE%DF%E0%E1%E2%E3%E4%E5%E6%E7%E8%E9%EA%EB%EC%ED%EE%EF%F0%F1%F2%F3"
      "%F4%F5%F6%F7%F8%F9%FA%FB%FC%FD%FE%FF";
  EXPECT_EQ(PercentEncode(AllBytes(), codec::kQueryComponent), want);
  std::string appended = "x=";
  codec::AppendPercentEncoded(appended, AllBytes(), codec::kQueryComponent);
  EXPECT_EQ(appended, "x=" + want);
}

TEST(PercentEncode, EveryFormReadsBackAsTheBytes) {
  const codec::PercentEncoding forms[] = {codec::kPathSegment, codec::kForm, codec::kPath, {.keep = "!#$&+^`|"}};
  for (const auto& enc : forms) {
    SCOPED_TRACE(std::string(enc.keep) + (enc.space_as_plus ? " plus" : ""));
    auto back = PercentDecode(PercentEncode(AllBytes(), enc), enc);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, AllBytes());
    // A long text is encoded as its short pieces are, byte by byte.
    std::string pieces;
    for (int b = 0; b < 256; ++b) pieces += PercentEncode(std::string(1, static_cast<char>(b)), enc);
    EXPECT_EQ(PercentEncode(AllBytes(), enc), pieces);
  }
}

// The wanted bytes were written by Python's urllib.parse.unquote_to_bytes(s)
// and, for the form variant, unquote_to_bytes(s.replace(b'+', b' ')).
TEST(PercentDecode, MatchesPythonUrllibOnWellFormedText) {
  struct Case {
    const char* in;
    std::string want, form;
  };
  const Case cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"a%20b", "a b", "a b"},
      {"a+b", "a+b", "a b"},
      {"%2B", "+", "+"},
      {"%e2%82%ac%E2%82%AC", "\xe2\x82\xac\xe2\x82\xac", "\xe2\x82\xac\xe2\x82\xac"},
      {"%00", std::string(1, '\0'), std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto plain = PercentDecode(c.in);
    ASSERT_TRUE(plain.ok()) << plain.error().Text();
    EXPECT_EQ(*plain, c.want);
    auto form = PercentDecode(c.in, codec::kForm);
    ASSERT_TRUE(form.ok()) << form.error().Text();
    EXPECT_EQ(*form, c.form);
    EXPECT_EQ(PercentDecodeLenient(c.in), c.want);
    EXPECT_EQ(PercentDecodeLenient(c.in, codec::kForm), c.form);
  }
}

// A "%" that begins no escape fails the strict decoder, naming the escape
// and no more of the text; the lenient one keeps it as Python's unquote
// does (its outputs recorded as above).
TEST(PercentDecode, BadEscapeFailsStrictAndStaysLenient) {
  struct Case {
    const char* in;
    const char* error;
    const char* lenient;
  };
  const Case cases[] = {
      {"%", R"(invalid URL escape "%")", "%"},
      {"%4", R"(invalid URL escape "%4")", "%4"},
      {"a%2", R"(invalid URL escape "%2")", "a%2"},
      {"%zz", R"(invalid URL escape "%zz")", "%zz"},
      {"%g0", R"(invalid URL escape "%g0")", "%g0"},
      {"%0g-secret", R"(invalid URL escape "%0g")", "%0g-secret"},
      {"%%41", R"(invalid URL escape "%%4")", "%A"},
      {"100%", R"(invalid URL escape "%")", "100%"},
      {"ok%41%x1", R"(invalid URL escape "%x1")", "okA%x1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    for (const auto& enc : {codec::kQueryComponent, codec::kForm}) {
      auto r = PercentDecode(c.in, enc);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_TRUE(r.error().Is(codec::kErrInvalidEscape));
      EXPECT_EQ(PercentDecodeLenient(c.in, enc), c.lenient);
    }
  }
}

TEST(PercentEscapeAt, ReadsOneCompleteEscape) {
  struct Case {
    const char* text;
    std::size_t at;
    int want;
  };
  const Case cases[] = {
      {"%41", 0, 0x41}, {"a%2f", 1, 0x2f}, {"%Ff", 0, 0xff}, {"%00", 0, 0},   {"%4", 0, -1},
      {"%41", 1, -1},   {"x%41", 0, -1},   {"%4g", 0, -1},   {"%41", 3, -1},  {"", 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(c.at));
    EXPECT_EQ(codec::PercentEscapeAt(c.text, c.at), c.want);
  }
  std::string out;
  codec::AppendPercentEscape(out, 0xab);
  codec::AppendPercentEscape(out, 0x0a);
  EXPECT_EQ(out, "%AB%0A");
}

}  // namespace
