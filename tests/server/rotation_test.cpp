// The rotate-encryption-secret command on a database whose secrets were
// sealed under the old master secret.
#include <gtest/gtest.h>

#include <regex>

#include <unistd.h>

#include "cmd/flags.hpp"
#include "conf/config.hpp"
#include "db/db.hpp"
#include "db/instance_lock.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "externalapi/manager.hpp"
#include "externalapi/types.hpp"
#include "global/json.hpp"
#include "program.hpp"
#include "server/server.hpp"
#include "types/types.hpp"
#include "user/twofa.hpp"

namespace {

using programtest::RunTerminal;

constexpr std::uint64_t kKeyOwner = 7;
constexpr const char* kTotp = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

class Rotation : public programtest::ProgramDir {
 protected:
  // What a run of the program keeps of its own (the fresh-key findings
  // that the settings' start reads), as the program makes it.
  global::Installed<server::State> run_state_ = server::InstallState();

  void SetUp() override {
    ProgramDir::SetUp();
    auto a = enc::GenerateEncryptionSecret();
    auto b = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(a.ok() && b.ok());
    old_ = *a;
    new_ = *b;
  }

  // A database as a server under the old secret leaves it: one sealed
  // global setting and, with `with_keys`, an API key of user 7.
  void Prepare(bool with_keys) {
    cmd::Context ctx;
    ctx.serve.db_path = (dir_ / "terminal.db").string();
    ctx.serve.data_dir = (dir_ / "appdata").string();
    ctx.serve.encryption_secret = old_;
    ASSERT_FALSE(server::InitMainDB(ctx));
    ASSERT_FALSE(server::InitConfig(ctx));

    conf::Setting d;
    d.Key = "token";
    d.Label = "Token";
    d.Type = conf::kTypeString;
    d.Value = "";
    d.DefaultValue = "";
    d.Encrypted = true;
    conf::Config& probe = conf::Instance("rotation_probe");
    probe.EnsureSettings({d});
    ASSERT_FALSE(probe.SetString(0, "token", "s3cret"));
    ASSERT_EQ(Open(old_, StoredToken()), "s3cret");

    if (with_keys) {
      ASSERT_FALSE(externalapi::Init());
      db::EnsureTable<externalapi::APIKey>();
      auto k = externalapi::GetManager()->Keys().CreateAPIKey({.name = "probe", .user_id = kKeyOwner});
      ASSERT_TRUE(k.ok()) << k.error().Text();
      key_id_ = k->ID;
      key_secret_ = k->Secret;
      ASSERT_FALSE(key_secret_.empty());
      ASSERT_EQ(OpenForUser(old_, StoredKeySecret()), key_secret_);

      // A user with a second factor; the secret is sealed with the user's key.
      types::User u;
      u.Email = "second@example.com";
      u.Username = "second";
      u.Active = true;
      ASSERT_FALSE(db::MainDB().Insert(u));
      totp_user_ = u.ID;
      auto sealed = user::SealSecret(totp_user_, kTotp);
      ASSERT_TRUE(sealed.ok());
      auto n = db::MainDB().Exec("UPDATE users SET totp_secret = ? WHERE id = ?", {*sealed, totp_user_});
      ASSERT_TRUE(n.ok() && *n == 1);
      ASSERT_EQ(OpenForUser(old_, StoredTotp(), totp_user_), kTotp);
    }
  }

  std::string StoredToken(const std::string& full_key = "rotation_probe.token") {
    auto rows = db::MainDB().Query("SELECT \"value\" FROM settings WHERE \"key\" = ? AND user_id = 0", {full_key});
    if (!rows.ok() || rows->rows.size() != 1) return "<no row>";
    return json::Parse(rows->rows[0][0].Text())->get<std::string>();
  }
  std::string StoredKeySecret() {
    auto rows = db::MainDB().Query("SELECT secret_encrypted FROM external_api_keys WHERE id = ?", {key_id_});
    if (!rows.ok() || rows->rows.size() != 1) return "<no row>";
    return rows->rows[0][0].Text();
  }
  std::string StoredTotp() {
    auto rows = db::MainDB().Query("SELECT totp_secret FROM users WHERE id = ?", {totp_user_});
    if (!rows.ok() || rows->rows.size() != 1) return "<no row>";
    return rows->rows[0][0].Text();
  }
  // The plaintext under `secret`'s system or user encryptor, or "<sealed>".
  static std::string Open(const std::string& secret, const std::string& sealed) {
    auto r = enc::NewRotation(secret, secret);
    if (!r.ok()) return "<bad secret>";
    auto plain = r->OldSystem->Decrypt(sealed);
    return plain.ok() ? *plain : "<sealed>";
  }
  static std::string OpenForUser(const std::string& secret, const std::string& sealed,
                                 std::uint64_t owner = kKeyOwner) {
    auto r = enc::NewRotation(secret, secret);
    if (!r.ok()) return "<bad secret>";
    auto plain = r->OldForUser(owner)->Decrypt(sealed);
    return plain.ok() ? *plain : "<sealed>";
  }

