// The AI scope routes on a running server, on SQLite and on PostgreSQL: a
// new user's rows, the tool choices, deleting, a race of two upserts, and
// what the data-source start-up step leaves in the database.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aichat/compat.hpp"
#include "aichat/registry.hpp"
#include "aichat/scope_routes.hpp"
#include "aichat/scopes.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "global/json.hpp"
#include "support/served_edition.hpp"

namespace {

using testsupport::RawClient;
using testsupport::RawResponse;

json::Value Data(const RawResponse& res) {
  auto doc = json::Parse(res.body);
  EXPECT_TRUE(doc.ok()) << res.body;
  return doc.ok() ? (*doc)["data"] : json::Value();
}

bool IsCreateFailure(const RawResponse& res) {
  return res.body == R"({"result":false,"data":"Failed to create scope","code":1000})";
}

// The core program in this process on a fresh database of the test's
// dialect, with the AI registry and the compatibility surface of its own.
// The database is made first, so that a test can lay down rows before the
// server starts.
class ScopeRoutesTest : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    change_program_ = [](server::Program) { return server::Program{}; };
    PrepareEdition("aichat");
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string dsn = GetParam() == db::Dialect::kPostgres ? PgDSN() : (dir_ / "terminal.db").string();
    auto h = db::Open({.dialect = GetParam(), .dsn = dsn});
    ASSERT_TRUE(h.ok()) << h.error().Text();
    h_ = *h;
  }

  void TearDown() override {
    if (h_) h_.Close();
    ServedEditionTest::TearDown();
  }

  // Starts the server and signs up its first user.
  void Start() {
    ASSERT_NO_FATAL_FAILURE(LaunchEdition());
    client_ = &SignUp("ann@example.org", "annsmith", "Secret-123");
  }

  RawResponse Send(const std::string& method, const std::string& path, const std::string& body = "") {
    return client_->Send(method, "/api/aichat" + path, body);
  }

  // Creates ai_scopes as an older program left it: no unique index, and
  // repeated (user_id, scope) pairs.
  void SeedDuplicates() {
    ASSERT_FALSE(db::Migrate(h_, rec::Info<aichat::Scope>()));
    for (const char* name : {"first", "second", "newest"}) {
      aichat::Scope row{.UserID = 1, .ScopeKey = "dup", .Name = name};
      ASSERT_FALSE(h_.Insert(row));
    }
    aichat::Scope other{.UserID = 2, .ScopeKey = "dup", .Name = "another user's"};
    ASSERT_FALSE(h_.Insert(other));
  }

  global::Installed<aichat::State> registry_ = aichat::InstallState();
  db::DB h_;
  RawClient* client_ = nullptr;
};

TEST_P(ScopeRoutesTest, NewUserChoosesToolsPerScope) {
  ASSERT_NO_FATAL_FAILURE(Start());

  auto none = Send("GET", "/scopes");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, R"({"result":true,"data":[],"code":0})");

  auto available = Data(Send("GET", "/scopes/available"));
  ASSERT_TRUE(available.is_array());
  ASSERT_FALSE(available.empty());
  EXPECT_EQ(available[0], json::Parse(R"({"value":"ai","label":"General"})").value());

  // PUT {}: the key as name, nothing else chosen.
  auto put = Send("PUT", "/scopes/ai", "{}");
  ASSERT_EQ(put.status, 200) << put.body;
  auto row = Data(put);
  EXPECT_EQ(row["scope"], "ai");
  EXPECT_EQ(row["name"], "ai");
  EXPECT_EQ(row["systemPrompt"], "");
  EXPECT_EQ(row["model"], "");
  EXPECT_TRUE(row["enabledTools"].is_null());
  EXPECT_FALSE(row.contains("connectionID"));
  EXPECT_NE(row["userID"], 0);

  // Null tools: every offered tool that is not always on counts as enabled.
  auto tools = Data(Send("GET", "/scopes/ai/tools"));
  ASSERT_TRUE(tools["available"].is_array());
  std::vector<std::string> offered;
  for (const auto& t : tools["available"]) {
    if (!t.value("alwaysOn", false)) offered.push_back(t["name"].get<std::string>());
  }
  EXPECT_NE(std::find(offered.begin(), offered.end(), "http_request"), offered.end());
  EXPECT_EQ(tools["enabled"].get<std::vector<std::string>>(), offered);

  // An empty list stays an empty list.
  auto set_empty = Send("POST", "/scopes/ai/tools", R"({"enabledTools":[]})");
  ASSERT_EQ(set_empty.status, 200) << set_empty.body;
  EXPECT_EQ(Data(set_empty)["enabledTools"], json::Value::array());
  EXPECT_EQ(Data(set_empty)["name"], "ai");
  auto after_empty = Send("GET", "/scopes/ai/tools");
  EXPECT_NE(after_empty.body.find(R"("enabled":[])"), std::string::npos) << after_empty.body;
  auto stored = h_.First<aichat::Scope>("scope = ?", {std::string("ai")});
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->EnabledTools.has_value());
  EXPECT_TRUE(stored->EnabledTools->empty());

  // An upsert replaces every field, the tools by its own (absent: null).
  auto upsert = Send("POST", "/scopes/ai/upsert", R"({"name":"Mine","connectionID":3,"model":"m1"})");
  ASSERT_EQ(upsert.status, 200) << upsert.body;
  EXPECT_EQ(Data(upsert)["name"], "Mine");
  EXPECT_EQ(Data(upsert)["connectionID"], 3);
  EXPECT_TRUE(Data(upsert)["enabledTools"].is_null());
  EXPECT_EQ(Data(upsert)["id"], row["id"]);

  // Keys nobody registered are stored; the list is in byte order of the key.
  ASSERT_EQ(Send("PUT", "/scopes/Zeta", R"({"enabledTools":["no_such_tool"]})").status, 200);
  ASSERT_EQ(Send("POST", "/scopes/taxes:2024/tools", R"({"enabledTools":["a"]})").status, 200);
  auto listed = Data(Send("GET", "/scopes"));
  std::vector<std::string> keys;
  for (const auto& r : listed) keys.push_back(r["scope"].get<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"Zeta", "ai", "taxes:2024"}));

  // Deleting nothing succeeds; deleting removes the user's rows.
  auto nothing = Send("POST", "/scopes/never-stored/delete");
  EXPECT_EQ(nothing.body, R"({"result":true,"data":null,"code":0})");
  auto del = Send("POST", "/scopes/ai/delete");
  EXPECT_EQ(del.body, R"({"result":true,"data":null,"code":0})");
  keys.clear();
  for (const auto& r : Data(Send("GET", "/scopes"))) keys.push_back(r["scope"].get<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"Zeta", "taxes:2024"}));

  // A body that is not JSON: a bare 400.
  auto bad = Send("PUT", "/scopes/ai", "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "");
}

