#include "backup/backup.hpp"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "enc/credential_store.hpp"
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
      "CREATE TABLE settings(id INTEGER PRIMARY KEY AUTOINCREMENT, \"key\" TEXT, \"value\" TEXT);"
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
  ASSERT_FALSE(f.Create(f.tmp / "b.zip")) << f.out.str();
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

TEST(CreateBackupTest, DatabaseNameWithApostrophe) {
  Fixture f;
  const std::string db = f.tmp / "it's.db";
  MakeDB(db, f.data, 5);
  ASSERT_FALSE(CreateBackup({.db_path = db, .output = f.tmp / "a"}, f.env)) << f.out.str();
  ASSERT_FALSE(DecryptBackup({.input = f.tmp / "a.zip", .output = f.tmp / "x"}, f.env));
  EXPECT_EQ(Sql(f.tmp / "x/databases/it's.db", "SELECT count(*) FROM notes"), "5\n");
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
  f.Answers("n\n");
  ASSERT_FALSE(RestoreBackup({.db_path = f.db, .input = f.tmp / "b.zip"}, f.env));
  EXPECT_NE(f.out.str().find("Restore cancelled by user\n"), std::string::npos);
  EXPECT_EQ(Sql(f.db, "SELECT count(*) FROM notes"), before);
  // Declining the overwrite is an error and changes nothing either.
  f.Answers("y\nn\n");
  auto err = RestoreBackup({.db_path = f.db, .input = f.tmp / "b.zip"}, f.env);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "restore cancelled: database already exists");
  EXPECT_EQ(Sql(f.db, "SELECT count(*) FROM notes"), before);
}

TEST(RestoreBackupTest, OtherDatabaseNameKeepsTheExistingDatabase) {
  Fixture f;
  ASSERT_FALSE(f.Create(f.tmp / "b"));
  const std::string other = f.tmp / "other.db";
  MakeDB(other, "", 9);
  ASSERT_FALSE(RestoreBackup({.db_path = other, .input = f.tmp / "b.zip", .yes = true}, f.env));
  EXPECT_NE(f.out.str().find("No database found in backup\n"), std::string::npos);
  EXPECT_EQ(Sql(other, "SELECT count(*) FROM notes"), "9\n");
  // A target directory that does not exist is not created.
  auto err = RestoreBackup({.db_path = f.tmp / "nodir/terminal.db", .input = f.tmp / "b.zip", .yes = true}, f.env);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("failed to restore database: ")) << err.Text();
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
