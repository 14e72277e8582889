#include "enc/age.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace enc::age {
namespace {

// An identity made by age-keygen, with the recipient it printed.
constexpr const char* kKeygenSecret = "AGE-SECRET-KEY-1GUNP30PH92830WWY6EUMYF5HHLGDPCULEF0AWNEFS4ZZK83HEUPQ427H6M";
constexpr const char* kKeygenRecipient = "age129c3yrcrl85vdy983j7fza28vcyru2yl8dwhapjaxk05sdw5cu7q2qmzvc";

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

// Where the payload starts: after the header's closing line.
std::size_t PayloadOffset(const std::string& file) {
  const std::size_t mac = file.find("\n--- ");
  return file.find('\n', mac + 1) + 1;
}

TEST(AgeKeys, ParsesKeygenIdentityAndDerivesItsRecipient) {
  auto id = X25519Identity::Parse(kKeygenSecret);
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(id->String(), kKeygenSecret);
  EXPECT_EQ(id->Recipient().String(), kKeygenRecipient);
  auto r = X25519Recipient::Parse(kKeygenRecipient);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->PublicKey(), id->Recipient().PublicKey());
}

TEST(AgeKeys, GeneratedIdentityHasTheUpperCaseTextForm) {
  auto a = X25519Identity::Generate();
  auto b = X25519Identity::Generate();
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string text = a->String();
  EXPECT_EQ(text.size(), 74u);
  EXPECT_TRUE(text.starts_with("AGE-SECRET-KEY-1"));
  for (char c : text) EXPECT_FALSE(c >= 'a' && c <= 'z') << text;
  EXPECT_NE(text, b->String());
  auto back = X25519Identity::Parse(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Recipient().String(), a->Recipient().String());
  EXPECT_TRUE(a->Recipient().String().starts_with("age1"));
}

TEST(AgeKeys, RejectsMalformedKeys) {
  std::string lower = kKeygenSecret;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string flipped = kKeygenSecret;
  flipped[30] = flipped[30] == 'Q' ? 'P' : 'Q';
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"one character changed", flipped, "malformed secret key: invalid checksum"},
      {"lower case", lower, "malformed secret key: unknown type"},
      {"a recipient", kKeygenRecipient, "malformed secret key: unknown type"},
      {"trailing space", std::string(kKeygenSecret) + " ", "malformed secret key: invalid character data part: s[74]"},
      {"empty", "", "malformed secret key: separator '1' at invalid position"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = X25519Identity::Parse(c.text);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().Text(), c.want);
  }
  auto r = X25519Recipient::Parse("age1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "malformed recipient \"age1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq\": invalid checksum");
  // A secret key in place of a recipient is refused without being repeated.
  for (const std::string& secret : {std::string(kKeygenSecret), lower}) {
    auto leaked = X25519Recipient::Parse(secret);
    ASSERT_FALSE(leaked.ok());
    EXPECT_EQ(leaked.error().Text().find(secret.substr(16, 20)), std::string::npos) << leaked.error().Text();
    EXPECT_EQ(leaked.error().Text(),
              "malformed recipient: a secret key was given where a recipient was expected");
  }
}

// Sizes around the 64 KiB chunk boundary, where the last-chunk flag moves.
TEST(AgeFile, RoundTripsAcrossChunkBoundaries) {
  auto id = X25519Identity::Generate();
  ASSERT_TRUE(id.ok());
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, kChunkSize - 1, kChunkSize, kChunkSize + 1, 2 * kChunkSize,
                        3 * kChunkSize + 17}) {
    SCOPED_TRACE(n);
    const std::string plain = Pattern(n);
    auto file = EncryptBytes(plain, {&id->Recipient()});
    ASSERT_TRUE(file.ok()) << file.error().Text();
    const std::size_t chunks = n == 0 ? 1 : (n + kChunkSize - 1) / kChunkSize;
    EXPECT_EQ(file->size() - PayloadOffset(*file), 16 + n + 16 * chunks);
    auto back = DecryptBytes(*file, {&*id});
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, plain);
  }
}

