// The planner in the running test edition, on SQLite and PostgreSQL: the
// day type of biases in JSON and stored on both engines, the default
// calendar, the calendar navigation, and calendars and tags as two users
// call them, with what the main database holds afterwards.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <filesystem>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "appcore/registry.hpp"
#include "apps/planner/internal/attachments.hpp"
#include "apps/planner/planner.hpp"
#include "apps/planner/recipes.hpp"
#include "apps/planner/settings.hpp"
#include "apps/planner/types/records.hpp"
#include "conf/config.hpp"
#include "conf/setting.hpp"
#include "files/files.hpp"
#include "fsbrowse/keys.hpp"
#include "global/logging.hpp"
#include "markets/markets.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "global/rec.hpp"
#include "plugin_common/planner/import_event.hpp"
#include "httpclient/keys.hpp"
#include "pluginmgr/manager/manager.hpp"
#include "pluginmgr/types/recipe.hpp"
#include "scheduler/scheduler.hpp"
#include "support/loopback_http_server.hpp"
#include "support/served_edition.hpp"

namespace {

using nlohmann::json;
using planner::types::Bias;
using planner::types::DateOnly;
namespace types = planner::types;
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


TEST(AttachmentNames, ExtensionsAndTheSafeFileNameRule) {
  struct Ext {
    const char* sent;
    const char* ext;
  };
  for (const Ext& e : {Ext{"a.pdf", ".pdf"}, Ext{"notes", ""}, Ext{"photo.final.JPG", ".JPG"},
                       Ext{"folder.old/readme", ""}, Ext{".bashrc", ".bashrc"}, Ext{"x.p df", ".p df"}}) {
    EXPECT_EQ(planner::internal::SentExtension(e.sent), e.ext) << e.sent;
    auto name = planner::internal::NewInternalName(e.sent);
    ASSERT_TRUE(name.ok());
    EXPECT_TRUE(std::regex_match(*name, std::regex("[a-z0-9]{16}"))  == (*e.ext == '\0')) << *name;
    EXPECT_EQ(name->substr(16), e.ext);
  }
  struct Name {
    const char* requested;
    const char* served;  // nullptr: refused
  };
  for (const Name& n : {Name{"../x", "x"}, Name{"a/b/ok_-.1.txt", "ok_-.1.txt"}, Name{"a b", nullptr},
                        Name{"..", nullptr}, Name{"x/..", nullptr}, Name{"", nullptr}, Name{"caf\xc3\xa9", nullptr},
                        Name{"x;rm", nullptr}}) {
    auto got = planner::internal::SafeFileName(n.requested);
    if (n.served == nullptr) {
      EXPECT_TRUE(!got.ok() && got.error().Is(planner::internal::kErrUnsafeFileName)) << n.requested;
    } else {
      ASSERT_TRUE(got.ok()) << n.requested;
      EXPECT_EQ(*got, n.served);
    }
  }
}

TEST(ReminderRules, LeadTimesAndPatterns) {
  using std::chrono::nanoseconds;
  struct Lead {
    std::int64_t value;
    const char* interval;
    std::optional<nanoseconds> lead;
  };
  const Lead leads[] = {
      {15, "m", std::chrono::minutes(15)}, {2, "h", std::chrono::hours(2)}, {90, "s", std::chrono::seconds(90)},
      {0, "", nanoseconds(0)},             {0, "m", nanoseconds(0)},        {3, "\xC2\xB5s", std::chrono::microseconds(3)},
      {1, "d", std::nullopt},              {1, "days", std::nullopt},       {5, "", std::nullopt},
      {1, "M", std::nullopt},
  };
  for (const Lead& l : leads) {
    auto got = planner::ParseLeadTime(l.value, l.interval);
    EXPECT_EQ(got.ok(), l.lead.has_value()) << l.value << l.interval;
    if (got.ok() && l.lead) EXPECT_EQ(*got, *l.lead) << l.value << l.interval;
  }
  using P = planner::types::ReminderPattern;
  const planner::types::Event cpi{.Title = "US CPI release", .Notes = "HIGH"};
  const planner::types::Event impact{.Title = "US CPI release", .Notes = "high impact"};
  struct Case {
    std::vector<P> patterns;
    bool cpi, impact;
  };
  const Case cases[] = {
      {{}, true, true},
      {{{"title", "contains", "cpi"}, {"description", "equals", "high"}}, true, false},
      {{{"title", "contains", ""}}, true, true},
      {{{"title", "equals", "us cpi RELEASE"}}, true, true},
      {{{"other", "equals", ""}}, true, true},
      {{{"other", "equals", "x"}}, false, false},
      {{{"description", "contains", "impact"}}, false, true},
      {{{"title", "startswith", "zzz"}}, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(planner::ReminderMatches(c.patterns, cpi), c.cpi) << rec::ToJSON(c.patterns);
    EXPECT_EQ(planner::ReminderMatches(c.patterns, impact), c.impact) << rec::ToJSON(c.patterns);
  }
}

// The recipe's cache key and the functions each kind of instance gets.
TEST(PlannerImportRecipe, KeysByPluginPurposeUserAndCalendarAndOffersTheFourFunctions) {
  namespace ptypes = pluginmgr::types;
  ptypes::PluginInfo record;
  record.ID = 12;
  record.PluginID = "plannerimport";
  EXPECT_EQ(planner::ImportCacheKey(ptypes::NewRecipeContext("import_job")
                                        .WithDependency("userID", std::uint64_t{7})
                                        .WithDependency("calendarID", std::uint64_t{3}),
                                    record),
            "import_12_import_job_user_7_calendar_3");
  // A missing dependency, or one of another type, is 0.
  EXPECT_EQ(planner::ImportCacheKey(ptypes::NewRecipeContext("x").WithDependency("userID", 7), record),
            "import_12_x_user_0_calendar_0");

  auto names = [](const global::Result<std::vector<wasm::plugin::UserFunction>>& fns) {
    std::vector<std::string> out;
    if (!fns.ok()) return std::vector<std::string>{"error: " + fns.error().Text()};
    for (const auto& f : *fns) out.push_back(f.name);
    return out;
  };
  auto meta = ptypes::NewRecipeContext("meta");
  meta.IsMetaCall = true;
  EXPECT_EQ(names(planner::ImportHostFunctions(meta, record)),
            (std::vector<std::string>{"time_now", "log_record", "http_request", "calendar_import"}));
  EXPECT_EQ(names(planner::ImportHostFunctions(ptypes::NewRecipeContext("import_job"), record)),
            (std::vector<std::string>{"log_record", "time_now", "http_request", "calendar_import"}));
  EXPECT_EQ(names(planner::AppImportHostFunctions(record)),
            (std::vector<std::string>{"log_record", "time_now", "http_request"}));
  // calendar_import does nothing but answer its argument.
  auto fns = planner::ImportHostFunctions(ptypes::NewRecipeContext("import_job"), record);
  ASSERT_TRUE(fns.ok());
  struct NoBlocks : wasm::plugin::Blocks {
    int touched = 0;
    global::Result<std::string> Read(std::uint64_t) const override { return global::Error::New("no blocks"); }
    global::Result<std::uint64_t> Write(std::string_view) override {
      ++touched;
      return global::Error::New("no blocks");
    }
  } blocks;
  ASSERT_TRUE((*fns)[3].raw);
  EXPECT_EQ((*fns)[3].raw({}, blocks, 4096), 4096);
  EXPECT_EQ(blocks.touched, 0);
}

// One part of a multipart body: a field when `filename` is empty.
struct FormPart {
  std::string name;
  std::string data;
  std::string filename;
  std::string type = "application/octet-stream";
};

constexpr const char* kBoundary = "PlannerBoundary7MA4YWxk";

std::string Multipart(const std::vector<FormPart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) out += "; filename=\"" + p.filename + "\"\r\nContent-Type: " + p.type;
    out += "\r\n\r\n" + p.data + "\r\n";
  }
  return out + "--" + kBoundary + "--\r\n";
}

class PlannerServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    StartEdition("planner");
    if (IsSkipped() || HasFatalFailure()) return;
    ann_ = &SignUp("ann@example.com", "annsmith");
    bob_ = &SignUp("bob@example.com", "bobjones");
    // Ann signed up first and is the administrator; she grants Bob's role
    // the app.
    ASSERT_NO_FATAL_FAILURE(GrantApps(*ann_, "bob@example.com", {"brimel_planner"}));
    for (RawClient* who : {ann_, bob_}) ASSERT_NO_FATAL_FAILURE(EnableApp(*who, "brimel_planner"));
    ann_id_ = UserID("ann@example.com");
    bob_id_ = UserID("bob@example.com");
    ASSERT_NE(ann_id_, 0u);
    ASSERT_NE(bob_id_, 0u);
  }

  static json Post(RawClient& who, const std::string& path, const json& body = json::object()) {
    return Call(who, "POST", "/api/planner" + path, body);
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

  static json SaveForm(RawClient& who, const std::string& what, const json& record,
                       const std::vector<FormPart>& files = {}) {
    std::vector<FormPart> parts{{.name = what, .data = record.dump()}};
    parts.insert(parts.end(), files.begin(), files.end());
    auto r = who.Send("POST", "/api/planner/" + what + "/save", Multipart(parts),
                      std::string("multipart/form-data; boundary=") + kBoundary);
    return json::parse(r.body, nullptr, false);
  }
  static fs::path UserDir(std::uint64_t uid) {
    return fs::path(files::AppDataDir(planner::kAppID, {"attachments"})) / std::to_string(uid);
  }
  static std::set<std::string> FilesIn(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
  }
  // The user's events of a range, as listed.
  static json Events(RawClient& who, const std::string& from, const std::string& to, const json& extra = json::object()) {
    json body = {{"from", from}, {"to", to}};
    body.update(extra);
    return Post(who, "/event/list", body);
  }
  static std::vector<std::string> Titles(const json& list) {
    std::vector<std::string> out;
    for (const auto& e : list["data"]) out.push_back(e["title"]);
    return out;
  }

  // Installs the test import plugin through the planner's plugin routes
  // and gives its record ID.
  std::uint64_t InstallImportPlugin() {
    const fs::path picker = dir_ / "picker";
    fs::create_directories(picker);
    fs::copy_file(std::string(TEST_PLUGIN_DIR) + "/planner_import.wasm", picker / "planner_import.wasm",
                  fs::copy_options::overwrite_existing);
    EXPECT_FALSE(conf::Instance(conf::kCoreAppID).SetString(0, fsbrowse::kFilePickerRoot.name, picker.string()));
    json prepared = Post(*ann_, "/plugins/install", {{"path", "/planner_import.wasm"}});
    EXPECT_EQ(prepared["result"], true) << prepared;
    json confirmed = Post(*ann_, "/plugins/install/confirm", prepared["data"]["newPlugin"]);
    EXPECT_EQ(confirmed["result"], true) << confirmed;
    auto rows = db::MainDB().Query("SELECT id FROM plugins WHERE plugin_id = ? AND app_id = ?",
                                   {"plannerimport", "brimel_planner"});
    if (!rows.ok() || rows->size() != 1) return 0;
    return static_cast<std::uint64_t>(rows->rows[0][0].Int());
  }
  // A job body of the installed plugin for the calendar.
  static json JobBody(std::uint64_t plugin_rec, std::uint64_t calendar, const json& extra = json::object()) {
    json body = {{"name", "Macro"},         {"calendarId", calendar}, {"pluginRecId", plugin_rec},
                 {"pluginId", "plannerimport"}, {"intervalHours", 6}, {"maxdays", 7}};
    body.update(extra);
    return body;
  }
  static std::shared_ptr<planner::PlannerApp> App() {
    apps::Registry* reg = apps::Get();
    return reg == nullptr ? nullptr : std::dynamic_pointer_cast<planner::PlannerApp>(reg->Find("brimel_planner"));
  }
  static std::optional<types::ImportJob> StoredJob(std::uint64_t id) {
    auto job = db::MainDB().First<types::ImportJob>("id = ?", {id});
    if (!job.ok()) return std::nullopt;
    return *job;
  }

  RawClient *ann_ = nullptr, *bob_ = nullptr;
  std::uint64_t ann_id_ = 0, bob_id_ = 0;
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


// A saved event keeps the files it was sent under new names, drops the
// files a later save no longer lists, and serves them only from the
// user's own directory.
TEST_P(PlannerServed, EventFilesAreStoredReconciledAndServed) {
  const std::uint64_t cal = CalendarID(*ann_, "Trading");
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  json r = SaveForm(*ann_, "event",
                    {{"calendarId", cal}, {"title", "FOMC"}, {"startDate", "2024-03-20T18:00:00Z"},
                     {"endDate", "2024-03-20T19:00:00Z"}},
                    {{.name = "f1", .data = "<html><script>alert(1)</script></html>", .filename = "a.pdf",
                      .type = "application/pdf"},
                     {.name = "f2", .data = png, .filename = "notes", .type = "text/plain"}});
  ASSERT_EQ(r["result"], true) << r;
  json list = Events(*ann_, "2024-03-20T00:00:00Z", "2024-03-21T00:00:00Z");
  ASSERT_EQ(list["data"].size(), 1u) << list;
  json ev = list["data"][0];
  ASSERT_EQ(ev["attachments"].size(), 2u);
  const json first = ev["attachments"][0], second = ev["attachments"][1];
  EXPECT_EQ(first["fileName"], "a.pdf");
  EXPECT_EQ(first["fileSize"], 38);
  EXPECT_EQ(first["mimeType"], "application/pdf");
  EXPECT_TRUE(std::regex_match(first["internalName"].get<std::string>(), std::regex("[a-z0-9]{16}\\.pdf")));
  EXPECT_TRUE(std::regex_match(second["internalName"].get<std::string>(), std::regex("[a-z0-9]{16}")));
  EXPECT_EQ(second["mimeType"], "text/plain");
  EXPECT_EQ(FilesIn(UserDir(ann_id_)),
            (std::set<std::string>{first["internalName"], second["internalName"]}));

  // Served: the uploaded HTML downloads and never runs as a page; the PNG
  // shows inline; both are never sniffed and run sandboxed.
  auto html = ann_->Send("GET", "/api/planner/attachment/" + first["internalName"].get<std::string>());
  EXPECT_EQ(html.status, 200);
  EXPECT_EQ(html.body, "<html><script>alert(1)</script></html>");
  EXPECT_EQ(html.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(html.headers["content-security-policy"], "sandbox");
  EXPECT_EQ(html.headers["content-disposition"].rfind("attachment", 0), 0u) << html.headers["content-disposition"];
  EXPECT_EQ(html.headers["content-type"].find("text/html"), std::string::npos);
  auto image = ann_->Send("GET", "/api/planner/attachment/" + second["internalName"].get<std::string>());
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.body, png);
  EXPECT_EQ(image.headers["content-type"], "image/png");
  EXPECT_EQ(image.headers.count("content-disposition"), 0u);
  EXPECT_EQ(image.headers["content-security-policy"], "sandbox");
  // A name with a space, a missing name: 404; Bob has no directory yet: 500;
  // once he has one, Ann's name is not found in it.
  EXPECT_EQ(ann_->Send("GET", "/api/planner/attachment/a%20b").status, 404);
  EXPECT_EQ(ann_->Send("GET", "/api/planner/attachment/abcdefabcdefabcd").status, 404);
  const std::string name = first["internalName"];
  EXPECT_EQ(bob_->Send("GET", "/api/planner/attachment/" + name).status, 500);
  const std::uint64_t bob_cal = CalendarID(*bob_, "Trading");
  ASSERT_EQ(SaveForm(*bob_, "event", {{"calendarId", bob_cal}, {"title", "x"}})["result"], true);
  EXPECT_EQ(bob_->Send("GET", "/api/planner/attachment/" + name).status, 404);

  // A save listing only the first keeps its stored record (not the body's
  // changed copy) and removes the second file.
  json changed = first;
  changed["fileName"] = "renamed.pdf";
  ev["attachments"] = json::array({changed});
  ev["title"] = "FOMC Minutes";
  r = SaveForm(*ann_, "event", ev);
  ASSERT_EQ(r["result"], true) << r;
  json after = Events(*ann_, "2024-03-20T00:00:00Z", "2024-03-21T00:00:00Z")["data"][0];
  ASSERT_EQ(after["attachments"].size(), 1u);
  EXPECT_EQ(after["attachments"][0], first);
  EXPECT_EQ(FilesIn(UserDir(ann_id_)), std::set<std::string>{name});
  // Records sent for names the event never had are dropped.
  ev["attachments"] = json::array({first, {{"internalName", "zzzzzzzzzzzzzzzz"}, {"fileName", "ghost"}}});
  ASSERT_EQ(SaveForm(*ann_, "event", ev)["result"], true);
  EXPECT_EQ(Events(*ann_, "2024-03-20T00:00:00Z", "2024-03-21T00:00:00Z")["data"][0]["attachments"].size(), 1u);

  // A sent name whose stored name would not be safe refuses the save and
  // writes nothing.
  r = SaveForm(*ann_, "event", {{"calendarId", cal}, {"title", "bad"}},
               {{.name = "f", .data = "x", .filename = "x.p df"}});
  EXPECT_EQ(r["data"], "Failed to store event attachment(s)");
  EXPECT_EQ(FilesIn(UserDir(ann_id_)), std::set<std::string>{name});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_event WHERE title = 'bad'", {}), 0);
  // Another user's calendar is refused.
  EXPECT_EQ(SaveForm(*ann_, "event", {{"calendarId", bob_cal}, {"title", "x"}})["data"], "Calendar not found");
  // So is a save of another user's event, even on the saver's own calendar.
  EXPECT_EQ(SaveForm(*bob_, "event", {{"id", ev["id"]}, {"calendarId", bob_cal}, {"title", "taken"}}),
            json({{"result", false}, {"data", "Failed to fetch existing event"}, {"code", 1000}}));
  EXPECT_EQ(Events(*ann_, "2024-03-20T00:00:00Z", "2024-03-21T00:00:00Z")["data"][0]["title"], "FOMC Minutes");

  // Deleting the event removes its file.
  ASSERT_EQ(Post(*ann_, "/event/delete", {{"id", ev["id"]}})["result"], true);
  EXPECT_EQ(FilesIn(UserDir(ann_id_)), std::set<std::string>{});
  EXPECT_EQ(Post(*ann_, "/event/delete", {{"id", ev["id"]}})["data"], "Failed to fetch event record to delete");
}

// The size setting bounds the whole body at each request: a body of the
// limit passes, one byte more leaves the form unread.
TEST_P(PlannerServed, TheSizeSettingBoundsTheSaveBody) {
  conf::Config& cfg = conf::Instance(planner::kAppID);
  ASSERT_FALSE(cfg.Set(0, planner::kAttachmentMaxMB, 1));
  const std::uint64_t cal = CalendarID(*ann_, "Trading");
  const json record = {{"calendarId", cal}, {"title", "sized"}};
  auto body_of = [&](std::size_t file_bytes) {
    return Multipart({{.name = "event", .data = record.dump()},
                      {.name = "f", .data = std::string(file_bytes, 'x'), .filename = "big.bin"}});
  };
  const std::size_t overhead = body_of(0).size();
  const std::size_t limit = 1048576;
  for (const auto& [bytes, ok] : {std::pair{limit, true}, std::pair{limit + 1, false}}) {
    SCOPED_TRACE(bytes);
    auto r = ann_->Send("POST", "/api/planner/event/save", body_of(bytes - overhead),
                        std::string("multipart/form-data; boundary=") + kBoundary);
    json j = json::parse(r.body, nullptr, false);
    EXPECT_EQ(j["result"], ok) << r.status << " " << r.body.substr(0, 200);
    if (!ok) {
      EXPECT_EQ(j["data"], "Failed to parse fields for event entry");
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_event WHERE title = 'sized'", {}), 1);
  ASSERT_FALSE(cfg.Set(0, planner::kAttachmentMaxMB, planner::kAttachmentMaxMB.fallback));
}

// Events of a range, found by a text in title or notes and by tags.
TEST_P(PlannerServed, EventsAreListedByRangeTextAndTag) {
  const std::uint64_t cal = CalendarID(*ann_, "Trading");
  for (const char* label : {"macro", "usd", "other"}) {
    ASSERT_EQ(Post(*ann_, "/tag/save", {{"label", label}, {"calendarId", cal}})["result"], true);
  }
  std::map<std::string, json> tag;
  const json tag_list = Post(*ann_, "/tag/list");
  for (const auto& t : tag_list["data"]) tag[t["label"]] = t;
  ASSERT_EQ(tag.size(), 3u);
  struct Ev {
    const char* title;
    const char* notes;
    const char* start;
    const char* end;
    std::vector<std::string> tags;
  };
  const Ev events[] = {
      {"US CPI m/m", "", "2024-04-10T09:00:00Z", "2024-04-10T10:00:00Z", {"macro", "usd"}},
      {"Retail Sales", "after cpi", "2024-04-11T12:00:00Z", "2024-04-11T12:30:00Z", {"usd"}},
      {"Whole day", "", "2024-04-12T08:00:00Z", "2024-04-12T18:00:00Z", {}},
      {"100% hit", "", "2024-04-13T08:00:00Z", "2024-04-13T09:00:00Z", {"other"}},
      {"1000 hit", "", "2024-04-13T10:00:00Z", "2024-04-13T11:00:00Z", {}},
      {"cpi core", "", "2024-04-14T10:00:00Z", "2024-04-14T11:00:00Z", {}},
  };
  for (const Ev& e : events) {
    json tags = json::array();
    for (const auto& t : e.tags) tags.push_back(tag[t]);
    ASSERT_EQ(SaveForm(*ann_, "event",
                       {{"calendarId", cal}, {"title", e.title}, {"notes", e.notes}, {"startDate", e.start},
                        {"endDate", e.end}, {"tags", tags}})["result"],
              true);
  }
  // Bob's own event never shows for Ann.
  ASSERT_EQ(SaveForm(*bob_, "event",
                     {{"calendarId", CalendarID(*bob_, "Trading")}, {"title", "CPI bob"},
                      {"startDate", "2024-04-10T09:00:00Z"}, {"endDate", "2024-04-10T10:00:00Z"}})["result"],
            true);
  struct Case {
    const char* from;
    const char* to;
    json extra;
    std::vector<std::string> titles;
  };
  const Case cases[] = {
      {"2024-04-10T09:30:00Z", "2024-04-10T12:00:00Z", json::object(), {"US CPI m/m"}},
      {"2024-04-10T08:00:00Z", "2024-04-10T09:00:00Z", json::object(), {"US CPI m/m"}},
      {"2024-04-12T10:00:00Z", "2024-04-12T12:00:00Z", json::object(), {}},
      {"2024-04-01T00:00:00Z", "2024-04-30T00:00:00Z", {{"quickFilter", "cpi"}},
       {"US CPI m/m", "Retail Sales", "cpi core"}},
      {"2024-04-01T00:00:00Z", "2024-04-30T00:00:00Z", {{"quickFilter", "cpi*"}}, {"cpi core"}},
      {"2024-04-01T00:00:00Z", "2024-04-30T00:00:00Z", {{"quickFilter", "100%"}}, {"100% hit"}},
      {"2024-04-01T00:00:00Z", "2024-04-30T00:00:00Z", {{"quickFilter", "10_0"}}, {}},
      {"2024-04-01T00:00:00Z", "2024-04-30T00:00:00Z", {{"tagFilter", {tag["macro"], tag["other"]}}},
       {"US CPI m/m", "100% hit"}},
      {"2024-04-01T00:00:00Z", "2024-04-30T00:00:00Z", {{"tagFilter", {tag["macro"], tag["usd"]}}},
       {"US CPI m/m", "Retail Sales"}},
      {"2024-04-01T00:00:00Z", "2024-04-30T00:00:00Z", {{"quickFilter", "cpi"}, {"tagFilter", {tag["usd"]}}},
       {"US CPI m/m", "Retail Sales"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + c.extra.dump());
    json list = Events(*ann_, c.from, c.to, c.extra);
    ASSERT_EQ(list["result"], true) << list;
    EXPECT_EQ(Titles(list), c.titles);
  }
  // Tags come with the listed events.
  json cpi = Events(*ann_, "2024-04-10T00:00:00Z", "2024-04-10T23:00:00Z");
  ASSERT_EQ(cpi["data"][0]["tags"].size(), 2u);
  EXPECT_EQ(cpi["data"][0]["tags"][0]["label"], "macro");

  // Deleting by filter: an empty filter deletes nothing, an empty calendar
  // list neither; Bob's calendar is not Ann's.
  json none = Post(*ann_, "/event/delete/matching", {{"quickFilter", ""}, {"calendars", {cal}}});
  EXPECT_EQ(none["result"], true);
  EXPECT_EQ(none["data"], "No filter provided. No events deleted.");
  EXPECT_EQ(Post(*ann_, "/event/delete/matching", {{"quickFilter", "cpi"}, {"calendars", json::array()}})["result"],
            true);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_event WHERE user_id = ?", {ann_id_}), 6);
  ASSERT_EQ(Post(*ann_, "/event/delete/matching", {{"quickFilter", "cpi"}, {"calendars", {cal}}})["result"], true);
  EXPECT_EQ(Titles(Events(*ann_, "2024-04-01T00:00:00Z", "2024-04-30T00:00:00Z")),
            (std::vector<std::string>{"Whole day", "100% hit", "1000 hit"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_event WHERE user_id = ?", {bob_id_}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_event_planner_tag WHERE tag_id = ?", {tag["macro"]["id"].get<std::uint64_t>()}), 0);
  // A job's imported events: jobId is required.
  EXPECT_EQ(Post(*ann_, "/import-jobs/delete/events", {{"jobId", 0}})["code"], 1009);
}

// A bias names a market and a timeframe of the user; its title is made of
// them and the direction.
TEST_P(PlannerServed, BiasesNameTheUsersMarketAndTimeframe) {
  db::DB h = db::MainDB();
  auto market_of = [&](std::uint64_t uid, const char* label) {
    markets::Market m{.UserID = uid, .Exchange = "x", .Category = "spot"};
    m.Instrument.Label = label;
    EXPECT_FALSE(h.Insert(m));
    return m.ID;
  };
  auto frame_of = [&](std::uint64_t uid) {
    plugin_common::trading::Timeframe tf{.UserID = uid, .Value = 4, .Unit = "h"};
    EXPECT_FALSE(h.Insert(tf));
    return tf.ID;
  };
  const std::uint64_t ann_market = market_of(ann_id_, "BTC/USDT"), bob_market = market_of(bob_id_, "ETH/USDT");
  const std::uint64_t ann_frame = frame_of(ann_id_), bob_frame = frame_of(bob_id_);
  const std::uint64_t cal = CalendarID(*ann_, "Trading");
  json r = SaveForm(*ann_, "bias",
                    {{"calendarId", cal}, {"marketId", ann_market}, {"timeframeId", ann_frame},
                     {"date", "2024-03-05"}, {"bias", "bullish"}, {"title", "ignored"}});
  ASSERT_EQ(r["result"], true) << r;
  struct Refused {
    json body;
    int code;
    const char* sentence;
  };
  const Refused refused[] = {
      // Another user's market or timeframe fails as any other handled
      // failure of the save does.
      {{{"calendarId", cal}, {"marketId", bob_market}, {"timeframeId", ann_frame}, {"date", "2024-03-05"}},
       1000, "Failed to save bias"},
      {{{"calendarId", cal}, {"marketId", ann_market}, {"timeframeId", bob_frame}, {"date", "2024-03-05"}},
       1000, "Failed to save bias"},
      {{{"calendarId", cal}, {"marketId", ann_market + 1000}, {"timeframeId", ann_frame}, {"date", "2024-03-05"}},
       1000, "Failed to save bias"},
      {{{"calendarId", cal}, {"marketId", ann_market}, {"timeframeId", ann_frame}, {"date", "2024-03-05T00:00:00Z"}},
       1000, "Failed to parse fields for bias entry"},
      {{{"calendarId", cal}, {"marketId", ann_market}, {"timeframeId", ann_frame}, {"date", ""}},
       1000, "Failed to parse fields for bias entry"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.body.dump());
    json j = SaveForm(*ann_, "bias", c.body);
    EXPECT_EQ(j["result"], false);
    EXPECT_EQ(j["code"], c.code);
    EXPECT_EQ(j["data"], c.sentence);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_bias", {}), 1);
  auto stored = h.Query("SELECT date, title FROM planner_bias", {});
  ASSERT_TRUE(stored.ok() && stored->size() == 1);
  EXPECT_EQ(stored->rows[0][0].Text(), "2024-03-05");
  EXPECT_EQ(stored->rows[0][1].Text(), "BTC/USDT - 4h - bullish");

  // Listed for a range of that one day, with its market and timeframe; not
  // for the day after.
  json day = Post(*ann_, "/bias/list", {{"from", "2024-03-05T00:00:00Z"}, {"to", "2024-03-05T23:59:59Z"}});
  ASSERT_EQ(day["data"].size(), 1u) << day;
  EXPECT_EQ(day["data"][0]["date"], "2024-03-05");
  EXPECT_EQ(day["data"][0]["market"]["label"], "BTC/USDT");
  EXPECT_EQ(day["data"][0]["timeframe"]["value"], 4);
  EXPECT_EQ(Post(*ann_, "/bias/list", {{"from", "2024-03-06T00:00:00Z"}, {"to", "2024-03-07T00:00:00Z"}})["data"],
            json::array());
  EXPECT_EQ(Post(*ann_, "/bias/list",
                 {{"from", "2024-03-01T00:00:00Z"}, {"to", "2024-03-31T00:00:00Z"}, {"quickFilter", "4h"}})["data"]
                .size(),
            1u);
  EXPECT_EQ(Post(*bob_, "/bias/list", {{"from", "2024-03-01T00:00:00Z"}, {"to", "2024-03-31T00:00:00Z"}})["data"],
            json::array());
  json none = Post(*ann_, "/bias/delete/matching", {{"quickFilter", ""}, {"calendars", {cal}}});
  EXPECT_EQ(none["data"], "No filter provided. No biases deleted.");
  ASSERT_EQ(Post(*ann_, "/bias/delete", {{"id", day["data"][0]["id"]}})["result"], true);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_bias", {}), 0);
}

global::Time At(const char* rfc3339) { return *global::ParseRFC3339(rfc3339); }

// A rule notifies its user's own channel once, a lead time before a
// matching event; a rule of another user naming that channel sends nothing.
TEST_P(PlannerServed, RemindersNotifyTheirOwnChannelOnce) {
  testsupport::LoopbackHTTPServer peer([](const testsupport::Request&) { return testsupport::Reply{.body = "{}"}; });
  ASSERT_FALSE(conf::Instance(conf::kCoreAppID).Set(0, httpclient::kOutboundAllowedHosts, {"127.0.0.1"}));
  const json saved = Call(*ann_, "POST", "/api/notification/service/save/webhook",
                          {{"label", "Hook"}, {"config", {{"url", peer.URL() + "/hook"}, {"method", "POST"}}}});
  ASSERT_EQ(saved["result"], true) << saved;
  const std::uint64_t hook = saved["data"]["id"];
  const json service = {{"id", hook},
                        {"name", "Hook"},
                        {"type", "webhook"},
                        {"config",
                         {{"title", "Reminder"},
                          {"message", R"({"title": "{{.title}}", "minutes": {{.minutes}}})"},
                          {"rcpt", ""}}}};
  auto rule = [&](std::int64_t value, const char* interval) {
    return json{{"enabled", true},
                {"patterns", {{{"field", "title"}, {"op", "contains"}, {"value", "cpi"}}}},
                {"leadTimeValue", value},
                {"leadTimeInterval", interval},
                {"notificationService", service}};
  };
  ASSERT_EQ(Post(*ann_, "/reminders/save", {{"reminders", {rule(15, "m"), rule(1, "d")}}})["result"], true);
  ASSERT_EQ(Post(*bob_, "/reminders/save", {{"reminders", {rule(15, "m")}}})["result"], true);
  json listed = Call(*ann_, "GET", "/api/planner/reminders/list");
  ASSERT_EQ(listed["data"].size(), 2u) << listed;
  EXPECT_EQ(listed["data"][0]["userId"], ann_id_);

  const std::uint64_t ann_cal = CalendarID(*ann_, "Trading"), bob_cal = CalendarID(*bob_, "Trading");
  struct Ev {
    RawClient* who;
    std::uint64_t cal;
    const char* title;
    const char* start;
  };
  for (const Ev& e : {Ev{&*ann_, ann_cal, "US CPI m/m", "2026-03-10T09:59:00Z"},
                      Ev{&*ann_, ann_cal, "CPI core late", "2026-03-10T10:00:00Z"},
                      Ev{&*ann_, ann_cal, "Retail Sales", "2026-03-10T09:59:30Z"},
                      Ev{&*bob_, bob_cal, "CPI for Bob", "2026-03-10T09:59:00Z"}}) {
    ASSERT_EQ(SaveForm(*e.who, "event",
                       {{"calendarId", e.cal}, {"title", e.title}, {"startDate", e.start}, {"endDate", e.start}})["result"],
              true);
  }
  db::DB h = db::MainDB();
  // The runs of 09:43, 09:44 (a moment into the minute) and 09:45.
  ASSERT_FALSE(planner::ProcessGlobalReminders(h, At("2026-03-10T09:43:00Z")));
  EXPECT_EQ(peer.Requests().size(), 0u);
  ASSERT_FALSE(planner::ProcessGlobalReminders(h, At("2026-03-10T09:44:00.700Z")));
  auto got = peer.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/hook");
  json notice = json::parse(got[0].body, nullptr, false);
  EXPECT_EQ(notice["title"], "US CPI m/m") << got[0].body;
  EXPECT_EQ(notice["minutes"], 15) << got[0].body;
  ASSERT_FALSE(planner::ProcessGlobalReminders(h, At("2026-03-10T09:45:00Z")));
  got = peer.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(json::parse(got[1].body, nullptr, false)["title"], "CPI core late");

  // Ann cannot save over Bob's rule; nothing of either changes.
  const json bobs = Call(*bob_, "GET", "/api/planner/reminders/list")["data"][0];
  json stolen = bobs;
  stolen["leadTimeValue"] = 1;
  json r = Post(*ann_, "/reminders/save", {{"reminders", {rule(5, "m"), stolen}}});
  EXPECT_EQ(r["data"], "Failed to save reminder. Please try again.");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_global_reminders WHERE user_id = ?", {ann_id_}), 2);
  EXPECT_EQ(Count("SELECT lead_time_value FROM planner_global_reminders WHERE id = ?", {bobs["id"].get<std::uint64_t>()}),
            15);
  // Deleting: ids are required, an empty list deletes nothing, Bob's IDs are
  // not Ann's to delete.
  EXPECT_EQ(Post(*ann_, "/reminders/delete", json::object())["code"], 1009);
  EXPECT_EQ(Post(*ann_, "/reminders/delete", {{"ids", json::array()}})["result"], true);
  EXPECT_EQ(Post(*ann_, "/reminders/delete", {{"ids", {bobs["id"]}}})["result"], true);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_global_reminders", {}), 3);
}

// The daily purge removes what is older than each user's days, for users
// who switched it on; both tasks are stored with the scheduler.
TEST_P(PlannerServed, ThePurgeKeepsWhatItsUsersKeep) {
  auto tasks = scheduler::Main()->ListTasks();
  ASSERT_TRUE(tasks.ok());
  std::map<std::string, scheduler::Task> by_id;
  for (const auto& t : *tasks) by_id.emplace(t.ID, t);
  ASSERT_EQ(by_id.count(std::string(planner::kPurgeTaskID)), 1u);
  EXPECT_EQ(by_id.at(std::string(planner::kPurgeTaskID)).CronPattern, "0 */30 * * *");
  EXPECT_TRUE(by_id.at(std::string(planner::kPurgeTaskID)).UseLocking);
  ASSERT_EQ(by_id.count(std::string(planner::kRemindersTaskID)), 1u);
  EXPECT_EQ(by_id.at(std::string(planner::kRemindersTaskID)).CronPattern, "0 * * * * *");

  conf::Config& cfg = conf::Instance(planner::kAppID);
  ASSERT_FALSE(cfg.Set(ann_id_, planner::kPurgeEventsEnabled, true));
  ASSERT_FALSE(cfg.Set(ann_id_, planner::kPurgeEventsTTL, 60));
  ASSERT_FALSE(cfg.Set(ann_id_, planner::kPurgeBiasEnabled, true));
  ASSERT_FALSE(cfg.Set(ann_id_, planner::kPurgeBiasTTL, 1));
  const global::Time now = At("2026-06-01T00:00:00Z");
  db::DB h = db::MainDB();
  struct Row {
    std::uint64_t user;
    const char* title;
    int days_old;
    bool kept;
  };
  const Row rows[] = {
      {ann_id_, "ann old", 61, false},
      {ann_id_, "ann recent", 59, true},
      {bob_id_, "bob old", 61, true},
  };
  for (const Row& r : rows) {
    const global::Time start = now.Add(-std::chrono::hours(24) * r.days_old);
    planner::types::Event ev{.UserID = r.user, .Title = r.title, .StartDate = start, .EndDate = now.Add(std::chrono::hours(1))};
    ASSERT_FALSE(h.Insert(ev));
  }
  Bias old_bias{.UserID = ann_id_, .Date = DateOnly::Of(2026, 5, 29), .Title = "old"};
  Bias today{.UserID = ann_id_, .Date = DateOnly::Of(2026, 6, 1), .Title = "today"};
  Bias bobs{.UserID = bob_id_, .Date = DateOnly::Of(2026, 1, 1), .Title = "bob"};
  for (Bias* b : {&old_bias, &today, &bobs}) ASSERT_FALSE(h.Insert(*b));

  auto app = std::dynamic_pointer_cast<planner::PlannerApp>(apps::Get()->Find("brimel_planner"));
  ASSERT_TRUE(app);
  app->ProcessAutoPurge(h, now);
  for (const Row& r : rows) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_event WHERE title = ?", {r.title}), r.kept ? 1 : 0) << r.title;
  }
  for (const auto& [title, kept] : {std::pair{"old", false}, std::pair{"today", true}, std::pair{"bob", true}}) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_bias WHERE title = ?", {title}), kept ? 1 : 0) << title;
  }
  // An inactive user is left alone.
  ASSERT_FALSE(cfg.Set(bob_id_, planner::kPurgeEventsEnabled, true));
  ASSERT_TRUE(h.Exec("UPDATE users SET active = ? WHERE id = ?", {false, bob_id_}).ok());
  app->ProcessAutoPurge(h, now);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_event WHERE title = 'bob old'", {}), 1);
  ASSERT_TRUE(h.Exec("UPDATE users SET active = ? WHERE id = ?", {true, bob_id_}).ok());
  app->ProcessAutoPurge(h, now);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_event WHERE title = 'bob old'", {}), 0);
}

// The app declares its seven settings: the size limit once for everyone,
// the other six for each user, each with its limits. Its plugin manager's
// own settings ("plugins.") sit beside them.
TEST_P(PlannerServed, TheSettingsAreDeclaredWithTheirScopeAndLimits) {
  auto rows = db::MainDB().Find<conf::Setting>("app_id = ? AND (user_id = 0 OR user_id = ?)", {"brimel_planner", ann_id_});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  std::map<std::string, conf::Setting> global, ann;
  std::set<std::string> plugin_keys;
  const std::string prefix = "brimel_planner.";
  for (auto& r : *rows) {
    std::string key = r.Key.rfind(prefix, 0) == 0 ? r.Key.substr(prefix.size()) : r.Key;
    if (key.rfind("plugins.", 0) == 0) {
      plugin_keys.insert(key);
      continue;
    }
    (r.UserID == 0 ? global : ann).emplace(key, r);
  }
  EXPECT_EQ(plugin_keys.count("plugins.allowOutsidePaths"), 1u) << ::testing::PrintToString(plugin_keys);
  EXPECT_EQ(global.size(), 1u);
  ASSERT_EQ(global.count("attachments.maxSizeInMegabyte"), 1u);
  const conf::Setting& size = global.at("attachments.maxSizeInMegabyte");
  EXPECT_EQ(rec::ToJSON(size.Value), "10");
  EXPECT_EQ(size.Category, "Entries");
  ASSERT_EQ(size.ValidationRules.size(), 2u);
  EXPECT_EQ(size.ValidationRules[1].Rule, "max");
  EXPECT_EQ(rec::ToJSON(size.ValidationRules[1].Value), "50");
  std::set<std::string> keys;
  for (const auto& [k, v] : ann) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"component.keepAlive", "autoPurge.bias.enabled", "bias.formatLikePastEvents",
                                         "autoPurge.bias.ttl", "autoPurge.events.enabled", "autoPurge.events.ttl"}));
  for (const char* ttl : {"autoPurge.bias.ttl", "autoPurge.events.ttl"}) {
    ASSERT_EQ(ann.count(ttl), 1u) << ttl;
    const conf::Setting& s = ann.at(ttl);
    EXPECT_EQ(rec::ToJSON(s.Value), "60") << ttl;
    ASSERT_EQ(s.ValidationRules.size(), 2u) << ttl;
    EXPECT_EQ(s.ValidationRules[0].Message, "The minimum age must be at least 1 day.");
    ASSERT_EQ(s.Dependencies.size(), 1u) << ttl;
    EXPECT_EQ(s.Dependencies[0].Key.rfind("brimel_planner.autoPurge.", 0), 0u) << s.Dependencies[0].Key;
  }
  EXPECT_TRUE(ann.at("component.keepAlive").Advanced);
}

// A dropped file that cannot be removed fails nothing: the save stands, the
// record no longer names it, and the failure is logged.
TEST_P(PlannerServed, AnOldFileThatCannotBeRemovedLeavesTheSaveStanding) {
  const std::uint64_t cal = CalendarID(*ann_, "Trading");
  const json record = {{"calendarId", cal}, {"title", "NFP"}, {"startDate", "2024-04-05T12:30:00Z"},
                       {"endDate", "2024-04-05T12:30:00Z"}};
  ASSERT_EQ(SaveForm(*ann_, "event", record,
                     {{.name = "f1", .data = "one", .filename = "a.txt"}, {.name = "f2", .data = "two", .filename = "b.txt"}})
                ["result"],
            true);
  json ev = Events(*ann_, "2024-04-05T00:00:00Z", "2024-04-06T00:00:00Z")["data"][0];
  ASSERT_EQ(ev["attachments"].size(), 2u) << ev;
  const std::string dropped = ev["attachments"][0]["internalName"];
  // Where the dropped file was, a directory with a file in it: no unlink
  // removes that, not even root's.
  const fs::path where = UserDir(ann_id_) / dropped;
  ASSERT_TRUE(fs::remove(where));
  ASSERT_TRUE(fs::create_directory(where));
  std::ofstream(where / "keep") << "x";

  logging::Capture log;
  json again = record;
  again["id"] = ev["id"];
  again["attachments"] = json::array({ev["attachments"][1]});
  json r = SaveForm(*ann_, "event", again);
  ASSERT_EQ(r["result"], true) << r;
  EXPECT_TRUE(log.Contains(logging::Level::kError, "Failed to delete old attachment")) << log.Text();
  EXPECT_TRUE(fs::exists(where / "keep"));
  json after = Events(*ann_, "2024-04-05T00:00:00Z", "2024-04-06T00:00:00Z")["data"][0];
  ASSERT_EQ(after["attachments"].size(), 1u) << after;
  EXPECT_EQ(after["attachments"][0]["internalName"], ev["attachments"][1]["internalName"]);
}

// The test plugin installed in the planner fills a calendar: the fixture's
// events with the job's tags, the two bad elements named in one warning,
// the threshold moved to the newest start, and nothing twice.
TEST_P(PlannerServed, AnImportJobImportsNewerEventsOnce) {
  const std::uint64_t plugin = InstallImportPlugin();
  ASSERT_NE(plugin, 0u);
  const std::uint64_t cal = CalendarID(*ann_, "Trading");
  ASSERT_EQ(Post(*ann_, "/tag/save", {{"label", "macro"}, {"color", "#f00"}, {"calendarId", cal}})["result"], true);
  const std::uint64_t tag = Post(*ann_, "/tag/list")["data"][0]["id"];

  const global::Time before = global::Time::Now();
  json saved = Post(*ann_, "/import-jobs/save", JobBody(plugin, cal, {{"enabled", false}, {"tags", {{{"id", tag}}}}}));
  ASSERT_EQ(saved["result"], true) << saved;
  const std::uint64_t job = saved["data"]["id"];
  // A new job is enabled whatever the body says, and due one interval on.
  EXPECT_EQ(saved["data"]["enabled"], true);
  EXPECT_EQ(saved["data"]["tags"][0]["id"], tag);
  auto stored = StoredJob(job);
  ASSERT_TRUE(stored && stored->NextRun);
  EXPECT_GE(stored->NextRun->Sub(before), std::chrono::hours(6) - std::chrono::seconds(1));
  EXPECT_LE(stored->NextRun->Sub(before), std::chrono::hours(6) + std::chrono::minutes(1));

  // The first run twice at once, by the route and by the app: the runs of
  // one job take turns, so the second sees the first one's threshold.
  logging::Capture log;
  std::thread other([&] {
    EXPECT_FALSE(App()->ExecuteImportJob(context::Background(), db::MainDB(), job, global::Time::Now()));
  });
  json ran = Post(*ann_, "/import-jobs/run", {{"id", job}});
  other.join();
  ASSERT_EQ(ran["result"], true) << ran;
  json events = Events(*ann_, "2024-03-01T00:00:00Z", "2024-03-31T00:00:00Z");
  ASSERT_EQ(Titles(events), (std::vector<std::string>{"US CPI m/m", "Core CPI y/y", "Retail Sales"})) << events;
  for (const auto& e : events["data"]) {
    EXPECT_EQ(e["importId"], job);
    EXPECT_EQ(e["calendarId"], cal);
    ASSERT_EQ(e["tags"].size(), 1u) << e;
    EXPECT_EQ(e["tags"][0]["id"], tag);
  }
  // No end: the start; no zone: UTC; the element's own tags are not used.
  EXPECT_EQ(events["data"][2]["endDate"], events["data"][2]["startDate"]);
  EXPECT_EQ(events["data"][2]["timezone"], "UTC");
  EXPECT_EQ(events["data"][1]["timezone"], "America/New_York");
  EXPECT_EQ(events["data"][0]["notes"], "Consumer prices");
  EXPECT_TRUE(log.Contains(logging::Level::kWarn,
                           "[brimel_planner] Some events failed to import for job " + std::to_string(job) + ": [2 3]"))
      << log.Text();
  stored = StoredJob(job);
  ASSERT_TRUE(stored && stored->LastRun && stored->NextRun);
  EXPECT_EQ(stored->ImportThresholdDate.UTC().Format(global::kRFC3339Nano), "2024-03-14T12:30:00Z");
  EXPECT_EQ(stored->NextRun->Sub(*stored->LastRun), std::chrono::hours(6));

  // Nothing starts after the threshold now.
  EXPECT_EQ(Post(*ann_, "/import-jobs/run", {{"id", job}})["result"], true);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_event WHERE import_id = ?", {job}), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_event_planner_tag WHERE tag_id = ?", {tag}), 3);

  // The job is Ann's alone.
  json foreign = Post(*bob_, "/import-jobs/run", {{"id", job}});
  EXPECT_EQ(foreign["result"], false);
  EXPECT_EQ(foreign["code"], 1018);
  EXPECT_EQ(foreign["data"], "Import job not found");
  EXPECT_EQ(Post(*bob_, "/import-jobs/list")["data"], json::array());
  json listed = Post(*ann_, "/import-jobs/list");
  ASSERT_EQ(listed["data"].size(), 1u) << listed;
  EXPECT_EQ(listed["data"][0]["tags"][0]["id"], tag);
}

