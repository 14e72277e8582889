#include "backup/backup.hpp"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "db/instance_lock.hpp"
#include "duck/duck.hpp"
#include "enc/credential_store.hpp"
#include "enc/enc.hpp"
#include "support/temp_dir.hpp"

namespace backup {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void Put(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Runs SQL on a database file; rows of the last statement as "a|b" lines.
std::string Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string out;
  auto cb = [](void* o, int n, char** v, char**) {
    auto* s = static_cast<std::string*>(o);
    for (int i = 0; i < n; ++i) *s += (i ? "|" : "") + std::string(v[i] ? v[i] : "NULL");
    *s += "\n";
    return 0;
  };
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), cb, &out, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
  return out;
}

// A main database as the server leaves it: WAL mode, a settings table with
// the data directory, and a table of rows.
void MakeDB(const std::string& path, const std::string& basedir, int rows = 3) {
  std::string sql =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE settings(id INTEGER PRIMARY KEY AUTOINCREMENT, \"key\" TEXT, \"value\" TEXT,"
      " user_id INTEGER DEFAULT 0, is_user_specific INTEGER DEFAULT 0, type TEXT DEFAULT 'string',"
      " encrypted INTEGER DEFAULT 0);"
      "INSERT INTO settings(\"key\", \"value\") VALUES('app.developerMode', 'false');"
      "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);";
  if (!basedir.empty()) sql += "INSERT INTO settings(\"key\", \"value\") VALUES('app.appdata.basedir', '\"" + basedir + "\"');";
  for (int i = 1; i <= rows; ++i) sql += "INSERT INTO notes(body) VALUES('note " + std::to_string(i) + "');";
  Sql(path, sql);
}

std::vector<std::string> ZipNames(const std::string& path) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  EXPECT_NE(za, nullptr);
  std::vector<std::string> names;
  if (za == nullptr) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) names.emplace_back(zip_get_name(za, i, 0));
  zip_discard(za);
  return names;
}

struct Fixture {
  TempDir tmp;
  std::string db = tmp / "terminal.db";
  std::string data = tmp / "appdata";
  enc::FileCredentialStore store{tmp / "creds"};
  std::istringstream in;
  std::ostringstream out;
  Env env{.in = in, .out = out, .store = &store, .version = "1.2.3", .output_is_terminal = [] { return false; },
          .input_is_terminal = [] { return true; },
          .home = tmp / "home"};

  Fixture() {
    fs::create_directories(tmp / "home");
    Put(data + "/app/config.json", "{\"a\":1}");
    Put(data + "/plugins/p/x.wasm", "wasm");
    MakeDB(db, data);
  }
  void Answers(std::string text) {
    in.clear();
    in.str(std::move(text));
  }
  global::Error Create(const std::string& output, const std::string& password = "") {
    return CreateBackup({.db_type = "sqlite", .db_path = db, .output = output, .password = password}, env);
  }
};

