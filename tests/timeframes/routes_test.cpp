// The timeframe routes as a new user meets them: the serve command started
// in this process on SQLite and on the private PostgreSQL server, driven
// over HTTP with sign-up, sign-in and the CSRF token.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "server/server.hpp"
#include "support/loopback.hpp"
#include "support/pg_server.hpp"
#include "support/served_edition.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::RawClient;

// `serve` on a free loopback port with its main database on the engine of
// the test; stopped with SIGTERM as an operator would.
class ServerTest : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    // The core alone, without the test edition's apps.
    change_program_ = [](server::Program) { return server::Program{}; };
    StartEdition("timeframes");
  }

  // A signed-in client of a newly signed-up user.
  RawClient& NewUser(const std::string& name) { return SignUp(name + "@example.org", name, "Correct-Horse-9"); }

  // The envelope of a request that answered 200.
  static json Call(RawClient& client, const std::string& method, const std::string& path,
                   const std::string& body = "") {
    auto res = client.Send(method, path, body);
    EXPECT_EQ(res.status, 200) << method << " " << path << " " << res.body;
    return json::parse(res.body, nullptr, false);
  }

  // The text forms of a reply's list, checking each row's keys.
  static std::vector<std::string> Texts(const json& reply) {
    std::vector<std::string> out;
    EXPECT_EQ(reply["result"], true) << reply.dump();
    if (!reply["data"].is_array()) return out;
    for (const auto& row : reply["data"]) {
      EXPECT_TRUE(row.contains("id") && row.contains("userId") && row.contains("location")) << row.dump();
      EXPECT_TRUE(row["location"].is_null()) << row.dump();
      out.push_back(std::to_string(row["value"].get<std::uint64_t>()) + row["unit"].get<std::string>());
    }
    return out;
  }

  static std::uint64_t IdOf(const json& reply, const std::string& text) {
    if (!reply["data"].is_array()) {
      ADD_FAILURE() << "no list in " << reply.dump();
      return 0;
    }
    for (const auto& row : reply["data"]) {
      if (std::to_string(row["value"].get<std::uint64_t>()) + row["unit"].get<std::string>() == text) {
        return row["id"].get<std::uint64_t>();
      }
    }
    ADD_FAILURE() << "no " << text << " in " << reply.dump();
    return 0;
  }

};

const std::vector<std::string> kSeeded = {"1D", "1M", "1W", "1h", "4h", "1m", "5m", "15m", "30m"};

TEST_P(ServerTest, SignUpSeedsTheListAndChangesAnswerWithIt) {
  RawClient& ann = NewUser("annika");
  const json seeded = Call(ann, "GET", "/api/timeframes");
  EXPECT_EQ(Texts(seeded), kSeeded);
  const std::uint64_t ann_id = seeded["data"][0]["userId"].get<std::uint64_t>();
  for (const auto& row : seeded["data"]) EXPECT_EQ(row["userId"].get<std::uint64_t>(), ann_id);

  // Insert: the list comes back with the new row in its place.
  json saved = Call(ann, "POST", "/api/timeframes/save", R"({"value":2,"unit":"h"})");
  EXPECT_EQ(Texts(saved), (std::vector<std::string>{"1D", "1M", "1W", "1h", "2h", "4h", "1m", "5m", "15m", "30m"}));

  // Update of an own row.
  const std::uint64_t two_hours = IdOf(saved, "2h");
  saved = Call(ann, "POST", "/api/timeframes/save",
               R"({"id":)" + std::to_string(two_hours) + R"(,"value":3,"unit":"Y","userId":999})");
  EXPECT_EQ(Texts(saved), (std::vector<std::string>{"1D", "1M", "1W", "3Y", "1h", "4h", "1m", "5m", "15m", "30m"}));
  EXPECT_EQ(IdOf(saved, "3Y"), two_hours);

  // Delete, then an ID that matches nothing: both answer the list.
  json deleted = Call(ann, "POST", "/api/timeframes/delete", R"({"id":)" + std::to_string(two_hours) + "}");
  EXPECT_EQ(Texts(deleted), kSeeded);
  deleted = Call(ann, "POST", "/api/timeframes/delete", R"({"id":987654})");
  EXPECT_EQ(Texts(deleted), Texts(Call(ann, "GET", "/api/timeframes")));
}

TEST_P(ServerTest, RefusalsChangeNothing) {
  RawClient& ann = NewUser("annika");
  RawClient& bob = NewUser("bobbie");
  const json anns = Call(ann, "GET", "/api/timeframes");
  const json bobs = Call(bob, "GET", "/api/timeframes");
  ASSERT_EQ(Texts(bobs), kSeeded);
  const std::uint64_t anns_week = IdOf(anns, "1W");

  struct Case {
    std::string name, path, body;
    std::string want;  // the whole reply
  } cases[] = {
      {"zero count", "/api/timeframes/save", R"({"value":0,"unit":"m"})",
       R"({"result":false,"data":[{"field":"Value","tag":"required"}],"code":1009})"},
      {"no unit", "/api/timeframes/save", R"({"value":5})",
       R"({"result":false,"data":[{"field":"Unit","tag":"required"}],"code":1009})"},
      {"lower-case day", "/api/timeframes/save", R"({"value":3,"unit":"d"})",
       R"({"result":false,"data":[{"field":"Unit","tag":"oneof"}],"code":1009})"},
      {"two letters", "/api/timeframes/save", R"({"value":3,"unit":"mm"})",
       R"({"result":false,"data":[{"field":"Unit","tag":"oneof"}],"code":1009})"},
      {"unknown unit on an own row", "/api/timeframes/save",
       R"({"id":)" + std::to_string(IdOf(bobs, "1W")) + R"(,"value":3,"unit":"x"})",
       R"({"result":false,"data":[{"field":"Unit","tag":"oneof"}],"code":1009})"},
      {"another user's row", "/api/timeframes/save", R"({"id":)" + std::to_string(anns_week) + R"(,"value":2,"unit":"m"})",
       R"({"result":false,"data":"Timeframe not found","code":1018})"},
      {"delete without id", "/api/timeframes/delete", R"({})",
       R"({"result":false,"data":[{"field":"ID","tag":"required"}],"code":1009})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = bob.Send("POST", c.path, c.body);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.want);
  }
  // A zone given as text is a body that does not decode.
  EXPECT_EQ(bob.Send("POST", "/api/timeframes/save", R"({"value":1,"unit":"h","location":"Europe/Berlin"})").status,
            400);
  EXPECT_EQ(bob.Send("POST", "/api/timeframes/save", "{not json").status, 400);

  // Bob deleting Ann's row answers Bob's list and leaves Ann's alone.
  EXPECT_EQ(Texts(Call(bob, "POST", "/api/timeframes/delete", R"({"id":)" + std::to_string(anns_week) + "}")),
            kSeeded);
  EXPECT_EQ(Call(ann, "GET", "/api/timeframes"), anns);
  EXPECT_EQ(Call(bob, "GET", "/api/timeframes"), bobs);
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
