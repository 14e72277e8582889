// Every sealed value the test edition keeps, in every store it writes, must
// move to the new master secret when the secret is rotated. The columns are
// not listed here: every text of every table of every SQLite file (and every
// text inside a JSON text) is tried with the owner keys of the old secret,
// so a package that seals a column and does not rotate it shows up by name.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apps/agents/memory/store.hpp"
#include "apps/plugin_repo/types/records.hpp"
#include "apps/taxes/types/records.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "global/json.hpp"
#include "program.hpp"
#include "support/running_server.hpp"
#include "testedition/testedition.hpp"

namespace {

namespace fs = std::filesystem;

// Base64 of a URL, long enough to look like a sealing.
const std::string kEndpoint = "aHR0cHM6Ly9leGNoYW5nZS5leGFtcGxlLmNvbS9hcGkvdjMv";

bool LooksSealed(const std::string& s) {
  // Base64 of a 12-byte nonce and a 16-byte tag at least.
  if (s.size() < 40 || s.size() % 4 != 0) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return false;
  }
  return true;
}

void Texts(const json::Value& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_array() || v.is_object()) {
    for (const auto& e : v) Texts(e, out);
  }
}

// The keys of one master secret: the system key and the key of every user.
struct Keys {
  enc::Rotation keys;
  std::vector<std::uint64_t> users;

  bool Open(const std::string& text) const {
    if (keys.OldSystem->Decrypt(text).ok()) return true;
    for (std::uint64_t u : users) {
      if (keys.OldForUser(u)->Decrypt(text).ok()) return true;
    }
    return false;
  }
};