TEST(OutputNameTest, EndingsFollowThePassword) {
  struct Case {
    const char* name;
    bool encrypted;
    const char* want;
  } cases[] = {
      {"backup", false, "backup.zip"},         {"backup", true, "backup.zip.age"},
      {"backup.zip", true, "backup.zip.age"},  {"backup.zip.age", false, "backup.zip"},
      {"backup.age", true, "backup.zip.age"},  {"backup.age", false, "backup.zip"},
      {"backup.zip", false, "backup.zip"},     {"backup.zip.age", true, "backup.zip.age"},
      {"a.tar", false, "a.tar.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(OutputName(c.name, c.encrypted), c.want) << c.name << " " << c.encrypted;
}

TEST(UnsafeTargetTest, RefusesRootSystemHomeAndRelative) {
  for (const char* bad : {"/", "//", "relative/dir", "/srv/../etc", "/etc", "/usr", "/proc/self", "/home/u", ""}) {
    EXPECT_FALSE(UnsafeTarget(bad, "/home/u").empty()) << bad;
  }
  for (const char* ok : {"/srv/terminal/appdata", "/home/u/appdata", "/data"}) {
    EXPECT_EQ(UnsafeTarget(ok, "/home/u"), "") << ok;
  }
}

TEST(CreateBackupTest, PlainArchiveLayoutManifestAndMode) {
  Fixture f;
  ASSERT_FALSE(f.store.Set(enc::kCredentialService, enc::kCredentialAccount, "master-secret-text"));
  const std::string out = f.tmp / "backup";
  ASSERT_FALSE(f.Create(out)) << f.out.str();
  const std::string zip = out + ".zip";
  EXPECT_EQ(fs::status(zip).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ZipNames(zip), (std::vector<std::string>{"./", "databases/", "databases/terminal.db",
                                                     "encryption-secret.txt", "manifest.json", "paths/",
                                                     "paths/app.appdata.basedir/", "paths/app.appdata.basedir/app/",
                                                     "paths/app.appdata.basedir/app/config.json",
                                                     "paths/app.appdata.basedir/plugins/",
                                                     "paths/app.appdata.basedir/plugins/p/",
                                                     "paths/app.appdata.basedir/plugins/p/x.wasm"}));
  // The Info-ZIP tool reads it the same way.
  if (std::system("command -v unzip >/dev/null") == 0) {
    FILE* p = popen(("unzip -Z1 " + zip).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    EXPECT_STREQ(line, "./\n");
    pclose(p);
  }
  EXPECT_NE(f.out.str().find("holds the master encryption secret in the clear"), std::string::npos);
  EXPECT_NE(f.out.str().find("Backed up 1 paths, skipped 0 paths\n"), std::string::npos);

  // Decrypt (a plain archive: extraction only) shows the manifest.
  Fixture& g = f;
  g.out.str("");
  ASSERT_FALSE(DecryptBackup({.input = zip, .output = f.tmp / "x"}, g.env)) << g.out.str();
  auto m = ParseManifest(Slurp(f.tmp / "x/manifest.json"));
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->HasEncryption);
  EXPECT_EQ(m->Version, "1.2.3");
  ASSERT_EQ(m->PathSettings.size(), 1u);
  EXPECT_EQ(m->PathSettings[0].OriginalPath, f.data);
  EXPECT_EQ(m->PathSettings[0].BackupPath, "paths/app.appdata.basedir");
  EXPECT_EQ(Slurp(f.tmp / "x/encryption-secret.txt"), "master-secret-text");
  EXPECT_EQ(Sql(f.tmp / "x/databases/terminal.db", "SELECT count(*) FROM notes"), "3\n");
  EXPECT_NE(g.out.str().find("Has Encryption Secret: true\n"), std::string::npos);
  EXPECT_NE(g.out.str().find("  app.appdata.basedir: " + f.data + "\n"), std::string::npos);
  // The manifest text itself: key order, two-space indentation, [] lists.
  const std::string text = Slurp(f.tmp / "x/manifest.json");
  EXPECT_LT(text.find("\"createdAt\""), text.find("\"version\""));
  EXPECT_LT(text.find("\"includedPaths\""), text.find("\"skippedPaths\": []"));
  EXPECT_EQ(text.find("encryptionNote"), std::string::npos);
  EXPECT_TRUE(text.starts_with("{\n  \"createdAt\": \""));
}

TEST(CreateBackupTest, MissingSecretMissingDirectoryAndMissingSetting) {
  Fixture f;
  fs::remove_all(f.data);
  // Made, but the exit says it is not the whole instance.
  EXPECT_EQ(f.Create(f.tmp / "b.zip").Text(), "backup incomplete: 1 path(s) skipped (listed above and in the manifest)");
  auto names = ZipNames(f.tmp / "b.zip");
  EXPECT_EQ(std::count(names.begin(), names.end(), "encryption-secret.txt"), 0);
  ASSERT_FALSE(DecryptBackup({.input = f.tmp / "b.zip", .output = f.tmp / "x"}, f.env));
  const std::string text = Slurp(f.tmp / "x/manifest.json");
  auto m = ParseManifest(text);
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->HasEncryption);
  EXPECT_EQ(m->EncryptionNote,
            "Encryption secret was provided via CLI flag and must be backed up manually. Use the same "
            "--encryption-secret flag when restoring.");
  EXPECT_NE(text.find("\"pathSettings\": []"), std::string::npos);
  EXPECT_NE(text.find("\"includedPaths\": []"), std::string::npos);
  ASSERT_EQ(m->SkippedPaths.size(), 1u);
  EXPECT_EQ(m->SkippedPaths[0].Path, f.data);
  EXPECT_EQ(m->SkippedPaths[0].Reason, "path does not exist");
  EXPECT_NE(f.out.str().find("Backed up 0 paths, skipped 1 paths\n"), std::string::npos);

  Fixture g;
  Sql(g.db, "DELETE FROM settings WHERE \"key\" = 'app.appdata.basedir'");
  ASSERT_FALSE(g.Create(g.tmp / "c.zip"));
  EXPECT_NE(g.out.str().find("Warning: Setting app.appdata.basedir not found or empty, skipping\n"), std::string::npos);
  EXPECT_NE(g.out.str().find("Backed up 0 paths, skipped 0 paths\n"), std::string::npos);
}

TEST(CreateBackupTest, RefusalsLeaveNoArchive) {
  Fixture f;
  auto err = CreateBackup({.db_type = "postgres", .db_path = f.db, .output = f.tmp / "p"}, f.env);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "backup only supports SQLite databases currently (detected: postgres)");
  EXPECT_FALSE(fs::exists(f.tmp / "p.zip"));
  // A missing database is refused without leaving an empty one behind.
  err = CreateBackup({.db_path = f.tmp / "none.db", .output = f.tmp / "q"}, f.env);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("failed to load database: ")) << err.Text();
  EXPECT_FALSE(fs::exists(f.tmp / "none.db"));
  EXPECT_FALSE(fs::exists(f.tmp / "q.zip"));
}

TEST(CreateBackupTest, FailedRunKeepsTheOlderArchive) {
  Fixture f;
  Put(f.tmp / "old.zip", "older archive");
  // An unreadable data file makes the copy fail softly; a settings table
  // that is gone makes the run fail.
  Sql(f.db, "DROP TABLE settings");
  ASSERT_TRUE(f.Create(f.tmp / "old.zip"));
  EXPECT_EQ(Slurp(f.tmp / "old.zip"), "older archive");
}

// The database is opened through an SQLite URI, where "%", "?" and "#" mean
// something and SQL quoting would break on an apostrophe.
TEST(CreateBackupTest, DatabaseNamesWithQuotesAndURICharacters) {
  for (const std::string name : {"it's.db", "100% #1?.db", "a b \xc3\xbc.db"}) {
    SCOPED_TRACE(name);
    Fixture f;
    const std::string db = f.tmp / name;
    MakeDB(db, f.data, 5);
    ASSERT_FALSE(CreateBackup({.db_path = db, .output = f.tmp / "a"}, f.env)) << f.out.str();
    ASSERT_FALSE(DecryptBackup({.input = f.tmp / "a.zip", .output = f.tmp / "x"}, f.env));
    EXPECT_EQ(Sql(f.tmp / ("x/databases/" + name), "SELECT count(*) FROM notes"), "5\n");
  }
}

TEST(EncryptedBackupTest, RoundTripWrongPasswordAndPlainWithPassword) {
  Fixture f;
  ASSERT_FALSE(f.Create(f.tmp / "enc.zip", "pw-1")) << f.out.str();
  const std::string age = f.tmp / "enc.zip.age";
  ASSERT_TRUE(fs::exists(age));
  EXPECT_EQ(fs::status(age).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(Slurp(age).starts_with("age-encryption.org/v1\n-> scrypt "));
  EXPECT_NE(Slurp(age).find(" 18\n"), std::string::npos);  // work factor

  auto err = DecryptBackup({.input = age, .output = f.tmp / "bad", .password = "nope"}, f.env);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("failed to decrypt backup: failed to decrypt (wrong password?): ")) << err.Text();
  // A plain archive given a password is decrypted, and fails.
  ASSERT_FALSE(f.Create(f.tmp / "plain"));
  EXPECT_TRUE(DecryptBackup({.input = f.tmp / "plain.zip", .output = f.tmp / "bad2", .password = "pw"}, f.env));
  // No password flag on a .age name: asked for.
  f.env.read_password = [](std::string_view prompt) -> global::Result<std::string> {
    EXPECT_EQ(prompt, "Enter backup password: ");
    return std::string("pw-1");
  };
  ASSERT_FALSE(DecryptBackup({.input = age, .output = f.tmp / "ok"}, f.env)) << f.out.str();
  EXPECT_EQ(Sql(f.tmp / "ok/databases/terminal.db", "SELECT count(*) FROM notes"), "3\n");
  err = DecryptBackup({.input = age, .output = f.tmp / "ok"}, f.env);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "output directory already exists: " + f.tmp / "ok");
}