TEST(AgeFile, AnyOfSeveralRecipientsOpensAndOthersDoNot) {
  auto a = X25519Identity::Generate();
  auto b = X25519Identity::Generate();
  auto c = X25519Identity::Generate();
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  auto file = EncryptBytes("shared", {&a->Recipient(), &b->Recipient()});
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(DecryptBytes(*file, {&*b}).value(), "shared");
  EXPECT_EQ(DecryptBytes(*file, {&*c, &*a}).value(), "shared");
  auto none = DecryptBytes(*file, {&*c});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "no identity matched any of the recipients");
}

TEST(AgeFile, DetectsAlteredTruncatedAndExtendedFiles) {
  auto id = X25519Identity::Generate();
  ASSERT_TRUE(id.ok());
  const std::string plain = Pattern(2 * kChunkSize);  // two full chunks, the second one last
  auto made = EncryptBytes(plain, {&id->Recipient()});
  ASSERT_TRUE(made.ok());
  const std::string file = *made;
  const std::size_t payload = PayloadOffset(file);
  const std::size_t mac_at = file.find("\n--- ") + 5;
  const std::size_t sealed_chunk = kChunkSize + 16;

  struct Case {
    const char* name;
    std::string file;
    std::string want;
  };
  auto flip = [&](std::size_t at) {
    std::string f = file;
    f[at] = static_cast<char>(f[at] ^ 0x01);
    return f;
  };
  // Another valid Base64 character in the MAC, so the line still parses.
  std::string altered_mac = file;
  altered_mac[mac_at] = altered_mac[mac_at] == 'A' ? 'B' : 'A';
  std::string reordered = file.substr(0, payload + 16) + file.substr(payload + 16 + sealed_chunk, sealed_chunk) +
                          file.substr(payload + 16, sealed_chunk);
  const Case cases[] = {
      {"header MAC", altered_mac, "bad header MAC"},
      {"payload nonce", flip(payload + 3), "failed to decrypt and authenticate payload chunk"},
      {"first chunk", flip(payload + 16 + 100), "failed to decrypt and authenticate payload chunk"},
      {"last tag byte", flip(file.size() - 1), "failed to decrypt and authenticate payload chunk"},
      {"last chunk dropped", file.substr(0, file.size() - sealed_chunk),
       "failed to decrypt and authenticate payload chunk"},
      {"chunks swapped", reordered, "failed to decrypt and authenticate payload chunk"},
      {"byte appended", file + "x", "failed to decrypt and authenticate payload chunk"},
      {"cut inside the nonce", file.substr(0, payload + 8), "failed to read nonce"},
      {"cut after the nonce", file.substr(0, payload + 16), "unexpected EOF"},
      {"cut inside the header", file.substr(0, payload - 10), "failed to read header: unexpected end of header"},
      {"wrong version line", "age-encryption.org/v2" + file.substr(file.find('\n')),
       "failed to read header: unexpected intro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = DecryptBytes(c.file, {&*id});
    ASSERT_FALSE(back.ok());
    EXPECT_EQ(back.error().Text(), c.want);
  }
}

// Every byte of a file is covered: the header by its MAC (or the stanza's own
// authentication), the payload by the chunk tags.
TEST(AgeFile, EverySingleByteChangeIsRefused) {
  auto id = X25519Identity::Generate();
  auto other = X25519Identity::Generate();
  ASSERT_TRUE(id.ok() && other.ok());
  const std::string file = EncryptBytes("short secret", {&other->Recipient(), &id->Recipient()}).value();
  for (std::size_t i = 0; i < file.size(); ++i) {
    for (std::uint8_t mask : {0x01, 0x20, 0x80}) {
      std::string altered = file;
      altered[i] = static_cast<char>(altered[i] ^ mask);
      auto back = DecryptBytes(altered, {&*id});
      EXPECT_FALSE(back.ok()) << "byte " << i << " mask " << int{mask};
    }
  }
}

TEST(AgeFile, AlteredStanzaIsRefused) {
  auto id = X25519Identity::Generate();
  ASSERT_TRUE(id.ok());
  std::string file = EncryptBytes("x", {&id->Recipient()}).value();
  // Change one character of the ephemeral share: the file key no longer
  // unwraps, so the identity does not match.
  const std::size_t share = file.find("X25519 ") + 7;
  file[share + 5] = file[share + 5] == 'A' ? 'B' : 'A';
  auto back = DecryptBytes(file, {&*id});
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().Text(), "no identity matched any of the recipients");
}