  // Sealed under `secret`'s system encryptor, or its encryptor of `owner`.
  static std::string Seal(const std::string& secret, const std::string& plain) {
    auto r = enc::NewRotation(secret, secret);
    if (!r.ok()) return "<bad secret>";
    auto sealed = r->OldSystem->Encrypt(plain);
    return sealed.ok() ? *sealed : "<failed>";
  }
  static std::string SealForUser(const std::string& secret, const std::string& plain, std::uint64_t owner) {
    auto r = enc::NewRotation(secret, secret);
    if (!r.ok()) return "<bad secret>";
    auto sealed = r->OldForUser(owner)->Encrypt(plain);
    return sealed.ok() ? *sealed : "<failed>";
  }

  // Runs SQL on the database with the sqlite3 program, as an operator would.
  void Sqlite(const std::string& sql) {
    auto run = programtest::Shell("sqlite3 terminal.db " + programtest::ShellQuote(sql), dir_);
    ASSERT_EQ(run.exit_code, 0) << sql << "\n" << run.output;
  }

  // A trigger that makes every write of API key secrets fail, so the key
  // step fails after the settings step committed.
  void BlockKeyWrites() {
    Sqlite("CREATE TRIGGER block_key_writes BEFORE UPDATE ON external_api_keys "
           "BEGIN SELECT RAISE(ABORT, 'blocked'); END;");
  }
  void UnblockKeyWrites() { Sqlite("DROP TRIGGER block_key_writes;"); }

  // Everything the rotation moves opens under `secret` and under nothing
  // else of the test's secrets.
  void ExpectEverythingUnderOnly(const std::string& secret, const std::string& jwt_secret) {
    for (const std::string& other : {old_, new_}) {
      if (other == secret) continue;
      SCOPED_TRACE("not under the other secret");
      EXPECT_EQ(Open(other, StoredToken()), "<sealed>");
      EXPECT_EQ(Open(other, StoredToken("app.auth.jwt.secret")), "<sealed>");
      EXPECT_EQ(OpenForUser(other, StoredKeySecret()), "<sealed>");
      EXPECT_EQ(OpenForUser(other, StoredTotp(), totp_user_), "<sealed>");
    }
    EXPECT_EQ(Open(secret, StoredToken()), "s3cret");
    EXPECT_EQ(Open(secret, StoredToken("app.auth.jwt.secret")), jwt_secret);
    EXPECT_EQ(OpenForUser(secret, StoredKeySecret()), key_secret_);
    EXPECT_EQ(OpenForUser(secret, StoredTotp(), totp_user_), kTotp);
  }

