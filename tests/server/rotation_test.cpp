// The rotate-encryption-secret command on a database whose secrets were
// sealed under the old master secret.
#include <gtest/gtest.h>

#include <regex>

#include "cmd/flags.hpp"
#include "conf/config.hpp"
#include "db/db.hpp"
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
                            "\nSet KVT_TERMINAL_ENCRYPTION_SECRET to this value and restart the server.\n"),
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

TEST_F(Rotation, OldSecretIsRequired) {
  Prepare(true);
  auto run = Rotate({"--new-secret", new_});
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_EQ(Open(old_, StoredToken()), "s3cret");
}

}  // namespace