TEST(AgeFile, LargeOutputRespectsTheReadLimit) {
  auto id = X25519Identity::Generate();
  ASSERT_TRUE(id.ok());
  auto file = EncryptBytes(Pattern(kChunkSize + 10), {&id->Recipient()});
  ASSERT_TRUE(file.ok());
  auto capped = DecryptBytes(*file, {&*id}, kChunkSize);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().Text(), "plaintext exceeds 65536 bytes");
}

TEST(AgeFile, StreamsPayloadToAnOutputStream) {
  auto id = X25519Identity::Generate();
  ASSERT_TRUE(id.ok());
  const std::string plain = Pattern(3 * kChunkSize + 5);
  std::istringstream in(plain);
  std::stringstream sealed;
  const Recipient* rs[] = {&id->Recipient()};
  ASSERT_FALSE(Encrypt(in, sealed, rs));
  const Identity* ids[] = {&*id};
  auto d = Decryption::Open(sealed, ids);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  std::ostringstream out;
  ASSERT_FALSE(d->WriteTo(out));
  EXPECT_EQ(out.str(), plain);
}

TEST(AgePassphrase, RoundTripsAndRefusesAWrongPassphrase) {
  auto r = ScryptRecipient::New("correct horse", 10);
  ASSERT_TRUE(r.ok());
  auto file = EncryptBytes("backup", {&*r});
  ASSERT_TRUE(file.ok());
  EXPECT_NE(file->find("\n-> scrypt "), std::string::npos);
  EXPECT_NE(file->find(" 10\n"), std::string::npos);

  auto right = ScryptIdentity::New("correct horse");
  ASSERT_TRUE(right.ok());
  EXPECT_EQ(DecryptBytes(*file, {&*right}).value(), "backup");

  auto wrong = ScryptIdentity::New("wrong horse");
  auto refused = DecryptBytes(*file, {&*wrong});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "incorrect passphrase");
}

TEST(AgePassphrase, CapsTheWorkFactorOfOutsideFiles) {
  auto r = ScryptRecipient::New("pw", 12);
  ASSERT_TRUE(r.ok());
  auto file = EncryptBytes("x", {&*r});
  ASSERT_TRUE(file.ok());
  auto capped = ScryptIdentity::New("pw", 11);
  auto refused = DecryptBytes(*file, {&*capped});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "scrypt work factor too large: 12 (max 11)");
  // A hostile header asking for 2^40 is refused before any work is done,
  // and a leading zero is not a valid work factor.
  auto ok_id = ScryptIdentity::New("pw");
  std::string huge = *file;
  huge.replace(huge.find(" 12\n"), 4, " 40\n");
  EXPECT_EQ(DecryptBytes(huge, {&*ok_id}).error().Text(), "scrypt work factor too large: 40 (max 20)");
  std::string padded = *file;
  padded.replace(padded.find(" 12\n"), 4, " 012\n");
  EXPECT_EQ(DecryptBytes(padded, {&*ok_id}).error().Text(), "invalid scrypt work factor");
}

TEST(AgePassphrase, MustBeTheOnlyRecipient) {
  auto r = ScryptRecipient::New("pw", 10);
  auto id = X25519Identity::Generate();
  ASSERT_TRUE(r.ok() && id.ok());
  auto mixed = EncryptBytes("x", {&*r, &id->Recipient()});
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().Text(), "an scrypt recipient must be the only one");
  EXPECT_EQ(ScryptRecipient::New("").error().Text(), "passphrase can't be empty");
}

}  // namespace
}  // namespace enc::age