  programtest::Outcome Rotate(std::vector<std::string> extra) {
    std::vector<std::string> args = {"rotate-encryption-secret", "--db-path", "terminal.db", "--data-dir", "appdata"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTerminal(args, dir_);
  }

  std::string old_, new_;
  std::uint64_t key_id_ = 0;
  std::uint64_t totp_user_ = 0;
  std::string key_secret_;
};

TEST_F(Rotation, SettingsAndKeysOpenUnderTheNewSecretOnly) {
  Prepare(true);
  auto run = Rotate({"--old-secret", old_, "--new-secret", new_});
  ASSERT_EQ(run.exit_code, 0) << run.output;

  EXPECT_EQ(Open(new_, StoredToken()), "s3cret");
  EXPECT_EQ(Open(old_, StoredToken()), "<sealed>");
  // The core catalogue's own sealed secrets move along.
  EXPECT_EQ(Open(new_, StoredToken("app.auth.jwt.secret")).size(), 128u);
  EXPECT_EQ(Open(old_, StoredToken("app.auth.jwt.secret")), "<sealed>");
  EXPECT_EQ(OpenForUser(new_, StoredKeySecret()), key_secret_);
  EXPECT_EQ(OpenForUser(old_, StoredKeySecret()), "<sealed>");
  EXPECT_EQ(OpenForUser(new_, StoredTotp(), totp_user_), kTotp);
  EXPECT_EQ(OpenForUser(old_, StoredTotp(), totp_user_), "<sealed>");

  auto conf_done = run.output.find("[rotation] settings (conf) re-encrypted");
  auto keys_done = run.output.find("[rotation] externalapi keys re-encrypted");
  ASSERT_NE(conf_done, std::string::npos) << run.output;
  auto totp_done = run.output.find("[rotation] user totp secrets re-encrypted");
  ASSERT_NE(keys_done, std::string::npos) << run.output;
  ASSERT_NE(totp_done, std::string::npos) << run.output;
  EXPECT_LT(conf_done, keys_done);
  EXPECT_LT(keys_done, totp_done);
  EXPECT_NE(run.output.find("\nEncryption secret rotated successfully.\nNew encryption secret: " + new_ +
                            "\nIt is stored in the credential store, so a plain restart uses it; a server started "
                            "with --encryption-secret or KVT_TERMINAL_ENCRYPTION_SECRET needs the new value "
                            "there.\n"),
            std::string::npos)
      << run.output;
}

TEST_F(Rotation, NewSecretIsGeneratedWhenNotGiven) {
  Prepare(true);
  auto run = Rotate({"--old-secret", old_});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.output, m, std::regex("New encryption secret: (\\S+)\n"))) << run.output;
  const std::string generated = m[1];
  EXPECT_NE(generated, old_);
  // Announced before the first step moves anything.
  const std::string announced =
      "Generated new encryption secret (keep it, the data is being moved to it): " + generated + "\n";
  const auto announced_at = run.output.find(announced);
  ASSERT_NE(announced_at, std::string::npos) << run.output;
  EXPECT_LT(announced_at, run.output.find("[rotation] conf: re-encrypted")) << run.output;
  EXPECT_LT(announced_at, run.output.find("[rotation] settings (conf) re-encrypted")) << run.output;
  EXPECT_EQ(Open(generated, StoredToken()), "s3cret");
  EXPECT_EQ(OpenForUser(generated, StoredKeySecret()), key_secret_);
  EXPECT_EQ(OpenForUser(generated, StoredTotp(), totp_user_), kTotp);
}

TEST_F(Rotation, FailingStepEndsItWithItsLabelAndEarlierStepsStayDone) {
  Prepare(false);  // no API key table: the second step cannot read its rows
  auto run = Rotate({"--old-secret", old_, "--new-secret", new_});
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find("rotating externalapi keys: "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("[rotation] settings (conf) re-encrypted"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("[rotation] externalapi keys re-encrypted"), std::string::npos);
  EXPECT_EQ(run.output.find("rotated successfully"), std::string::npos);
  EXPECT_EQ(run.output.find(new_), std::string::npos) << "the new secret is printed only on success";
  EXPECT_EQ(Open(new_, StoredToken()), "s3cret") << "the finished step is not undone";
}

TEST_F(Rotation, OldSecretThatIsNoIdentityChangesNothing) {
  Prepare(true);
  auto run = Rotate({"--old-secret", "not-an-identity", "--new-secret", new_});
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find("old secret is not a valid age identity"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("[rotation] settings (conf) re-encrypted"), std::string::npos);
  EXPECT_EQ(Open(old_, StoredToken()), "s3cret");
  EXPECT_EQ(OpenForUser(old_, StoredKeySecret()), key_secret_);
  EXPECT_EQ(OpenForUser(old_, StoredTotp(), totp_user_), kTotp);
}

// A server holding the database keeps the rotation off it: nothing is
// re-sealed under its feet.
TEST_F(Rotation, ARunningServerKeepsTheRotationOffItsDatabase) {
  Prepare(true);
  auto held = db::LockInstance((dir_ / "terminal.db").string());
  ASSERT_TRUE(held.ok()) << held.error().Text();
  // Given or generated, the refused run prints no new secret: none is used.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--old-secret", old_, "--new-secret", new_},
                                               std::vector<std::string>{"--old-secret", old_}}) {
    auto run = Rotate(args);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find("cannot rotate the secret: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("is in use by PID " + std::to_string(::getpid())), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("[rotation] settings (conf) re-encrypted"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("AGE-SECRET-KEY-"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Generated new encryption secret"), std::string::npos) << run.output;
  }
  EXPECT_EQ(Open(old_, StoredToken()), "s3cret");
  EXPECT_EQ(OpenForUser(old_, StoredTotp(), totp_user_), kTotp);
}