// A database as a killed server leaves it: committed rows only in the -wal.
void KilledWriter(const std::string& path, int extra_rows) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
    for (int i = 0; i < extra_rows; ++i) sqlite3_exec(db, "INSERT INTO notes(body) VALUES('late')", nullptr, nullptr, nullptr);
    _exit(0);  // no close: the log stays
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

TEST(RestoreBackupTest, YesFlagOverKilledServerDatabase) {
  Fixture f;
  ASSERT_FALSE(f.store.Set(enc::kCredentialService, enc::kCredentialAccount, "s3cret"));
  ASSERT_FALSE(f.Create(f.tmp / "b"));
  // The instance moves on after the backup and its server is killed.
  KilledWriter(f.db, 4);
  ASSERT_TRUE(fs::exists(f.db + "-wal"));
  ASSERT_GT(fs::file_size(f.db + "-wal"), 0u);
  Put(f.data + "/app/config.json", "changed");
  Put(f.data + "/new-file", "new");
  ASSERT_FALSE(f.store.Set(enc::kCredentialService, enc::kCredentialAccount, "other"));

  f.out.str("");
  ASSERT_FALSE(RestoreBackup({.db_path = f.db, .input = f.tmp / "b.zip", .yes = true}, f.env)) << f.out.str();
  EXPECT_EQ(Sql(f.db, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(Sql(f.db, "SELECT count(*) FROM notes"), "3\n");
  // The safety copy holds what the log held.
  std::string safety;
  for (const auto& e : fs::directory_iterator(f.tmp.Path())) {
    if (e.path().filename().string().starts_with("terminal.db.backup-")) safety = e.path().string();
  }
  ASSERT_FALSE(safety.empty()) << f.out.str();
  EXPECT_EQ(Sql(safety, "SELECT count(*) FROM notes"), "7\n");
  EXPECT_EQ(Slurp(f.data + "/app/config.json"), "{\"a\":1}");
  EXPECT_FALSE(fs::exists(f.data + "/new-file"));
  // With the yes flag the secret is left alone and not printed.
  EXPECT_EQ(*f.store.Get(enc::kCredentialService, enc::kCredentialAccount), "other");
  EXPECT_EQ(f.out.str().find("s3cret"), std::string::npos);
  EXPECT_NE(f.out.str().find("Restored 1 paths\n"), std::string::npos);
}

TEST(RestoreBackupTest, WithYesTheSecretIsKeptWhereNothingIsOverwritten) {
  struct Case {
    const char* name;
    std::optional<std::string> held;  // the store's entry before the restore
    std::string want_store;
    bool want_file;
  } cases[] = {
      {"an empty store takes it", std::nullopt, "s3cret", false},
      {"a store with this secret stays", "s3cret", "s3cret", false},
      {"a store with another secret stays, the secret goes to a file", "other", "other", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_FALSE(f.store.Set(enc::kCredentialService, enc::kCredentialAccount, "s3cret"));
    ASSERT_FALSE(f.Create(f.tmp / "b"));
    fs::remove_all(f.tmp / "creds");
    if (c.held) {
      ASSERT_FALSE(f.store.Set(enc::kCredentialService, enc::kCredentialAccount, *c.held));
    }
    f.out.str("");
    ASSERT_FALSE(RestoreBackup({.db_path = f.db, .input = f.tmp / "b.zip", .yes = true}, f.env)) << f.out.str();
    auto stored = f.store.Get(enc::kCredentialService, enc::kCredentialAccount);
    ASSERT_TRUE(stored.ok()) << f.out.str();
    EXPECT_EQ(*stored, c.want_store);
    const std::string file = f.db + ".encryption-secret";
    EXPECT_EQ(fs::exists(file), c.want_file) << f.out.str();
    if (c.want_file) {
      EXPECT_EQ(Slurp(file), "s3cret");
      EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_EQ(f.out.str().find("s3cret"), std::string::npos) << "printed";
  }
}

TEST(RestoreBackupTest, WhatIsReplacedIsKeptAndNobodyToAskMeansNoChange) {
  Fixture f;
  ASSERT_FALSE(f.Create(f.tmp / "b"));
  Put(f.data + "/late.txt", "after the backup");
  Sql(f.db, "INSERT INTO notes(body) VALUES('after')");
  const auto notes = Sql(f.db, "SELECT count(*) FROM notes");

  // Without -y and without a terminal to answer: refused before a change.
  f.env.input_is_terminal = [] { return false; };
  f.Answers("y\ny\ny\ny\n");
  auto err = RestoreBackup({.db_path = f.db, .input = f.tmp / "b.zip"}, f.env);
  EXPECT_NE(err.Text().find("standard input is not a terminal: nothing was restored"), std::string::npos) << err.Text();
  EXPECT_EQ(Sql(f.db, "SELECT count(*) FROM notes"), notes);
  EXPECT_EQ(Slurp(f.data + "/late.txt"), "after the backup");

  // With -y the data directory it replaces is kept beside it.
  ASSERT_FALSE(RestoreBackup({.db_path = f.db, .input = f.tmp / "b.zip", .yes = true}, f.env)) << f.out.str();
  EXPECT_FALSE(fs::exists(f.data + "/late.txt"));
  std::string kept;
  for (const auto& e : fs::directory_iterator(f.tmp.Path())) {
    if (e.path().filename().string().starts_with("appdata.backup-")) kept = e.path().string();
  }
  ASSERT_FALSE(kept.empty()) << f.out.str();
  EXPECT_EQ(Slurp(kept + "/late.txt"), "after the backup");
  EXPECT_EQ(Slurp(kept + "/app/config.json"), "{\"a\":1}");
  // A second restore of the same archive keeps a second copy, the first
  // one untouched.
  Put(f.data + "/second.txt", "second");
  ASSERT_FALSE(RestoreBackup({.db_path = f.db, .input = f.tmp / "b.zip", .yes = true}, f.env)) << f.out.str();
  EXPECT_EQ(Slurp(kept + "/late.txt"), "after the backup");
  EXPECT_FALSE(fs::exists(kept + "/second.txt"));
  EXPECT_EQ(Slurp(kept + ".1/second.txt"), "second");
}

TEST(RestoreBackupTest, RefusesADatabaseARunningProcessHolds) {
  Fixture f;
  ASSERT_FALSE(f.Create(f.tmp / "b"));
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sqlite3* db = nullptr;
    sqlite3_open(f.db.c_str(), &db);
    sqlite3_exec(db, "SELECT count(*) FROM notes", nullptr, nullptr, nullptr);
    char c = 1;
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  const auto before = Slurp(f.db);
  auto err = RestoreBackup({.db_path = f.db, .input = f.tmp / "b.zip", .yes = true}, f.env);
  (void)!write(done[1], &c, 1);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("open in another process"), std::string::npos) << err.Text();
  EXPECT_EQ(Slurp(f.db), before);
}

// A server that holds the instance lock (or is starting and has not opened
// the database yet) keeps the restore off its files.
TEST(RestoreBackupTest, RefusesADatabaseWhoseInstanceLockIsHeld) {
  Fixture f;
  ASSERT_FALSE(f.Create(f.tmp / "b"));
  const auto before = Slurp(f.db);
  auto held = db::LockInstance(f.db);
  ASSERT_TRUE(held.ok()) << held.error().Text();
  auto err = RestoreBackup({.db_path = f.db, .input = f.tmp / "b.zip", .yes = true}, f.env);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("cannot restore: "), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("is in use by PID"), std::string::npos) << err.Text();
  EXPECT_EQ(Slurp(f.db), before);
}

// A data directory in use (by a server on another database, say) is not
// replaced under it, whichever database the restore writes; moved to a new
// place when asked, the restore goes on and leaves it alone.
TEST(RestoreBackupTest, RefusesADataDirectoryInUseAndOffersANewPlaceForIt) {
  Fixture f;
  ASSERT_FALSE(f.Create(f.tmp / "b"));
  Put(f.data + "/late.txt", "written by the running server");
  auto held = db::LockDirectory(f.data);
  ASSERT_TRUE(held.ok()) << held.error().Text();
  fs::create_directories(f.tmp / "other");
  const std::string other_db = f.tmp / "other/terminal.db";

  struct Case {
    const char* name;
    std::string db;
    bool yes;
    std::string answers;
  } cases[] = {
      {"the instance's own database, -y", f.db, true, ""},
      {"another database, not moved", other_db, false, "n\ny\ny\n"},
  };
  const auto db_before = Slurp(f.db);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.Answers(c.answers);
    auto err = RestoreBackup({.db_path = c.db, .input = f.tmp / "b.zip", .yes = c.yes}, f.env);
    ASSERT_TRUE(err) << f.out.str();
    EXPECT_NE(err.Text().find(f.data + " is in use by PID " + std::to_string(::getpid())), std::string::npos)
        << err.Text();
    EXPECT_EQ(Slurp(f.data + "/late.txt"), "written by the running server");
    EXPECT_EQ(Slurp(f.db), db_before);
    EXPECT_FALSE(fs::exists(other_db));
    for (const auto& e : fs::directory_iterator(f.tmp.Path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with("appdata.backup-")) << e.path();
    }
  }

  // An existing path is offered a new place too; there the restore goes on.
  const std::string moved = f.tmp / "other/appdata";
  f.Answers("y\n" + moved + "\ny\nn\n");
  f.out.str("");
  ASSERT_FALSE(RestoreBackup({.db_path = other_db, .input = f.tmp / "b.zip"}, f.env)) << f.out.str();
  EXPECT_NE(f.out.str().find("    Status: \u2713 Path exists"), std::string::npos) << f.out.str();
  EXPECT_EQ(Slurp(moved + "/app/config.json"), "{\"a\":1}");
  EXPECT_EQ(Slurp(f.data + "/late.txt"), "written by the running server");
  EXPECT_EQ(Sql(other_db, "SELECT value FROM settings WHERE \"key\" = 'app.appdata.basedir'"), "\"" + moved + "\"\n");
}

// The restored database and the copy of the one it replaced hold password
// hashes and sealed secrets: private whatever the umask.
TEST(RestoreBackupTest, RestoredAndKeptDatabasesArePrivate) {
  const mode_t old_mask = ::umask(022);
  Fixture f;
  ASSERT_FALSE(f.Create(f.tmp / "b"));
  auto err = RestoreBackup({.db_path = f.db, .input = f.tmp / "b.zip", .yes = true}, f.env);
  ::umask(old_mask);
  ASSERT_FALSE(err) << f.out.str();
  std::vector<std::string> checked;
  for (const auto& e : fs::directory_iterator(f.tmp.Path())) {
    const std::string name = e.path().filename().string();
    if (name != "terminal.db" && !name.starts_with("terminal.db.backup-")) continue;
    checked.push_back(name);
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
  EXPECT_EQ(checked.size(), 2u) << f.out.str();
}

// A zip holding `manifest` (and a paths tree for its setting).
void CraftedArchive(const std::string& path, const std::string& manifest) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(za, nullptr);
  auto add = [&](const char* name, const std::string& body) {
    auto* copy = static_cast<char*>(malloc(body.size() + 1));
    memcpy(copy, body.data(), body.size());
    zip_source_t* s = zip_source_buffer(za, copy, body.size(), 1);
    ASSERT_GE(zip_file_add(za, name, s, ZIP_FL_OVERWRITE), 0);
  };
  add("manifest.json", manifest);
  add("paths/app.appdata.basedir/f", "x");
  ASSERT_EQ(zip_close(za), 0);
}

TEST(RestoreBackupTest, CraftedManifestsAreRefusedBeforeAnyChange) {
  Fixture f;
  const auto before = Slurp(f.db);
  struct Case {
    const char* what;
    std::string settings;
  } cases[] = {
      {"root", R"([{"key":"app.appdata.basedir","originalPath":"/","backupPath":"paths/app.appdata.basedir"}])"},
      {"home", R"([{"key":"app.appdata.basedir","originalPath":")" + f.tmp / "home" +
                   R"(","backupPath":"paths/app.appdata.basedir"}])"},
      {"climb", R"([{"key":"app.appdata.basedir","originalPath":"/srv/../etc","backupPath":"paths/app.appdata.basedir"}])"},
      {"unknown key", R"([{"key":"app.other","originalPath":"/srv/x","backupPath":"paths/app.other"}])"},
      {"source elsewhere", R"([{"key":"app.appdata.basedir","originalPath":"/srv/x","backupPath":"../../etc"}])"},
  };
  for (const auto& c : cases) {
    CraftedArchive(f.tmp / "evil.zip", R"({"createdAt":"2024-01-02T03:04:05Z","version":"1","databaseType":"sqlite","pathSettings":)" +
                                           c.settings + "}");
    auto err = RestoreBackup({.db_path = f.db, .input = f.tmp / "evil.zip", .yes = true}, f.env);
    EXPECT_TRUE(err) << c.what;
    EXPECT_EQ(Slurp(f.db), before) << c.what;
  }
  EXPECT_TRUE(fs::exists(f.tmp / "home"));
}