TEST_P(ScopeRoutesTest, OfTwoSimultaneousUpsertsOfANewScopeOneFails) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Two upserts of a new key. When both look the row up before either
  // inserts, the unique index lets one insert through and the other fails;
  // when the second looks after the first inserted, it updates that row.
  // Never two rows, never two failures. The order is forced: the first
  // upsert sends the second from inside its own, between its lookup and its
  // insert.
  struct Case {
    std::string name;
    bool second_inside_first;
    bool first_ok;
  };
  const std::vector<Case> cases = {
      {"both look before either inserts", true, false},
      {"the second looks after the first inserted", false, true},
  };
  auto hooks = aichat::InstallScopeRouteHooks();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string key = "race-" + std::to_string(&tc - cases.data());
    const std::string target = "/api/aichat/scopes/" + key;
    RawClient second_client = *client_;
    std::mutex mu;
    std::optional<RawResponse> sent_inside;
    std::atomic<int> inserts{0};
    hooks->before_insert = [&] {
      if (inserts.fetch_add(1) != 0 || !tc.second_inside_first) return;
      RawResponse r = second_client.Send("PUT", target, R"({"name":"b"})");
      std::lock_guard lk(mu);
      sent_inside = std::move(r);
    };
    RawResponse ra = client_->Send("PUT", target, R"({"name":"a"})");
    hooks->before_insert = nullptr;
    RawResponse rb;
    if (tc.second_inside_first) {
      std::lock_guard lk(mu);
      ASSERT_TRUE(sent_inside.has_value()) << "the first upsert never reached its insert: " << ra.body;
      rb = *sent_inside;
    } else {
      rb = second_client.Send("PUT", target, R"({"name":"b"})");
    }

    EXPECT_EQ(rb.status, 200);
    EXPECT_TRUE(rb.body.starts_with(R"({"result":true)")) << rb.body;
    if (tc.first_ok) {
      EXPECT_TRUE(ra.body.starts_with(R"({"result":true)")) << ra.body;
    } else {
      EXPECT_TRUE(IsCreateFailure(ra)) << ra.body;
    }
    // Each upsert that found no row reached the insert.
    EXPECT_EQ(inserts.load(), tc.second_inside_first ? 2 : 1);
    auto rows = h_.Find<aichat::Scope>("scope = ?", {key});
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].Name, "b");
  }
}

TEST_P(ScopeRoutesTest, StartUpKeepsTheNewestRowPerPairAndNeverMakesMessages) {
  ASSERT_NO_FATAL_FAILURE(SeedDuplicates());
  EXPECT_FALSE(aichat::CompatSurface().has_value());
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_TRUE(aichat::CompatSurface().has_value());

  auto rows = h_.Find<aichat::Scope>("", {}, {.order = "id"});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Name, "newest");
  EXPECT_EQ((*rows)[1].Name, "another user's");

  // The pair is unique now.
  aichat::Scope again{.UserID = 1, .ScopeKey = "dup", .Name = "again"};
  EXPECT_TRUE(h_.Insert(again).Is(db::kUniqueViolation));

  // The signed-in user (ID 1) sees the kept row.
  auto listed = Data(Send("GET", "/scopes"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "newest");

  for (const char* table : {"ai_scopes", "ai_conversations"}) {
    auto exists = db::TableExists(h_, table);
    ASSERT_TRUE(exists.ok());
    EXPECT_TRUE(*exists) << table;
  }
  auto messages = db::TableExists(h_, "ai_messages");
  ASSERT_TRUE(messages.ok());
  EXPECT_FALSE(*messages);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ScopeRoutesTest, testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const testing::TestParamInfo<db::Dialect>& info) {
                           return std::string(db::DialectName(info.param));
                         });

}  // namespace