TEST_F(Rotation, OldSecretIsRequired) {
  Prepare(true);
  auto run = Rotate({"--new-secret", new_});
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_EQ(Open(old_, StoredToken()), "s3cret");
}

TEST_F(Rotation, ARunThatFailedHalfwayCompletesWhenRunAgain) {
  Prepare(true);
  const std::string jwt_secret = Open(old_, StoredToken("app.auth.jwt.secret"));
  ASSERT_EQ(jwt_secret.size(), 128u);
  BlockKeyWrites();

  auto failed = Rotate({"--old-secret", old_, "--new-secret", new_});
  ASSERT_EQ(failed.exit_code, 1) << failed.output;
  EXPECT_NE(failed.output.find("rotating externalapi keys: "), std::string::npos) << failed.output;
  EXPECT_NE(failed.output.find("blocked"), std::string::npos) << failed.output;
  EXPECT_NE(failed.output.find("[rotation] settings (conf) re-encrypted"), std::string::npos) << failed.output;
  // The settings moved; the key step rolled back whole; the TOTP step never ran.
  EXPECT_EQ(Open(new_, StoredToken()), "s3cret");
  EXPECT_EQ(Open(new_, StoredToken("app.auth.jwt.secret")), jwt_secret);
  EXPECT_EQ(OpenForUser(old_, StoredKeySecret()), key_secret_);
  EXPECT_EQ(OpenForUser(old_, StoredTotp(), totp_user_), kTotp);

  UnblockKeyWrites();
  const std::string moved_token = StoredToken();
  auto again = Rotate({"--old-secret", old_, "--new-secret", new_});
  ASSERT_EQ(again.exit_code, 0) << again.output;
  EXPECT_NE(again.output.find("\nEncryption secret rotated successfully.\nNew encryption secret: " + new_ + "\n"),
            std::string::npos)
      << again.output;
  ExpectEverythingUnderOnly(new_, jwt_secret);
  EXPECT_EQ(StoredToken(), moved_token) << "a value already under the new secret is kept as stored";
  // What the first run moved counts as done, not as a problem.
  EXPECT_NE(again.output.find("[rotation] conf: re-encrypted 0 value(s), skipped 0 undecryptable"),
            std::string::npos)
      << again.output;
  EXPECT_NE(again.output.find("[rotation] externalapi: re-encrypted 1 value(s), skipped 0 undecryptable"),
            std::string::npos)
      << again.output;
  EXPECT_NE(again.output.find("[rotation] user: re-encrypted 1 value(s), skipped 0 undecryptable"),
            std::string::npos)
      << again.output;
  EXPECT_EQ(again.output.find("open under neither"), std::string::npos) << again.output;

  // A third run changes nothing.
  const std::string key_before = StoredKeySecret(), totp_before = StoredTotp();
  auto third = Rotate({"--old-secret", old_, "--new-secret", new_});
  ASSERT_EQ(third.exit_code, 0) << third.output;
  EXPECT_EQ(StoredKeySecret(), key_before);
  EXPECT_EQ(StoredTotp(), totp_before);
  EXPECT_EQ(StoredToken(), moved_token);
  EXPECT_EQ(third.output.find("open under neither"), std::string::npos) << third.output;
}

