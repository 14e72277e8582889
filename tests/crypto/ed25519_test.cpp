#include "crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include <string>

#include "crypto/digest.hpp"
#include "crypto/hex.hpp"

namespace {

std::string Bytes(std::string_view hex) { return crypto::HexDecode(hex).value(); }

struct Vector {
  const char* name;
  std::string seed, public_key, message, signature;
};

// RFC 8032, section 7.1, tests 1 and 2.
std::vector<Vector> Rfc8032() {
  return {
      {"empty message", Bytes("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"),
       Bytes("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), "",
       Bytes("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0"
             "595bbe24655141438e7a100b")},
      {"one byte", Bytes("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"),
       Bytes("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"), "\x72",
       Bytes("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eae"
             "b4302aeeb00d291612bb0c00")},
  };
}

TEST(Ed25519, SignsAndVerifiesTheRfc8032Vectors) {
  for (const Vector& v : Rfc8032()) {
    SCOPED_TRACE(v.name);
    auto pair = crypto::Ed25519FromSeed(v.seed);
    ASSERT_TRUE(pair);
    EXPECT_EQ(crypto::HexEncode(pair->public_key), crypto::HexEncode(v.public_key));
    EXPECT_EQ(crypto::HexEncode(crypto::Ed25519Sign(v.seed, v.message)), crypto::HexEncode(v.signature));
    EXPECT_TRUE(crypto::Ed25519Verify(v.public_key, v.message, v.signature));
  }
}

TEST(Ed25519, RefusesChangedMessagesSignaturesKeysAndSizes) {
  const Vector v = Rfc8032()[1];
  std::string flipped_sig = v.signature;
  flipped_sig[10] ^= 0x01;
  std::string other_key = Rfc8032()[0].public_key;
  struct Case {
    const char* name;
    std::string key, message, signature;
  } cases[] = {
      {"other message", v.public_key, "\x73", v.signature},
      {"flipped signature bit", v.public_key, v.message, flipped_sig},
      {"other key", other_key, v.message, v.signature},
      {"short signature", v.public_key, v.message, v.signature.substr(0, 63)},
      {"long key", v.public_key + "x", v.message, v.signature},
      {"empty key", "", v.message, v.signature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(crypto::Ed25519Verify(c.key, c.message, c.signature));
  }
  EXPECT_EQ(crypto::Ed25519Sign("short", "m"), "");
  EXPECT_FALSE(crypto::Ed25519FromSeed("short"));
}

TEST(Ed25519, GeneratedKeysDifferAndSign) {
  auto a = crypto::Ed25519Generate();
  auto b = crypto::Ed25519Generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key, b->public_key);
  const std::string sig = crypto::Ed25519Sign(a->private_key, "index bytes");
  EXPECT_TRUE(crypto::Ed25519Verify(a->public_key, "index bytes", sig));
  EXPECT_FALSE(crypto::Ed25519Verify(b->public_key, "index bytes", sig));
}

TEST(Sha256Stream, PiecesHashLikeTheWholeAndTheStreamStartsOver) {
  const std::string text(100000, 'q');
  crypto::Sha256Stream s;
  for (std::size_t at = 0; at < text.size(); at += 777) s.Update(std::string_view(text).substr(at, 777));
  EXPECT_EQ(s.FinishHex(), crypto::Sha256Hex(text));
  s.Update("abc");
  EXPECT_EQ(s.FinishHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  crypto::Sha256Stream moved = std::move(s);
  EXPECT_EQ(moved.FinishHex(), crypto::Sha256Hex(""));
}

}  // namespace