TEST(RestoreBackupTest, InteractiveRemapIntoFreshDirectory) {
  Fixture f;
  ASSERT_FALSE(f.store.Set(enc::kCredentialService, enc::kCredentialAccount, "s3cret"));
  ASSERT_FALSE(f.Create(f.tmp / "b", "pw"));
  // Another machine: the data directory does not exist there.
  fs::remove_all(f.data);
  fs::create_directories(f.tmp / "fresh");
  const std::string db = f.tmp / "fresh/terminal.db";
  f.out.str("");
  f.Answers(" YES \n~/moved\n y\nno\n");
  ASSERT_FALSE(RestoreBackup({.db_path = db, .input = f.tmp / "b.zip.age", .password = "pw"}, f.env)) << f.out.str();
  const std::string moved = f.tmp / "home/moved";
  EXPECT_EQ(Slurp(moved + "/app/config.json"), "{\"a\":1}");
  EXPECT_EQ(Sql(db, "SELECT value FROM settings WHERE \"key\" = 'app.appdata.basedir'"), "\"" + moved + "\"\n");
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM notes"), "3\n");
  const std::string o = f.out.str();
  EXPECT_NE(o.find("    Status: \u26a0 Path does not exist on this system\n"), std::string::npos);
  EXPECT_NE(o.find("    Will remap: " + f.data + " -> " + moved + "\n"), std::string::npos);
  EXPECT_NE(o.find("\nPath mappings applied:\n  " + f.data + " -> " + moved + "\n"), std::string::npos);
  // Not a terminal: the secret goes to a private file, never to the output.
  EXPECT_EQ(o.find("s3cret"), std::string::npos);
  const std::string secret_file = db + ".encryption-secret";
  EXPECT_EQ(Slurp(secret_file), "s3cret");
  EXPECT_EQ(fs::status(secret_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(o.find(secret_file), std::string::npos);

  // On a terminal, answering yes stores it.
  f.env.output_is_terminal = [] { return true; };
  ASSERT_FALSE(f.store.Set(enc::kCredentialService, enc::kCredentialAccount, "other"));
  // No remap this time, proceed, overwrite the database, store the secret.
  f.Answers("n\ny\ny\ny\n");
  f.out.str("");
  ASSERT_FALSE(RestoreBackup({.db_path = db, .input = f.tmp / "b.zip.age", .password = "pw"}, f.env)) << f.out.str();
  EXPECT_EQ(*f.store.Get(enc::kCredentialService, enc::kCredentialAccount), "s3cret");
}

TEST(RestoreBackupTest, CancelAtProceedChangesNothing) {
  Fixture f;
  ASSERT_FALSE(f.Create(f.tmp / "b"));
  Sql(f.db, "INSERT INTO notes(body) VALUES('after')");
  const auto before = Sql(f.db, "SELECT count(*) FROM notes");
  f.Answers("n\nn\n");
  ASSERT_FALSE(RestoreBackup({.db_path = f.db, .input = f.tmp / "b.zip"}, f.env));
  EXPECT_NE(f.out.str().find("Restore cancelled by user\n"), std::string::npos);
  EXPECT_EQ(Sql(f.db, "SELECT count(*) FROM notes"), before);
  // Declining the overwrite is an error and changes nothing either.
  f.Answers("n\ny\nn\n");
  auto err = RestoreBackup({.db_path = f.db, .input = f.tmp / "b.zip"}, f.env);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "restore cancelled: database already exists");
  EXPECT_EQ(Sql(f.db, "SELECT count(*) FROM notes"), before);
}

TEST(RestoreBackupTest, OtherDatabaseNameKeepsTheExistingDatabase) {
  Fixture f;
  ASSERT_FALSE(f.Create(f.tmp / "b"));
  const std::string other = f.tmp / "other.db";
  // The same instance's data directory: with -y only that one is restored.
  MakeDB(other, f.data, 9);
  ASSERT_FALSE(RestoreBackup({.db_path = other, .input = f.tmp / "b.zip", .yes = true}, f.env));
  EXPECT_NE(f.out.str().find("No database found in backup\n"), std::string::npos);
  EXPECT_EQ(Sql(other, "SELECT count(*) FROM notes"), "9\n");
  // A target directory that does not exist is not created.
  auto err = RestoreBackup({.db_path = f.tmp / "nodir/terminal.db", .input = f.tmp / "b.zip", .yes = true}, f.env);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("failed to restore database: ")) << err.Text();
}

