#include "global/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <numeric>
#include <set>

#include "global/internal/random_source.hpp"

namespace global {
namespace {

// Feeds scripted bytes to the random functions and counts what was drawn.
class ScriptedRandom : public ::testing::Test {
 protected:
  void SetUp() override {
    prev_ = internal::ExchangeRandomSource([this](std::span<std::uint8_t> out) -> Error {
      for (auto& b : out) {
        if (script_.empty()) return Error::New("script exhausted");
        b = script_.front();
        script_.pop_front();
        ++drawn_;
      }
      return {};
    });
  }
  void TearDown() override { internal::ExchangeRandomSource(std::move(prev_)); }

  std::deque<std::uint8_t> script_;
  std::size_t drawn_ = 0;
  internal::RandomSource prev_;
};

TEST_F(ScriptedRandom, DefaultAlphabetRedrawsBytesFrom248) {
  // 62 characters: limit = 62 * 4 = 248, so 248 and 255 are drawn again.
  script_ = {248, 255, 0, 247, 61, 62};
  auto s = GenerateRandomString(4);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // 0 -> 'a', 247 % 62 = 61 -> '9', 61 -> '9', 62 % 62 = 0 -> 'a'
  EXPECT_EQ(*s, "a99a");
  EXPECT_EQ(drawn_, 6u);
}

TEST_F(ScriptedRandom, FullByteAlphabetNeverRedraws) {
  std::string alphabet(256, '\0');
  std::iota(alphabet.begin(), alphabet.end(), '\0');
  script_ = {255, 0, 128, 248};
  auto s = GenerateRandomString(4, alphabet);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(*s, std::string("\xff\x00\x80\xf8", 4));
  EXPECT_EQ(drawn_, 4u);
}

TEST_F(ScriptedRandom, SourceFailureIsReturned) {
  script_ = {1};
  auto s = GenerateRandomString(3, "ab");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "script exhausted");
  EXPECT_FALSE(GenerateRandomBytes(2).ok());
  EXPECT_FALSE(GenerateRandomHexE(2).ok());
}

TEST_F(ScriptedRandom, HexIsLowerCaseHighNibbleFirst) {
  script_ = {0x00, 0xAB, 0x0F, 0xF0};
  auto hex = GenerateRandomHexE(4);
  ASSERT_TRUE(hex.ok());
  EXPECT_EQ(*hex, "00ab0ff0");
}

TEST(GenerateRandomString, RejectsBadArguments) {
  struct Case {
    const char* name;
    int length;
    std::optional<std::string> charset;
    std::string want_error;
  };
  const Case cases[] = {
      {"empty charset", 8, std::string(), "charset cannot be empty"},
      {"257 bytes", 8, std::string(257, 'x'), "charset too large (max 256 characters)"},
      {"negative length", -1, std::nullopt, "length cannot be negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.charset ? GenerateRandomString(c.length, *c.charset) : GenerateRandomString(c.length);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want_error);
  }
  auto empty = GenerateRandomString(0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST(GenerateRandomString, UsesOnlyTheAlphabetFromTheOsSource) {
  auto s = GenerateRandomString(2000, "xyz");
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->size(), 2000u);
  EXPECT_EQ(std::set<char>(s->begin(), s->end()), (std::set<char>{'x', 'y', 'z'}));

  auto d = GenerateRandomString(64);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(std::all_of(d->begin(), d->end(),
                          [](char c) { return kDefaultRandomCharset.find(c) != std::string_view::npos; }));
}

TEST(GenerateRandomHex, GivesTwoLowerCaseDigitsPerByte) {
  auto hex = GenerateRandomHexE(16);
  ASSERT_TRUE(hex.ok());
  EXPECT_EQ(hex->size(), 32u);
  EXPECT_TRUE(std::all_of(hex->begin(), hex->end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }));
  EXPECT_NE(GenerateRandomHex(16), GenerateRandomHex(16));
  EXPECT_EQ(GenerateRandomBytes(0)->size(), 0u);
}

TEST(GenerateRandomHexDeathTest, AbortsWhenTheSourceFails) {
  EXPECT_DEATH(
      {
        internal::ExchangeRandomSource([](std::span<std::uint8_t>) { return Error::New("no entropy"); });
        GenerateRandomHex(4);
      },
      "failed to generate random bytes: no entropy");
}

}  // namespace
}  // namespace global
