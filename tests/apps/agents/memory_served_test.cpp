// The memory's web routes on the running test edition, on SQLite and
// PostgreSQL: the card route answers for the signed-in user and honours the
// user's switch; the admin routes refuse a plain user and answer their
// error codes; an export stays beneath its folder.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "apps/agents/agents.hpp"
#include "apps/agents/served_agents.hpp"
#include "apps/agents/settings.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "files/files.hpp"

namespace {

using json = nlohmann::json;

class MemoryServed : public agentstest::AgentsServedTest {
 protected:
  void SetUp() override { StartAgents("agents_memory"); }
  json Call(testsupport::RawClient& who, const std::string& method, const std::string& path,
            const std::string& body = "") {
    auto r = who.Send(method, "/api/agents" + path, body);
    status_ = r.status;
    return json::parse(r.body, nullptr, false);
  }
  int status_ = 0;
};

TEST_P(MemoryServed, CardRouteAndAdminRoutesOnTheRunningProgram) {
  auto& ann = *user_;
  auto& root = *admin_;
  const json refused = {{"result", false}, {"data", "Admin role required."}, {"code", 1009}};
  EXPECT_EQ(Call(ann, "GET", "/memory/tree"), refused);
  EXPECT_EQ(Call(ann, "POST", "/memory/projects/create",
                 R"({"key":"web","label":"W","cloneUrl":"https://example.org/w.git","refs":["main"]})"),
            refused);
  EXPECT_EQ(Call(ann, "POST", "/memory/articles/create", R"({"title":"T","slug":"t-a"})"), refused);

  json r = Call(root, "POST", "/memory/projects/update", R"({"id":999,"label":"x"})");
  EXPECT_EQ(r, json({{"result", false}, {"data", "Not found"}, {"code", 1018}}));
  r = Call(root, "POST", "/memory/projects/delete", R"({"id":0})");
  EXPECT_EQ(r["code"], 1009) << r;
  EXPECT_TRUE(r["data"].is_array() || r["data"].is_object()) << r;

  r = Call(root, "POST", "/memory/articles/create",
           R"({"title":"Sources","slug":"src-rules","content":"four spaces","coverage":["src/**"]})");
  ASSERT_EQ(r["result"], true) << r;
  // The card needs card text and a signal; the update sets neither here, so
  // the card route finds no card but answers for ann.
  r = Call(ann, "POST", "/memory/cards/for", R"({"sessionId":"s1","editedPaths":["src/a.cpp"],"userId":1})");
  EXPECT_EQ(r["result"], true) << r;
  EXPECT_EQ(r["data"], json::object()) << r;
  Call(ann, "POST", "/memory/cards/for", "{not json");
  EXPECT_EQ(status_, 400);
  ASSERT_FALSE(conf::Instance(agents::kAppID).Set(static_cast<std::uint64_t>(ann_), agents::kMemoryCards, false));
  r = Call(ann, "POST", "/memory/cards/for", "{not json");
  EXPECT_EQ(status_, 200);
  EXPECT_EQ(r, json({{"result", true}, {"data", json::object()}, {"code", 0}}));

  EXPECT_EQ(Call(root, "GET", "/memory/index")["data"]["byType"][0]["count"], 1);
  r = Call(root, "GET", "/memory/export/okf?outDir=../escape");
  EXPECT_EQ(r["code"], 1009) << r;
  r = Call(root, "GET", "/memory/export/okf?outDir=run1");
  ASSERT_EQ(r["result"], true) << r;
  EXPECT_EQ(r["data"]["articleCount"], 1);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(files::AppDataDir(agents::kAppID, {"export", "run1"})) /
                                      "src-rules.md"));
  r = Call(root, "POST", "/memory/import/okf", R"({"inDir":""})");
  EXPECT_EQ(r, json({{"result", false}, {"data", "Internal error."}, {"code", 1000}}));
}

INSTANTIATE_TEST_SUITE_P(Dialects, MemoryServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

}  // namespace
