#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "archive/zip.hpp"
#include "db/backup.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "global/logging.hpp"

namespace {

namespace fs = std::filesystem;

struct Item {
  std::uint64_t ID = 0;
  std::string Name;
  bool Active = false;
  static void Describe(rec::Record<Item>& r) {
    r.Name("dbtest.Item").Table("items");
    r.Field("ID", &Item::ID).Column("id").PrimaryKey().AutoIncrement();
    r.Field("Name", &Item::Name).Column("name");
    r.Field("Active", &Item::Active).Column("active");
  }
};

struct Note {
  std::uint64_t ID = 0;
  std::string Text;
  static void Describe(rec::Record<Note>& r) {
    r.Name("dbtest.Note").Table("notes");
    r.Field("ID", &Note::ID).Column("id").PrimaryKey().AutoIncrement();
    r.Field("Text", &Note::Text).Column("text");
  }
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A main SQLite database in a temporary directory with rows in two tables.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    dir_ = fs::temp_directory_path() / ("terminal-backup-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(dir_ / "out");
    main_ = (dir_ / "terminal.sqlite").string();
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", main_)));
    auto h = db::MainDB();
    db::EnsureTable<Item>(&h);
    db::EnsureTable<Note>(&h);
    for (int i = 1; i <= 3; ++i) {
      Item it{.ID = 0, .Name = "item" + std::to_string(i), .Active = i % 2 == 1};
      ASSERT_FALSE(h.Insert(it));
    }
    Note note{.ID = 0, .Text = "hello"};
    ASSERT_FALSE(h.Insert(note));
  }
  void TearDown() override {
    if (auto h = db::MainDB()) h.Close();
    main_db_.Reset();
    fs::remove_all(dir_);
  }

  global::Installed<db::MainState> main_db_ = db::InstallMainState();

  static std::int64_t Rows(const db::DB& h, const std::string& table) {
    auto r = h.Query("SELECT COUNT(*) FROM " + table);
    return r.ok() ? r->rows[0][0].Int() : -1;
  }

  // An archive holding `files` (relative path -> bytes) as a tree.
  std::string Archive(const std::string& name, const std::map<std::string, std::string>& files) {
    fs::path tree = dir_ / ("tree-" + name);
    for (const auto& [rel, bytes] : files) {
      fs::create_directories((tree / rel).parent_path());
      std::ofstream(tree / rel, std::ios::binary) << bytes;
    }
    std::string zip = (dir_ / name).string();
    EXPECT_FALSE(archive::ZipDirectory(tree.string(), zip));
    return zip;
  }

