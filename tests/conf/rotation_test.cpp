#include "conf/rotation.hpp"

#include <gtest/gtest.h>

#include "conf/config.hpp"
#include "conf_fixture.hpp"
#include "global/logging.hpp"

namespace {

using conftest::Def;
using conftest::SystemKey;
using conftest::UserKey;
using json::Value;

enc::Rotation MakeRotation(const std::string& old_secret, const std::string& new_secret) {
  return {.OldForUser = [old_secret](std::uint64_t uid) { return UserKey(old_secret, uid); },
          .NewForUser = [new_secret](std::uint64_t uid) { return UserKey(new_secret, uid); },
          .OldSystem = SystemKey(old_secret),
          .NewSystem = SystemKey(new_secret)};
}

class RotationTest : public conftest::ConfTest {
 protected:
  conf::Config& Store() { return conf::Instance("demo"); }

  static conf::Setting Sealed(std::string key, std::string type, bool per_user) {
    auto d = Def(std::move(key), type, type == "keyval" ? Value::object() : Value(""), per_user);
    d.Encrypted = true;
    return d;
  }

  std::string Stored(const std::string& full_key, std::uint64_t uid = 0) {
    return json::Parse(RawValue(full_key, static_cast<std::int64_t>(uid)))->get<std::string>();
  }
};

TEST_P(RotationTest, GlobalAndPerUserValuesAreSealedWithTheNewKeys) {
  std::uint64_t u7 = AddUser("seven");
  Store().EnsureSettings({Sealed("sys", "string", false), Sealed("mine", "string", true)});
  ASSERT_FALSE(Store().SetString(0, "sys", "system secret"));
  ASSERT_FALSE(Store().SetString(u7, "mine", "user secret"));
  ASSERT_EQ(Store().GetString(0, "sys"), "system secret");  // cached

  logging::Capture cap;
  ASSERT_FALSE(conf::RotateEncryption(MakeRotation("secret-one", "secret-two")));
  EXPECT_TRUE(cap.Contains(logging::Level::kInfo, "[rotation] conf: re-encrypted 2 value(s), skipped 0 undecryptable"))
      << cap.Text();
  EXPECT_EQ(*SystemKey("secret-two")->Decrypt(Stored("demo.sys")), "system secret");
  EXPECT_EQ(*UserKey("secret-two", u7)->Decrypt(Stored("demo.mine", u7)), "user secret");
  EXPECT_FALSE(SystemKey("secret-one")->Decrypt(Stored("demo.sys")).ok());

  // The caches were emptied: under the old keys nothing opens any more.
  EXPECT_EQ(Store().GetString(0, "sys", "gone"), "gone");
  conftest::UseSecret("secret-two");
  EXPECT_EQ(Store().GetString(0, "sys"), "system secret");
  EXPECT_EQ(Store().GetString(u7, "mine"), "user secret");
}

TEST_P(RotationTest, KeyValEntriesAreRotatedOneByOne) {
  std::uint64_t u7 = AddUser("seven");
  Store().EnsureSettings({Sealed("keys", "keyval", true)});
  ASSERT_FALSE(Store().SetKeyVal(u7, "keys", Value{{"a", "alpha"}, {"b", ""}, {"n", 3}}));

  logging::Capture cap;
  ASSERT_FALSE(conf::RotateEncryption(MakeRotation("secret-one", "secret-two")));
  EXPECT_TRUE(cap.Contains(logging::Level::kInfo, "re-encrypted 1 value(s), skipped 0 undecryptable"));
  auto stored = *json::Parse(RawValue("demo.keys", static_cast<std::int64_t>(u7)));
  EXPECT_EQ(*UserKey("secret-two", u7)->Decrypt(stored["a"].get<std::string>()), "alpha");
  EXPECT_EQ(stored["b"], "");
  EXPECT_EQ(stored["n"], 3);
}

TEST_P(RotationTest, ValuesUnderAnotherSecretAreSkippedAndLeftAlone) {
  std::uint64_t u7 = AddUser("seven");
  Store().EnsureSettings({Sealed("odd", "string", false), Sealed("oddmap", "keyval", true), Sealed("ok", "string", false)});
  conftest::UseSecret("secret-three");
  ASSERT_FALSE(Store().SetString(0, "odd", "third"));
  ASSERT_FALSE(Store().SetKeyVal(u7, "oddmap", Value{{"x", "third"}, {"y", "third too"}}));
  conftest::UseSecret("secret-one");
  ASSERT_FALSE(Store().SetString(0, "ok", "fine"));
  std::string odd_before = RawValue("demo.odd");
  std::string map_before = RawValue("demo.oddmap", static_cast<std::int64_t>(u7));

  logging::Capture cap;
  ASSERT_FALSE(conf::RotateEncryption(MakeRotation("secret-one", "secret-two")));
  EXPECT_TRUE(cap.Contains(logging::Level::kInfo, "re-encrypted 1 value(s), skipped 3 undecryptable"));
  EXPECT_TRUE(cap.Contains(logging::Level::kWarn, "[rotation] conf: skipping settings["));
  EXPECT_TRUE(cap.Contains(logging::Level::kWarn, "][x]: failed to decrypt: "));
  EXPECT_EQ(RawValue("demo.odd"), odd_before);
  EXPECT_EQ(RawValue("demo.oddmap", static_cast<std::int64_t>(u7)), map_before);
}

TEST_P(RotationTest, OnlySealedTextAndMapRowsAreTouched) {
  auto n = Def("n", "int", 5);
  n.Encrypted = true;
  Store().EnsureSettings({n, Sealed("empty", "string", false), Def("plain", "string", "visible")});
  logging::Capture cap;
  ASSERT_FALSE(conf::RotateEncryption(MakeRotation("secret-one", "secret-two")));
  EXPECT_TRUE(cap.Contains(logging::Level::kInfo, "re-encrypted 0 value(s), skipped 0 undecryptable"));
  EXPECT_EQ(RawValue("demo.n"), "5");
  EXPECT_EQ(RawValue("demo.empty"), "\"\"");
  EXPECT_EQ(RawValue("demo.plain"), "\"visible\"");
}

TEST_P(RotationTest, AFailureUndoesTheWholeRunAndKeepsTheCaches) {
  std::vector<std::uint64_t> users = {AddUser("one"), AddUser("two"), AddUser("three")};
  Store().EnsureSettings({Sealed("mine", "string", true)});
  std::vector<std::string> before;
  for (auto uid : users) {
    ASSERT_FALSE(Store().SetString(uid, "mine", "value of " + std::to_string(uid)));
    before.push_back(RawValue("demo.mine", static_cast<std::int64_t>(uid)));
    ASSERT_EQ(Store().GetString(uid, "mine"), "value of " + std::to_string(uid));  // now cached
  }
  auto rotation = MakeRotation("secret-one", "secret-two");
  std::uint64_t broken = users[2];
  rotation.NewForUser = [broken](std::uint64_t uid) { return uid == broken ? nullptr : UserKey("secret-two", uid); };
  auto broken_row = h_.First<conf::Setting>("\"key\" = ? AND user_id = ?", {"demo.mine", broken});
  ASSERT_TRUE(broken_row.ok());

  auto err = conf::RotateEncryption(rotation);
  EXPECT_EQ(err.Text(), global::Sprintf("failed to encrypt settings[%d]: no encryptor available", broken_row->ID));
  for (std::size_t i = 0; i < users.size(); ++i) {
    EXPECT_EQ(RawValue("demo.mine", static_cast<std::int64_t>(users[i])), before[i]);
  }
  // Caches untouched: the values written before still come from memory.
  conftest::UseSecret("secret-unrelated");
  EXPECT_EQ(Store().GetString(users[0], "mine"), "value of " + std::to_string(users[0]));
}

TEST_P(RotationTest, StoreSealsWithTheMasterSecretByDefaultAndARotationFollowsIt) {
  auto old_secret = enc::GenerateEncryptionSecret();
  auto new_secret = enc::GenerateEncryptionSecret();
  ASSERT_TRUE(old_secret.ok() && new_secret.ok());
  ASSERT_FALSE(enc::Init({.encryption_secret = *old_secret}));
  conf::SetEncryptorSource({});  // back to the master-secret encryptors
  std::uint64_t u7 = AddUser("seven");
  Store().EnsureSettings({Sealed("sys", "string", false), Sealed("mine", "string", true)});
  ASSERT_FALSE(Store().SetString(0, "sys", "system secret"));
  ASSERT_FALSE(Store().SetString(u7, "mine", "user secret"));
  EXPECT_EQ(*enc::ForSystem()->Decrypt(Stored("demo.sys")), "system secret");
  EXPECT_EQ(*enc::ForUser(u7)->Decrypt(Stored("demo.mine", u7)), "user secret");

  auto rotation = enc::NewRotation(*old_secret, *new_secret);
  ASSERT_TRUE(rotation.ok()) << rotation.error().Text();
  ASSERT_FALSE(conf::RotateEncryption(*rotation));
  ASSERT_FALSE(enc::Init({.encryption_secret = *new_secret}));
  EXPECT_EQ(Store().GetString(0, "sys"), "system secret");
  EXPECT_EQ(Store().GetString(u7, "mine"), "user secret");
}

TEST_P(RotationTest, ARunAgainKeepsWhatMovedMovesTheRestAndCountsTheUnreadable) {
  std::uint64_t u7 = AddUser("seven");
  Store().EnsureSettings({Sealed("moved", "string", false), Sealed("mixed", "keyval", true)});
  // As a run that stopped halfway and a value from elsewhere leave them.
  conftest::UseSecret("secret-two");
  ASSERT_FALSE(Store().SetString(0, "moved", "already there"));
  const std::string moved_before = RawValue("demo.moved");
  const std::string x_new = *UserKey("secret-two", u7)->Encrypt("x moved");
  const std::string y_old = *UserKey("secret-one", u7)->Encrypt("y waiting");
  const std::string z_lost = *UserKey("secret-three", u7)->Encrypt("z lost");
  ASSERT_FALSE(Store().SetKeyVal(u7, "mixed", Value{{"x", "placeholder"}}));  // makes the user's row
  auto written = h_.Exec("UPDATE settings SET \"value\" = ? WHERE \"key\" = ? AND user_id = ?",
                         {json::Dump(Value{{"x", x_new}, {"y", y_old}, {"z", z_lost}}), "demo.mixed", u7});
  ASSERT_TRUE(written.ok() && *written == 1);

  logging::Capture cap;
  ASSERT_FALSE(conf::RotateEncryption(MakeRotation("secret-one", "secret-two")));
  EXPECT_TRUE(cap.Contains(logging::Level::kInfo, "[rotation] conf: re-encrypted 1 value(s), skipped 1 undecryptable"))
      << cap.Text();
  EXPECT_TRUE(cap.Contains(logging::Level::kInfo,
                           "[rotation] conf: 2 value(s) were already under the new secret and were kept"))
      << cap.Text();
  EXPECT_TRUE(cap.Contains(logging::Level::kWarn,
                           "[rotation] conf: 1 value(s) open under neither the old nor the new secret and were left "
                           "unchanged"))
      << cap.Text();
  EXPECT_TRUE(cap.Contains(logging::Level::kWarn, "][z]: failed to decrypt: ")) << cap.Text();
  EXPECT_FALSE(cap.Contains(logging::Level::kWarn, "][x]")) << "a moved value is no problem";

  EXPECT_EQ(RawValue("demo.moved"), moved_before);
  auto mixed = *json::Parse(RawValue("demo.mixed", static_cast<std::int64_t>(u7)));
  EXPECT_EQ(mixed["x"], x_new);
  EXPECT_EQ(*UserKey("secret-two", u7)->Decrypt(mixed["y"].get<std::string>()), "y waiting");
  EXPECT_EQ(mixed["z"], z_lost);
}

TEST(Reseal, OpensUnderTheNewKeyFirstThenTheOld) {
  const auto old_key = SystemKey("secret-one");
  const auto new_key = SystemKey("secret-two");
  struct Case {
    std::string name;
    std::string sealed;
    enc::EncryptorPtr old_key, new_key;
    conf::ResealOutcome want;
  };
  const std::string under_old = *old_key->Encrypt("plain");
  const std::string under_new = *new_key->Encrypt("plain");
  const std::string under_other = *SystemKey("secret-three")->Encrypt("plain");
  const std::vector<Case> cases = {
      {"under the old key", under_old, old_key, new_key, conf::ResealOutcome::kResealed},
      {"under the new key", under_new, old_key, new_key, conf::ResealOutcome::kAlreadyNew},
      {"under another key", under_other, old_key, new_key, conf::ResealOutcome::kUnreadable},
      {"not sealed text", "not base64 at all", old_key, new_key, conf::ResealOutcome::kUnreadable},
      {"no old encryptor", under_old, nullptr, new_key, conf::ResealOutcome::kUnreadable},
      {"already moved, no old encryptor", under_new, nullptr, new_key, conf::ResealOutcome::kAlreadyNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = conf::Reseal(c.old_key, c.new_key, c.sealed);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->outcome, c.want);
    if (c.want == conf::ResealOutcome::kResealed) {
      EXPECT_EQ(*new_key->Decrypt(r->value), "plain");
      EXPECT_FALSE(old_key->Decrypt(r->value).ok());
      EXPECT_FALSE(r->why);
    } else {
      EXPECT_EQ(r->value, c.sealed) << "kept as stored";
    }
    if (c.want == conf::ResealOutcome::kUnreadable) EXPECT_TRUE(r->why);
  }
  // Without an encryptor to seal with, a value that needs moving is an error.
  EXPECT_EQ(conf::Reseal(old_key, nullptr, under_old).error().Text(), "no encryptor available");
}

INSTANTIATE_TEST_SUITE_P(Dialects, RotationTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
