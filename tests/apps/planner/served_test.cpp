// The planner in the running test edition, on SQLite and PostgreSQL: the
// day type of biases in JSON and stored on both engines, the default
// calendar, the calendar navigation, and calendars and tags as two users
// call them, with what the main database holds afterwards.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apps/planner/planner.hpp"
#include "apps/planner/types/records.hpp"
#include "apps/registry.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "global/rec.hpp"
#include "plugin_common/planner/import_event.hpp"
#include "support/pg_database.hpp"
#include "support/pg_server.hpp"
#include "support/running_server.hpp"
#include "testedition/testedition.hpp"

namespace {

using nlohmann::json;
using planner::types::Bias;
using planner::types::DateOnly;
using testsupport::RawClient;
namespace fs = std::filesystem;

// The day of a body's "date" as JSON in and out.
TEST(DateOnlyJSON, ReadsOnlyADayAndWritesNullForTheEmptyDay) {
  struct Case {
    const char* body;
    bool ok;
    const char* written;  // the "date" written back
  };
  const Case cases[] = {
      {R"({"date":"2024-03-05"})", true, R"("2024-03-05")"},
      {R"({"date":null})", true, "null"},
      {R"({})", true, "null"},
      {R"({"date":"2024-03-05T00:00:00Z"})", false, ""},
      {R"({"date":20240305})", false, ""},
      {R"({"date":""})", false, ""},
      {R"({"date":"2024-02-30"})", false, ""},
      {R"({"date":"2024-3-5"})", false, ""},
      {R"({"date":true})", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Bias b;
    global::Error err = planner::types::DecodeBias(c.body, b);
    ASSERT_EQ(!err, c.ok) << (err ? err.Text() : "");
    if (!c.ok) continue;
    EXPECT_EQ(json::parse(rec::ToJSON(b))["date"].dump(), c.written);
  }
  // A read day is 00:00 UTC of that day.
  Bias read;
  ASSERT_FALSE(planner::types::DecodeBias(R"({"date":"2023-12-31"})", read));
  ASSERT_TRUE(read.Date.has_value());
  EXPECT_EQ(*read.Date, DateOnly::Of(2023, 12, 31));
  EXPECT_EQ(read.Date->Time().Hour(), 0);
  // A day of another zone is written as its UTC day.
  const DateOnly late(global::Time::FromUnix(DateOnly::Of(2024, 3, 5).Time().Unix() - 3600)
                          .In(*global::LoadLocation("Asia/Tokyo")));
  EXPECT_EQ(json::parse(rec::ToJSON(Bias{.Date = late}))["date"], "2024-03-04");
}

// The database hook of the day type for each kind of stored value.
TEST(DateOnlyScan, TakesTextAndInstantsAndNamesTheTypeItRefuses) {
  using Cell = rec::SqlCell;
  struct Case {
    Cell cell;
    const char* day;    // the day afterwards, "" for the empty day, when it succeeds
    const char* error;  // the failure text otherwise
  };
  const Case cases[] = {
      {{.type = Cell::Type::kNull}, "", nullptr},
      {{.type = Cell::Type::kString, .s = "2024-03-05"}, "2024-03-05", nullptr},
      {{.type = Cell::Type::kBytes, .s = "2024-03-05"}, "2024-03-05", nullptr},
      // Local midnight east of UTC keeps its instant: the day before in UTC.
      {{.type = Cell::Type::kString, .s = "2024-03-05T00:00:00+01:00"}, "2024-03-04", nullptr},
      {{.type = Cell::Type::kDouble, .f = 1.5}, nullptr, "cannot scan type float64 into DateOnly"},
      {{.type = Cell::Type::kOther, .other_type = "bool"}, nullptr, "cannot scan type bool into DateOnly"},
      {{.type = Cell::Type::kString, .s = "yesterday"}, nullptr, nullptr},
  };
  const rec::TypeInfo* t = rec::TypeOf<DateOnly>();
  ASSERT_NE(t->scan_sql, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cell.s) + c.cell.other_type + std::to_string(c.cell.i));
    DateOnly d = DateOnly::Of(1999, 1, 1);
    global::Error err = t->scan_sql(c.cell, &d);
    if (c.day != nullptr) {
      ASSERT_FALSE(err) << err.Text();
      if (*c.day == '\0') {
        EXPECT_TRUE(d.IsZero());
      } else {
        EXPECT_EQ(d.String(), c.day);
      }
      continue;
    }
    ASSERT_TRUE(err);
    if (c.error != nullptr) {
      EXPECT_EQ(err.Text(), c.error);
    }
    EXPECT_TRUE(err.Is(planner::types::kErrDateOnly));
  }
}

