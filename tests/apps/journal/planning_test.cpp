// Reviews, the checklist, strategies with versions and evaluations, setups
// with patterns, and the setup expiry sweep, in the running test edition on
// SQLite and PostgreSQL.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "apps/journal/journal.hpp"
#include "apps/journal/types/records.hpp"
#include "context/context.hpp"
#include "db/db_fixture.hpp"
#include "served_fixture.hpp"

namespace {

using journaltest::json;
namespace jt = journal::types;

global::Time At(int y, int mo, int d, int h, int mi = 0) {
  return global::Time::Date(y, mo, d, h, mi, 0, 0, global::Location::UTC());
}

// The names of the next `n` pushes on a browser socket, in order.
std::vector<std::string> NextEvents(web::WsClient& sock, std::size_t n) {
  std::vector<std::string> out;
  while (out.size() < n) {
    auto m = sock.Receive(std::chrono::seconds(5));
    if (!m.ok()) break;
    auto at = m->data.find('{');
    if (at == std::string::npos) continue;
    auto body = json::parse(m->data.substr(at), nullptr, false);
    if (body.is_object() && body.contains("event")) out.push_back(body["event"]);
  }
  return out;
}

class JournalPlanning : public journaltest::JournalServed {
 protected:
  std::uint64_t other_ = 0;
  void SetUp() override {
    JournalServed::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    other_ = uid_ + 1000;
  }
  jt::Position AddPosition(jt::Position p) {
    if (p.UserID == 0) p.UserID = uid_;
    EXPECT_FALSE(store_.Insert(p));
    return p;
  }
  std::uint64_t AddTag(std::uint64_t user, const std::string& name) {
    jt::Tag t{.UserID = user, .Name = name};
    EXPECT_FALSE(store_.Insert(t));
    return t.ID;
  }
  std::uint64_t Id(const json& r) { return r["data"]["id"].get<std::uint64_t>(); }
};

TEST_P(JournalPlanning, ReviewsOnePerTargetWithTheReviewedFlag) {
  const auto p = AddPosition({.Symbol = "BTC-USD"});
  const auto theirs = AddPosition({.UserID = other_, .Symbol = "BTC-USD"});
  const std::uint64_t mine = AddTag(uid_, "FOMO-x");
  const std::uint64_t foreign = AddTag(other_, "theirs");
  EXPECT_TRUE(Post("/reviews/get", {{"kind", "position"}, {"id", 0}})["data"].is_null());
  EXPECT_TRUE(Post("/reviews/get", {{"id", p.ID}})["data"].is_null());

  struct Refused {
    const char* name;
    json body;
    int code;
    const char* message;
  };
  const std::vector<Refused> refused = {
      {"kind setup", {{"targetKind", "setup"}, {"targetId", p.ID}}, 1009, "Invalid review target kind"},
      {"rating 6", {{"targetKind", "position"}, {"targetId", p.ID}, {"rating", 6}}, 1009, "Rating must be between 0 and 5"},
      {"rating -1", {{"targetKind", "position"}, {"targetId", p.ID}, {"rating", -1}}, 1009, "Rating must be between 0 and 5"},
      {"another user's position", {{"targetKind", "position"}, {"targetId", theirs.ID}}, 1018, "Position not found"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    json a = Post("/reviews/save", r.body);
    EXPECT_EQ(a["code"], r.code);
    EXPECT_EQ(a["data"], r.message);
  }
  EXPECT_EQ(Count("journal_review", "1 = 1", {}), 0);

  json first = Post("/reviews/save", {{"targetKind", "position"}, {"targetId", p.ID}, {"rating", 2}, {"lessonText", "one"}});
  ASSERT_EQ(first["result"], true) << first.dump();
  json second = Post("/reviews/save", {{"id", 777}, {"targetKind", "position"}, {"targetId", p.ID}, {"rating", 5},
                                       {"lessonText", "two"}, {"mistakeTagIds", {mine, foreign}}});
  ASSERT_EQ(second["result"], true) << second.dump();
  EXPECT_EQ(Id(second), Id(first));
  EXPECT_EQ(second["data"]["mistakeTagIds"], json({mine, foreign}));  // as sent
  EXPECT_EQ(Count("journal_review", "user_id = ?", {uid_}), 1);
  EXPECT_NE(second["data"]["reviewedAt"], first["data"]["reviewedAt"]);
  json got = Post("/reviews/get", {{"id", p.ID}});
  EXPECT_EQ(got["data"]["lessonText"], "two");
  EXPECT_EQ(got["data"]["rating"], 5);
  EXPECT_EQ(got["data"]["mistakeTagIds"], json({mine}));  // only the own tag was linked
  EXPECT_TRUE(store_.First<jt::Position>("id = ?", {p.ID})->Reviewed);

  // A trade idea is any number; deleting a position's review clears the
  // flag even when it was set by hand.
  EXPECT_EQ(Post("/reviews/save", {{"targetKind", "trade_idea"}, {"targetId", 424242}})["result"], true);
  ASSERT_EQ(Post("/positions/set-reviewed", {{"id", p.ID}, {"reviewed", true}})["result"], true);
  ASSERT_EQ(Post("/reviews/delete", {{"targetKind", "position"}, {"targetId", p.ID}})["result"], true);
  EXPECT_FALSE(store_.First<jt::Position>("id = ?", {p.ID})->Reviewed);
  EXPECT_EQ(Count("journal_review_tag", "1 = 1", {}), 0);
  EXPECT_EQ(Post("/reviews/delete", {{"targetKind", "position"}, {"targetId", p.ID}})["data"], "Review not found");
}

TEST_P(JournalPlanning, ChecklistSaveAllKeepsPlacesAndSingleItemsShowTheirText) {
  json saved = Post("/checklist/save-all", {{"items", {{{"label", " Trend up "}},
                                                        {{"label", "   "}, {"type", "number"}},
                                                        {{"label", "Size ok"}, {"required", true}, {"options", {{"max", "3"}}}}}}});
  ASSERT_EQ(saved["result"], true) << saved.dump();
  ASSERT_EQ(saved["data"].size(), 2u);
  struct Want {
    const char* label;
    int position;
    bool required;
  };
  const Want want[] = {{"Trend up", 0, false}, {"Size ok", 2, true}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(saved["data"][i]["label"], want[i].label);
    EXPECT_EQ(saved["data"][i]["position"], want[i].position);
    EXPECT_EQ(saved["data"][i]["type"], "bool");
    EXPECT_EQ(saved["data"][i]["required"], want[i].required);
    EXPECT_FALSE(saved["data"][i].contains("text"));
  }
  json created = Post("/checklist/create", {{"text", "Checked news"}, {"position", 1}});
  ASSERT_EQ(created["result"], true) << created.dump();
  json list = Get("/checklist/list");
  ASSERT_EQ(list["data"].size(), 3u);
  EXPECT_EQ(list["data"][1]["label"], "Checked news");
  // The update writes the text: the save-all item keeps showing its label.
  const std::uint64_t first = saved["data"][0]["id"];
  ASSERT_EQ(Post("/checklist/update", {{"id", first}, {"text", "changed"}, {"archived", true}})["result"], true);
  list = Get("/checklist/list");
  EXPECT_EQ(list["data"][0]["label"], "Trend up");
  EXPECT_EQ(list["data"][0]["archived"], true);
  EXPECT_EQ(Post("/checklist/update", {{"id", 999999}, {"text", "x"}})["data"], "Checklist item not found");
  // Saving again replaces every item with new IDs.
  json again = Post("/checklist/save-all", {{"items", {{{"label", "Only"}}}}});
  ASSERT_EQ(again["data"].size(), 1u);
  EXPECT_GT(again["data"][0]["id"].get<std::uint64_t>(), created["data"]["id"].get<std::uint64_t>());
  EXPECT_EQ(Count("journal_checklist_item", "user_id = ?", {uid_}), 1);
}

TEST_P(JournalPlanning, StrategiesVersionsAndEvaluations) {
  EXPECT_EQ(Get("/strategies/list")["data"], json::array());
  json s = Post("/strategies/create", {{"name", "Breakout"}, {"status", ""}, {"color", "#123"}});
  ASSERT_EQ(s["result"], true) << s.dump();
  EXPECT_EQ(s["data"]["status"], "active");
  EXPECT_EQ(s["data"]["directionPolicy"], "both");
  const std::uint64_t sid = Id(s);
  json versions = Get("/strategies/" + std::to_string(sid) + "/versions");
  ASSERT_EQ(versions["data"].size(), 1u);
  EXPECT_EQ(versions["data"][0]["version"], "v1");
  EXPECT_EQ(versions["data"][0]["effectiveFrom"], s["data"]["created"]);

  // The second version is the latest even though it is effective earlier.
  json v2 = Post("/strategy-versions/create", {{"strategyId", sid}, {"version", "v2"}, {"effectiveFrom", "2020-01-01T00:00:00Z"},
                                               {"effectiveTo", "2030-01-01T00:00:00Z"}});
  ASSERT_EQ(v2["result"], true) << v2.dump();
  json list = Get("/strategies/list");
  EXPECT_EQ(list["data"][0]["latestVersion"]["version"], "v2");
  ASSERT_EQ(Post("/strategy-versions/update", {{"id", Id(v2)}, {"version", "v2"}, {"archived", true}})["result"], true);
  auto stored = store_.First<jt::StrategyVersion>("id = ?", {Id(v2)});
  EXPECT_EQ(stored->EffectiveFrom.Unix(), At(2020, 1, 1, 0).Unix());  // kept
  EXPECT_FALSE(stored->EffectiveTo);                                  // cleared
  EXPECT_EQ(Get("/strategies/list")["data"][0]["latestVersion"]["version"], "v1");
  ASSERT_TRUE(store_.Exec("UPDATE journal_strategy_version SET archived = ? WHERE strategy_id = ?", {true, sid}).ok());
  EXPECT_TRUE(Get("/strategies/list")["data"][0]["latestVersion"].is_null());

  // Update: an empty status keeps it, no color clears it, no archived un-archives.
  ASSERT_TRUE(store_.Exec("UPDATE journal_strategy SET archived = ? WHERE id = ?", {true, sid}).ok());
  json u = Post("/strategies/update", {{"id", sid}, {"name", "Breakout 2"}, {"status", ""}});
  ASSERT_EQ(u["result"], true) << u.dump();
  EXPECT_EQ(u["data"]["status"], "active");
  EXPECT_EQ(u["data"]["color"], "");
  EXPECT_EQ(u["data"]["archived"], false);

  EXPECT_EQ(Get("/strategies/0/versions")["data"], "Missing strategy ID");
  jt::Strategy foreign{.UserID = other_, .Name = "theirs"};
  ASSERT_FALSE(store_.Insert(foreign));
  EXPECT_EQ(Get("/strategies/" + std::to_string(foreign.ID) + "/versions")["data"], "Strategy not found");

  // Evaluations: one per position, the first save's ID and creation kept.
  const auto p = AddPosition({.Symbol = "BTC-USD"});
  EXPECT_TRUE(Get("/positions/" + std::to_string(p.ID) + "/evaluation")["data"].is_null());
  EXPECT_EQ(Get("/positions/0/evaluation")["data"], "Missing position ID");
  const std::uint64_t v1 = versions["data"][0]["id"];
  EXPECT_EQ(Post("/evaluation/save", {{"positionId", p.ID}, {"strategyVersionId", v1}})["data"], "Strategy version not found");
  json e1 = Post("/evaluation/save", {{"positionId", p.ID}, {"strategyId", sid}, {"strategyVersionId", v1}, {"ruleHits", "[1]"}});
  ASSERT_EQ(e1["result"], true) << e1.dump();
  json e2 = Post("/evaluation/save", {{"positionId", p.ID}, {"ruleBreaks", "[2]"}});
  EXPECT_EQ(Id(e2), Id(e1));
  EXPECT_EQ(e2["data"]["created"], e1["data"]["created"]);
  EXPECT_EQ(e2["data"]["strategyId"], 0);
  EXPECT_EQ(e2["data"]["ruleHits"], "");
  EXPECT_EQ(Count("journal_strategy_evaluation", "position_id = ?", {p.ID}), 1);
  ASSERT_EQ(Post("/evaluation/delete", {{"positionId", p.ID}})["result"], true);
  EXPECT_EQ(Post("/evaluation/delete", {{"positionId", p.ID}})["data"], "Strategy evaluation not found");
}

TEST_P(JournalPlanning, DeletingStrategiesAndVersionsCascadesWithEventsInOrder) {
  auto sock = testsupport::BrowserSocket(server_->Port(), *client_);
  ASSERT_TRUE(sock);
  const std::uint64_t sid = Id(Post("/strategies/create", {{"name", "S"}}));
  EXPECT_EQ(NextEvents(*sock, 2), (std::vector<std::string>{"journal-strategies-updated",
                                                             "journal-strategy-versions-updated"}));
  const std::uint64_t v1 = Get("/strategies/" + std::to_string(sid) + "/versions")["data"][0]["id"];
  const global::Time before = global::Time::Now().Add(-std::chrono::seconds(1));
  json v2_made = Post("/strategy-versions/create", {{"strategyId", sid}, {"version", "v2"}});
  const std::uint64_t v2 = Id(v2_made);
  // Without effectiveFrom the version starts now.
  EXPECT_GE(store_.First<jt::StrategyVersion>("id = ?", {v2})->EffectiveFrom.Unix(), before.Unix());
  const std::uint64_t pat_v1 = Id(Post("/setup-patterns/create", {{"strategyId", sid}, {"strategyVersionId", v1}, {"name", "P1"}}));
  const std::uint64_t pat_free = Id(Post("/setup-patterns/create", {{"strategyId", sid}, {"name", "P0"}}));
  EXPECT_EQ(NextEvents(*sock, 3), (std::vector<std::string>{"journal-strategy-versions-updated",
                                                             "journal-setup-patterns-updated",
                                                             "journal-setup-patterns-updated"}));
  const auto on_v1 = AddPosition({.Symbol = "A", .StrategyID = sid, .StrategyVersionID = v1, .SetupPatternID = pat_v1});
  const auto on_v2 = AddPosition({.Symbol = "B", .StrategyID = sid, .StrategyVersionID = v2, .SetupPatternID = pat_free});
  jt::Setup setup{.UserID = uid_, .Direction = "long", .StrategyID = sid, .SetupPatternID = pat_v1};
  ASSERT_FALSE(store_.Insert(setup));

  ASSERT_EQ(Post("/strategy-versions/delete", {{"id", v1}})["result"], true);
  EXPECT_EQ(NextEvents(*sock, 3), (std::vector<std::string>{"journal-strategy-versions-updated",
                                                             "journal-setup-patterns-updated",
                                                             "journal-positions-updated"}));
  auto a = store_.First<jt::Position>("id = ?", {on_v1.ID});
  EXPECT_EQ(a->StrategyID, sid);
  EXPECT_EQ(a->StrategyVersionID, 0u);
  EXPECT_EQ(a->SetupPatternID, 0u);
  EXPECT_EQ(Count("journal_setup_pattern", "id = ?", {pat_v1}), 0);
  EXPECT_EQ(Count("journal_setup_pattern", "id = ?", {pat_free}), 1);
  EXPECT_EQ(store_.First<jt::Position>("id = ?", {on_v2.ID})->StrategyVersionID, v2);

  ASSERT_EQ(Post("/strategies/delete", {{"id", sid}})["result"], true);
  EXPECT_EQ(NextEvents(*sock, 2), (std::vector<std::string>{"journal-strategies-updated", "journal-positions-updated"}));
  auto b = store_.First<jt::Position>("id = ?", {on_v2.ID});
  EXPECT_EQ(b->StrategyID, 0u);
  EXPECT_EQ(b->StrategyVersionID, 0u);
  EXPECT_EQ(b->SetupPatternID, 0u);
  EXPECT_EQ(Count("journal_strategy_version", "strategy_id = ?", {sid}), 0);
  EXPECT_EQ(Count("journal_setup_pattern", "strategy_id = ?", {sid}), 0);
  EXPECT_EQ(store_.First<jt::Setup>("id = ?", {setup.ID})->StrategyID, sid);  // setups keep their IDs
  EXPECT_EQ(Post("/strategies/delete", {{"id", sid}})["code"], 1018);
}

TEST_P(JournalPlanning, SetupsListLinkAndPatterns) {
  const std::uint64_t t1 = AddTag(uid_, "a");
  const std::uint64_t t2 = AddTag(uid_, "b");
  const std::uint64_t t3 = AddTag(uid_, "c");
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 55; ++i) {
    json body = {{"symbol", i % 2 ? "BTC-USD" : "ETH-USD"}, {"direction", "long"}};
    if (i == 1) body["tagIds"] = {t1, t1};
    if (i == 2) body["tagIds"] = {t2};
    if (i == 3) body["tagIds"] = {t3};
    json r = Post("/setups/create", body);
    ASSERT_EQ(r["result"], true) << r.dump();
    EXPECT_EQ(r["data"]["state"], "planned");
    ids.push_back(Id(r));
  }
  jt::Setup foreign{.UserID = other_, .Symbol = "BTC-USD", .Direction = "long"};
  ASSERT_FALSE(store_.Insert(foreign));
  EXPECT_EQ(Count("journal_setup_tag", "setup_id = ?", {ids[1]}), 1);
  EXPECT_EQ(Count("journal_setup_tag", "setup_id = ?", {ids[0]}), 0);

  struct Case {
    const char* name;
    json body;
    std::int64_t total;
    std::size_t items;
  };
  const std::vector<Case> cases = {
      {"absent pageSize is 50", json::object(), 55, 50},
      {"page 0 is the first page", {{"page", 0}, {"pageSize", 0}}, 55, 50},
      {"tagIds match either", {{"tagIds", {t1, t2}}}, 2, 2},
      {"LIKE inside", {{"filterGroup", {{"filters", {{{"field", "symbol"}, {"operator", "LIKE"}, {"value", "btc"}}}}}}}, 27, 27},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json r = Post("/setups/list", c.body);
    ASSERT_EQ(r["result"], true) << r.dump().substr(0, 300);
    EXPECT_EQ(r["data"]["totalCount"], c.total);
    EXPECT_EQ(r["data"]["items"].size(), c.items);
  }
  for (const json& filter : {json{{"field", "position_id"}, {"operator", "IN"}, {"value", {1}}},
                             json{{"field", "user_id"}, {"operator", "="}, {"value", other_}}}) {
    EXPECT_EQ(Post("/setups/list", {{"filterGroup", {{"filters", {filter}}}}})["data"], "Failed to build query");
  }
  json one = Get("/setups/" + std::to_string(ids[1]));
  ASSERT_EQ(one["data"]["tags"].size(), 1u);
  EXPECT_EQ(Get("/setups/" + std::to_string(foreign.ID))["code"], 1018);
  // Update without tagIds removes the links.
  ASSERT_EQ(Post("/setups/update", {{"id", ids[1]}, {"symbol", "BTC-USD"}})["result"], true);
  EXPECT_EQ(Count("journal_setup_tag", "setup_id = ?", {ids[1]}), 0);
  EXPECT_EQ(Post("/setups/set-state", {{"id", ids[1]}, {"state", ""}})["code"], 1009);

  // Linking copies only the plan values the position lacks.
  json planned = Post("/setups/create", {{"direction", "long"}, {"plannedSL", "90"}, {"plannedTP", "120"},
                                         {"strategyId", 7}, {"plannedVariableValues", R"({"v":1})"}});
  const std::uint64_t sid = Id(planned);
  const auto bare = AddPosition({.Symbol = "X"});
  const auto own_plan = AddPosition({.Symbol = "Y", .PlannedSL = *jt::Decimal::Parse("95"), .StrategyID = 3,
                                     .ExecutionVariableValues = R"({"mine":1})"});
  struct Link {
    const jt::Position& p;
    const char* sl;
    const char* tp;
    std::uint64_t strategy;
    const char* values;
  };
  for (const Link& l : {Link{bare, "90", "120", 7, R"({"v":1})"}, Link{own_plan, "95", "120", 3, R"({"mine":1})"}}) {
    SCOPED_TRACE(l.p.Symbol);
    ASSERT_EQ(Post("/setups/link-position", {{"setupId", sid}, {"positionId", l.p.ID}})["result"], true);
    auto got = store_.First<jt::Position>("id = ?", {l.p.ID});
    EXPECT_EQ(got->SetupID, sid);
    EXPECT_EQ(got->PlannedSL.String(), l.sl);
    EXPECT_EQ(got->PlannedTP.String(), l.tp);
    EXPECT_EQ(got->StrategyID, l.strategy);
    EXPECT_EQ(got->ExecutionVariableValues, l.values);
    auto s = store_.First<jt::Setup>("id = ?", {sid});
    EXPECT_EQ(s->State, "triggered");
    EXPECT_EQ(s->PositionID, l.p.ID);
  }
  EXPECT_EQ(store_.First<jt::Position>("id = ?", {bare.ID})->SetupID, sid);  // the earlier link stays
  ASSERT_EQ(Post("/setups/set-state", {{"id", sid}, {"state", "expired"}})["result"], true);
  EXPECT_EQ(store_.First<jt::Setup>("id = ?", {sid})->PositionID, own_plan.ID);
  EXPECT_EQ(Post("/setups/link-position", {{"setupId", sid}, {"positionId", AddPosition({.UserID = other_}).ID}})["data"],
            "Position not found");
  // Another user's tag and an unknown ID are not linked to a setup.
  const std::uint64_t theirs = AddTag(other_, "theirs");
  ASSERT_EQ(Post("/setups/set-tags", {{"id", sid}, {"tagIds", {theirs, t2, 999999}}})["result"], true);
  EXPECT_EQ(Count("journal_setup_tag", "setup_id = ?", {sid}), 1);
  EXPECT_EQ(Count("journal_setup_tag", "setup_id = ? AND tag_id = ?", {sid, t2}), 1);
  ASSERT_EQ(Post("/setups/set-tags", {{"id", sid}, {"tagIds", {t1}}})["result"], true);
  ASSERT_EQ(Post("/setups/delete", {{"id", sid}})["result"], true);
  auto y = store_.First<jt::Position>("id = ?", {own_plan.ID});
  EXPECT_EQ(y->SetupID, 0u);
  EXPECT_EQ(y->PlannedTP.String(), "120");  // copied values stay
  EXPECT_EQ(Count("journal_setup_tag", "setup_id = ?", {sid}), 0);

  // Patterns.
  const std::uint64_t strategy = Id(Post("/strategies/create", {{"name", "S"}}));
  const std::uint64_t other_strategy = Id(Post("/strategies/create", {{"name", "T"}}));
  const std::uint64_t other_version =
      Get("/strategies/" + std::to_string(other_strategy) + "/versions")["data"][0]["id"];
  const std::uint64_t version = Get("/strategies/" + std::to_string(strategy) + "/versions")["data"][0]["id"];
  json pat = Post("/setup-patterns/create", {{"strategyId", strategy}, {"strategyVersionId", version}, {"name", "Flag"}});
  ASSERT_EQ(pat["result"], true) << pat.dump();
  EXPECT_EQ(pat["data"]["direction"], "both");
  EXPECT_EQ(pat["data"]["active"], true);
  EXPECT_EQ(Post("/setup-patterns/update", {{"id", Id(pat)}, {"name", "Flag"}, {"strategyVersionId", other_version}})["data"],
            "Strategy version not found");
  json detached = Post("/setup-patterns/update", {{"id", Id(pat)}, {"name", "Flag"}, {"active", true}});
  EXPECT_EQ(detached["data"]["strategyVersionId"], 0);
  const auto carrier = AddPosition({.Symbol = "Z", .SetupPatternID = Id(pat)});
  jt::Setup naming{.UserID = uid_, .Direction = "long", .SetupPatternID = Id(pat)};
  ASSERT_FALSE(store_.Insert(naming));
  ASSERT_EQ(Post("/setup-patterns/delete", {{"id", Id(pat)}})["result"], true);
  EXPECT_EQ(store_.First<jt::Position>("id = ?", {carrier.ID})->SetupPatternID, 0u);
  EXPECT_EQ(store_.First<jt::Setup>("id = ?", {naming.ID})->SetupPatternID, Id(pat));
  EXPECT_EQ(Get("/strategies/0/patterns")["data"], "Missing strategy ID");
}

// The list's pages: newest first with the ID breaking ties, a chosen
// order, windows past the end and above the cap, each item the setup's own
// fields beside its tags.
TEST_P(JournalPlanning, SetupsListPagesInOrderWithTheirTags) {
  auto add = [&](const char* symbol, int day) {
    jt::Setup s{.UserID = uid_, .Symbol = symbol, .Direction = "long", .Created = At(2024, 5, day, 9),
                .Updated = At(2024, 5, day, 9)};
    EXPECT_FALSE(store_.Insert(s));
    return s.ID;
  };
  const std::uint64_t eth = add("ETH-USD", 1);
  const std::uint64_t btc = add("BTC-USD", 2);
  const std::uint64_t sol = add("SOL-USD", 2);  // created with btc: the higher ID comes first
  const std::uint64_t ada = add("ADA-USD", 3);
  jt::Setup foreign{.UserID = other_, .Symbol = "AAA-USD", .Direction = "long", .Created = At(2024, 5, 4, 9)};
  ASSERT_FALSE(store_.Insert(foreign));
  const std::uint64_t tag = AddTag(uid_, "breakout");
  jt::SetupTag link{.SetupID = sol, .TagID = tag};
  ASSERT_FALSE(store_.Insert(link));

  struct Case {
    const char* name;
    json body;
    std::vector<std::uint64_t> ids;
    int page;
    int page_size;
  };
  const std::vector<Case> cases = {
      {"newest first", json::object(), {ada, sol, btc, eth}, 1, 50},
      {"by symbol", {{"orderBy", "symbol"}, {"orderDir", "asc"}}, {ada, btc, eth, sol}, 1, 50},
      {"the second page", {{"orderBy", "symbol"}, {"orderDir", "asc"}, {"page", 2}, {"pageSize", 2}}, {eth, sol}, 2, 2},
      {"past the last row", {{"page", 3}, {"pageSize", 2}}, {}, 3, 2},
      {"a size above the cap", {{"pageSize", 5000}}, {ada, sol, btc, eth}, 1, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json r = Post("/setups/list", c.body);
    ASSERT_EQ(r["result"], true) << r.dump().substr(0, 300);
    EXPECT_EQ(r["data"]["totalCount"], 4);
    EXPECT_EQ(r["data"]["page"], c.page);
    EXPECT_EQ(r["data"]["pageSize"], c.page_size);
    std::vector<std::uint64_t> got;
    for (const json& item : r["data"]["items"]) got.push_back(item["id"].get<std::uint64_t>());
    EXPECT_EQ(got, c.ids);
  }

  json all = Post("/setups/list", json::object());
  ASSERT_EQ(all["data"]["items"].size(), 4u);
  const json& tagged = all["data"]["items"][1];
  EXPECT_EQ(tagged["id"], sol);
  EXPECT_EQ(tagged["symbol"], "SOL-USD");
  EXPECT_EQ(tagged["state"], "planned");
  ASSERT_EQ(tagged["tags"].size(), 1u);
  EXPECT_EQ(tagged["tags"][0]["id"], tag);
  EXPECT_EQ(tagged["tags"][0]["name"], "breakout");

  // The order is checked with the filters, before anything is read.
  json refused = Post("/setups/list", {{"orderBy", "user_id"}});
  EXPECT_EQ(refused["code"], 1000);
  EXPECT_EQ(refused["data"], "Failed to build query");
}

// Every write to a setup reaches the user's own setups alone: another
// user's is "Setup not found" (1018) and stays as it was, its tag links
// too. On the user's own setup each write stamps the time of the change,
// and the tag writes keep the user's own tags, each once, in place of the
// old links.
TEST_P(JournalPlanning, SetupWritesChangeOnlyTheUsersOwnSetups) {
  const global::Time long_ago = At(2024, 5, 1, 9);
  const auto their_position = AddPosition({.UserID = other_, .Symbol = "ETH-USD"});
  jt::Setup theirs{.UserID = other_, .State = "triggered", .Symbol = "ETH-USD", .Direction = "long",
                   .PositionID = their_position.ID, .Created = long_ago, .Updated = long_ago};
  ASSERT_FALSE(store_.Insert(theirs));
  const std::uint64_t their_tag = AddTag(other_, "theirs");
  jt::SetupTag their_link{.SetupID = theirs.ID, .TagID = their_tag};
  ASSERT_FALSE(store_.Insert(their_link));
  const std::uint64_t t1 = AddTag(uid_, "one");
  const std::uint64_t t2 = AddTag(uid_, "two");
  const auto mine = AddPosition({.Symbol = "BTC-USD"});

  struct Write {
    const char* route;
    json body;
  };
  const std::vector<Write> writes = {
      {"/setups/update", {{"id", theirs.ID}, {"symbol", "BTC-USD"}, {"tagIds", {t1}}}},
      {"/setups/set-state", {{"id", theirs.ID}, {"state", "cancelled"}}},
      {"/setups/set-tags", {{"id", theirs.ID}, {"tagIds", {t1}}}},
      {"/setups/link-position", {{"setupId", theirs.ID}, {"positionId", mine.ID}}},
      {"/setups/unlink-position", {{"setupId", theirs.ID}}},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.route);
    json r = Post(w.route, w.body);
    EXPECT_EQ(r["code"], 1018) << r;
    EXPECT_EQ(r["data"], "Setup not found") << r;
    auto stored = store_.First<jt::Setup>("id = ?", {theirs.ID});
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->Symbol, "ETH-USD");
    EXPECT_EQ(stored->State, "triggered");
    EXPECT_EQ(stored->PositionID, their_position.ID);
    EXPECT_TRUE(stored->Updated.Equal(long_ago)) << stored->Updated;
    EXPECT_EQ(Count("journal_setup_tag", "setup_id = ?", {theirs.ID}), 1);
    EXPECT_EQ(Count("journal_setup_tag", "setup_id = ? AND tag_id = ?", {theirs.ID, their_tag}), 1);
  }
  EXPECT_EQ(store_.First<jt::Position>("id = ?", {mine.ID})->SetupID, 0u);

