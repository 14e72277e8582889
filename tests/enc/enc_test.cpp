#include "enc/enc.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "enc/age.hpp"
#include "enc/internal/base64.hpp"
#include "global/ext_error.hpp"
#include "global/logging.hpp"

namespace enc {
namespace {

constexpr const char* kSecret = "AGE-SECRET-KEY-1GUNP30PH92830WWY6EUMYF5HHLGDPCULEF0AWNEFS4ZZK83HEUPQ427H6M";

// Written by `age -r <recipient of kSecret>` with the plaintext "legacy value".
constexpr const char* kLegacyValue =
    "YWdlLWVuY3J5cHRpb24ub3JnL3YxCi0+IFgyNTUxOSBVbVBPZUNBQ21tcnZERXNNcytiU0txQWJ6dklEcy9BcDMxQ2JYaXBCZW40CkQ4cTlW"
    "ei9xV0VtcjRhUGdaNWxmWmNvd1VIZkRSa1YyOUFadjhKTldJcDQKLS0tIHFTdUdsTkZXbXI1bmM3dTM4b0p1TzNoMEFnMkd1bmlEUmM4MWVo"
    "VGhydHcKnWXQipuC0WaJCRtndpCQgiogCgkyVkUwZ+hU+4vu6VW8H3lZq2ziY1A7pYM=";

// A credential store in memory that records how it was used.
class FakeStore final : public CredentialStore {
 public:
  std::optional<std::string> value;
  global::Error get_error;
  global::Error set_error;
  mutable int gets = 0;
  int sets = 0;
  mutable std::set<std::pair<std::string, std::string>> entries_used;