TEST(ImportEventDecode, MatchesKeysWithoutCaseAndTypesWeakly) {
  auto element = json::parse(
      R"({"TITLE":"US CPI m/m","startDate":"2024-03-12T12:30:00.5Z","EndDate":"2024-03-12T12:31:00Z",)"
      R"("notes":42,"timezone":"America/New_York","tags":["macro"]})");
  plugin_common::planner::ImportEvent ev;
  ASSERT_FALSE(plugin_common::planner::DecodeImportEvent(element, ev));
  EXPECT_EQ(ev.Title, "US CPI m/m");
  EXPECT_EQ(ev.StartDate.Format("2006-01-02T15:04:05.000Z07:00"), "2024-03-12T12:30:00.500Z");
  EXPECT_EQ(ev.EndDate.Minute(), 31);
  EXPECT_EQ(ev.Notes, "42");
  EXPECT_EQ(ev.Timezone, "America/New_York");
  EXPECT_EQ(ev.Tags, std::vector<std::string>{"macro"});
  for (const char* bad : {R"("a string")", R"({"startDate":"tomorrow"})", "[1]"}) {
    plugin_common::planner::ImportEvent other;
    EXPECT_TRUE(plugin_common::planner::DecodeImportEvent(json::parse(bad), other)) << bad;
  }
}