TEST_F(Rotation, TheGeneratedSecretOfAFailedRunFinishesTheJob) {
  Prepare(true);
  const std::string jwt_secret = Open(old_, StoredToken("app.auth.jwt.secret"));
  BlockKeyWrites();
  auto failed = Rotate({"--old-secret", old_});
  ASSERT_EQ(failed.exit_code, 1) << failed.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(failed.output, m,
                                std::regex("Generated new encryption secret \\(keep it, the data is being moved to "
                                           "it\\): (\\S+)\n")))
      << failed.output;
  new_ = m[1];
  EXPECT_EQ(Open(new_, StoredToken()), "s3cret") << "the printed secret opens what the failed run moved";

  UnblockKeyWrites();
  auto again = Rotate({"--old-secret", old_, "--new-secret", new_});
  ASSERT_EQ(again.exit_code, 0) << again.output;
  ExpectEverythingUnderOnly(new_, jwt_secret);
}

TEST_F(Rotation, ValuesUnderNeitherSecretAreLeftAndCountedAndTheRunSucceeds) {
  Prepare(true);
  const std::string jwt_secret = Open(old_, StoredToken("app.auth.jwt.secret"));
  auto third = enc::GenerateEncryptionSecret();
  ASSERT_TRUE(third.ok());

  // A key/value setting with one entry under the old secret and one under a
  // third; the string setting, the API key and the TOTP secret under the third.
  conf::Setting pairs;
  pairs.Key = "pairs";
  pairs.Label = "Pairs";
  pairs.Type = conf::kTypeKeyVal;
  pairs.Value = json::Value::object();
  pairs.DefaultValue = json::Value::object();
  pairs.Encrypted = true;
  conf::Instance("rotation_probe").EnsureSettings({pairs});
  const std::string lost_entry = Seal(*third, "two");
  const json::Value stored_pairs = {{"a", Seal(old_, "one")}, {"b", lost_entry}};
  const std::string lost_token = Seal(*third, "s3cret");
  const std::string lost_key = SealForUser(*third, key_secret_, kKeyOwner);
  const std::string lost_totp = SealForUser(*third, kTotp, totp_user_);
  for (const auto& [sql, args] : std::vector<std::pair<std::string, db::Args>>{
           {"UPDATE settings SET \"value\" = ? WHERE \"key\" = ? AND user_id = 0",
            {json::Dump(stored_pairs), std::string("rotation_probe.pairs")}},
           {"UPDATE settings SET \"value\" = ? WHERE \"key\" = ? AND user_id = 0",
            {json::Dump(json::Value(lost_token)), std::string("rotation_probe.token")}},
           {"UPDATE external_api_keys SET secret_encrypted = ? WHERE id = ?", {lost_key, key_id_}},
           {"UPDATE users SET totp_secret = ? WHERE id = ?", {lost_totp, totp_user_}},
       }) {
    auto n = db::MainDB().Exec(sql, args);
    ASSERT_TRUE(n.ok() && *n == 1) << sql;
  }

  auto run = Rotate({"--old-secret", old_, "--new-secret", new_});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("Encryption secret rotated successfully."), std::string::npos) << run.output;

  EXPECT_EQ(StoredToken(), lost_token);
  EXPECT_EQ(StoredKeySecret(), lost_key);
  EXPECT_EQ(StoredTotp(), lost_totp);
  auto rows = db::MainDB().Query("SELECT \"value\" FROM settings WHERE \"key\" = 'rotation_probe.pairs'");
  ASSERT_TRUE(rows.ok() && rows->rows.size() == 1);
  auto pairs_now = json::Parse(rows->rows[0][0].Text());
  ASSERT_TRUE(pairs_now.ok());
  EXPECT_EQ(Open(new_, (*pairs_now)["a"].get<std::string>()), "one") << "the readable entry moved";
  EXPECT_EQ((*pairs_now)["b"], lost_entry) << "the unreadable entry stayed as it was";
  EXPECT_EQ(Open(new_, StoredToken("app.auth.jwt.secret")), jwt_secret) << "the readable rest moved";

  struct Case {
    std::string part;
    int lost;
  };
  for (const Case& c : {Case{"conf", 2}, Case{"externalapi", 1}, Case{"user", 1}}) {
    SCOPED_TRACE(c.part);
    const std::string warning = "[rotation] " + c.part + ": " + std::to_string(c.lost) +
                                " value(s) open under neither the old nor the new secret and were left unchanged";
    const auto at = run.output.find(warning);
    EXPECT_NE(at, std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(warning, at + 1), std::string::npos) << "one warning line per step";
  }
}

}  // namespace