// Entry names of a zip as Python's zipfile module reads them.
std::vector<std::string> PythonZipNames(const std::string& zip) {
  std::vector<std::string> names;
  FILE* p = popen(("/usr/bin/python3 -c 'import sys, zipfile; print(\"\\n\".join(zipfile.ZipFile(sys.argv[1]).namelist()))' " +
                   zip)
                      .c_str(),
                  "r");
  if (p == nullptr) return names;
  char line[1024];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    names.push_back(l);
  }
  EXPECT_EQ(pclose(p), 0) << "python could not read " << zip;
  return names;
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A global settings row sealed with the system key of `secret` (or, with a
// user, with that user's key), as the settings store keeps sealed values.
void SealedRow(const std::string& db, const std::string& secret, std::uint64_t user = 0) {
  auto keys = enc::NewRotation(secret, secret);
  ASSERT_TRUE(keys.ok());
  auto sealed = (user == 0 ? keys->OldSystem : keys->OldForUser(user))->Encrypt("jwt-signing-key");
  ASSERT_TRUE(sealed.ok());
  Sql(db, "INSERT INTO settings(\"key\", \"value\", user_id, is_user_specific, type, encrypted) VALUES('app.jwt.secret', '\"" +
              *sealed + "\"', " + std::to_string(user) + ", " + (user == 0 ? "0" : "1") + ", 'string', 1)");
}

TEST(CreateBackupTest, TheExportedSecretMustOpenTheDatabase) {
  auto a = enc::GenerateEncryptionSecret(), b = enc::GenerateEncryptionSecret();
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string kRefusedFlag = "the secret given with --encryption-secret does not open the sealed values of ";
  const std::string kRefusedStore = "the encryption secret in the OS keyring does not open the sealed values of ";
  struct Case {
    const char* name;
    std::string sealed_with;  // empty: the database holds no sealed value
    std::uint64_t sealed_for = 0;
    std::string in_store;  // empty: the store has no entry
    std::string flag;
    std::string want_error;  // prefix; empty: the archive is made
    std::string want_secret;  // in the archive; empty: none
  } cases[] = {
      {"the store's secret opens it", *a, 0, *a, "", "", *a},
      {"the store's secret opens a user's value", *a, 7, *a, "", "", *a},
      {"server started with the flag, store holds another", *a, 0, *b, "", kRefusedStore, ""},
      {"the flag given too", *a, 0, *b, *a, "", *a},
      {"a wrong flag", *a, 0, *a, *b, kRefusedFlag, ""},
      {"a flag that is no secret at all", *a, 0, *a, "not-a-secret", kRefusedFlag, ""},
      {"only the flag", *a, 0, "", *a, "", *a},
      // Made without it, and said so: where it was looked for and what
      // the archive lacks.
      {"no secret anywhere", *a, 0, "", "", "", ""},
      {"no secret, nothing sealed", "", 0, "", "", "", ""},
      {"nothing sealed yet: not checkable", "", 0, *b, "", "", *b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (!c.sealed_with.empty()) SealedRow(f.db, c.sealed_with, c.sealed_for);
    if (!c.in_store.empty()) ASSERT_FALSE(f.store.Set(enc::kCredentialService, enc::kCredentialAccount, c.in_store));
    const std::string zip = f.tmp / "b.zip";
    auto err = CreateBackup({.db_path = f.db, .output = zip, .encryption_secret = c.flag}, f.env);
    if (!c.want_error.empty()) {
      ASSERT_TRUE(err) << f.out.str();
      EXPECT_TRUE(err.Text().starts_with(c.want_error)) << err.Text();
      EXPECT_FALSE(fs::exists(zip));
      continue;
    }
    ASSERT_FALSE(err) << err.Text() << "\n" << f.out.str();
    ASSERT_FALSE(DecryptBackup({.input = zip, .output = f.tmp / "x"}, f.env));
    EXPECT_EQ(Slurp(f.tmp / "x/encryption-secret.txt"), c.want_secret);
    EXPECT_EQ(fs::exists(f.tmp / "x/encryption-secret.txt"), !c.want_secret.empty());
    auto m = ParseManifest(Slurp(f.tmp / "x/manifest.json"));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->HasEncryption, !c.want_secret.empty());
    const std::string said = f.out.str();
    const bool looked = said.find("Looked in " + f.store.PathOf(enc::kCredentialService, enc::kCredentialAccount) +
                                  ". Run the backup as the user the server runs as, set KVT_CREDENTIAL_DIR") !=
                        std::string::npos;
    EXPECT_EQ(looked, c.in_store.empty() && c.flag.empty()) << said;
    if (c.want_secret.empty()) {
      EXPECT_NE(said.find("Warning: Encryption secret not found in OS keyring.\n"), std::string::npos) << said;
      EXPECT_NE(m->EncryptionNote.find("must be backed up manually"), std::string::npos) << m->EncryptionNote;
      EXPECT_EQ(said.find("this archive has no secret to open them") != std::string::npos, !c.sealed_with.empty())
          << said;
    }
  }
}

TEST(CreateBackupTest, ALinkedDirectoryIsSkippedAndTheRestArchived) {
  Fixture f;
  // Outside the data directory, reached through links from inside it.
  Put(f.tmp / "elsewhere/secret.txt", "not ours");
  fs::create_directory_symlink(f.tmp / "elsewhere", f.data + "/app/linked");
  fs::create_directory_symlink(f.data + "/app", f.data + "/plugins/p/cycle");
  fs::create_symlink(f.tmp / "nowhere", f.data + "/dangling");
  Put(f.tmp / "elsewhere/file.txt", "linked file");
  fs::create_symlink(f.tmp / "elsewhere/file.txt", f.data + "/app/file-link.txt");
  Put(f.data + "/zz-last.txt", "after the links");

  auto err = f.Create(f.tmp / "b.zip");
  EXPECT_EQ(err.Text(), "backup incomplete: 3 path(s) skipped (listed above and in the manifest)") << f.out.str();
  const auto names = PythonZipNames(f.tmp / "b.zip");
  const std::string base = "paths/app.appdata.basedir/";
  for (const char* kept : {"app/config.json", "plugins/p/x.wasm", "zz-last.txt", "app/file-link.txt"}) {
    EXPECT_TRUE(Has(names, base + kept)) << kept;
  }
  for (const char* left : {"app/linked/", "app/linked/secret.txt", "plugins/p/cycle/", "dangling"}) {
    EXPECT_FALSE(Has(names, base + left)) << left;
  }
  ASSERT_FALSE(DecryptBackup({.input = f.tmp / "b.zip", .output = f.tmp / "x"}, f.env));
  EXPECT_EQ(Slurp(f.tmp / "x/" + base + "app/file-link.txt"), "linked file");
  auto m = ParseManifest(Slurp(f.tmp / "x/manifest.json"));
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->IncludedPaths, std::vector<std::string>{f.data});
  std::vector<std::string> skipped;
  for (const auto& s : m->SkippedPaths) skipped.push_back(s.Path + ": " + s.Reason);
  EXPECT_EQ(skipped, (std::vector<std::string>{
                         f.data + "/app/linked: symbolic link to a directory (not followed)",
                         f.data + "/dangling: dangling symbolic link: No such file or directory",
                         f.data + "/plugins/p/cycle: symbolic link to a directory (not followed)",
                     }));
  const std::string o = f.out.str();
  EXPECT_EQ(o.find("Backup completed successfully"), std::string::npos);
  EXPECT_NE(o.find("Backup completed with skipped paths: " + f.tmp / "b.zip\n"), std::string::npos);
  EXPECT_NE(o.find("Backed up 1 paths, skipped 3 paths\n"), std::string::npos);
  EXPECT_NE(o.find("\nSkipped paths:\n  - " + f.data + "/app/linked: symbolic link to a directory (not followed)\n"),
            std::string::npos);
}