class PlannerServed : public ::testing::TestWithParam<db::Dialect> {
 protected:
  void SetUp() override {
    testsupport::ServerOptions o{.hooks = {.program = testedition::MakeProgram()}, .dialect = GetParam()};
    static std::atomic<int> dirs{0};
    dir_ = fs::temp_directory_path() / ("planner-served-" + std::to_string(::getpid()) + "-" + std::to_string(dirs++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    o.dir = dir_;
    if (GetParam() == db::Dialect::kPostgres) {
      if (!testsupport::PgServer::Get().Available()) GTEST_SKIP() << testsupport::PgServer::Get().Reason();
      own_db_.emplace("planner");
      ASSERT_TRUE(own_db_->ok()) << own_db_->Why();
      o.configure = [dsn = own_db_->DSN()](cmd::Context& c) {
        c.serve.db_type = "postgres";
        c.serve.db_dsn = dsn;
      };
    }
    server_.emplace(std::move(o));
    if (!server_->Unavailable().empty()) GTEST_SKIP() << server_->Unavailable();
    ASSERT_TRUE(server_->WaitReady());
    ann_.emplace(server_->Port());
    ann_->SignUpAndIn("ann@example.com", "annsmith", "Secret-pass-1");
    bob_.emplace(server_->Port());
    bob_->SignUpAndIn("bob@example.com", "bobjones", "Secret-pass-1");
    // Ann signed up first and is the administrator; she grants Bob's role
    // the app.
    auto bob_role = db::MainDB().Query("SELECT role_id FROM users WHERE email = ?", {"bob@example.com"});
    ASSERT_TRUE(bob_role.ok() && bob_role->size() == 1);
    ASSERT_EQ(Call(*ann_, "POST", "/api/roles/apps/set",
                   {{"roleId", bob_role->rows[0][0].Int()}, {"appIds", {"brimel_planner"}}})["result"],
              true);
    for (RawClient* who : {&*ann_, &*bob_}) {
      ASSERT_EQ(Call(*who, "POST", "/api/apps/enable", {{"appId", "brimel_planner"}})["result"], true);
    }
    ann_id_ = UserID("ann@example.com");
    bob_id_ = UserID("bob@example.com");
    ASSERT_NE(ann_id_, 0u);
    ASSERT_NE(bob_id_, 0u);
  }
  void TearDown() override {
    server_.reset();
    own_db_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  static json Call(RawClient& who, const std::string& method, const std::string& path, const json& body = nullptr) {
    auto r = who.Send(method, path, body.is_null() ? "" : body.dump());
    return json::parse(r.body, nullptr, false);
  }
  static json Post(RawClient& who, const std::string& path, const json& body = json::object()) {
    return Call(who, "POST", "/api/planner" + path, body);
  }
  static std::uint64_t UserID(const std::string& email) {
    auto rows = db::MainDB().Query("SELECT id FROM users WHERE email = ?", {email});
    if (!rows.ok() || rows->size() != 1) return 0;
    return static_cast<std::uint64_t>(rows->rows[0][0].Int());
  }
  static std::int64_t Count(const std::string& sql, const db::Args& args) {
    auto rows = db::MainDB().Query(sql, args);
    EXPECT_TRUE(rows.ok()) << rows.error().Text();
    return rows.ok() && rows->size() == 1 ? rows->rows[0][0].Int() : -1;
  }
  // The user's calendar of that name, or 0.
  static std::uint64_t CalendarID(RawClient& who, const std::string& name) {
    const json list = Post(who, "/calendar/list");
    for (const auto& cal : list["data"]) {
      if (cal["name"] == name) return cal["id"].get<std::uint64_t>();
    }
    return 0;
  }
  // The navigation entries the app list gives the user for the planner.
  static json PlannerNav(std::uint64_t user) {
    apps::Registry* reg = apps::Get();
    if (reg == nullptr) return nullptr;
    for (const auto& info : reg->ListEnabled(user)) {
      auto j = json::parse(info.dump());
      if (j["id"] == "brimel_planner") return j["appNav"];
    }
    return nullptr;
  }

  std::optional<testsupport::RunningServer> server_;
  std::optional<RawClient> ann_, bob_;
  std::uint64_t ann_id_ = 0, bob_id_ = 0;
  std::optional<testsupport::OwnPgDatabase> own_db_;
  fs::path dir_;
};

// The day is stored as its text (NULL when empty) and read back unchanged;
// what the database layer hands back as an instant keeps its instant.
TEST_P(PlannerServed, DaysAreStoredAsTextAndReadBack) {
  db::DB h = db::MainDB();
  struct Case {
    const char* body;
    std::optional<std::string> stored;  // the column's text; none for NULL
    const char* read_back;              // "date" of the row read back
  };
  const Case cases[] = {
      {R"({"date":"2024-03-05","bias":"long"})", "2024-03-05", R"("2024-03-05")"},
      {R"({"date":null,"bias":"short"})", std::nullopt, "null"},
      {R"({"date":"1999-12-31","bias":"flat"})", "1999-12-31", R"("1999-12-31")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Bias b;
    ASSERT_FALSE(planner::types::DecodeBias(c.body, b));
    b.UserID = ann_id_;
    ASSERT_FALSE(h.Insert(b));
    auto raw = h.Query("SELECT date FROM planner_bias WHERE id = ?", {b.ID});
    ASSERT_TRUE(raw.ok() && raw->size() == 1);
    if (c.stored) {
      EXPECT_EQ(raw->rows[0][0].Text(), *c.stored);
    } else {
      EXPECT_TRUE(raw->rows[0][0].IsNull());
    }
    auto back = h.First<Bias>("id = ?", {b.ID});
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(json::parse(rec::ToJSON(*back))["date"].dump(), c.read_back);
  }
  // An instant at local midnight east of UTC shows the day before.
  Bias east{.UserID = ann_id_};
  ASSERT_FALSE(h.Insert(east));
  ASSERT_TRUE(h.Exec("UPDATE planner_bias SET date = ? WHERE id = ?", {"2024-03-05T00:00:00+01:00", east.ID}).ok());
  auto back = h.First<Bias>("id = ?", {east.ID});
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(json::parse(rec::ToJSON(*back))["date"], "2024-03-04");
  // A text that is no day fails the read.
  ASSERT_TRUE(h.Exec("UPDATE planner_bias SET date = ? WHERE id = ?", {"someday", east.ID}).ok());
  EXPECT_FALSE(h.First<Bias>("id = ?", {east.ID}).ok());
}

// Signing in gives a user without calendars the default one, once; the
// navigation lists the user's calendars by name.
TEST_P(PlannerServed, SignInGivesTheDefaultCalendarOnce) {
  json first = Post(*ann_, "/calendar/list");
  ASSERT_EQ(first["result"], true) << first;
  ASSERT_EQ(first["data"].size(), 1u) << first;
  EXPECT_EQ(first["data"][0]["name"], "Trading");
  EXPECT_EQ(first["data"][0]["color"], "#1c56df");
  EXPECT_EQ(first["data"][0]["visible"], true);
  EXPECT_EQ(first["data"][0]["userId"], ann_id_);
  EXPECT_EQ(first["data"][0]["tags"], json::array());

  // A second sign-in of a user who has one creates nothing.
  RawClient again(server_->Port());
  again.SignUpAndIn("ann@example.com", "annsmith", "Secret-pass-1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_calendar WHERE user_id = ?", {ann_id_}), 1);

  for (const char* name : {"b", "A"}) {
    ASSERT_EQ(Post(*ann_, "/calendar/save", {{"name", name}, {"color", "#000000"}, {"visible", true}})["result"], true);
  }
  json nav = PlannerNav(ann_id_);
  ASSERT_TRUE(nav.is_array()) << nav;
  std::vector<std::string> labels;
  for (const auto& e : nav) {
    labels.push_back(e["label"]);
    EXPECT_EQ(e["path"], "/calendar/" + std::to_string(CalendarID(*ann_, e["label"])));
    EXPECT_EQ(e["icon"], "calendar");
  }
  // The names in the database's own order of the names.
  auto order = db::MainDB().Query("SELECT name FROM planner_calendar WHERE user_id = ? ORDER BY name ASC", {ann_id_});
  ASSERT_TRUE(order.ok());
  std::vector<std::string> expected;
  for (const auto& row : order->rows) expected.push_back(row[0].Text());
  EXPECT_EQ(labels, expected);
  EXPECT_EQ(labels.size(), 3u);
}

TEST_P(PlannerServed, CalendarsAreTheirOwnersOnly) {
  const std::uint64_t ann_cal = CalendarID(*ann_, "Trading");
  ASSERT_NE(ann_cal, 0u);
  // Bob cannot overwrite Ann's calendar; nothing of hers changes.
  json r = Post(*bob_, "/calendar/save", {{"id", ann_cal}, {"name", "Mine"}, {"color", "#ffffff"}});
  EXPECT_EQ(r["result"], false);
  EXPECT_EQ(r["data"], "Calendar not found");
  EXPECT_EQ(r["code"], 1000);
  EXPECT_EQ(CalendarID(*ann_, "Trading"), ann_cal);
  // Name and color are required.
  EXPECT_EQ(Post(*ann_, "/calendar/save", {{"name", "x"}})["code"], 1009);
  // Ann renames her own.
  ASSERT_EQ(Post(*ann_, "/calendar/save", {{"id", ann_cal}, {"name", "Macro"}, {"color", "#111111"}})["result"], true);
  EXPECT_EQ(CalendarID(*ann_, "Macro"), ann_cal);

  // Bob's delete of Ann's calendar deletes nothing and still succeeds.
  EXPECT_EQ(Post(*bob_, "/calendar/delete", {{"id", ann_cal}})["result"], true);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_calendar WHERE id = ?", {ann_cal}), 1);

  // Deleting her only calendar takes its events, biases and their tag links
  // and gives her a fresh default one; Bob's rows stay.
  db::DB h = db::MainDB();
  planner::types::Event ev{.CalendarID = ann_cal, .UserID = ann_id_, .Title = "FOMC"};
  ASSERT_FALSE(h.Insert(ev));
  Bias bias{.UserID = ann_id_, .CalendarID = ann_cal};
  ASSERT_FALSE(h.Insert(bias));
  planner::types::EventTag link{.EventID = ev.ID, .TagID = 99};
  ASSERT_FALSE(h.Insert(link));
  const std::uint64_t bob_cal = CalendarID(*bob_, "Trading");
  planner::types::Event bobs{.CalendarID = bob_cal, .UserID = bob_id_, .Title = "CPI"};
  ASSERT_FALSE(h.Insert(bobs));
  ASSERT_EQ(Post(*ann_, "/calendar/delete", {{"id", ann_cal}})["result"], true);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_event WHERE user_id = ?", {ann_id_}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_bias WHERE user_id = ?", {ann_id_}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_event_planner_tag WHERE event_id = ?", {ev.ID}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_event WHERE user_id = ?", {bob_id_}), 1);
  json left = Post(*ann_, "/calendar/list");
  ASSERT_EQ(left["data"].size(), 1u);
  EXPECT_EQ(left["data"][0]["name"], "Trading");
  EXPECT_NE(left["data"][0]["id"], ann_cal);
}

TEST_P(PlannerServed, TagsStayInTheirCalendarAndLeaveTheirEvents) {
  const std::uint64_t ann_cal = CalendarID(*ann_, "Trading");
  const std::uint64_t bob_cal = CalendarID(*bob_, "Trading");
  ASSERT_NE(ann_cal, 0u);
  ASSERT_NE(bob_cal, 0u);
  ASSERT_EQ(Post(*ann_, "/tag/save", {{"label", "macro"}, {"color", "#f00"}, {"calendarId", ann_cal}})["result"],
            true);
  json tags = Post(*ann_, "/tag/list");
  ASSERT_EQ(tags["data"].size(), 1u) << tags;
  const std::uint64_t tag = tags["data"][0]["id"];
  EXPECT_EQ(tags["data"][0]["userId"], ann_id_);
  // The calendar list carries its tags.
  EXPECT_EQ(Post(*ann_, "/calendar/list")["data"][0]["tags"][0]["label"], "macro");

  struct Case {
    RawClient* who;
    json body;
    const char* sentence;
  };
  const Case refused[] = {
      // Another user's calendar.
      {&*ann_, {{"label", "x"}, {"calendarId", bob_cal}}, "Calendar not found"},
      // Moving the tag to another calendar.
      {&*ann_, {{"id", tag}, {"label", "x"}, {"calendarId", ann_cal + 1000}}, "Failed to fetch existing tag"},
      // Another user's tag, even when naming its calendar.
      {&*bob_, {{"id", tag}, {"label", "x"}, {"calendarId", ann_cal}}, "Failed to fetch existing tag"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body.dump());
    json r = Post(*c.who, "/tag/save", c.body);
    EXPECT_EQ(r["result"], false);
    EXPECT_EQ(r["data"], c.sentence);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_tag", {}), 1);
  // The owner relabels it; userId in the body is ignored.
  ASSERT_EQ(Post(*ann_, "/tag/save",
                 {{"id", tag}, {"label", "fed"}, {"calendarId", ann_cal}, {"userId", bob_id_}})["result"],
            true);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_tag WHERE label = 'fed' AND user_id = ?", {ann_id_}), 1);

  db::DB h = db::MainDB();
  for (std::uint64_t event_id : {501u, 502u}) {
    planner::types::EventTag link{.EventID = event_id, .TagID = tag};
    ASSERT_FALSE(h.Insert(link));
  }
  planner::types::BiasTag bias_link{.BiasID = 7, .TagID = tag};
  ASSERT_FALSE(h.Insert(bias_link));
  // Bob's delete of Ann's tag succeeds and changes nothing.
  EXPECT_EQ(Post(*bob_, "/tag/delete", {{"id", tag}})["result"], true);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_event_planner_tag WHERE tag_id = ?", {tag}), 2);
  EXPECT_EQ(Post(*ann_, "/tag/delete", {{"id", tag}})["result"], true);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_tag", {}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_event_planner_tag WHERE tag_id = ?", {tag}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_bias_planner_tag WHERE tag_id = ?", {tag}), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, PlannerServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "PostgreSQL" : "SQLite"; });

}  // namespace
