#include "crypto/kex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "crypto/hex.hpp"

namespace {

std::string Bytes(std::string_view hex) { return crypto::HexDecode(hex).value(); }
std::string Hex(const std::optional<std::string>& b) { return b ? crypto::HexEncode(*b) : "<none>"; }

TEST(X25519, ReproducesTheRfc7748Vectors) {
  // Section 5.2, first vector: a scalar that needs clamping and a u that
  // has its top bit set.
  EXPECT_EQ(Hex(crypto::X25519(Bytes("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                               Bytes("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  // Section 6.1: both public keys and the one shared secret.
  const std::string alice = Bytes("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const std::string bob = Bytes("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto alice_pub = crypto::X25519Public(alice);
  const auto bob_pub = crypto::X25519Public(bob);
  EXPECT_EQ(Hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Hex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  ASSERT_TRUE(alice_pub && bob_pub);
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(Hex(crypto::X25519(alice, *bob_pub)), shared);
  EXPECT_EQ(Hex(crypto::X25519(bob, *alice_pub)), shared);
}

TEST(X25519, RefusesLowOrderPointsAndWrongSizes) {
  const std::string scalar = Bytes("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const std::string point = Bytes("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  struct Case {
    const char* name;
    std::string scalar, point;
  } cases[] = {
      {"zero point", scalar, std::string(32, '\0')},
      {"point of order one", scalar, Bytes("0100000000000000000000000000000000000000000000000000000000000000")},
      {"short point", scalar, point.substr(0, 31)},
      {"long point", scalar, point + "x"},
      {"short scalar", scalar.substr(0, 31), point},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(crypto::X25519(c.scalar, c.point));
  }
  EXPECT_FALSE(crypto::X25519Public(scalar.substr(1)));
}

TEST(HkdfSha256, ReproducesTheRfc5869Vectors) {
  const std::string ikm(22, '\x0b');
  // Test case 1: salt and info; test case 3: neither.
  EXPECT_EQ(Hex(crypto::HkdfSha256(ikm, Bytes("000102030405060708090a0b0c"), Bytes("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_EQ(Hex(crypto::HkdfSha256(ikm, "", "", 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  EXPECT_FALSE(crypto::HkdfSha256(ikm, "", "", 0));
  EXPECT_FALSE(crypto::HkdfSha256(ikm, "", "", 255 * 32 + 1));
}

TEST(Aes256Gcm, ReproducesTheGcmSpecificationVectorsAndOpensThem) {
  struct Vector {
    const char* name;
    std::string key, nonce, plaintext, aad, sealed;
  } vectors[] = {
      {"zero key, empty message", std::string(32, '\0'), std::string(12, '\0'), "", "",
       Bytes("530f8afbc74536b9a963b4f1c4cb738b")},
      {"zero key, one zero block", std::string(32, '\0'), std::string(12, '\0'), std::string(16, '\0'), "",
       Bytes("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919")},
      {"with additional data",
       Bytes("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"), Bytes("cafebabefacedbaddecaf888"),
       Bytes("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0"
             "de657ba637b39"),
       Bytes("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
       Bytes("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e63"
             "93ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b")},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(Hex(crypto::Aes256GcmSeal(v.key, v.nonce, v.plaintext, v.aad)), crypto::HexEncode(v.sealed));
    EXPECT_EQ(Hex(crypto::Aes256GcmOpen(v.key, v.nonce, v.sealed, v.aad)), crypto::HexEncode(v.plaintext));
  }
}

TEST(Aes256Gcm, RefusesAlteredDataKeysNoncesAndSizes) {
  const std::string key(32, 'k'), nonce(12, 'n');
  const std::string sealed = crypto::Aes256GcmSeal(key, nonce, "attack at dawn", "hdr").value();
  std::string flipped_body = sealed, flipped_tag = sealed, other_key = key, other_nonce = nonce;
  flipped_body[0] ^= 1;
  flipped_tag[sealed.size() - 1] ^= 1;
  other_key[31] ^= 1;
  other_nonce[0] ^= 1;
  struct Case {
    const char* name;
    std::string key, nonce, sealed, aad;
  } cases[] = {
      {"flipped ciphertext bit", key, nonce, flipped_body, "hdr"},
      {"flipped tag bit", key, nonce, flipped_tag, "hdr"},
      {"other key", other_key, nonce, sealed, "hdr"},
      {"other nonce", key, other_nonce, sealed, "hdr"},
      {"other additional data", key, nonce, sealed, "hdx"},
      {"missing additional data", key, nonce, sealed, ""},
      {"shorter than a tag", key, nonce, sealed.substr(0, 15), "hdr"},
      {"short key", key.substr(1), nonce, sealed, "hdr"},
      {"long nonce", key, nonce + "n", sealed, "hdr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(crypto::Aes256GcmOpen(c.key, c.nonce, c.sealed, c.aad));
  }
  EXPECT_EQ(crypto::Aes256GcmOpen(key, nonce, sealed, "hdr").value(), "attack at dawn");
  EXPECT_FALSE(crypto::Aes256GcmSeal(key.substr(1), nonce, "x"));
}

// SP 800-38A F.5.5 (CTR-AES256), whole and cut at uneven lengths, with
// other keys used in between on the same thread: a context kept keyed
// with the last key must never encrypt with a stale schedule or counter.
TEST(Aes256Ctr, ReproducesTheSp80038aVectorWhateverKeyCameBefore) {
  const std::string key = Bytes("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const std::string iv = Bytes("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const std::string plain = Bytes(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef"
      "f69f2445df4f9b17ad2b417be66c3710");
  const std::string cipher = Bytes(
      "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c52b0930daa23de94ce87017ba2d84988d"
      "dfc9c58db67aada613c2dd08457941a6");
  std::string other_key = key, other_iv = iv;
  other_key[0] ^= 1;
  other_iv[15] ^= 1;
  for (std::size_t length : {std::size_t{64}, std::size_t{17}, std::size_t{1}, std::size_t{0}}) {
    SCOPED_TRACE(length);
    const std::string in = plain.substr(0, length), want = cipher.substr(0, length);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(Hex(crypto::Aes256Ctr(key, iv, in)), crypto::HexEncode(want));
      EXPECT_EQ(Hex(crypto::Aes256Ctr(key, iv, want)), crypto::HexEncode(in));
      if (length == 0) continue;
      // The other key, and the same key from another counter, give other bytes.
      EXPECT_NE(Hex(crypto::Aes256Ctr(other_key, iv, in)), crypto::HexEncode(want));
      EXPECT_NE(Hex(crypto::Aes256Ctr(key, other_iv, in)), crypto::HexEncode(want));
    }
  }
  // Another thread has its own context and the same answer.
  std::string from_thread;
  std::thread([&] { from_thread = Hex(crypto::Aes256Ctr(key, iv, plain)); }).join();
  EXPECT_EQ(from_thread, crypto::HexEncode(cipher));
}

TEST(Aes256Ctr, RefusesWrongKeyAndCounterSizes) {
  const std::string key(32, 'k'), iv(16, 'i');
  EXPECT_FALSE(crypto::Aes256Ctr(key.substr(1), iv, "x"));
  EXPECT_FALSE(crypto::Aes256Ctr(key + "k", iv, "x"));
  EXPECT_FALSE(crypto::Aes256Ctr(key, iv.substr(4), "x"));
  EXPECT_TRUE(crypto::Aes256Ctr(key, iv, "x"));
}

}  // namespace
