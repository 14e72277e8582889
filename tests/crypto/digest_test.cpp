#include "crypto/digest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "crypto/hex.hpp"

namespace {

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

std::string Bytes(std::string_view hex) { return crypto::HexDecode(hex).value(); }

TEST(Sha1Hex, MatchesTheFips180Vectors) {
  EXPECT_EQ(crypto::Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(crypto::Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(crypto::Sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

TEST(HmacSha256, MatchesTheRfc4231Vectors) {
  struct Case {
    const char* name;
    std::string key, data, want;
  };
  const std::string big_key = Repeat('\xaa', 131);
  const Case cases[] = {
      {"1", Repeat('\x0b', 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", Repeat('\xaa', 20), Repeat('\xdd', 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", Bytes("0102030405060708090a0b0c0d0e0f10111213141516171819"), Repeat('\xcd', 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"6", big_key, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", big_key,
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crypto::HmacSha256Hex(c.key, c.data), c.want);
    const std::string raw = crypto::HmacSha256(c.key, c.data);
    ASSERT_EQ(raw.size(), crypto::kSha256Size);
    EXPECT_EQ(crypto::HexEncode(raw), c.want);
  }
}

TEST(HmacSha256, PartsAreMacedAsIfJoined) {
  const std::string whole = crypto::HmacSha256Hex("Jefe", "what do ya want for nothing?");
  EXPECT_EQ(crypto::HmacSha256Hex("Jefe", {"what do ", "", "ya want", " for nothing?"}), whole);
  EXPECT_EQ(crypto::HmacSha256("Jefe", {"what do ya", " want for nothing?"}),
            crypto::HmacSha256("Jefe", "what do ya want for nothing?"));
  EXPECT_NE(crypto::HmacSha256Hex("Jeff", {"what do ya want for nothing?"}), whole);
  // An empty key is a valid key (the MAC of nothing under nothing).
  EXPECT_EQ(crypto::HmacSha256Hex("", std::string_view()),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// Each thread keeps a few contexts keyed with recent keys and only resets
// one whose key matches: a stale or mixed-up key shows as a wrong MAC when
// more keys than contexts take turns, some alike in length or prefix.
TEST(HmacSha256, KeysTakingTurnsEachGetTheirOwnMac) {
  struct Case {
    std::string key, data, want;
  };
  const std::string big_key = Repeat('\xaa', 131);
  const Case cases[] = {
      {Repeat('\x0b', 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Repeat('\xaa', 20), Repeat('\xdd', 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Bytes("0102030405060708090a0b0c0d0e0f10111213141516171819"), Repeat('\xcd', 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {big_key, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  // Orders that reuse a key at once, cycle through all six, and bounce
  // between two.
  const int orders[][12] = {
      {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5},
      {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5},
      {5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 0},
      {1, 3, 1, 3, 0, 2, 0, 2, 4, 5, 4, 5},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& order : orders) {
      for (int i : order) {
        SCOPED_TRACE(i);
        EXPECT_EQ(crypto::HmacSha256Hex(cases[i].key, cases[i].data), cases[i].want);
      }
    }
  }
  // Keys of one length that differ only in their last byte.
  const std::string a = crypto::HmacSha256Hex(Repeat('k', 31) + "a", "m");
  const std::string b = crypto::HmacSha256Hex(Repeat('k', 31) + "b", "m");
  EXPECT_NE(a, b);
  EXPECT_EQ(crypto::HmacSha256Hex(Repeat('k', 31) + "a", "m"), a);
  // A key one byte shorter than the one used just before it.
  EXPECT_EQ(crypto::HmacSha256Hex("Jefe", "what do ya want for nothing?"), cases[1].want);
  EXPECT_NE(crypto::HmacSha256Hex("Jef", "what do ya want for nothing?"), cases[1].want);
}

TEST(HmacSha1, MatchesTheRfc2202Vectors) {
  EXPECT_EQ(crypto::HexEncode(crypto::HmacSha1(Repeat('\x0b', 20), "Hi There")),
            "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(crypto::HexEncode(crypto::HmacSha1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(crypto::HmacSha1("Jefe", "x").size(), crypto::kSha1Size);
}

TEST(Sha256, MatchesTheFips180Vectors) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(crypto::Sha256Hex(c.in), c.want);
    EXPECT_EQ(crypto::Sha256(c.in), Bytes(c.want));
  }
}

// Digits are appended after what the text holds, in the case asked for, and
// decode back to the same bytes.
TEST(Hex, AppendsAfterWhatTheTextHoldsAndDecodesBack) {
  struct Case {
    std::string before;
    std::string bytes;
    crypto::HexCase hex_case;
    std::string want;
  };
  const Case cases[] = {
      {"", std::string("\x00\x0f\xf0\xff\x5a", 5), crypto::kHexLower, "000ff0ff5a"},
      {"id-", std::string("\x00\x0f\xf0\xff\x5a", 5), crypto::kHexUpper, "id-000FF0FF5A"},
      {"kept", "", crypto::kHexLower, "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out = c.before;
    crypto::AppendHex(out, c.bytes, c.hex_case);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(crypto::HexDecode(std::string_view(out).substr(c.before.size())), c.bytes);
  }
}

}  // namespace
