// `terminal rotate-encryption-secret` over data-source connections: a
// built-in, a plugin and a provider-descriptor connection all open under
// the printed secret afterwards, and their plain settings stay as stored.

#include <gtest/gtest.h>

#include <regex>

#include "cmd/flags.hpp"
#include "datasrc/core/connection.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "externalapi/manager.hpp"
#include "externalapi/types.hpp"
#include "server/program.hpp"
#include "server/server.hpp"

namespace {

class ConnectionRotation : public programtest::ProgramDir {
 protected:
  // What a run of the program keeps of its own (the fresh-key findings
  // that the settings' start reads), as the program makes it.
  global::Installed<server::State> run_state_ = server::InstallState();

  void SetUp() override {
    ProgramDir::SetUp();
    auto a = enc::GenerateEncryptionSecret();
    auto t = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(a.ok() && t.ok());
    old_ = *a;
    third_ = *t;
    cmd::Context ctx;
    ctx.serve.db_path = (dir_ / "terminal.db").string();
    ctx.serve.data_dir = (dir_ / "appdata").string();
    ctx.serve.encryption_secret = old_;
    ASSERT_FALSE(server::InitMainDB(ctx));
    ASSERT_FALSE(server::InitConfig(ctx));
    // The other rotation steps need their tables.
    ASSERT_FALSE(externalapi::Init());
    db::EnsureTable<externalapi::APIKey>();
    ASSERT_FALSE(db::Migrate(db::MainDB(), rec::Info<datasrc::core::Connection>()));

    Add(5, "openai", std::nullopt, {{"apiKey", Seal(old_, 5, "sk-builtin")}, {"model", "gpt-4o"}, {"temperature", 0.5}});
    Add(5, "", "binance", {{"apiKey", Seal(old_, 5, "plugin-key")}, {"apiSecret", Seal(old_, 5, "plugin-secret")},
                           {"region", "eu"}});
    Add(6, "my_descriptor", std::nullopt, {{"apiKey", Seal(old_, 6, "desc-key")}, {"baseURL", "http://127.0.0.1:9"}});
    // A value under some other key is left exactly as stored.
    Add(6, "", "other", {{"token", Seal(third_, 6, "lost")}});
  }

  static std::string Seal(const std::string& secret, std::uint64_t user, const std::string& plain) {
    auto r = enc::NewRotation(secret, secret);
    return r.ok() ? *r->OldForUser(user)->Encrypt(plain) : "<bad secret>";
  }
  static std::string Open(const std::string& secret, std::uint64_t user, const json::Value& sealed) {
    auto r = enc::NewRotation(secret, secret);
    if (!r.ok() || !sealed.is_string()) return "<bad>";
    auto plain = r->OldForUser(user)->Decrypt(sealed.get<std::string>());
    return plain.ok() ? *plain : "<sealed>";
  }

  void Add(std::uint64_t user, std::string service, std::optional<std::string> plugin, json::Value config) {
    datasrc::core::Connection c{.Label = "c", .UserID = user, .Type = plugin ? "plugin" : "builtin",
                                .Service = std::move(service), .Category = "cex", .PluginID = std::move(plugin),
                                .Configuration = std::move(config)};
    ASSERT_FALSE(datasrc::core::InsertConnection(db::MainDB(), c));  // no field list: stored as given
    ids_.push_back(c.ID);
  }

  json::Value Stored(std::uint64_t id) {
    auto rows = db::MainDB().Query("SELECT configuration FROM datasrc_connections WHERE id = ?", {id});
    if (!rows.ok() || rows->rows.size() != 1) return {};
    return *json::Parse(rows->rows[0][0].Text());
  }

  std::string old_, third_;
  std::vector<std::uint64_t> ids_;
};

TEST_F(ConnectionRotation, EverySealedValueOpensUnderThePrintedSecret) {
  const json::Value lost_before = Stored(ids_[3]);
  auto run = programtest::RunTerminal(
      {"rotate-encryption-secret", "--db-path", "terminal.db", "--data-dir", "appdata", "--old-secret", old_}, dir_);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.output, m, std::regex("New encryption secret: (\\S+)\n"))) << run.output;
  const std::string printed = m[1];

  struct Want {
    std::size_t row;
    std::uint64_t user;
    const char* key;
    const char* plain;
  } wants[] = {{0, 5, "apiKey", "sk-builtin"}, {1, 5, "apiKey", "plugin-key"}, {1, 5, "apiSecret", "plugin-secret"},
               {2, 6, "apiKey", "desc-key"}};
  for (const Want& w : wants) {
    SCOPED_TRACE(std::string(w.key) + " of row " + std::to_string(w.row));
    const json::Value v = Stored(ids_[w.row])[w.key];
    EXPECT_EQ(Open(printed, w.user, v), w.plain);
    EXPECT_EQ(Open(old_, w.user, v), "<sealed>");
  }
  EXPECT_EQ(Stored(ids_[0])["model"], "gpt-4o");
  EXPECT_EQ(Stored(ids_[0])["temperature"], 0.5);
  EXPECT_EQ(Stored(ids_[1])["region"], "eu");
  EXPECT_EQ(Stored(ids_[2])["baseURL"], "http://127.0.0.1:9");
  EXPECT_EQ(Stored(ids_[3]), lost_before);

  // The third step, after the API keys; its own summary.
  const auto keys_done = run.output.find("[rotation] externalapi keys re-encrypted");
  const auto ours_done = run.output.find("[rotation] datasrc connections re-encrypted");
  ASSERT_NE(ours_done, std::string::npos) << run.output;
  EXPECT_LT(keys_done, ours_done);
  EXPECT_NE(run.output.find("[rotation] datasrc: re-encrypted 4 value(s), skipped 0 undecryptable"), std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("sk-builtin"), std::string::npos) << "no secret reaches the log";

  // A second run finds everything moved and changes nothing.
  const json::Value first_row = Stored(ids_[0]);
  auto again = programtest::RunTerminal({"rotate-encryption-secret", "--db-path", "terminal.db", "--data-dir", "appdata",
                                         "--old-secret", old_, "--new-secret", printed},
                                        dir_);
  ASSERT_EQ(again.exit_code, 0) << again.output;
  EXPECT_EQ(Stored(ids_[0]), first_row);
  EXPECT_NE(again.output.find("[rotation] datasrc: re-encrypted 0 value(s), skipped 0 undecryptable"), std::string::npos)
      << again.output;
}

}  // namespace
