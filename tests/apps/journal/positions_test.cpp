// Position routes and saved views in the running test edition, on SQLite
// and PostgreSQL: the list's filters, order, paging, tag and view filters
// against a second user's rows; the detail; tags, strategy counters, marks,
// exclusion and deletion; saved views with one default and their filters.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "apps/journal/types/records.hpp"
#include "db/db_fixture.hpp"
#include "served_fixture.hpp"

namespace {

using journaltest::json;
namespace fs = std::filesystem;
namespace jt = journal::types;

global::Time At(int y, int mo, int d, int h, int mi = 0, int s = 0) {
  return global::Time::Date(y, mo, d, h, mi, s, 0, global::Location::UTC());
}

jt::Decimal Dec(const char* s) { return *jt::Decimal::Parse(s); }

class JournalPositions : public journaltest::JournalServed {
 protected:
  std::uint64_t other_ = 0;

  void SetUp() override {
    JournalServed::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    other_ = uid_ + 1000;
  }

  jt::Position Add(jt::Position p) {
    if (p.UserID == 0) p.UserID = uid_;
    if (p.OpenedAt.IsZero()) p.OpenedAt = At(2024, 1, 1, 0);
    EXPECT_FALSE(store_.Insert(p));
    return p;
  }
  std::uint64_t AddTag(std::uint64_t user, const std::string& name) {
    jt::Tag t{.UserID = user, .Name = name};
    EXPECT_FALSE(store_.Insert(t));
    return t.ID;
  }
  void Link(std::uint64_t position, std::uint64_t tag) {
    jt::PositionTag pt{.PositionID = position, .TagID = tag};
    EXPECT_FALSE(store_.Insert(pt));
  }
  static std::vector<std::string> Symbols(const json& r) {
    std::vector<std::string> out;
    for (const json& i : r["data"]["items"]) out.push_back(i["symbol"]);
    return out;
  }
};

TEST_P(JournalPositions, ListFiltersOrdersAndPagesOnlyTheUsersRows) {
  // 1,100 filler rows opened before the named ones; the other user holds
  // rows that every filter below would match.
  std::vector<jt::Position> filler;
  for (int i = 0; i < 1100; ++i) {
    filler.push_back({.UserID = uid_, .Symbol = "DOGE-USD", .OpenedAt = At(2023, 1, 1, 0).Add(std::chrono::minutes(i)),
                      .RealizedPnLQuote = Dec("0")});
  }
  ASSERT_FALSE(store_.InsertMany(filler));
  const auto btc = Add({.Symbol = "BTC-USD", .OpenedAt = At(2024, 3, 1, 9), .Status = "closed",
                        .RealizedPnLQuote = Dec("-5")});
  const auto eth = Add({.Symbol = "ETH-BTC", .OpenedAt = At(2024, 3, 2, 9), .RealizedPnLQuote = Dec("10")});
  const auto sol = Add({.Symbol = "SOL-USD", .OpenedAt = At(2024, 3, 3, 9), .RealizedPnLQuote = Dec("9")});
  for (const char* s : {"BTC-USD", "ETH-BTC", "SOL-USD"}) {
    Add({.UserID = other_, .Symbol = s, .OpenedAt = At(2025, 1, 1, 0), .RealizedPnLQuote = Dec("1")});
  }
  const std::uint64_t red = AddTag(uid_, "red");
  const std::uint64_t blue = AddTag(uid_, "blue");
  const std::uint64_t foreign = AddTag(other_, "theirs");
  Link(btc.ID, red);
  Link(eth.ID, blue);
  Link(sol.ID, foreign);  // a foreign tag on the user's row matches nothing
  jt::SavedView theirs{.UserID = other_, .Name = "theirs", .Filters = R"({"symbol":"BTC-USD"})"};
  ASSERT_FALSE(store_.Insert(theirs));

  const json named = {"BTC-USD", "ETH-BTC", "SOL-USD"};
  const json by_symbol = {{"filters", {{{"field", "symbol"}, {"operator", "IN"}, {"value", named}}}}};
  struct Case {
    const char* name;
    json body;
    std::vector<std::string> symbols;  // empty: not checked
    std::int64_t total;
    std::size_t items;
    int page;
    int page_size;
  };
  const std::vector<Case> cases = {
      {"{} is page 1 of 50, newest first", json::object(), {"SOL-USD", "ETH-BTC", "BTC-USD"}, 1103, 50, 1, 50},
      {"plain LIKE matches inside",
       {{"filterGroup", {{"filters", {{{"field", "symbol"}, {"operator", "LIKE"}, {"value", "btc"}}}}}}},
       {"ETH-BTC", "BTC-USD"}, 2, 2, 1, 50},
      {"a trailing star is a prefix",
       {{"filterGroup", {{"filters", {{{"field", "symbol"}, {"operator", "LIKE"}, {"value", "BTC*"}}}}}}},
       {"BTC-USD"}, 1, 1, 1, 50},
      {"quotes in a value stay a value",
       {{"filterGroup", {{"filters", {{{"field", "symbol"}, {"operator", "="}, {"value", "x' OR '1'='1"}}}}}}},
       {}, 0, 0, 1, 50},
      {"pnl sorts as a number", {{"filterGroup", by_symbol}, {"orderBy", "realized_pnl_quote"}, {"orderDir", "asc"}},
       {"BTC-USD", "SOL-USD", "ETH-BTC"}, 3, 3, 1, 50},
      {"pnl descending", {{"filterGroup", by_symbol}, {"orderBy", "realized_pnl_quote"}, {"orderDir", "DeSc"}},
       {"ETH-BTC", "SOL-USD", "BTC-USD"}, 3, 3, 1, 50},
      {"OR group of a numeric bound and a status",
       {{"filterGroup",
         {{"logic", "OR"},
          {"filters",
           {{{"field", "realized_pnl_quote"}, {"operator", ">"}, {"value", 9.5}},
            {{"field", "status"}, {"operator", "="}, {"value", "closed"}}}}}}},
       {"ETH-BTC", "BTC-USD"}, 2, 2, 1, 50},
      {"a time bound includes its own second",
       {{"filterGroup", {{"filters", {{{"field", "opened_at"}, {"operator", ">="}, {"value", "2024-03-01T09:00:00Z"}}}}}}},
       {"SOL-USD", "ETH-BTC", "BTC-USD"}, 3, 3, 1, 50},
      {"a time bound in another zone",
       {{"filterGroup", {{"filters", {{{"field", "opened_at"}, {"operator", "<"}, {"value", "2024-03-01T10:00:00+01:00"}}}}}}},
       {}, 1100, 50, 1, 50},
      {"tagIds match either tag", {{"tagIds", {red, blue}}}, {"ETH-BTC", "BTC-USD"}, 2, 2, 1, 50},
      {"a foreign tag matches nothing", {{"tagIds", {foreign}}}, {}, 0, 0, 1, 50},
      {"pageSize 1000 is honoured", {{"pageSize", 1000}}, {}, 1103, 1000, 1, 1000},
      {"larger pages are capped", {{"pageSize", 5000}}, {}, 1103, 1000, 1, 1000},
      {"the last page holds the rest", {{"pageSize", 1000}, {"page", 2}}, {}, 1103, 103, 2, 1000},
      {"page 0 and pageSize -3 are page 1 of 50", {{"page", 0}, {"pageSize", -3}}, {}, 1103, 50, 1, 50},
      {"a page past the end is empty", {{"page", 1LL << 40}, {"pageSize", 1000}}, {}, 1103, 0, 2147483647, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json r = Post("/positions/list", c.body);
    ASSERT_EQ(r["result"], true) << r.dump().substr(0, 400);
    EXPECT_EQ(r["data"]["totalCount"], c.total);
    EXPECT_EQ(r["data"]["items"].size(), c.items);
    EXPECT_EQ(r["data"]["page"], c.page);
    EXPECT_EQ(r["data"]["pageSize"], c.page_size);
    auto got = Symbols(r);
    if (!c.symbols.empty()) {
      got.resize(std::min(got.size(), c.symbols.size()));
      EXPECT_EQ(got, c.symbols);
    }
    for (const json& i : r["data"]["items"]) EXPECT_EQ(i["userId"], uid_);
  }
  // Items carry their tags, the user's own only.
  json tagged = Post("/positions/list", {{"filterGroup", by_symbol}});
  for (const json& i : tagged["data"]["items"]) {
    const std::string want = i["symbol"] == "BTC-USD" ? "red" : i["symbol"] == "ETH-BTC" ? "blue" : "";
    ASSERT_EQ(i["tags"].size(), want.empty() ? 0u : 1u) << i.dump();
    if (!want.empty()) EXPECT_EQ(i["tags"][0]["name"], want);
  }

  struct Refused {
    const char* name;
    json body;
    int code;
    const char* message;
  };
  const std::vector<Refused> refused = {
      {"LIKE on status",
       {{"filterGroup", {{"filters", {{{"field", "status"}, {"operator", "LIKE"}, {"value", "open"}}}}}}}, 1000,
       "Failed to build query"},
      {"a field outside the table",
       {{"filterGroup", {{"filters", {{{"field", "user_id"}, {"operator", "="}, {"value", other_}}}}}}}, 1000,
       "Failed to build query"},
      {"a column name carrying SQL",
       {{"filterGroup", {{"filters", {{{"field", "symbol = symbol OR 1"}, {"operator", "="}, {"value", 1}}}}}}}, 1000,
       "Failed to build query"},
      {"an order outside the table", {{"orderBy", "user_id"}}, 1000, "Failed to build query"},
      {"another user's view", {{"savedViewId", theirs.ID}}, 1018, "Saved view not found"},
      {"no view of that number", {{"savedViewId", 987654}}, 1018, "Saved view not found"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    json r = Post("/positions/list", c.body);
    EXPECT_EQ(r["result"], false);
    EXPECT_EQ(r["code"], c.code);
    EXPECT_EQ(r["data"], c.message) << r.dump();
  }
}

TEST_P(JournalPositions, DetailTagsMarksAndExclusion) {
  const auto a = Add({.Symbol = "BTC-USD", .OpenedAt = At(2024, 3, 1, 9)});
  const auto b = Add({.Symbol = "ETH-USD", .OpenedAt = At(2024, 3, 2, 9)});
  const auto theirs = Add({.UserID = other_, .Symbol = "BTC-USD"});
  for (const auto& [at, tx] : {std::pair{At(2024, 3, 1, 11), "late"}, std::pair{At(2024, 3, 1, 10), "early"}}) {
    jt::Execution e{.UserID = uid_, .TxID = tx, .Symbol = "BTC-USD", .ExecutedAt = at, .PositionID = a.ID};
    ASSERT_FALSE(store_.Insert(e));
  }
  const std::uint64_t zeta = AddTag(uid_, "zeta");
  const std::uint64_t alpha = AddTag(uid_, "alpha");
  const std::uint64_t foreign = AddTag(other_, "foreign");

  // Repeats, a foreign tag and a tag of no one fall away.
  json r = Post("/positions/set-tags", {{"positionId", a.ID}, {"tagIds", {zeta, zeta, foreign, 999999, alpha}}});
  ASSERT_EQ(r["result"], true) << r.dump();
  EXPECT_EQ(Count("journal_position_tag", "position_id = ?", {a.ID}), 2);
  ASSERT_EQ(Post("/positions/set-tags", {{"positionId", b.ID}, {"tagIds", {zeta, zeta}}})["result"], true);
  EXPECT_EQ(Count("journal_position_tag", "position_id = ?", {b.ID}), 1);
  EXPECT_EQ(Post("/positions/set-tags", {{"positionId", theirs.ID}, {"tagIds", {zeta}}})["code"], 1018);
  EXPECT_EQ(Count("journal_position_tag", "position_id = ?", {theirs.ID}), 0);

  json list = Post("/positions/list", json::object());
  ASSERT_EQ(list["data"]["items"].size(), 2u);
  for (const json& i : list["data"]["items"]) {
    std::vector<std::string> names;
    for (const json& t : i["tags"]) names.push_back(t["name"]);
    const std::vector<std::string> want =
        i["id"] == a.ID ? std::vector<std::string>{"alpha", "zeta"} : std::vector<std::string>{"zeta"};
    EXPECT_EQ(names, want);
  }

  json d = Get("/positions/" + std::to_string(a.ID));
  ASSERT_EQ(d["result"], true) << d.dump();
  EXPECT_EQ(d["data"]["position"]["symbol"], "BTC-USD");
  ASSERT_EQ(d["data"]["executions"].size(), 2u);
  EXPECT_EQ(d["data"]["executions"][0]["txId"], "early");
  EXPECT_EQ(d["data"]["tags"].size(), 2u);
  EXPECT_EQ(Get("/positions/" + std::to_string(theirs.ID))["code"], 1018);
  EXPECT_EQ(Get("/positions/" + std::to_string(theirs.ID) + "/executions")["data"], json::array());
  EXPECT_EQ(Get("/positions/" + std::to_string(a.ID) + "/executions")["data"].size(), 2u);

  // Marks: the same colour clears, another re-colours.
  struct Mark {
    const char* color;
    bool marked;
    const char* stored;
  };
  for (const Mark& m : {Mark{"#f00", true, "#f00"}, Mark{"#0f0", true, "#0f0"}, Mark{"#0f0", false, ""}}) {
    ASSERT_EQ(Post("/positions/toggle-mark", {{"id", a.ID}, {"markedColor", m.color}})["result"], true);
    auto p = store_.First<jt::Position>("id = ?", {a.ID});
    EXPECT_EQ(p->Marked, m.marked) << m.color;
    EXPECT_EQ(p->MarkedColor, m.stored);
  }
  EXPECT_EQ(Post("/positions/toggle-mark", {{"id", theirs.ID}, {"markedColor", "#f00"}})["code"], 1018);

  // A reason sent with the exclusion lifted is dropped; notes and the
  // reviewed flag of another user's row stay as they are.
  ASSERT_EQ(Post("/positions/set-exclusion", {{"id", a.ID}, {"excludedFromStats", true}, {"reason", "fat finger"}})["result"], true);
  EXPECT_EQ(store_.First<jt::Position>("id = ?", {a.ID})->ExclusionReason, "fat finger");
  ASSERT_EQ(Post("/positions/set-exclusion", {{"id", a.ID}, {"excludedFromStats", false}, {"reason", "kept?"}})["result"], true);
  auto p = store_.First<jt::Position>("id = ?", {a.ID});
  EXPECT_FALSE(p->ExcludedFromStats);
  EXPECT_EQ(p->ExclusionReason, "");
  ASSERT_EQ(Post("/positions/update-notes", {{"id", theirs.ID}, {"notes", "mine now"}})["result"], true);
  ASSERT_EQ(Post("/positions/set-reviewed", {{"id", theirs.ID}, {"reviewed", true}})["result"], true);
  auto t = store_.First<jt::Position>("id = ?", {theirs.ID});
  EXPECT_EQ(t->Notes, "");
  EXPECT_FALSE(t->Reviewed);
  EXPECT_EQ(Post("/positions/update-notes", {{"notes", "no id"}})["code"], 1009);
}

TEST_P(JournalPositions, StrategyAssignmentMovesVersionCountersNeverBelowZero) {
  const auto p = Add({.Symbol = "BTC-USD"});
  json s = Post("/strategies/create", {{"name", "Breakout"}});
  ASSERT_EQ(s["result"], true) << s.dump();
  const std::uint64_t sid = s["data"]["id"];
  const std::uint64_t va = Get("/strategies/" + std::to_string(sid) + "/versions")["data"][0]["id"];
  json vb = Post("/strategy-versions/create", {{"strategyId", sid}, {"version", "v2"}});
  const std::uint64_t vbid = vb["data"]["id"];
  json other = Post("/strategies/create", {{"name", "Other"}});
  const std::uint64_t other_sid = other["data"]["id"];
  auto counts = [&] {
    auto a = store_.First<jt::StrategyVersion>("id = ?", {va});
    auto b = store_.First<jt::StrategyVersion>("id = ?", {vbid});
    return std::pair{a->PositionCount, b->PositionCount};
  };
  auto assign = [&](std::uint64_t strategy, std::uint64_t version) {
    return Post("/positions/set-strategy", {{"id", p.ID}, {"strategyId", strategy}, {"strategyVersionId", version},
                                            {"executionVariableValues", R"({"k":1})"}});
  };
  struct Step {
    const char* name;
    std::uint64_t strategy, version;
    std::pair<std::int64_t, std::int64_t> after;
  };
  const std::vector<Step> steps = {
      {"onto A", sid, va, {1, 0}},
      {"A again changes nothing", sid, va, {1, 0}},
      {"A to B", sid, vbid, {0, 1}},
      {"cleared", 0, 0, {0, 0}},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    ASSERT_EQ(assign(st.strategy, st.version)["result"], true);
    EXPECT_EQ(counts(), st.after);
  }
  // A counter already at 0 stays there when a position leaves its version.
  ASSERT_EQ(assign(sid, va)["result"], true);
  ASSERT_TRUE(store_.Exec("UPDATE journal_strategy_version SET position_count = 0 WHERE id = ?", {va}).ok());
  ASSERT_EQ(assign(sid, vbid)["result"], true);
  EXPECT_EQ(counts(), (std::pair<std::int64_t, std::int64_t>{0, 1}));

  struct Refused {
    const char* name;
    json body;
    const char* message;
  };
  const std::vector<Refused> refused = {
      {"a version without its strategy", {{"id", p.ID}, {"strategyVersionId", va}}, "Strategy version not found"},
      {"a version of another strategy", {{"id", p.ID}, {"strategyId", other_sid}, {"strategyVersionId", va}},
       "Strategy version not found"},
      {"a strategy of no one", {{"id", p.ID}, {"strategyId", 999999}}, "Strategy not found"},
      {"a pattern of no one", {{"id", p.ID}, {"strategyId", sid}, {"setupPatternId", 999999}}, "Setup pattern not found"},
      {"another user's position", {{"id", Add({.UserID = other_}).ID}, {"strategyId", sid}}, "Position not found"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    json a = Post("/positions/set-strategy", r.body);
    EXPECT_EQ(a["code"], 1018);
    EXPECT_EQ(a["data"], r.message);
  }
  EXPECT_EQ(counts(), (std::pair<std::int64_t, std::int64_t>{0, 1}));
  auto stored = store_.First<jt::Position>("id = ?", {p.ID});
  EXPECT_EQ(stored->StrategyVersionID, vbid);
  EXPECT_EQ(stored->ExecutionVariableValues, R"({"k":1})");
}

TEST_P(JournalPositions, OnlyManualPositionsAreDeletedWithWhatHangsOnThem) {
  const auto synced = Add({.Symbol = "BTC-USD", .AggregationKey = "0123456789abcdef0123456789abcdef"});
  const auto manual = Add({.Symbol = "ETH-USD", .Manual = true});
  const auto kept = Add({.Symbol = "SOL-USD", .Manual = true});
  const std::uint64_t tag = AddTag(uid_, "mine");
  const fs::path shots = server_->Dir() / "appdata" / "brimel_journal" / "screenshots";
  for (const auto& p : {synced, manual, kept}) {
    jt::Execution e{.UserID = uid_, .Symbol = p.Symbol, .PositionID = p.ID};
    ASSERT_FALSE(store_.Insert(e));
    jt::Review rv{.UserID = uid_, .TargetKind = "position", .TargetID = p.ID};
    ASSERT_FALSE(store_.Insert(rv));
    jt::ReviewTag rt{.ReviewID = rv.ID, .TagID = tag};
    ASSERT_FALSE(store_.Insert(rt));
    const std::string file = "p" + std::to_string(p.ID) + ".jpg";
    std::ofstream(shots / file) << "jpg";
    jt::Screenshot sc{.UserID = uid_, .AttachedKind = "position", .AttachedID = p.ID, .Path = file};
    ASSERT_FALSE(store_.Insert(sc));
    jt::StrategyEvaluation ev{.UserID = uid_, .PositionID = p.ID};
    ASSERT_FALSE(store_.Insert(ev));
    Link(p.ID, tag);
  }
  auto sock = testsupport::BrowserSocket(server_->Port(), *client_);
  ASSERT_TRUE(sock);

  json r = Post("/positions/delete", {{"id", synced.ID}});
  EXPECT_EQ(r["code"], 1000);
  EXPECT_EQ(r["data"], "Only manual positions can be deleted directly. Re-aggregate or delete the underlying "
                       "executions instead.");
  EXPECT_EQ(Count("journal_position", "id = ?", {synced.ID}), 1);
  EXPECT_EQ(Post("/positions/delete", {{"id", Add({.UserID = other_, .Manual = true}).ID}})["code"], 1018);

  ASSERT_EQ(Post("/positions/delete", {{"id", manual.ID}})["result"], true);
  EXPECT_EQ(testsupport::NextPush(*sock, "journal-positions-updated"), "null");
  EXPECT_EQ(testsupport::NextPush(*sock, "journal-reviews-updated"), "null");
  struct Gone {
    const char* table;
    const char* where;
  };
  for (const Gone& g : {Gone{"journal_position", "id = ?"}, Gone{"journal_execution", "position_id = ?"},
                        Gone{"journal_review", "target_id = ?"}, Gone{"journal_screenshot", "attached_id = ?"},
                        Gone{"journal_strategy_evaluation", "position_id = ?"}}) {
    EXPECT_EQ(Count(g.table, g.where, {manual.ID}), 0) << g.table;
    EXPECT_EQ(Count(g.table, g.where, {kept.ID}), 1) << g.table;
  }
  EXPECT_EQ(Count("journal_review_tag", "1 = 1", {}), 2);
  EXPECT_EQ(Count("journal_position_tag", "position_id = ?", {manual.ID}), 1);  // tag links stay
  EXPECT_FALSE(fs::exists(shots / ("p" + std::to_string(manual.ID) + ".jpg")));
  EXPECT_TRUE(fs::exists(shots / ("p" + std::to_string(kept.ID) + ".jpg")));
}

TEST_P(JournalPositions, SavedViewsKeepOneDefaultAndFilterTheList) {
  // Opened and closed times chosen around the day and hour bounds.
  const auto p9 = Add({.Symbol = "A", .OpenedAt = At(2024, 3, 4, 9, 0), .ClosedAt = At(2024, 3, 5, 23, 59, 59),
                       .RealizedPnLBase = Dec("-2"), .RMultiple = Dec("10")});
  const auto p10 = Add({.Symbol = "B", .OpenedAt = At(2024, 3, 4, 10, 59, 59), .ClosedAt = At(2024, 3, 5, 0, 0, 0),
                        .RealizedPnLBase = Dec("3"), .RMultiple = Dec("1.5")});
  const auto p11 = Add({.Symbol = "C", .OpenedAt = At(2024, 3, 4, 11, 0), .ClosedAt = At(2024, 3, 6, 0, 0, 0),
                        .RealizedPnLBase = Dec("0"), .RMultiple = Dec("2")});
  const auto open = Add({.Symbol = "D", .OpenedAt = At(2024, 3, 3, 9, 30), .ExcludedFromStats = true});  // a Sunday
  const std::uint64_t tag = AddTag(uid_, "t");
  Link(p11.ID, tag);

  struct Case {
    const char* name;
    json filters;
    std::set<std::string> symbols;
  };
  const std::vector<Case> cases = {
      {"dateTo takes the whole day", {{"dateTo", "2024-03-05"}}, {"A", "B"}},
      {"dateFrom starts at midnight", {{"dateFrom", "2024-03-06"}}, {"C"}},
      {"day/month/year adds nothing", {{"dateFrom", "06/03/2024"}}, {"A", "B", "C", "D"}},
      {"hourOfDay [9, 10]", {{"hourOfDay", {9, 10}}}, {"A", "B", "D"}},
      {"Sunday", {{"dayOfWeek", {0}}}, {"D"}},
      {"rMultipleMin 2 compares numbers", {{"rMultipleMin", 2}}, {"A", "C"}},
      {"pnl bounds", {{"pnlMin", -1}, {"pnlMax", 3}}, {"B", "C", "D"}},
      {"tags", {{"tags", {tag}}}, {"C"}},
      {"symbol and status", {{"symbol", "D"}, {"status", {"open"}}}, {"D"}},
      {"excludeStats keeps excluded rows", {{"excludeStats", true}}, {"A", "B", "C", "D"}},
      {"{} adds nothing", json::object(), {"A", "B", "C", "D"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json v = Post("/saved-views/create", {{"name", c.name}, {"filters", c.filters}});
    ASSERT_EQ(v["result"], true) << v.dump();
    json r = Post("/positions/list", {{"savedViewId", v["data"]["id"]}});
    ASSERT_EQ(r["result"], true) << r.dump();
    std::set<std::string> got;
    for (const json& i : r["data"]["items"]) got.insert(i["symbol"]);
    EXPECT_EQ(got, c.symbols);
    EXPECT_EQ(r["data"]["totalCount"], c.symbols.size());
  }
  (void)p9;
  (void)p10;
  (void)open;

  // One default per user; other users keep theirs; names are per user.
  jt::SavedView foreign{.UserID = other_, .Name = "first", .IsDefault = true};
  ASSERT_FALSE(store_.Insert(foreign));
  auto defaults = [&] { return Count("journal_saved_view", "user_id = ? AND is_default = ?", {uid_, true}); };
  json first = Post("/saved-views/create", {{"name", "first"}, {"isDefault", true}});
  ASSERT_EQ(first["result"], true) << first.dump();
  json second = Post("/saved-views/create", {{"name", "second"}, {"isDefault", true}, {"sort", {{"column", "symbol"}}}});
  ASSERT_EQ(second["result"], true);
  EXPECT_EQ(defaults(), 1);
  EXPECT_TRUE(store_.First<jt::SavedView>("id = ?", {second["data"]["id"].get<std::uint64_t>()})->IsDefault);
  EXPECT_TRUE(store_.First<jt::SavedView>("id = ?", {foreign.ID})->IsDefault);
  json dup = Post("/saved-views/create", {{"name", "first"}});
  EXPECT_EQ(dup["code"], 1000);
  EXPECT_EQ(dup["data"], "Failed to create saved view");
  ASSERT_EQ(Post("/saved-views/set-default", {{"id", first["data"]["id"]}})["result"], true);
  EXPECT_EQ(defaults(), 1);
  EXPECT_TRUE(store_.First<jt::SavedView>("id = ?", {first["data"]["id"].get<std::uint64_t>()})->IsDefault);
  EXPECT_EQ(Post("/saved-views/set-default", {{"id", foreign.ID}})["code"], 1018);
  EXPECT_TRUE(store_.First<jt::SavedView>("id = ?", {foreign.ID})->IsDefault);

  // Update: absent records keep their text, {} replaces it; absent
  // isDefault clears the flag.
  const std::uint64_t sid = second["data"]["id"];
  ASSERT_TRUE(store_.Exec("UPDATE journal_saved_view SET filters = ? WHERE id = ?", {R"({"symbol":"A"})", sid}).ok());
  ASSERT_EQ(Post("/saved-views/update", {{"id", sid}, {"name", "second"}})["result"], true);
  auto kept = store_.First<jt::SavedView>("id = ?", {sid});
  EXPECT_EQ(kept->Filters, R"({"symbol":"A"})");
  EXPECT_EQ(kept->Sort, R"({"column":"symbol"})");
  ASSERT_EQ(Post("/saved-views/update", {{"id", sid}, {"name", "second"}, {"filters", json::object()}, {"isDefault", true}})["result"], true);
  EXPECT_EQ(store_.First<jt::SavedView>("id = ?", {sid})->Filters, "{}");
  EXPECT_EQ(defaults(), 1);
  EXPECT_EQ(Post("/saved-views/update", {{"name", "x"}})["data"], "id is required");
  EXPECT_EQ(Post("/saved-views/update", {{"id", foreign.ID}, {"name", "x"}})["code"], 1018);
  // Unreadable stored filters: listed, but naming the view answers 1018.
  ASSERT_TRUE(store_.Exec("UPDATE journal_saved_view SET filters = ? WHERE id = ?", {"{not json", sid}).ok());
  EXPECT_EQ(Post("/positions/list", {{"savedViewId", sid}})["code"], 1018);
  json names = Post("/saved-views/list", json::object());
  ASSERT_EQ(names["result"], true);
  std::vector<std::string> listed;
  for (const json& v : names["data"]) listed.push_back(v["name"]);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "second"), 1);
  ASSERT_EQ(Post("/saved-views/delete", {{"id", foreign.ID}})["result"], true);
  EXPECT_EQ(Count("journal_saved_view", "id = ?", {foreign.ID}), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, JournalPositions, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
