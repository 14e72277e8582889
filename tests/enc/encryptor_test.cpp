#include "enc/encryptor.hpp"

#include <gtest/gtest.h>

#include <string>

#include "enc/internal/base64.hpp"

namespace enc {
namespace {

constexpr const char* kSecret = "AGE-SECRET-KEY-1GUNP30PH92830WWY6EUMYF5HHLGDPCULEF0AWNEFS4ZZK83HEUPQ427H6M";

EncryptorPtr Derive(std::uint64_t user, std::string_view label, std::string_view secret = kSecret) {
  auto e = DeriveEncryptor(secret, user, label);
  EXPECT_TRUE(e.ok()) << e.error().Text();
  return e.ok() ? *e : nullptr;
}

// Values sealed by an independent implementation (Python's cryptography
// package: HKDF-SHA256 and AES-GCM) with the nonce 00 01 .. 0b. They pin the
// derivation: secret text as key material, big-endian user ID as salt, and
// the two labels. Any change here makes every stored secret unreadable.
TEST(Encryptor, OpensValuesSealedByAnIndependentImplementation) {
  struct Case {
    const char* name;
    std::uint64_t user;
    std::string_view label;
    const char* sealed;
  };
  const Case cases[] = {
      {"user 7", 7, kUserKeyLabel, "AAECAwQFBgcICQoLL8hXSOsPLU+hh0ZKo65mp+xSKe8Fupn7BK4i9m2C"},
      {"system", 0, kSystemKeyLabel, "AAECAwQFBgcICQoLwskIF2/wMRG7k+sVngxp1pjSfzDmoMCeum6eOvsM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = Derive(c.user, c.label)->Decrypt(c.sealed);
    ASSERT_TRUE(plain.ok()) << plain.error().Text();
    EXPECT_EQ(*plain, "sealed at rest");
  }
  // The same value does not open under a neighbouring derivation.
  EXPECT_FALSE(Derive(7, kSystemKeyLabel)->Decrypt(cases[0].sealed).ok());
  EXPECT_FALSE(Derive(0, kUserKeyLabel)->Decrypt(cases[1].sealed).ok());
  EXPECT_FALSE(Derive(7, kUserKeyLabel, std::string(kSecret) + "\n")->Decrypt(cases[0].sealed).ok());
}

TEST(Encryptor, RoundTripsAndSealsToTheDocumentedLength) {
  auto e = Derive(1, kUserKeyLabel);
  for (std::string plain : {std::string(), std::string("a"), std::string("päßwörd ✓"), std::string(100000, 'x'),
                            std::string("\0binary\xff", 8)}) {
    SCOPED_TRACE(plain.size());
    auto sealed = e->Encrypt(plain);
    ASSERT_TRUE(sealed.ok());
    // nonce + ciphertext + tag, in padded Base64.
    EXPECT_EQ(sealed->size(), (12 + plain.size() + 16 + 2) / 3 * 4);
    auto back = e->Decrypt(*sealed);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, plain);
  }
  EXPECT_EQ(e->Encrypt("").value().size(), 40u);
}

TEST(Encryptor, SealingTwiceGivesDifferentTexts) {
  auto e = Derive(1, kUserKeyLabel);
  EXPECT_NE(e->Encrypt("same").value(), e->Encrypt("same").value());
}

TEST(Encryptor, AnyAlteredByteFailsToOpen) {
  auto e = Derive(1, kUserKeyLabel);
  auto sealed = e->Encrypt("secret value");
  ASSERT_TRUE(sealed.ok());
  auto raw = internal::Base64Decode(*sealed).value();
  // Every byte of nonce, ciphertext and tag is covered by the tag.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    SCOPED_TRACE(i);
    auto altered = raw;
    altered[i] ^= 0x80;
    auto r = e->Decrypt(internal::Base64Encode(altered));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "failed to decrypt: message authentication failed");
  }
  raw.pop_back();
  EXPECT_FALSE(e->Decrypt(internal::Base64Encode(raw)).ok());
}

TEST(Encryptor, ReportsMalformedInputWithItsText) {
  auto e = Derive(1, kUserKeyLabel);
  struct Case {
    const char* name;
    std::string sealed;
    std::string want;
  };
  const Case cases[] = {
      {"11 bytes", internal::Base64Encode(std::vector<std::uint8_t>(11, 7)), "ciphertext too short"},
      {"nonce alone", internal::Base64Encode(std::vector<std::uint8_t>(12, 7)),
       "failed to decrypt: message authentication failed"},
      {"not Base64", "@@@@", "failed to decode base64: illegal base64 data at input byte 0"},
      {"URL alphabet", "AAECAwQFBgcICQoL_-8", "failed to decode base64: illegal base64 data at input byte 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = e->Decrypt(c.sealed);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace enc
