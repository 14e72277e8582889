// The journal in the running test edition, on SQLite and PostgreSQL:
// enabling seeds the mistake tags and execution variables once, tags and
// variables over HTTP, hand-entered trades, the purge of one user's
// journal, and a leftover journal.db moved into PostgreSQL once.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "apps/journal/journal.hpp"
#include "apps/journal/types/records.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "served_fixture.hpp"
#include "support/pg_database.hpp"
#include "support/running_server.hpp"
#include "testedition/testedition.hpp"

namespace {

using nlohmann::json;
using testsupport::RawResponse;
namespace fs = std::filesystem;
namespace jt = journal::types;

using journaltest::Body;
using journaltest::JournalServed;

TEST_P(JournalServed, EnablingSeedsTagsAndVariablesOnce) {
  ASSERT_EQ(Disable()["result"], true);
  ASSERT_EQ(Enable()["result"], true);
  auto tags = store_.Find<jt::Tag>("user_id = ?", {uid_}, {.order = "id ASC"});
  ASSERT_TRUE(tags.ok());
  ASSERT_EQ(tags->size(), journal::MistakeTags().size());
  ASSERT_EQ(tags->size(), 11u);
  for (std::size_t i = 0; i < tags->size(); ++i) {
    EXPECT_EQ((*tags)[i].Name, journal::MistakeTags()[i].name);
    EXPECT_EQ((*tags)[i].Color, journal::MistakeTags()[i].color);
    EXPECT_EQ((*tags)[i].Category, "mistake");
  }
  EXPECT_EQ(tags->front().Name, "FOMO");
  EXPECT_EQ(tags->back().Name, "Overtraded");

  json list = Get("/execution-variables/list");
  ASSERT_EQ(list["result"], true) << list.dump();
  ASSERT_EQ(list["data"].size(), 9u);
  const json& regime = list["data"][2];
  EXPECT_EQ(regime["key"], "duration_of_regime");
  EXPECT_EQ(regime["options"][1]["label"], "2\xE2\x80\x93" "4 hrs");  // en dash
  EXPECT_EQ(regime["analyticsRoles"], json::parse(R"(["filter","group_by","heatmap"])"));
  EXPECT_EQ(list["data"][3]["key"], "early_exit");
  EXPECT_TRUE(list["data"][3]["options"].is_null());
  EXPECT_EQ(list["data"][3]["analyticsRoles"], json::parse(R"(["filter"])"));
  EXPECT_EQ(list["data"][6]["key"], "followed_plan");
  EXPECT_TRUE(list["data"][6]["options"].is_null());
  EXPECT_TRUE(list["data"][6]["analyticsRoles"].is_null());
  EXPECT_EQ(list["data"][7]["label"], "Adherence Score (0\xE2\x80\x93" "100)");

  // One archived definition and one re-categorised mistake tag keep the
  // defaults away; deleting every mistake tag brings the set back.
  ASSERT_TRUE(store_.Exec("DELETE FROM journal_execution_variable WHERE user_id = ? AND key <> ?",
                          {uid_, std::string("volume")}).ok());
  ASSERT_TRUE(store_.Exec("UPDATE journal_execution_variable SET archived = ? WHERE user_id = ?", {true, uid_}).ok());
  ASSERT_TRUE(store_.Exec("DELETE FROM journal_tag WHERE user_id = ? AND name <> ?", {uid_, std::string("FOMO")}).ok());
  ASSERT_EQ(Disable()["result"], true);
  ASSERT_EQ(Enable()["result"], true);
  EXPECT_EQ(Count("journal_execution_variable", "user_id = ?", {uid_}), 1);
  EXPECT_EQ(Count("journal_tag", "user_id = ?", {uid_}), 1);
  ASSERT_TRUE(store_.Exec("UPDATE journal_tag SET category = '' WHERE user_id = ?", {uid_}).ok());
  ASSERT_EQ(Disable()["result"], true);
  ASSERT_EQ(Enable()["result"], true);
  EXPECT_EQ(Count("journal_tag", "user_id = ?", {uid_}), 12);
}

TEST_P(JournalServed, TagsAreTheUsersOwn) {
  json made = Post("/tags/create", {{"name", "Breakout"}, {"color", "#123456"}, {"category", "setup"}});
  ASSERT_EQ(made["result"], true) << made.dump();
  const std::uint64_t id = made["data"]["id"];
  EXPECT_EQ(Post("/tags/create", {{"name", ""}})["code"], 1009);
  // Archived tags come after the active ones; the category filter narrows.
  ASSERT_EQ(Post("/tags/update", {{"id", id}, {"name", "Breakout"}, {"archived", true}})["result"], true);
  json all = Post("/tags/list", json::object());
  ASSERT_EQ(all["data"].size(), 12u);
  EXPECT_EQ(all["data"].back()["name"], "Breakout");
  EXPECT_EQ(all["data"].back()["category"], "");  // absent category clears it
  EXPECT_EQ(Post("/tags/list", {{"category", "mistake"}})["data"].size(), 11u);
  // Another user's tag is not found.
  jt::Tag other{.UserID = uid_ + 1000, .Name = "theirs"};
  ASSERT_FALSE(store_.Insert(other));
  EXPECT_EQ(Post("/tags/update", {{"id", other.ID}, {"name", "mine"}})["code"], 1018);
  EXPECT_EQ(Post("/tags/delete", {{"id", other.ID}})["code"], 1018);
  // Deleting removes position and review links, not setup links.
  jt::PositionTag pt{.PositionID = 1, .TagID = id};
  jt::ReviewTag rt{.ReviewID = 1, .TagID = id};
  jt::SetupTag st{.SetupID = 1, .TagID = id};
  ASSERT_FALSE(store_.Insert(pt));
  ASSERT_FALSE(store_.Insert(rt));
  ASSERT_FALSE(store_.Insert(st));
  ASSERT_EQ(Post("/tags/delete", {{"id", id}})["result"], true);
  EXPECT_EQ(Count("journal_position_tag", "tag_id = ?", {id}), 0);
  EXPECT_EQ(Count("journal_review_tag", "tag_id = ?", {id}), 0);
  EXPECT_EQ(Count("journal_setup_tag", "tag_id = ?", {id}), 1);
  EXPECT_EQ(Count("journal_tag", "id = ?", {other.ID}), 1);
}

TEST_P(JournalServed, ExecutionVariableUpdatesKeepOnlyWhatTheRulesKeep) {
  json made = Post("/execution-variables/create",
                   {{"scope", "global"}, {"key", "volume"}, {"label", "A second volume"}, {"inputType", "enum"},
                    {"captureOn", "review"}, {"options", {{{"value", "x"}, {"label", "X"}}}}, {"sortOrder", 2}});
  ASSERT_EQ(made["result"], true) << made.dump();  // a repeated key is allowed
  const std::uint64_t id = made["data"]["id"];
  json list = Get("/execution-variables/list");
  // Same sort order: by label.
  EXPECT_EQ(list["data"][1]["label"], "A second volume");
  EXPECT_EQ(list["data"][2]["label"], "Volume");
  json upd = Post("/execution-variables/update", {{"id", id}, {"label", "Renamed"}, {"inputType", ""}});
  ASSERT_EQ(upd["result"], true) << upd.dump();
  EXPECT_EQ(upd["data"]["inputType"], "enum");
  EXPECT_EQ(upd["data"]["captureOn"], "review");
  EXPECT_TRUE(upd["data"]["options"].is_null());
  EXPECT_EQ(upd["data"]["key"], "volume");
  jt::ExecutionVariableDefinition other{.UserID = uid_ + 1000, .Scope = "global", .Key = "k", .Label = "l",
                                        .InputType = "text", .CaptureOn = "review"};
  ASSERT_FALSE(store_.Insert(other));
  EXPECT_EQ(Post("/execution-variables/update", {{"id", other.ID}, {"label", "x"}})["code"], 1018);
  EXPECT_EQ(Post("/execution-variables/delete", {{"id", other.ID}})["code"], 1018);
  ASSERT_EQ(Post("/execution-variables/delete", {{"id", id}})["result"], true);
  EXPECT_EQ(Get("/execution-variables/list")["data"].size(), 9u);
}

TEST_P(JournalServed, ACreateMustNameWhatAnUpdateMayLeaveOut) {
  const json full = {
      {"scope", "global"}, {"key", "k"}, {"label", "L"}, {"inputType", "text"}, {"captureOn", "review"}};
  for (const char* left_out : {"scope", "key", "label", "inputType", "captureOn"}) {
    SCOPED_TRACE(left_out);
    json body = full;
    body.erase(left_out);
    EXPECT_EQ(Post("/execution-variables/create", body)["code"], 1009);
  }
  json made = Post("/execution-variables/create", full);
  ASSERT_EQ(made["result"], true) << made.dump();
  const std::uint64_t id = made["data"]["id"];
  EXPECT_EQ(Post("/execution-variables/update", {{"label", "L"}})["code"], 1009);
  EXPECT_EQ(Post("/execution-variables/update", {{"id", id}})["code"], 1009);
  json upd = Post("/execution-variables/update", {{"id", id}, {"label", "M"}, {"archived", true}});
  ASSERT_EQ(upd["result"], true) << upd.dump();
  EXPECT_EQ(upd["data"]["archived"], true);
  EXPECT_EQ(upd["data"]["captureOn"], "review");
}

json Fill(const char* side, const char* amount, const char* price, const char* fee, const char* at) {
  return {{"side", side}, {"amount", amount}, {"price", price}, {"fee", fee}, {"executedAt", at}};
}

TEST_P(JournalServed, ManualPositionsComputeFromTheirFills) {
  struct Case {
    std::string name;
    json body;
    std::string status, qty, avg_entry, avg_exit, pnl;
  };
  const json round = json::array({Fill("buy", "2", "100", "1", "2024-03-01T10:00:00Z"),
                                  Fill("sell", "2", "110", "1", "2024-03-01T12:00:00Z")});
  const std::vector<Case> cases = {
      {"long round trip", {{"direction", "long"}, {"fills", round}}, "closed", "0", "100", "110", "18"},
      {"short takes the sell as entry", {{"direction", "short"}, {"fills", round}}, "closed", "0", "110", "100",
       "18"},
      {"partly closed stays open",
       {{"direction", "long"},
        {"fills", {Fill("buy", "2", "100", "", "2024-03-01T10:00:00Z"), Fill("sell", "1", "110", "abc", "2024-03-01T11:00:00Z")}}},
       "open", "1", "100", "110", "0"},
      {"only exits", {{"direction", "long"}, {"fills", {Fill("sell", "1", "110", "", "2024-03-01T11:00:00Z")}}},
       "open", "0", "0", "110", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json body = c.body;
    body["accountLabel"] = "Manual";
    body["symbol"] = "BTC-USD";
    body["plannedSL"] = "not a number";
    json r = Post("/positions/manual-create", body);
    ASSERT_EQ(r["result"], true) << r.dump();
    const json& p = r["data"];
    EXPECT_EQ(p["status"], c.status);
    EXPECT_EQ(p["qtyTotal"], c.qty);
    EXPECT_EQ(p["avgEntry"], c.avg_entry);
    EXPECT_EQ(p["avgExit"], c.avg_exit);
    EXPECT_EQ(p["realizedPnLQuote"], c.pnl);
    EXPECT_EQ(p["assetType"], "spot");
    EXPECT_EQ(p["manual"], true);
    EXPECT_EQ(p["plannedSL"], "0");
    EXPECT_EQ(p.contains("closedAt"), c.status == "closed");
    EXPECT_EQ(p["aggregationKey"].get<std::string>().rfind("manual:", 0), 0u);
    const std::uint64_t id = p["id"];
    EXPECT_EQ(Count("journal_execution", "position_id = ? AND manual = ? AND user_id = ?", {id, true, uid_}),
              static_cast<std::int64_t>(body["fills"].size()));
  }
  // Fills out of time order: opened at the earliest, closed at the last
  // fill of the list, which is neither the earliest nor the latest.
  json r = Post("/positions/manual-create",
                {{"accountLabel", "Manual"}, {"symbol", "ETH-USD"}, {"direction", "long"},
                 {"fills", {Fill("sell", "1", "110", "", "2024-03-02T12:00:00Z"),
                            Fill("buy", "0.5", "100", "", "2024-03-02T09:00:00Z"),
                            Fill("buy", "0.5", "100", "", "2024-03-02T10:00:00Z")}}});
  ASSERT_EQ(r["result"], true) << r.dump();
  EXPECT_EQ(r["data"]["status"], "closed");
  EXPECT_EQ(r["data"]["closedAt"], "2024-03-02T10:00:00Z");
  auto stored = store_.First<jt::Position>("id = ?", {r["data"]["id"].get<std::uint64_t>()});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->OpenedAt.Unix(), global::Time::Date(2024, 3, 2, 9, 0, 0, 0, global::Location::UTC()).Unix());
  ASSERT_TRUE(stored->ClosedAt);
  EXPECT_EQ(stored->ClosedAt->Unix(), global::Time::Date(2024, 3, 2, 10, 0, 0, 0, global::Location::UTC()).Unix());

  const std::int64_t before = Count("journal_position", "user_id = ?", {uid_});
  json spot = Post("/positions/manual-create", {{"accountLabel", "M"}, {"symbol", "X"}, {"direction", "long"},
                                                {"assetType", "SPOT"}, {"fills", round}});
  EXPECT_EQ(spot["code"], 1009);
  EXPECT_EQ(spot["data"], "Unknown asset type") << spot.dump();
  json bad = Post("/positions/manual-create",
                  {{"accountLabel", "M"}, {"symbol", "X"}, {"direction", "long"},
                   {"fills", {Fill("buy", "1", "100", "", "2024-03-01T10:00:00Z"), Fill("sell", "abc", "1", "", "2024-03-01T10:00:00Z")}}});
  EXPECT_EQ(bad["code"], 1009);
  EXPECT_EQ(bad["data"], "invalid fill amount: abc") << bad.dump();
  for (const char* amount : {"-1", "-0.5", "-1e-8"}) {
    SCOPED_TRACE(amount);
    json negative = Post("/positions/manual-create",
                         {{"accountLabel", "M"}, {"symbol", "X"}, {"direction", "long"},
                          {"fills", {Fill("buy", "2", "100", "", "2024-03-01T10:00:00Z"),
                                     Fill("buy", amount, "100", "", "2024-03-01T11:00:00Z")}}});
    EXPECT_EQ(negative["code"], 1009);
    EXPECT_EQ(negative["data"], std::string("invalid fill amount: ") + amount) << negative.dump();
  }
  EXPECT_EQ(Post("/positions/manual-create", {{"accountLabel", "M"}, {"symbol", "X"}, {"direction", "up"}, {"fills", round}})["code"], 1009);
  EXPECT_EQ(Post("/positions/manual-create", {{"accountLabel", "M"}, {"symbol", "X"}, {"direction", "long"}, {"fills", json::array()}})["code"], 1009);
  EXPECT_EQ(Count("journal_position", "user_id = ?", {uid_}), before);
}

TEST_P(JournalServed, PurgeRemovesOnlyThatUsersJournal) {
  const std::uint64_t other = uid_ + 1000;
  for (std::uint64_t u : {uid_, other}) {
    jt::Position p{.UserID = u, .Symbol = "BTC-USD"};
    ASSERT_FALSE(store_.Insert(p));
    jt::PositionTag pt{.PositionID = p.ID, .TagID = 1};
    ASSERT_FALSE(store_.Insert(pt));
    jt::Execution e{.UserID = u, .Symbol = "BTC-USD", .PositionID = p.ID};
    ASSERT_FALSE(store_.Insert(e));
    jt::Review rv{.UserID = u, .TargetKind = "position", .TargetID = p.ID};
    ASSERT_FALSE(store_.Insert(rv));
    jt::ReviewTag rt{.ReviewID = rv.ID, .TagID = 1};
    ASSERT_FALSE(store_.Insert(rt));
    jt::SavedView v{.UserID = u, .Name = "mine"};
    ASSERT_FALSE(store_.Insert(v));
  }
  // Image files go with their rows, but only from beneath the screenshot root.
  const fs::path shots = server_->Dir() / "appdata" / "brimel_journal" / "screenshots";
  const fs::path outside = dir_ / "outside.png";
  for (const fs::path& f : {shots / "a.png", shots / "a_thumb.png", outside}) {
    std::ofstream(f) << "png";
  }
  jt::Screenshot mine{.UserID = uid_, .AttachedKind = "position", .Path = "a.png", .ThumbnailPath = "a_thumb.png"};
  jt::Screenshot escape{.UserID = uid_, .AttachedKind = "position", .Path = "../../../outside.png",
                        .ThumbnailPath = outside.string()};
  ASSERT_FALSE(store_.Insert(mine));
  ASSERT_FALSE(store_.Insert(escape));
  jt::SyncAccount acct{.UserID = uid_, .ConnectionID = 5, .Account = "Main"};
  ASSERT_FALSE(store_.Insert(acct));
  jt::OrderEvent oe{.UserID = uid_, .ConnectionID = 5, .OrderID = "o1"};
  ASSERT_FALSE(store_.Insert(oe));

  for (int round = 0; round < 2; ++round) {  // again on an empty journal
    events::Default().Publish(events::SettingChanged{.Key = "brimel_journal.purgeAllData", .User = {.ID = uid_}});
    for (const char* t : {"journal_position", "journal_execution", "journal_review", "journal_saved_view",
                          "journal_tag", "journal_execution_variable"}) {
      EXPECT_EQ(Count(t, "user_id = ?", {uid_}), 0) << t;
    }
    EXPECT_EQ(Count("journal_position", "user_id = ?", {other}), 1);
    EXPECT_EQ(Count("journal_execution", "user_id = ?", {other}), 1);
    EXPECT_EQ(Count("journal_saved_view", "user_id = ?", {other}), 1);
    EXPECT_EQ(Count("journal_position_tag", "1 = 1", {}), 1);
    EXPECT_EQ(Count("journal_review_tag", "1 = 1", {}), 1);
    EXPECT_EQ(Count("journal_sync_account", "user_id = ?", {uid_}), 1);
    EXPECT_EQ(Count("journal_order_event", "user_id = ?", {uid_}), 1);
    EXPECT_EQ(Count("journal_screenshot", "user_id = ?", {uid_}), 0);
    EXPECT_FALSE(fs::exists(shots / "a.png"));
    EXPECT_FALSE(fs::exists(shots / "a_thumb.png"));
    EXPECT_TRUE(fs::exists(outside));
  }
  // Another key does nothing.
  jt::Tag t{.UserID = uid_, .Name = "kept"};
  ASSERT_FALSE(store_.Insert(t));
  events::Default().Publish(events::SettingChanged{.Key = "brimel_journal.maxRating", .User = {.ID = uid_}});
  EXPECT_EQ(Count("journal_tag", "user_id = ?", {uid_}), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, JournalServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

// A store file left from a SQLite run is imported once into the empty
// PostgreSQL tables and set aside; on SQLite it is the store itself.
class JournalLegacyStore : public JournalServed {
 protected:
  void BeforeStart(const fs::path& dir) override {
    const fs::path app = dir / "appdata" / "brimel_journal";
    fs::create_directories(app);
    auto h = db::Open({.dialect = db::Dialect::kSQLite, .dsn = (app / "journal.db").string()});
    ASSERT_TRUE(h.ok());
    journal::CreateTables(*h);
    jt::Execution e{.UserID = 1, .TxID = "old-1", .Symbol = "legacy"};
    ASSERT_FALSE(h->Insert(e));
    h->Close();
  }
};

TEST_P(JournalLegacyStore, ALeftoverFileIsImportedOnceIntoPostgres) {
  auto e = store_.First<jt::Execution>("tx_id = ?", {std::string("old-1")});
  ASSERT_TRUE(e.ok()) << e.error().Text();
  EXPECT_EQ(e->Symbol, "legacy");
  const fs::path file = server_->Dir() / "appdata" / "brimel_journal" / "journal.db";
  if (GetParam() == db::Dialect::kPostgres) {
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(file.string() + ".imported"));
    jt::Execution next{.UserID = 1, .TxID = "new-1"};
    ASSERT_FALSE(store_.Insert(next));
    EXPECT_GT(next.ID, e->ID);
    // The trade-ID index came after the import.
    jt::Execution dup{.UserID = 1, .TxID = "old-1"};
    EXPECT_TRUE(store_.Insert(dup));
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, JournalLegacyStore, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