  jt::Setup own{.UserID = uid_, .Symbol = "SOL-USD", .Direction = "long", .Created = long_ago, .Updated = long_ago};
  ASSERT_FALSE(store_.Insert(own));
  struct Own {
    const char* route;
    json body;
    std::vector<std::uint64_t> tags;  // the links the setup has afterwards
  };
  const std::vector<Own> own_writes = {
      {"/setups/set-tags", {{"id", own.ID}, {"tagIds", {t2, t1, t2, their_tag, 999999}}}, {t1, t2}},
      {"/setups/update", {{"id", own.ID}, {"symbol", "SOL-USD"}, {"tagIds", {t2, t2}}}, {t2}},
      {"/setups/set-state", {{"id", own.ID}, {"state", "cancelled"}}, {t2}},
      {"/setups/set-tags", {{"id", own.ID}, {"tagIds", json::array()}}, {}},
  };
  for (const Own& w : own_writes) {
    SCOPED_TRACE(w.route);
    auto before = store_.First<jt::Setup>("id = ?", {own.ID});
    ASSERT_TRUE(before.ok());
    json r = Post(w.route, w.body);
    ASSERT_EQ(r["result"], true) << r;
    std::vector<std::uint64_t> linked;
    auto links = store_.Find<jt::SetupTag>("setup_id = ?", {own.ID}, {.order = "tag_id ASC"});
    ASSERT_TRUE(links.ok());
    for (const auto& l : *links) linked.push_back(l.TagID);
    EXPECT_EQ(linked, w.tags);
    auto stored = store_.First<jt::Setup>("id = ?", {own.ID});
    ASSERT_TRUE(stored.ok());
    // The tag write alone leaves the setup's own row as it was.
    if (std::string_view(w.route) == "/setups/set-tags") {
      EXPECT_TRUE(stored->Updated.Equal(before->Updated)) << stored->Updated << " was " << before->Updated;
    } else {
      EXPECT_TRUE(stored->Updated.After(long_ago)) << stored->Updated;
    }
  }
  EXPECT_EQ(store_.First<jt::Setup>("id = ?", {own.ID})->State, "cancelled");
}

