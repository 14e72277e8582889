#include "timeframes/timeframes.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "global/ext_error.hpp"
#include "global/logging.hpp"

namespace {

using timeframes::Timeframe;

// The default list as a new user sees it: by unit, then count, in byte order.
const std::vector<std::string> kSeededOrder = {"1D", "1M", "1W", "1h", "4h", "1m", "5m", "15m", "30m"};

// A fresh main database per test on each engine with the package
// initialised on it and on a bus of its own.
class TimeframesDBTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const bool pg = GetParam() == db::Dialect::kPostgres;
    auto err = db::LoadMainDB(pg ? db::ExtendedDialector("postgres", dsn_)
                                 : db::ExtendedDialector("sqlite", (dir_ / "test.db").string()));
    ASSERT_FALSE(err) << err.Text();
    timeframes::Init();
  }

  void TearDown() override {
    if (auto h = db::MainDB()) h.Close();
    main_db_.Reset();
    dbtest::DialectTest::TearDown();
  }

  std::vector<std::string> Texts(std::uint64_t user_id) {
    auto list = timeframes::List(db::MainDB(), user_id);
    EXPECT_TRUE(list.ok()) << list.error().Text();
    std::vector<std::string> out;
    if (!list.ok()) return out;
    for (const auto& tf : *list) {
      EXPECT_EQ(tf.UserID, user_id);
      out.push_back(tf.String());
    }
    return out;
  }

  Timeframe Row(std::uint64_t id) {
    auto row = db::MainDB().First<Timeframe>("id = ?", {id});
    EXPECT_TRUE(row.ok()) << id;
    return row.ok() ? *row : Timeframe();
  }

  // The ID of the user's row with that text form.
  std::uint64_t IdOf(std::uint64_t user_id, const std::string& text) {
    auto list = timeframes::List(db::MainDB(), user_id);
    if (list.ok()) {
      for (const auto& tf : *list) {
        if (tf.String() == text) return tf.ID;
      }
    }
    ADD_FAILURE() << "no " << text << " for user " << user_id;
    return 0;
  }

  static int CodeOf(const global::Error& err) {
    const global::ExtError* e = global::AsExtError(err);
    return e == nullptr ? 0 : e->Code;
  }

  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<events::Bus> bus_ = events::InstallBus();
};

TEST_P(TimeframesDBTest, RegisteredUsersGetTheNineDefaultsOnce) {
  logging::Capture log;
  events::Default().Publish(events::UserRegistered{.UserID = 5, .RoleID = 2});
  EXPECT_EQ(Texts(5), kSeededOrder);
  EXPECT_TRUE(log.Contains(logging::Level::kInfo, "Added 9 initial timeframes")) << log.Text();
  auto listed = timeframes::List(db::MainDB(), 5);
  ASSERT_TRUE(listed.ok());
  for (const auto& tf : *listed) EXPECT_FALSE(tf.Location.has_value());

  // A second event for the same user, and a user who has a list already.
  events::Default().Publish(events::UserRegistered{.UserID = 5});
  EXPECT_EQ(Texts(5).size(), 9u);
  ASSERT_FALSE(timeframes::Save(db::MainDB(), 6, {.Value = 3, .Unit = "h"}));
  events::Default().Publish(events::UserRegistered{.UserID = 6});
  EXPECT_EQ(Texts(6), std::vector<std::string>{"3h"});
}

// The nine rows go in as one statement: when one of them is refused, none
// is stored and the failure is one log line.
TEST_P(TimeframesDBTest, ARefusedDefaultRowLeavesTheListEmpty) {
  const bool pg = GetParam() == db::Dialect::kPostgres;
  auto h = db::MainDB();
  if (pg) {
    ASSERT_TRUE(h.Exec("CREATE FUNCTION no_months() RETURNS trigger LANGUAGE plpgsql AS "
                       "$$ BEGIN IF NEW.unit = 'M' THEN RAISE EXCEPTION 'no months'; END IF; RETURN NEW; END $$")
                    .ok());
    ASSERT_TRUE(
        h.Exec("CREATE TRIGGER no_months BEFORE INSERT ON timeframes FOR EACH ROW EXECUTE FUNCTION no_months()").ok());
  } else {
    ASSERT_TRUE(h.Exec("CREATE TRIGGER no_months BEFORE INSERT ON timeframes WHEN NEW.unit = 'M' "
                       "BEGIN SELECT RAISE(ABORT, 'no months'); END")
                    .ok());
  }
  logging::Capture log;
  events::Default().Publish(events::UserRegistered{.UserID = 8});
  EXPECT_TRUE(Texts(8).empty());
  EXPECT_TRUE(log.Contains(logging::Level::kError, "Failed to create initial timeframes: ")) << log.Text();
  EXPECT_FALSE(log.Contains(logging::Level::kInfo, "initial timeframes")) << log.Text();
}