std::vector<std::uint64_t> UserIDs(const fs::path& main_db) {
  std::vector<std::uint64_t> ids{0};
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(main_db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id FROM users", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) ids.push_back(static_cast<std::uint64_t>(sqlite3_column_int64(st, 0)));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return ids;
}

bool IsSQLite(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  char head[16] = {};
  in.read(head, sizeof head);
  return in.gcount() == 16 && std::string(head, 16) == std::string("SQLite format 3\0", 16);
}

// "file:table.column" -> how many of its texts `keys` open.
std::map<std::string, int> SealedColumns(const fs::path& dir, const Keys& keys) {
  std::map<std::string, int> found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || !IsSQLite(e.path())) continue;
    const std::string file = fs::relative(e.path(), dir).string();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(e.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << file;
      sqlite3_close(db);
      continue;
    }
    std::vector<std::string> tables;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    for (const auto& table : tables) {
      if (sqlite3_prepare_v2(db, ("SELECT * FROM \"" + table + "\"").c_str(), -1, &st, nullptr) != SQLITE_OK) continue;
      while (sqlite3_step(st) == SQLITE_ROW) {
        for (int col = 0; col < sqlite3_column_count(st); ++col) {
          if (sqlite3_column_type(st, col) != SQLITE_TEXT) continue;
          const std::string text(reinterpret_cast<const char*>(sqlite3_column_text(st, col)),
                                 static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
          std::vector<std::string> candidates{text};
          if (auto parsed = json::Parse(text); parsed.ok()) Texts(*parsed, candidates);
          for (const auto& c : candidates) {
            if (LooksSealed(c) && keys.Open(c)) ++found[file + ":" + table + "." + sqlite3_column_name(st, col)];
          }
        }
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
  }
  return found;
}

std::set<std::string> Names(const std::map<std::string, int>& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

class SealedColumnsTest : public programtest::ProgramDir {};

TEST_F(SealedColumnsTest, RotationMovesEverySealedColumnToTheNewSecret) {
  auto a = enc::GenerateEncryptionSecret(), b = enc::GenerateEncryptionSecret();
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string old_secret = *a, new_secret = *b;
  {
    std::optional<testsupport::RunningServer> server;
    server.emplace(testsupport::ServerOptions{
        .hooks = {.program = testedition::MakeProgram()},
        .configure = [&](cmd::Context& ctx) { ctx.serve.encryption_secret = old_secret; },
        .dir = dir_});
    ASSERT_TRUE(server->WaitReady()) << "server did not start";
    testsupport::RawClient ann(server->Port());
    ann.SignUpAndIn("ann@example.org", "annsmith", "Secret-123");
    // Sealed by a core package through its route: an API key's secret.
    auto key = ann.Send("POST", "/api/extapi_keys/save", R"({"name":"probe","scopes":[]})");
    ASSERT_NE(key.body.find(R"("result":true)"), std::string::npos) << key.body;
    // An import configuration saved by the app's own code, with one secret
    // field, while the server holds the old secret.
    auto store = db::Open({.dialect = db::Dialect::kSQLite, .dsn = (dir_ / "appdata/brimel_taxes/taxes.db").string()});
    ASSERT_TRUE(store.ok()) << store.error().Text();
    // Its endpoint only looks like a sealing: tried, kept and counted.
    taxes::types::ImportConfig c{.UserID = 1, .PluginID = "probe-import",
                                 .Configuration = {{"apiSecret", "s3cret"}, {"region", "eu"}, {"endpoint", kEndpoint}},
                                 .Account = "Probe"};
    c.SetConfigFields({{.Name = "apiSecret", .Encrypt = true}});
    ASSERT_FALSE(taxes::types::InsertImportConfig(*store, c));
    store->Close();
    // A developer key of the plugin repository, sealed with the system key
    // in the main database.
    plugin_repo::DevKey dev{.PluginRepoID = 1, .Key = "pk_probe", .Name = "Dev", .Email = "dev@example.org",
                            .Secret = "dev-s3cret", .Scopes = {"publish"}};
    ASSERT_FALSE(plugin_repo::SealDevKey(dev));
    ASSERT_FALSE(db::MainDB().Insert(dev));
    // A memory project's git token, sealed with the system key in the
    // agents' memory database.
    {
      auto memory = agents::OpenMemoryStore();
      ASSERT_TRUE(memory.ok()) << memory.error().Text();
      auto project = (*memory)->CreateProjectCore(context::Context{}, {.Key = "probe",
                                                                      .CloneURL = "https://git.example.org/r.git",
                                                                      .Token = "ghp_probeToken",
                                                                      .Refs = {"main"}});
      ASSERT_TRUE(project.ok()) << project.error().Text();
    }
    ASSERT_TRUE(server->Stop().has_value());
  }

  const auto users = UserIDs(dir_ / "terminal.db");
  auto keys_of = [&](const std::string& secret) {
    auto r = enc::NewRotation(secret, secret);
    EXPECT_TRUE(r.ok());
    return Keys{.keys = *r, .users = users};
  };
  const auto before = SealedColumns(dir_, keys_of(old_secret));
  // The walk sees what it must: the settings, the API keys, the taxes
  // app's store and the agents' memory.
  EXPECT_TRUE(before.count("terminal.db:settings.value")) << ::testing::PrintToString(Names(before));
  EXPECT_TRUE(before.count("terminal.db:external_api_keys.secret_encrypted")) << ::testing::PrintToString(Names(before));
  EXPECT_TRUE(before.count("appdata/brimel_taxes/taxes.db:taxes_import_config.configuration"))
      << ::testing::PrintToString(Names(before));
  EXPECT_TRUE(before.count("terminal.db:plugin_repo_dev_keys.secret_encrypted"))
      << ::testing::PrintToString(Names(before));
  EXPECT_TRUE(before.count("appdata/brimel_agents_memory/agents.db:memory_projects.token_encrypted"))
      << ::testing::PrintToString(Names(before));

  const fs::path creds = dir_ / "cred";
  const fs::path stored = creds / "brimel" / "encryption-secret";
  auto rotate = [&](const std::string& secrets) {
    return programtest::Shell(
        "env -u KVT_TERMINAL_ENCRYPTION_SECRET HOME=" + programtest::ShellQuote(dir_.string()) +
            " KVT_CREDENTIAL_DIR=" + programtest::ShellQuote(creds.string()) + " " +
            programtest::ShellQuote(TERMINAL_BIN) + " rotate-encryption-secret " + secrets + " --data-dir " +
            programtest::ShellQuote((dir_ / "appdata").string()) + " --db-path " +
            programtest::ShellQuote((dir_ / "terminal.db").string()),
        dir_);
  };
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  auto rotated = rotate("--old-secret " + old_secret + " --new-secret " + new_secret);
  ASSERT_EQ(rotated.exit_code, 0) << rotated.output;
  EXPECT_NE(rotated.output.find("[rotation] taxes: re-encrypted 1 value(s), skipped 1 undecryptable"),
            std::string::npos)
      << rotated.output;
  {
    auto store = db::Open({.dialect = db::Dialect::kSQLite, .dsn = (dir_ / "appdata/brimel_taxes/taxes.db").string()});
    ASSERT_TRUE(store.ok());
    auto rows = store->Query("SELECT configuration FROM taxes_import_config");
    ASSERT_TRUE(rows.ok() && rows->size() == 1);
    auto config = json::Parse(rows->rows[0][0].Text());
    store->Close();
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(json::StringOr(*config, "endpoint"), kEndpoint) << "byte for byte";
  }

  // Nothing opens under the old secret any more; every column sealed before
  // is sealed under the new one, as many values as before.
  EXPECT_EQ(Names(SealedColumns(dir_, keys_of(old_secret))), std::set<std::string>{})
      << "columns the rotation skipped";
  EXPECT_EQ(SealedColumns(dir_, keys_of(new_secret)), before);
  // The credential store holds the new secret, the old one beside it.
  EXPECT_EQ(read(stored), new_secret);
  EXPECT_EQ(read(creds / "brimel" / "encryption-secret.old"), old_secret);

  // A second rotation with no secret given takes the old one from the
  // store and leaves the one it made there: everything opens under what
  // a plain start reads.
  auto again = rotate("");
  ASSERT_EQ(again.exit_code, 0) << again.output;
  const std::string third = read(stored);
  ASSERT_NE(third, new_secret);
  EXPECT_NE(again.output.find("New encryption secret: " + third), std::string::npos) << again.output;
  EXPECT_EQ(Names(SealedColumns(dir_, keys_of(new_secret))), std::set<std::string>{}) << "columns the rotation skipped";
  EXPECT_EQ(SealedColumns(dir_, keys_of(third)), before);
  EXPECT_EQ(read(creds / "brimel" / "encryption-secret.old"), new_secret);
}

}  // namespace