TEST_P(JournalPlanning, TheSweepExpiresPlannedSetupsAtTheirTimeAndTellsTheirOwners) {
  const global::Time now = At(2024, 6, 1, 12);
  struct Row {
    const char* name;
    std::uint64_t user;
    const char* state;
    std::optional<global::Time> expires;
    const char* after;
  };
  const std::vector<Row> rows = {
      {"exactly at its time", uid_, "planned", now, "expired"},
      {"a second later", uid_, "planned", now.Add(std::chrono::seconds(1)), "planned"},
      {"long past", other_, "planned", At(2020, 1, 1, 0), "expired"},
      {"triggered stays", uid_, "triggered", At(2020, 1, 1, 0), "triggered"},
      {"no expiry", uid_, "planned", std::nullopt, "planned"},
  };
  std::vector<std::uint64_t> ids;
  for (const Row& r : rows) {
    jt::Setup s{.UserID = r.user, .State = r.state, .Direction = "long", .ExpiresAt = r.expires};
    ASSERT_FALSE(store_.Insert(s));
    ids.push_back(s.ID);
  }
  auto sock = testsupport::BrowserSocket(server_->Port(), *client_);
  ASSERT_TRUE(sock);
  ASSERT_FALSE(journal::RunSetupExpirySweep(context::Context(), store_, now));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(store_.First<jt::Setup>("id = ?", {ids[i]})->State, rows[i].after) << rows[i].name;
  }
  EXPECT_EQ(testsupport::NextPush(*sock, "journal-setups-updated"), "null");

  // Unlinking the triggered one makes it planned; the next sweep expires it.
  ASSERT_EQ(Post("/setups/unlink-position", {{"setupId", ids[3]}})["result"], true);
  EXPECT_EQ(NextEvents(*sock, 2), (std::vector<std::string>{"journal-setups-updated", "journal-positions-updated"}));
  ASSERT_FALSE(journal::RunSetupExpirySweep(context::Context(), store_, now));
  EXPECT_EQ(store_.First<jt::Setup>("id = ?", {ids[3]})->State, "expired");
  EXPECT_EQ(testsupport::NextPush(*sock, "journal-setups-updated"), "null");

  // Nothing overdue: nothing written, nothing pushed.
  ASSERT_TRUE(store_.Exec("UPDATE journal_setup SET updated = ?", {At(2000, 1, 1, 0)}).ok());
  ASSERT_FALSE(journal::RunSetupExpirySweep(context::Context(), store_, now));
  EXPECT_EQ(Count("journal_setup", "updated != ?", {At(2000, 1, 1, 0)}), 0);
  auto quiet = sock->Receive(std::chrono::milliseconds(300));
  EXPECT_FALSE(quiet.ok() && quiet->data.find("journal-setups-updated") != std::string::npos);

  // The task is registered at start: every 600 seconds, locking, at once.
  auto task = db::MainDB().Query("SELECT name, cron_pattern, use_locking, immediate FROM tasks WHERE id = ?",
                                 {"journal-setup-expiry-sweep"});
  ASSERT_TRUE(task.ok()) << task.error().Text();
  ASSERT_EQ(task->size(), 1u);
  EXPECT_EQ(task->rows[0][0].Text(), "Journal: Setup Expiry Sweep");
  EXPECT_EQ(task->rows[0][1].Text(), "interval:10m0s");
  EXPECT_TRUE(task->rows[0][2].Bool());
  EXPECT_TRUE(task->rows[0][3].Bool());
}