// PostgreSQL compares text in the database's locale, which may sort "h"
// before "M"; the list names the byte order. The column is given a
// linguistic collation here, where the server has one.
TEST_P(TimeframesDBTest, ListsInByteOrderWhateverTheColumnCollation) {
  auto h = db::MainDB();
  if (GetParam() == db::Dialect::kPostgres) {
    auto coll = h.Query(
        "SELECT collname FROM pg_collation WHERE collname IN ('en-x-icu', 'und-x-icu', 'en_US.utf8', 'en_US') "
        "ORDER BY collname LIMIT 1");
    ASSERT_TRUE(coll.ok());
    if (coll->empty()) GTEST_SKIP() << "the server has no linguistic collation";
    const std::string name = coll->rows[0][0].Text();
    ASSERT_TRUE(h.Exec("ALTER TABLE timeframes ALTER COLUMN unit TYPE text COLLATE \"" + name + "\"").ok());
  } else {
    ASSERT_TRUE(h.Exec("DROP TABLE timeframes").ok());
    ASSERT_TRUE(h.Exec("CREATE TABLE timeframes (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER, "
                       "value INTEGER, unit TEXT COLLATE NOCASE)")
                    .ok());
  }
  for (const char* unit : {"m", "M", "h", "Y", "D", "W"}) {
    ASSERT_FALSE(timeframes::Save(h, 3, {.Value = 2, .Unit = unit}));
    ASSERT_FALSE(timeframes::Save(h, 3, {.Value = 1, .Unit = unit}));
  }
  EXPECT_EQ(Texts(3), (std::vector<std::string>{"1D", "2D", "1M", "2M", "1W", "2W", "1Y", "2Y", "1h", "2h", "1m",
                                                "2m"}));
}

TEST_P(TimeframesDBTest, SaveInsertsReplacesAndRefuses) {
  auto h = db::MainDB();
  events::Default().Publish(events::UserRegistered{.UserID = 1});
  events::Default().Publish(events::UserRegistered{.UserID = 2});
  const std::uint64_t mine = IdOf(1, "4h");
  const std::uint64_t theirs = IdOf(2, "4h");

  // A new row, whatever owner the body names; the zone is not kept.
  Timeframe fresh{.UserID = 2, .Value = 2, .Unit = "h", .Location = timeframes::Zone{.name = "Europe/Berlin"}};
  ASSERT_FALSE(timeframes::Save(h, 1, fresh));
  EXPECT_EQ(Texts(1), (std::vector<std::string>{"1D", "1M", "1W", "1h", "2h", "4h", "1m", "5m", "15m", "30m"}));

  // One of the user's rows: count and unit replaced.
  ASSERT_FALSE(timeframes::Save(h, 1, {.ID = mine, .Value = 6, .Unit = "m"}));
  EXPECT_EQ(Row(mine).String(), "6m");
  EXPECT_EQ(Row(mine).UserID, 1u);

  // Another user's row: refused with 1018, and it stays as it was.
  auto err = timeframes::Save(h, 1, {.ID = theirs, .Value = 7, .Unit = "m"});
  ASSERT_TRUE(err);
  EXPECT_EQ(CodeOf(err), global::kCodeNotFound);
  EXPECT_EQ(global::AsExtError(err)->UserMessage, "Timeframe not found");
  EXPECT_EQ(Row(theirs).String(), "4h");
  EXPECT_EQ(Row(theirs).UserID, 2u);

  // A unit outside the six letters: refused with 1009, nothing stored.
  for (const char* unit : {"d", "x", "mm"}) {
    err = timeframes::Save(h, 1, {.Value = 1, .Unit = unit});
    EXPECT_EQ(CodeOf(err), global::kCodeInvalidInput) << unit;
    err = timeframes::Save(h, 1, {.ID = mine, .Value = 1, .Unit = unit});
    EXPECT_EQ(CodeOf(err), global::kCodeInvalidInput) << unit;
  }
  EXPECT_EQ(Texts(1).size(), 10u);
  EXPECT_EQ(Row(mine).String(), "6m");
}