// An app store as a running server holds it: committed rows still in the
// write-ahead log, the connection open.
TEST(CreateBackupTest, AppStoresAreSnapshotsWithoutTheirLogFiles) {
  Fixture f;
  const std::string store = f.data + "/app/store.db";
  Sql(store, "PRAGMA journal_mode=WAL; CREATE TABLE t(v TEXT);");
  sqlite3* live = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &live), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(live, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(sqlite3_exec(live, "INSERT INTO t VALUES('row')", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_GT(fs::file_size(store + "-wal"), 0u);
  // A journal of a file that is no database is an ordinary file.
  Put(f.data + "/app/notes.txt-journal", "plain");

  auto err = f.Create(f.tmp / "b.zip");
  sqlite3_close(live);
  ASSERT_FALSE(err) << err.Text() << "\n" << f.out.str();
  const auto names = PythonZipNames(f.tmp / "b.zip");
  const std::string base = "paths/app.appdata.basedir/app/";
  EXPECT_TRUE(Has(names, base + "store.db"));
  EXPECT_FALSE(Has(names, base + "store.db-wal"));
  EXPECT_FALSE(Has(names, base + "store.db-shm"));
  EXPECT_TRUE(Has(names, base + "notes.txt-journal"));
  ASSERT_FALSE(DecryptBackup({.input = f.tmp / "b.zip", .output = f.tmp / "x"}, f.env));
  const std::string copy = f.tmp / "x/" + base + "store.db";
  EXPECT_EQ(Sql(copy, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(Sql(copy, "SELECT count(*) FROM t"), "5\n");
}

// A candle store as a running server holds it: open and locked, rows still
// in its write-ahead log, and written to while the backup copies it.
TEST(CreateBackupTest, DuckDBStoresAreOpenedCopiesWithoutTheirLogs) {
  Fixture f;
  const std::string store = f.data + "/app/candles.duckdb";
  auto live = duck::Database::Open(store);
  ASSERT_TRUE(live.ok()) << live.error().Text();
  // No checkpoint of its own: what is committed stays in the log.
  ASSERT_FALSE((*live)->Exec("SET checkpoint_threshold = '1TB'"));
  ASSERT_FALSE((*live)->Exec("CREATE TABLE c(v BIGINT)"));
  ASSERT_FALSE((*live)->Exec("INSERT INTO c SELECT range FROM range(5)"));
  ASSERT_TRUE(fs::exists(store + ".wal"));
  ASSERT_GT(fs::file_size(store + ".wal"), 0u);

  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    while (!stop.load()) {
      if ((*live)->Exec("INSERT INTO c VALUES (100)")) return;
      ++written;
    }
  });
  auto err = f.Create(f.tmp / "b.zip");
  stop = true;
  writer.join();
  ASSERT_FALSE(err) << err.Text() << "\n" << f.out.str();
  const auto names = PythonZipNames(f.tmp / "b.zip");
  const std::string base = "paths/app.appdata.basedir/app/";
  EXPECT_TRUE(Has(names, base + "candles.duckdb"));
  EXPECT_FALSE(Has(names, base + "candles.duckdb.wal"));
  ASSERT_FALSE(DecryptBackup({.input = f.tmp / "b.zip", .output = f.tmp / "x"}, f.env));
  const std::string copy = f.tmp / "x/" + base + "candles.duckdb";
  ASSERT_FALSE(fs::exists(copy + ".wal"));
  auto opened = duck::Database::Open(copy);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  auto conn = (*opened)->Acquire();
  ASSERT_TRUE(conn.ok());
  auto rows = conn->Query("SELECT count(*) FILTER (WHERE v < 5), count(*) FROM c", {});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->Int64(0), 5);
  EXPECT_LE(rows->Int64(1), 5 + written.load());
}

// A DuckDB file that does not open is named among the skipped paths, and
// the rest is archived.
TEST(CreateBackupTest, ADuckDBFileThatDoesNotOpenIsSkipped) {
  Fixture f;
  const std::string store = f.data + "/app/broken.duckdb";
  {
    auto db = duck::Database::Open(store);
    ASSERT_TRUE(db.ok()) << db.error().Text();
    ASSERT_FALSE((*db)->Exec("CREATE TABLE c AS SELECT range AS v FROM range(100000)"));
    ASSERT_FALSE((*db)->Exec("CHECKPOINT"));
  }
  fs::resize_file(store, fs::file_size(store) / 2);

  auto err = f.Create(f.tmp / "b.zip");
  EXPECT_EQ(err.Text(), "backup incomplete: 1 path(s) skipped (listed above and in the manifest)") << f.out.str();
  const auto names = PythonZipNames(f.tmp / "b.zip");
  const std::string base = "paths/app.appdata.basedir/app/";
  EXPECT_TRUE(Has(names, base + "config.json"));
  EXPECT_FALSE(Has(names, base + "broken.duckdb"));
  ASSERT_FALSE(DecryptBackup({.input = f.tmp / "b.zip", .output = f.tmp / "x"}, f.env));
  auto m = ParseManifest(Slurp(f.tmp / "x/manifest.json"));
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->SkippedPaths.size(), 1u);
  EXPECT_EQ(m->SkippedPaths[0].Path, store);
  EXPECT_EQ(m->SkippedPaths[0].Reason.rfind("database snapshot failed: ", 0), 0u) << m->SkippedPaths[0].Reason;
  EXPECT_NE(f.out.str().find("\nSkipped paths:\n  - " + store + ": database snapshot failed: "), std::string::npos)
      << f.out.str();
}