  global::Result<std::string> Get(std::string_view service, std::string_view account) const override {
    ++gets;
    entries_used.emplace(service, account);
    if (get_error) return get_error;
    if (!value) return kCredentialNotFound;
    return *value;
  }
  global::Error Set(std::string_view service, std::string_view account, std::string_view secret) override {
    ++sets;
    entries_used.emplace(service, account);
    if (set_error) return set_error;
    value = std::string(secret);
    return {};
  }
};

class EncInit : public ::testing::Test {
 protected:
  // Fatal lines end the process unless a capture is active.
  logging::Capture log_;
};

// Sealed by the user-7 encryptor of `secret`, independent of process state.
std::string SealFor(std::string_view secret, std::uint64_t user, std::string_view plain) {
  return DeriveEncryptor(secret, user, kUserKeyLabel).value()->Encrypt(plain).value();
}

TEST_F(EncInit, FlagWinsAndLeavesTheStoreAlone) {
  FakeStore store;  // empty: a read would lead to generating and storing
  ASSERT_FALSE(Init({.encryption_secret = kSecret, .credential_store = &store}));
  EXPECT_EQ(store.gets, 0);
  EXPECT_EQ(store.sets, 0);
  EXPECT_FALSE(FreshSecretGenerated());
  EXPECT_TRUE(log_.Contains(logging::Level::kInfo, "Using encryption secret from CLI flag"));
  EXPECT_EQ(ForUser(7)->Decrypt(SealFor(kSecret, 7, "v")).value(), "v");
}

TEST_F(EncInit, ReadsTheStoredSecretWhenNoFlagIsGiven) {
  FakeStore store;
  store.value = kSecret;
  ASSERT_FALSE(Init({.credential_store = &store}));
  EXPECT_EQ(store.sets, 0);
  EXPECT_FALSE(FreshSecretGenerated());
  EXPECT_TRUE(log_.Contains(logging::Level::kInfo, "Using encryption secret from OS credential store."));
  EXPECT_EQ(store.entries_used, (std::set<std::pair<std::string, std::string>>{{"brimel", "encryption-secret"}}));
  EXPECT_EQ(ForUser(7)->Decrypt(SealFor(kSecret, 7, "v")).value(), "v");
}

TEST_F(EncInit, GeneratesAndStoresASecretOnTheFirstStartOnly) {
  FakeStore store;
  ASSERT_FALSE(Init({.credential_store = &store}));
  ASSERT_EQ(store.sets, 1);
  ASSERT_TRUE(store.value.has_value());
  EXPECT_TRUE(age::X25519Identity::Parse(*store.value).ok());
  EXPECT_TRUE(FreshSecretGenerated());
  EXPECT_TRUE(log_.Contains(logging::Level::kInfo,
                            "No encryption secret found in the OS credential store. Generating one."));
  const std::string sealed = ForUser(3)->Encrypt("kept").value();
  // The secret itself never reaches the log.
  EXPECT_EQ(log_.Text().find(*store.value), std::string::npos);

  // Second start: the same secret comes back and the flag stays clear.
  ASSERT_FALSE(Init({.credential_store = &store}));
  EXPECT_EQ(store.sets, 1);
  EXPECT_FALSE(FreshSecretGenerated());
  EXPECT_EQ(ForUser(3)->Decrypt(sealed).value(), "kept");
}

TEST_F(EncInit, EveryFailureIsFatalWithItsTexts) {
  struct Case {
    const char* name;
    std::string flag;
    std::optional<std::string> stored;
    global::Error get_error;
    global::Error set_error;
    std::string user_text;
    std::string cause;
  };
  const Case cases[] = {
      {"store unreadable", "", std::nullopt, global::Error::New("permission denied"), {},
       "Failed to get encryption key.", "failed to get encryption key from keyring: permission denied"},
      {"store unwritable", "", std::nullopt, {}, global::Error::New("disk full"), "Failed to store encryption key.",
       "failed to store encryption key: disk full"},
      {"stored text is not a key", "", "hunter2", {}, {}, "Failed to parse encryption key.",
       "failed to parse private key: malformed secret key: separator '1' at invalid position"},
      // The flag is taken as it is: a trailing line break makes it invalid.
      {"flag not trimmed", std::string(kSecret) + "\n", std::nullopt, {}, {}, "Failed to parse encryption key.",
       "failed to parse private key: malformed secret key: invalid character data part: s[74]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::Capture log;
    FakeStore store;
    store.value = c.stored;
    store.get_error = c.get_error;
    store.set_error = c.set_error;
    global::Error err = Init({.encryption_secret = c.flag, .credential_store = &store});
    ASSERT_TRUE(err);
    const global::ExtError* ext = global::AsExtError(err);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->Code, 1000);
    EXPECT_EQ(ext->UserMessage, c.user_text);
    EXPECT_EQ(ext->Error(), c.cause);
    EXPECT_EQ(log.FatalCount(), 1);
    EXPECT_TRUE(log.Contains(logging::Level::kFatal, c.cause));
    EXPECT_FALSE(FreshSecretGenerated());
  }
}

TEST_F(EncInit, InitDropsEverythingDerivedBefore) {
  ASSERT_FALSE(Init({.encryption_secret = kSecret}));
  const std::string user_sealed = ForUser(5)->Encrypt("old").value();
  const std::string system_sealed = ForSystem()->Encrypt("old").value();
  const std::string other = GenerateEncryptionSecret().value();
  ASSERT_FALSE(Init({.encryption_secret = other}));
  EXPECT_FALSE(ForUser(5)->Decrypt(user_sealed).ok());
  EXPECT_FALSE(ForSystem()->Decrypt(system_sealed).ok());
}

class EncKeys : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Init({.encryption_secret = kSecret})); }
  logging::Capture log_;
};

TEST_F(EncKeys, EachUserAndTheSystemHaveTheirOwnKey) {
  const std::string sealed = ForUser(7)->Encrypt("for seven").value();
  EXPECT_EQ(ForUser(7)->Decrypt(sealed).value(), "for seven");
  EXPECT_FALSE(ForUser(8)->Decrypt(sealed).ok());
  EXPECT_FALSE(ForSystem()->Decrypt(sealed).ok());
  // User 0 and the system share the salt but not the label.
  EXPECT_FALSE(ForSystem()->Decrypt(ForUser(0)->Encrypt("x").value()).ok());
  EXPECT_FALSE(ForUser(0)->Decrypt(ForSystem()->Encrypt("x").value()).ok());
}

TEST_F(EncKeys, ConcurrentFirstCallsShareOneEncryptor) {
  constexpr int kThreads = 16;
  std::vector<EncryptorPtr> user(kThreads), system(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        user[i] = ForUser(4242);
        system[i] = ForSystem();
      });
    }
  }
  for (int i = 1; i < kThreads; ++i) {
    EXPECT_EQ(user[i], user[0]);
    EXPECT_EQ(system[i], system[0]);
  }
  EXPECT_EQ(ForUser(4242), user[0]);
}

TEST_F(EncKeys, GeneratedSecretsAreDistinctIdentities) {
  auto a = GenerateEncryptionSecret();
  auto b = GenerateEncryptionSecret();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 74u);
  EXPECT_TRUE(a->starts_with("AGE-SECRET-KEY-1"));
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(age::X25519Identity::Parse(*a).ok());
}