// An ID that no row has is inserted under that ID; later rows still get
// keys of their own (on PostgreSQL the key sequence has to move past it).
TEST_P(TimeframesDBTest, SaveUnderAFreeIdKeepsLaterKeysFree) {
  auto h = db::MainDB();
  events::Default().Publish(events::UserRegistered{.UserID = 1});
  // The list is kept: a range over a member of a temporary would dangle.
  auto listed = timeframes::List(h, 1);
  ASSERT_TRUE(listed.ok());
  std::uint64_t top = 0;
  for (const auto& tf : *listed) top = std::max(top, tf.ID);
  for (std::uint64_t id : {top + 1, top + 2, top + 50}) {
    ASSERT_FALSE(timeframes::Save(h, 1, {.ID = id, .Value = id, .Unit = "m"})) << id;
    EXPECT_EQ(Row(id).UserID, 1u);
  }
  for (int i = 0; i < 3; ++i) {
    auto err = timeframes::Save(h, 1, {.Value = 3, .Unit = "D"});
    ASSERT_FALSE(err) << err.Text();
  }
  EXPECT_EQ(Texts(1).size(), 9u + 3u + 3u);
}

// An ID far past the largest key is not taken: it would spend the key space
// (a row at the top makes every later insert fail for everyone).
TEST_P(TimeframesDBTest, SaveUnderAFarOffIdTakesAKeyOfItsOwn) {
  auto h = db::MainDB();
  events::Default().Publish(events::UserRegistered{.UserID = 1});
  constexpr std::uint64_t kTop = std::numeric_limits<std::int64_t>::max();
  ASSERT_FALSE(timeframes::Save(h, 1, {.ID = kTop, .Value = 7, .Unit = "m"}));
  EXPECT_EQ(*db::MainDB().Count<Timeframe>("id = ?", {kTop}), 0);
  events::Default().Publish(events::UserRegistered{.UserID = 2});  // later inserts still get keys
  EXPECT_EQ(Texts(2), kSeededOrder);
  EXPECT_EQ(Texts(1).size(), 10u);
}

TEST_P(TimeframesDBTest, DeleteRemovesOnlyTheUsersOwnRow) {
  auto h = db::MainDB();
  events::Default().Publish(events::UserRegistered{.UserID = 1});
  events::Default().Publish(events::UserRegistered{.UserID = 2});
  const std::uint64_t theirs = IdOf(2, "1W");
  ASSERT_FALSE(timeframes::Delete(h, 1, IdOf(1, "1W")));
  ASSERT_FALSE(timeframes::Delete(h, 1, theirs));  // not the user's: nothing happens
  ASSERT_FALSE(timeframes::Delete(h, 1, 987654));
  EXPECT_EQ(Texts(1), (std::vector<std::string>{"1D", "1M", "1h", "4h", "1m", "5m", "15m", "30m"}));
  EXPECT_EQ(Texts(2), kSeededOrder);
}

// Rows are read through the unit's own scan: a letter outside the six
// fails the read with the unit's message; NULL reads as the empty unit.
TEST_P(TimeframesDBTest, StoredUnitsAreCheckedWhenRead) {
  auto h = db::MainDB();
  ASSERT_TRUE(h.Exec("INSERT INTO timeframes (user_id, value, unit) VALUES (?, ?, ?)", {4, 1, nullptr}).ok());
  auto list = timeframes::List(h, 4);
  ASSERT_TRUE(list.ok()) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE(list->front().Unit.IsZero());

  ASSERT_TRUE(h.Exec("INSERT INTO timeframes (user_id, value, unit) VALUES (?, ?, ?)", {4, 1, "d"}).ok());
  list = timeframes::List(h, 4);
  ASSERT_FALSE(list.ok());
  EXPECT_NE(list.error().Text().find("unknown timeframe unit \"d\""), std::string::npos) << list.error().Text();
  // A unit stored through the record is its letter.
  ASSERT_FALSE(timeframes::Save(h, 9, {.Value = 1, .Unit = "W"}));
  auto raw = h.Query("SELECT unit FROM timeframes WHERE user_id = ?", {9});
  ASSERT_TRUE(raw.ok() && raw->size() == 1u);
  EXPECT_EQ(raw->rows[0][0].Text(), "W");
}

INSTANTIATE_TEST_SUITE_P(Engines, TimeframesDBTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