TEST(RestoreBackupTest, WithYesOnlyTheReplacedDatabasesOwnDataDirectoryIsRestored) {
  Fixture f;
  // Another directory of this machine, named by a crafted manifest.
  Put(f.tmp / "victim/keep.txt", "precious");
  struct Case {
    const char* name;
    std::string original;
    bool restored;
  } cases[] = {
      {"an existing directory elsewhere", f.tmp / "victim", false},
      {"a new directory elsewhere", f.tmp / "fresh/planted", false},
      {"the database's own data directory", f.data, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CraftedArchive(f.tmp / "evil.zip",
                   R"({"createdAt":"2024-01-02T03:04:05Z","version":"1","databaseType":"sqlite","pathSettings":)"
                   R"([{"key":"app.appdata.basedir","originalPath":")" +
                       c.original + R"(","backupPath":"paths/app.appdata.basedir"}]})");
    f.out.str("");
    auto err = RestoreBackup({.db_path = f.db, .input = f.tmp / "evil.zip", .yes = true}, f.env);
    if (c.restored) {
      EXPECT_FALSE(err) << err.Text() << "\n" << f.out.str();
      EXPECT_EQ(Slurp(c.original + "/f"), "x");
    } else {
      EXPECT_EQ(err.Text(), "restore incomplete: 1 path(s) not restored without confirmation") << f.out.str();
      EXPECT_FALSE(fs::exists(c.original + "/f"));
      // Said so at the end as well, not as a success.
      EXPECT_EQ(f.out.str().find("Restore completed successfully!"), std::string::npos) << f.out.str();
      EXPECT_NE(f.out.str().find("Restore incomplete\n" + std::string(50, '=') + "\n"), std::string::npos);
      EXPECT_NE(f.out.str().find("Restored 0 paths\n"), std::string::npos) << f.out.str();
    }
  }
  EXPECT_EQ(Slurp(f.tmp / "victim/keep.txt"), "precious");
  // Asked and confirmed, the same archive may restore elsewhere.
  CraftedArchive(f.tmp / "evil.zip",
                 R"({"createdAt":"2024-01-02T03:04:05Z","version":"1","databaseType":"sqlite","pathSettings":)"
                 R"([{"key":"app.appdata.basedir","originalPath":")" +
                     f.tmp / "victim" + R"(","backupPath":"paths/app.appdata.basedir"}]})");
  f.Answers("n\ny\ny\ny\n");
  ASSERT_FALSE(RestoreBackup({.db_path = f.db, .input = f.tmp / "evil.zip"}, f.env)) << f.out.str();
  EXPECT_EQ(Slurp(f.tmp / "victim/f"), "x");
}