TEST_P(JournalPlanning, WhatAUserCreatesIsCapped) {
  // Rows up to one below each cap are written straight into the store.
  std::vector<jt::SavedView> views;
  for (int i = 0; i < 199; ++i) views.push_back({.UserID = uid_, .Name = "v" + std::to_string(i)});
  ASSERT_FALSE(store_.InsertMany(views));
  std::vector<jt::Strategy> strategies(499, jt::Strategy{.UserID = uid_, .Name = "s"});
  ASSERT_FALSE(store_.InsertMany(strategies));
  std::vector<jt::Setup> setups(9999, jt::Setup{.UserID = uid_, .Direction = "long"});
  ASSERT_FALSE(store_.InsertMany(setups));
  // Another user's rows do not count.
  std::vector<jt::Setup> theirs(10, jt::Setup{.UserID = other_, .Direction = "long"});
  ASSERT_FALSE(store_.InsertMany(theirs));
  struct Cap {
    const char* route;
    json body;
    const char* refusal;
    const char* table;
    std::int64_t cap;
  };
  const std::vector<Cap> caps = {
      {"/saved-views/create", {{"name", "last"}}, "At most 200 saved views", "journal_saved_view", 200},
      {"/strategies/create", {{"name", "last"}}, "At most 500 strategies", "journal_strategy", 500},
      {"/setups/create", {{"direction", "long"}}, "At most 10000 setups", "journal_setup", 10000},
  };
  for (const Cap& c : caps) {
    SCOPED_TRACE(c.route);
    json body = c.body;
    ASSERT_EQ(Post(c.route, body)["result"], true);
    body["name"] = "one more";
    json refused = Post(c.route, body);
    EXPECT_EQ(refused["code"], 1009);
    EXPECT_EQ(refused["data"], c.refusal);
    EXPECT_EQ(Count(c.table, "user_id = ?", {uid_}), c.cap);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, JournalPlanning, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