  fs::path dir_;
  std::string main_;
};

TEST_F(BackupTest, BackupThenRestoreBringsBackEveryTable) {
  auto path = db::Backup((dir_ / "out").string(), "nightly");
  ASSERT_TRUE(path.ok()) << path.error().Text();
  EXPECT_EQ(*path, (dir_ / "out" / "nightly.zip").string());
  EXPECT_FALSE(fs::exists(dir_ / "out" / "backup_temp.db"));
  auto entry = archive::ReadFileFromZip(*path, "terminal.db");
  ASSERT_TRUE(entry.ok()) << entry.error().Text();
  (*entry)->Close();

  // Later changes, some of them still only in the write-ahead log.
  auto before = db::MainDB();
  ASSERT_TRUE(before.Exec("DELETE FROM notes").ok());
  Item extra{.ID = 0, .Name = "late", .Active = true};
  ASSERT_FALSE(before.Insert(extra));

  auto msg = db::Restorer{}.Restore(*path);
  ASSERT_TRUE(msg.ok()) << msg.error().Text();
  EXPECT_EQ(*msg, "Database restored successfully");
  auto h = db::MainDB();
  EXPECT_EQ(Rows(h, "items"), 3);
  EXPECT_EQ(Rows(h, "notes"), 1);
  auto active = h.Find<Item>("active = ?", {true});
  ASSERT_TRUE(active.ok());
  EXPECT_EQ(active->size(), 2u);
  EXPECT_FALSE(before.Query("SELECT 1").ok());  // the old handle refuses work
  EXPECT_FALSE(fs::exists(main_ + ".restore_temp"));

  // The previous database, with what its log held, is kept as ".bak".
  auto bak = db::Open({.dialect = db::Dialect::kSQLite, .dsn = main_ + ".bak"});
  ASSERT_TRUE(bak.ok()) << bak.error().Text();
  EXPECT_EQ(Rows(*bak, "items"), 4);
  EXPECT_EQ(Rows(*bak, "notes"), 0);
  bak->Close();
}

TEST_F(BackupTest, FileNames) {
  struct Case {
    std::string given;
    std::string want;
  };
  for (const Case& c : {Case{"nightly", "nightly.zip"}, Case{"nightly.ZIP", "nightly.ZIP.zip"},
                        Case{"weekly.zip", "weekly.zip"}}) {
    SCOPED_TRACE(c.given);
    auto path = db::Backup((dir_ / "out").string(), c.given);
    ASSERT_TRUE(path.ok()) << path.error().Text();
    EXPECT_EQ(fs::path(*path).filename().string(), c.want);
    EXPECT_TRUE(fs::exists(*path));
  }
  auto dated = db::Backup((dir_ / "out").string());
  ASSERT_TRUE(dated.ok());
  EXPECT_TRUE(std::regex_match(fs::path(*dated).filename().string(), std::regex(R"(backup_\d{8}_\d{6}\.zip)")))
      << *dated;
}

TEST_F(BackupTest, RefusesNamesThatLeaveTheOutputDirectory) {
  for (const char* bad : {"../escape", "sub/dir", "..", "/tmp/abs"}) {
    SCOPED_TRACE(bad);
    auto path = db::Backup((dir_ / "out").string(), bad);
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().Text(), global::Sprintf("invalid backup file name %q", std::string(bad)));
  }
  EXPECT_FALSE(fs::exists(dir_ / "escape.zip"));
}

TEST_F(BackupTest, LeftoverScratchCopyDoesNotBreakTheNextBackup) {
  std::ofstream(dir_ / "out" / "backup_temp.db") << "left from a crash";
  auto path = db::Backup((dir_ / "out").string(), "again");
  ASSERT_TRUE(path.ok()) << path.error().Text();
  EXPECT_FALSE(fs::exists(dir_ / "out" / "backup_temp.db"));
}

TEST_F(BackupTest, PostgresInstallationsCannotBackupOrRestore) {
  db::SetMainDBInfo("postgres", "host=localhost");
  auto path = db::Backup((dir_ / "out").string(), "x");
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().Text(), "backup only supported for sqlite");
  EXPECT_TRUE(fs::is_empty(dir_ / "out"));
  auto msg = db::Restorer{}.Restore((dir_ / "none.zip").string());
  ASSERT_FALSE(msg.ok());
  EXPECT_EQ(msg.error().Text(), "restore only supported for sqlite");
}

TEST_F(BackupTest, RestoresTheFirstDatabaseEntryWhenTheUsualNameIsMissing) {
  auto other = dir_ / "other.db";
  {
    auto h = db::Open({.dialect = db::Dialect::kSQLite, .dsn = other.string()});
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(h->Exec("CREATE TABLE marker (v TEXT)").ok());
    ASSERT_TRUE(h->Exec("INSERT INTO marker (v) VALUES ('from old.db')").ok());
    h->Close();
  }
  auto zip = Archive("old.zip", {{"readme.txt", "x"}, {"data/old.db", Slurp(other)}});
  auto msg = db::Restorer{}.Restore(zip);
  ASSERT_TRUE(msg.ok()) << msg.error().Text();
  auto r = db::MainDB().Query("SELECT v FROM marker");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->rows[0][0].Text(), "from old.db");
}