TEST(RestoreBackupTest, TheFilePickerRootMovesWithTheDataDirectory) {
  struct Case {
    const char* name;
    std::string (*root)(const std::string& data, const std::string& tmp);
    std::string (*want)(const std::string& moved, const std::string& tmp);
  } cases[] = {
      {"inside", [](const std::string& d, const std::string&) { return d + "/picker"; },
       [](const std::string& m, const std::string&) { return m + "/picker"; }},
      {"the data directory itself", [](const std::string& d, const std::string&) { return d; },
       [](const std::string& m, const std::string&) { return m; }},
      {"elsewhere", [](const std::string&, const std::string& t) { return t + "/pick"; },
       [](const std::string&, const std::string& t) { return t + "/pick"; }},
      {"a sibling with the same prefix", [](const std::string& d, const std::string&) { return d + "-other"; },
       [](const std::string&, const std::string& t) { return t + "/appdata-other"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Sql(f.db, "INSERT INTO settings(\"key\", \"value\") VALUES('app.filepicker.root', '\"" + c.root(f.data, f.tmp.Path()) +
                  "\"')");
    ASSERT_FALSE(f.Create(f.tmp / "b")) << f.out.str();
    fs::remove_all(f.data);
    fs::create_directories(f.tmp / "fresh");
    const std::string db = f.tmp / "fresh/terminal.db";
    const std::string moved = f.tmp / "fresh/appdata";
    f.Answers("y\n" + moved + "\ny\nn\n");
    ASSERT_FALSE(RestoreBackup({.db_path = db, .input = f.tmp / "b.zip"}, f.env)) << f.out.str();
    EXPECT_EQ(Sql(db, "SELECT value FROM settings WHERE \"key\" = 'app.filepicker.root'"),
              "\"" + c.want(moved, f.tmp.Path()) + "\"\n");
    EXPECT_EQ(Sql(db, "SELECT value FROM settings WHERE \"key\" = 'app.appdata.basedir'"), "\"" + moved + "\"\n");
  }
}

// The Debian age tool both ways; it reads passphrases only from a terminal,
// so expect drives it.
int Expect(const std::string& script) {
  std::string path = testing::TempDir() + "/age.exp";
  std::ofstream(path) << script;
  return std::system(("expect -f " + path + " >/dev/null 2>&1").c_str());
}

TEST(AgeInteropTest, DebianAgeReadsOursAndWeReadItsArchives) {
  if (std::system("command -v age >/dev/null && command -v expect >/dev/null") != 0) {
    GTEST_SKIP() << "age and expect are not installed (scripts/install-deps.sh installs them)";
  }
  Fixture f;
  ASSERT_FALSE(f.Create(f.tmp / "ours", "correct horse"));
  const std::string age = f.tmp / "ours.zip.age";
  ASSERT_EQ(Expect("set timeout 60\nspawn age -d -o " + f.tmp / "theirs.zip" + " " + age +
                   "\nexpect \"passphrase\"\nsend \"correct horse\\r\"\nexpect eof\nlassign [wait] p s o code\nexit $code\n"),
            0);
  auto ours = internal::Open(Slurp(age), "correct horse");
  ASSERT_TRUE(ours.ok());
  EXPECT_EQ(Slurp(f.tmp / "theirs.zip"), *ours);

  // A plain archive sealed by age -p restores through --password.
  ASSERT_FALSE(f.Create(f.tmp / "plain"));
  ASSERT_EQ(Expect("set timeout 60\nspawn age -p -o " + f.tmp / "byage.zip.age" + " " + f.tmp / "plain.zip" +
                   "\nexpect \"passphrase\"\nsend \"pw 2\\r\"\nexpect \"onfirm\"\nsend \"pw 2\\r\"\nexpect eof\n"
                   "lassign [wait] p s o code\nexit $code\n"),
            0);
  Sql(f.db, "DELETE FROM notes");
  ASSERT_FALSE(RestoreBackup({.db_path = f.db, .input = f.tmp / "byage.zip.age", .password = "pw 2", .yes = true}, f.env))
      << f.out.str();
  EXPECT_EQ(Sql(f.db, "SELECT count(*) FROM notes"), "3\n");
}

}  // namespace
}  // namespace backup