TEST_F(EncKeys, LegacyValuesOpenWithTheMasterIdentity) {
  EXPECT_EQ(LegacyDecrypt(kLegacyValue).value(), "legacy value");

  auto master = age::X25519Identity::Parse(kSecret);
  auto stranger = age::X25519Identity::Generate();
  ASSERT_TRUE(master.ok() && stranger.ok());
  auto bytes = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  const std::string ours = age::EncryptBytes(std::string(70000, 'z'), {&master->Recipient()}).value();
  EXPECT_EQ(LegacyDecrypt(internal::Base64Encode(bytes(ours))).value(), std::string(70000, 'z'));

  const std::string theirs = age::EncryptBytes("x", {&stranger->Recipient()}).value();
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"not Base64", "%%%", "failed to decode base64: illegal base64 data at input byte 0"},
      {"addressed to someone else", internal::Base64Encode(bytes(theirs)),
       "failed to decrypt legacy ciphertext: no identity matched any of the recipients"},
      // A value stored in clear is not repeated in the error.
      {"not an age file", internal::Base64Encode(bytes("hunter2\n")),
       "failed to decrypt legacy ciphertext: failed to read header: unexpected intro"},
      {"payload cut", internal::Base64Encode(bytes(ours.substr(0, ours.size() - 100))),
       "failed to read decrypted data: failed to decrypt and authenticate payload chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LegacyDecrypt(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST_F(EncKeys, RotationCarriesValuesFromTheOldSecretToTheNew) {
  const std::string next = GenerateEncryptionSecret().value();
  const EncryptorPtr before = ForUser(9);
  auto rot = NewRotation(kSecret, next);
  ASSERT_TRUE(rot.ok()) << rot.error().Text();

  // The old side opens what the running process sealed.
  const std::string stored = ForUser(9)->Encrypt("api key").value();
  const std::string stored_system = ForSystem()->Encrypt("smtp password").value();
  const std::string plain = rot->OldForUser(9)->Decrypt(stored).value();
  EXPECT_EQ(plain, "api key");
  EXPECT_EQ(rot->OldSystem->Decrypt(stored_system).value(), "smtp password");

  // Re-sealed values open only under the new secret.
  const std::string resealed = rot->NewForUser(9)->Encrypt(plain).value();
  const std::string resealed_system = rot->NewSystem->Encrypt("smtp password").value();
  EXPECT_FALSE(ForUser(9)->Decrypt(resealed).ok());
  EXPECT_FALSE(rot->NewSystem->Decrypt(stored_system).ok());
  EXPECT_EQ(DeriveEncryptor(next, 9, kUserKeyLabel).value()->Decrypt(resealed).value(), "api key");
  EXPECT_EQ(DeriveEncryptor(next, 0, kSystemKeyLabel).value()->Decrypt(resealed_system).value(), "smtp password");

  // Each side caches per user; the process-wide encryptors are untouched.
  EXPECT_EQ(rot->NewForUser(9), rot->NewForUser(9));
  EXPECT_NE(rot->NewForUser(9), rot->OldForUser(9));
  EXPECT_EQ(ForUser(9), before);
}

TEST_F(EncKeys, RotationWithTheSameSecretOpensBothWays) {
  auto rot = NewRotation(kSecret, kSecret);
  ASSERT_TRUE(rot.ok());
  EXPECT_EQ(rot->NewForUser(2)->Decrypt(rot->OldForUser(2)->Encrypt("a").value()).value(), "a");
  EXPECT_EQ(rot->OldForUser(2)->Decrypt(rot->NewForUser(2)->Encrypt("b").value()).value(), "b");
  EXPECT_EQ(rot->NewSystem->Decrypt(rot->OldSystem->Encrypt("c").value()).value(), "c");
}

TEST_F(EncKeys, RotationRefusesTextsThatAreNotIdentities) {
  const std::string good = GenerateEncryptionSecret().value();
  auto bad_old = NewRotation("not a key", good);
  ASSERT_FALSE(bad_old.ok());
  EXPECT_EQ(bad_old.error().Text(),
            "old secret is not a valid age identity: malformed secret key: separator '1' at invalid position");
  auto bad_new = NewRotation(good, good.substr(0, 73) + (good.back() == 'Q' ? "P" : "Q"));
  ASSERT_FALSE(bad_new.ok());
  EXPECT_EQ(bad_new.error().Text(), "new secret is not a valid age identity: malformed secret key: invalid checksum");
}

}  // namespace
}  // namespace enc