// A job names the user's own calendar and an installed import plugin of the
// planner when it is saved; the body's checks answer 1009.
TEST_P(PlannerServed, AnImportJobIsCheckedWhenSaved) {
  const std::uint64_t plugin = InstallImportPlugin();
  ASSERT_NE(plugin, 0u);
  const std::uint64_t ann_cal = CalendarID(*ann_, "Trading");
  const std::uint64_t bob_cal = CalendarID(*bob_, "Trading");
  struct Case {
    json body;
    int code;
    const char* sentence;  // nullptr: the validator's answer
  };
  const Case cases[] = {
      {JobBody(plugin, ann_cal), 1000, "Calendar not found"},
      {JobBody(plugin + 1, bob_cal), 1018, "Import plugin not found"},
      {JobBody(plugin, bob_cal, {{"pluginId", "taximport"}}), 1018, "Import plugin not found"},
      {JobBody(plugin, bob_cal, {{"intervalHours", 0}}), 1009, nullptr},
      {JobBody(plugin, bob_cal, {{"pluginId", ""}}), 1009, nullptr},
      {JobBody(plugin, bob_cal, {{"id", 999}}), 1018, "Import job not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    json r = Post(*bob_, "/import-jobs/save", c.body);
    EXPECT_EQ(r["result"], false) << r;
    EXPECT_EQ(r["code"], c.code) << r;
    if (c.sentence != nullptr) EXPECT_EQ(r["data"], c.sentence);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_import_jobs", {}), 0);

  // An update keeps the schedule unless the interval changes or the job is
  // enabled again.
  json saved = Post(*bob_, "/import-jobs/save", JobBody(plugin, bob_cal));
  ASSERT_EQ(saved["result"], true) << saved;
  const std::uint64_t job = saved["data"]["id"];
  ASSERT_FALSE(db::MainDB().Exec("UPDATE planner_import_jobs SET next_run = ? WHERE id = ?",
                                 {global::Time::Now().Add(std::chrono::hours(-1)), job}).error());
  const auto due = StoredJob(job)->NextRun;
  json renamed = Post(*bob_, "/import-jobs/save", JobBody(plugin, bob_cal, {{"id", job}, {"name", "Other"}, {"enabled", true}}));
  ASSERT_EQ(renamed["result"], true) << renamed;
  EXPECT_EQ(renamed["data"]["name"], "Other");
  EXPECT_TRUE(StoredJob(job)->NextRun->Equal(*due));
  ASSERT_EQ(Post(*bob_, "/import-jobs/save", JobBody(plugin, bob_cal, {{"id", job}, {"intervalHours", 2}, {"enabled", true}}))["result"],
            true);
  EXPECT_TRUE(StoredJob(job)->NextRun->After(global::Time::Now().Add(std::chrono::minutes(119))));
  // Ann cannot delete it; Bob can, and its events stay.
  EXPECT_EQ(Post(*ann_, "/import-jobs/delete", {{"id", job}})["code"], 1018);
  ASSERT_EQ(Post(*bob_, "/import-jobs/run", {{"id", job}})["result"], true);
  ASSERT_EQ(Post(*bob_, "/import-jobs/delete", {{"id", job}})["result"], true);
  EXPECT_FALSE(StoredJob(job));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_event WHERE import_id = ?", {job}), 3);
}

// The title pattern, a deleted calendar, a disabled job, the start-up
// schedule and the deletion of the plugin.
TEST_P(PlannerServed, ImportJobsFollowTheirPatternCalendarAndPlugin) {
  const std::uint64_t plugin = InstallImportPlugin();
  ASSERT_NE(plugin, 0u);
  auto app = App();
  ASSERT_NE(app, nullptr);
  for (const char* name : {"Macro", "Gone"}) {
    ASSERT_EQ(Post(*ann_, "/calendar/save", {{"name", name}, {"color", "#000000"}, {"visible", true}})["result"], true);
  }
  const std::uint64_t macro = CalendarID(*ann_, "Macro");
  const std::uint64_t gone = CalendarID(*ann_, "Gone");
  json cpi = Post(*ann_, "/import-jobs/save", JobBody(plugin, macro, {{"titlePattern", "*CPI*"}}));
  ASSERT_EQ(cpi["result"], true) << cpi;
  const std::uint64_t cpi_job = cpi["data"]["id"];
  ASSERT_EQ(Post(*ann_, "/import-jobs/run", {{"id", cpi_job}})["result"], true);
  EXPECT_EQ(Titles(Events(*ann_, "2024-03-01T00:00:00Z", "2024-03-31T00:00:00Z")),
            (std::vector<std::string>{"US CPI m/m", "Core CPI y/y"}));
  EXPECT_EQ(StoredJob(cpi_job)->ImportThresholdDate.UTC().Format(global::kRFC3339Nano), "2024-03-12T12:31:00.5Z");

  // A job whose calendar was deleted fails at each due check and stays due.
  json orphan = Post(*ann_, "/import-jobs/save", JobBody(plugin, gone));
  ASSERT_EQ(orphan["result"], true) << orphan;
  const std::uint64_t orphan_job = orphan["data"]["id"];
  ASSERT_EQ(Post(*ann_, "/calendar/delete", {{"id", gone}})["result"], true);
  const global::Time past = global::Time::Now().Add(std::chrono::minutes(-5));
  ASSERT_FALSE(db::MainDB().Exec("UPDATE planner_import_jobs SET next_run = ? WHERE id = ?", {past, orphan_job}).error());
  {
    logging::Capture log;
    EXPECT_FALSE(app->CheckAndRunDueImportJobs(context::Background(), db::MainDB(), global::Time::Now()));
    EXPECT_TRUE(log.Contains(logging::Level::kError, "Failed to execute import job " + std::to_string(orphan_job)))
        << log.Text();
    EXPECT_TRUE(log.Contains(logging::Level::kError, "invalid calendar or user")) << log.Text();
  }
  json failed = Post(*ann_, "/import-jobs/run", {{"id", orphan_job}});
  EXPECT_EQ(failed["result"], false);
  EXPECT_EQ(failed["data"], "Failed to run import job");
  auto stored = StoredJob(orphan_job);
  ASSERT_TRUE(stored && stored->NextRun);
  EXPECT_LT(std::chrono::abs(stored->NextRun->Sub(past)), std::chrono::seconds(1));
  EXPECT_FALSE(stored->LastRun);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_event WHERE import_id = ?", {orphan_job}), 0);

  // A disabled job's run succeeds and changes nothing.
  ASSERT_EQ(Post(*ann_, "/import-jobs/save", JobBody(plugin, macro, {{"id", orphan_job}, {"enabled", false}}))["result"],
            true);
  json disabled = Post(*ann_, "/import-jobs/run", {{"id", orphan_job}});
  EXPECT_EQ(disabled["result"], true) << disabled;
  EXPECT_FALSE(StoredJob(orphan_job)->LastRun);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_event WHERE import_id = ?", {orphan_job}), 0);

  // At start, an enabled job missed while the server was down is moved one
  // interval on; a disabled one is left alone.
  ASSERT_FALSE(db::MainDB().Exec("UPDATE planner_import_jobs SET next_run = NULL", {}).error());
  const global::Time start = global::Time::Now();
  app->InitializeExistingImportJobs(db::MainDB(), start);
  ASSERT_TRUE(StoredJob(cpi_job)->NextRun);
  EXPECT_LT(std::chrono::abs(StoredJob(cpi_job)->NextRun->Sub(start.Add(std::chrono::hours(6)))),
            std::chrono::seconds(1));
  EXPECT_FALSE(StoredJob(orphan_job)->NextRun);

  // The recipe is the server's: a second registration fails as Setup's
  // start-up reports it, and the plugin routes list the Import kind.
  global::Error twice = planner::RegisterGlobalPlannerRecipes("brimel_planner");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice.Text().rfind("failed to register Import recipe: ", 0), 0u) << twice.Text();
  json specs = Call(*ann_, "GET", "/api/planner/plugins/specs");
  ASSERT_EQ(specs["result"], true) << specs;
  ASSERT_EQ(specs["data"].size(), 1u) << specs;
  EXPECT_EQ(specs["data"][0]["category"], "Import");
  EXPECT_EQ(specs["data"][0]["description"], "Plugin for importing events into a calendars.");

  // Deleting the plugin removes every job that names it; the events stay.
  json deleted = Post(*ann_, "/plugins/delete", {{"pluginId", "plannerimport"}});
  ASSERT_EQ(deleted["result"], true) << deleted;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_import_jobs", {}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM planner_event WHERE import_id = ?", {cpi_job}), 2);
}

INSTANTIATE_TEST_SUITE_P(Engines, PlannerServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "PostgreSQL" : "SQLite"; });

}  // namespace