TEST_F(BackupTest, ArchiveWithoutDatabaseFailsBeforeClosingAnything) {
  auto h = db::MainDB();
  auto zip = Archive("nodb.zip", {{"notes.txt", "nothing here"}});
  auto msg = db::Restorer{}.Restore(zip);
  ASSERT_FALSE(msg.ok());
  EXPECT_EQ(msg.error().Text(), "no database file found in archive");
  EXPECT_EQ(Rows(h, "items"), 3);  // the same handle still works
}

TEST_F(BackupTest, DamagedEntryLeavesTheOriginalInPlaceAndOpen) {
  auto zip = Archive("bad.zip", {{"terminal.db", "this is not a database"}});
  auto msg = db::Restorer{}.Restore(zip);
  ASSERT_FALSE(msg.ok());
  EXPECT_TRUE(msg.error().Text().starts_with("failed to extract backup: ")) << msg.error().Text();
  EXPECT_FALSE(fs::exists(main_ + ".restore_temp"));
  EXPECT_FALSE(fs::exists(main_ + ".bak"));
  auto h = db::MainDB();
  EXPECT_EQ(Rows(h, "items"), 3);
  Item more{.ID = 0, .Name = "after", .Active = false};
  EXPECT_FALSE(h.Insert(more));
}

TEST_F(BackupTest, RestoreRefusesWhileTheOldHandleIsBusyAndKeepsTheOriginal) {
  auto path = db::Backup((dir_ / "out").string(), "busy");
  ASSERT_TRUE(path.ok());
  std::promise<void> started, release;
  auto release_future = release.get_future();
  std::thread user([&] {
    (void)db::MainDB().Transaction([&](const db::DB& tx) {
      (void)tx.Exec("INSERT INTO notes (text) VALUES ('in flight')");
      started.set_value();
      release_future.wait();
      return global::Error{};
    });
  });
  started.get_future().wait();
  db::Restorer r;
  r.wait_for_users = std::chrono::milliseconds(50);
  auto msg = r.Restore(*path);
  release.set_value();
  user.join();
  ASSERT_FALSE(msg.ok());
  EXPECT_EQ(msg.error().Text(), "failed to close db: database still in use");
  EXPECT_FALSE(fs::exists(main_ + ".bak"));
  auto h = db::MainDB();
  EXPECT_EQ(Rows(h, "notes"), 2);  // the transaction finished on the untouched file
}

TEST_F(BackupTest, RestoreWaitsForAWriterThatFinishesAndLosesNothing) {
  auto path = db::Backup((dir_ / "out").string(), "snapshot");
  ASSERT_TRUE(path.ok());
  std::promise<void> started, release;
  auto release_future = release.get_future();
  std::thread user([&] {
    (void)db::MainDB().Transaction([&](const db::DB& tx) {
      (void)tx.Exec("INSERT INTO notes (text) VALUES ('written during the restore')");
      started.set_value();
      release_future.wait();
      return global::Error{};
    });
  });
  started.get_future().wait();
  // The writer finishes while the restore closes the handle, whichever
  // comes first; the restore must neither fail nor tear its commit.
  std::thread finisher([&] { release.set_value(); });
  auto msg = db::Restorer{}.Restore(*path);
  finisher.join();
  user.join();
  ASSERT_TRUE(msg.ok()) << msg.error().Text();
  EXPECT_EQ(Rows(db::MainDB(), "notes"), 1);
  auto bak = db::Open({.dialect = db::Dialect::kSQLite, .dsn = main_ + ".bak"});
  ASSERT_TRUE(bak.ok());
  EXPECT_EQ(Rows(*bak, "notes"), 2);
  auto check = bak->Query("PRAGMA integrity_check");
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(check->rows[0][0].Text(), "ok");
  bak->Close();
}

// ---- legacy import ----

class LegacyImportTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    legacy_dir_ = fs::temp_directory_path() / ("terminal-legacy-" + std::to_string(::getpid()) + "-" +
                                               std::string(db::DialectName(GetParam())));
    fs::remove_all(legacy_dir_);
    fs::create_directories(legacy_dir_);
    legacy_ = (legacy_dir_ / "journal.db").string();
    db::EnsureTable<Item>(&h_);
    db::EnsureTable<Note>(&h_);
    log_ = std::make_unique<logging::Capture>();
  }
  void TearDown() override {
    log_.reset();
    fs::remove_all(legacy_dir_);
    dbtest::DialectTest::TearDown();
  }

  // The old store with `items` ids 1..n_items (every third inactive) and `notes`.
  void MakeLegacy(int n_items, int n_notes) {
    auto h = db::Open({.dialect = db::Dialect::kSQLite, .dsn = legacy_ + std::string(db::kSQLiteParams)});
    ASSERT_TRUE(h.ok());
    db::EnsureTable<Item>(&*h);
    db::EnsureTable<Note>(&*h);
    for (int i = 1; i <= n_items; ++i) {
      Item it{.ID = 0, .Name = "old" + std::to_string(i), .Active = i % 3 != 0};
      ASSERT_FALSE(h->Insert(it));
    }
    for (int i = 1; i <= n_notes; ++i) {
      Note n{.ID = 0, .Text = "note" + std::to_string(i)};
      ASSERT_FALSE(h->Insert(n));
    }
    h->Close();
  }

  global::Result<bool> Import() {
    std::string schema = schema_.empty() ? "journal" : schema_;
    return db::ImportLegacySQLiteFile(h_, legacy_, schema, {&rec::Info<Item>(), &rec::Info<Note>()});
  }

  fs::path legacy_dir_;
  std::string legacy_;
  std::unique_ptr<logging::Capture> log_;
};

TEST_P(LegacyImportTest, MovesRowsKeepsIdsAndContinuesTheSequences) {
  MakeLegacy(40, 2);
  auto r = Import();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(fs::exists(legacy_));
  EXPECT_TRUE(fs::exists(legacy_ + ".imported"));
  EXPECT_FALSE(fs::exists(legacy_ + "-wal"));
  EXPECT_FALSE(fs::exists(legacy_ + "-shm"));

  auto items = h_.Find<Item>();
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 40u);
  EXPECT_EQ((*items)[39].ID, 40u);
  EXPECT_EQ((*items)[39].Name, "old40");
  EXPECT_FALSE((*items)[2].Active);
  EXPECT_TRUE((*items)[3].Active);

  Item next{.ID = 0, .Name = "new", .Active = true};
  ASSERT_FALSE(h_.Insert(next));
  EXPECT_EQ(next.ID, 41u);
  Note note{.ID = 0, .Text = "new"};
  ASSERT_FALSE(h_.Insert(note));
  EXPECT_EQ(note.ID, 3u);
  EXPECT_TRUE(log_->Contains(logging::Level::kInfo, "[db] legacy import: items → 40 row(s)"));
  EXPECT_TRUE(log_->Contains(logging::Level::kInfo, "row(s), file renamed to journal.db.imported"));
}

TEST_P(LegacyImportTest, MissingOrEmptyFilesAreLeftAlone) {
  auto missing = Import();
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);

  MakeLegacy(0, 0);
  auto empty = Import();
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_FALSE(*empty);
  EXPECT_TRUE(fs::exists(legacy_));
  EXPECT_FALSE(fs::exists(legacy_ + ".imported"));
}

TEST_P(LegacyImportTest, DestinationWithRowsSkipsTheWholeImport) {
  MakeLegacy(5, 1);
  Note existing{.ID = 0, .Text = "already here"};
  ASSERT_FALSE(h_.Insert(existing));
  auto r = Import();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE(*r);
  EXPECT_TRUE(fs::exists(legacy_));
  EXPECT_EQ(*h_.Count<Item>(), 0);
  EXPECT_TRUE(log_->Contains(logging::Level::kWarn,
                             "[db] legacy import skipped: destination table notes already has rows and journal.db "
                             "still exists — resolve manually"));
}

INSTANTIATE_TEST_SUITE_P(Dialects, LegacyImportTest,
                         ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres), dbtest::DialectLabel);

}  // namespace
