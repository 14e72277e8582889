// The chart workspace in the running test edition, on SQLite and
// PostgreSQL: the layout and template routes as two users call them and
// what the main database holds afterwards.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "db/store.hpp"
#include "support/served_edition.hpp"
#include "web/ws_client.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;

class ChartsServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    StartEdition("charts");
    if (IsSkipped() || HasFatalFailure()) return;
    ann_ = &SignUp("ann@example.com", "annsmith");
    bob_ = &SignUp("bob@example.com", "bobjones");
    // Ann signed up first and is the administrator; she grants Bob's role
    // the app.
    ASSERT_NO_FATAL_FAILURE(GrantApps(*ann_, "bob@example.com", {"brimel_charts"}));
    for (RawClient* who : {ann_, bob_}) ASSERT_NO_FATAL_FAILURE(EnableApp(*who, "brimel_charts"));
    ann_id_ = UserID("ann@example.com");
    bob_id_ = UserID("bob@example.com");
    ASSERT_NE(ann_id_, 0u);
    ASSERT_NE(bob_id_, 0u);
  }

  json Post(RawClient& who, const std::string& path, const json& body) {
    return Call(who, "POST", "/api/charts" + path, body);
  }
  json Get(RawClient& who, const std::string& path) { return Call(who, "GET", "/api/charts" + path); }

  RawClient* ann_ = nullptr;
  RawClient* bob_ = nullptr;
  std::uint64_t ann_id_ = 0, bob_id_ = 0;
};

std::string Repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST_P(ChartsServed, TheFirstListMakesMainAndNamesAreChecked) {
  json first = Get(*ann_, "/layouts");
  ASSERT_EQ(first["result"], true) << first;
  ASSERT_EQ(first["data"].size(), 1u);
  EXPECT_EQ(first["data"][0]["name"], "Main");
  EXPECT_EQ(first["data"][0]["position"], 0);
  EXPECT_FALSE(first["data"][0].contains("grid"));
  EXPECT_EQ(Get(*ann_, "/layouts")["data"].size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM charts_layouts WHERE user_id = ?", {ann_id_}), 1);

  struct Case {
    std::string name;
    json want;  // the stored name, or the refusal's sentence
    bool ok;
  };
  const std::string emoji = "\U0001F4C8";
  const Case cases[] = {
      {"  Spaced  ", "Spaced", true},
      {"   ", "Name is required.", false},
      {"", "Name is required.", false},
      {Repeat(emoji, 64), Repeat(emoji, 64), true},
      {Repeat(emoji, 65), "Name must be at most 64 characters.", false},
      {Repeat("a", 64), Repeat("a", 64), true},
      {Repeat("a", 65), "Name must be at most 64 characters.", false},
      {"Spaced", "Spaced", true},  // names may repeat
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json r = Post(*ann_, "/layouts/create", {{"name", c.name}});
    if (c.ok) {
      ASSERT_EQ(r["result"], true) << r;
      EXPECT_EQ(r["data"]["name"], c.want);
      EXPECT_EQ(r["data"]["grid"], json::object());
    } else {
      EXPECT_EQ(r, json({{"result", false}, {"data", c.want}, {"code", 1009}}));
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM charts_layouts WHERE user_id = ?", {ann_id_}), 5);
  // Positions run on from the greatest: Main 0, then 1 to 4.
  json list = Get(*ann_, "/layouts")["data"];
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]["position"], i);
  // Rename checks the name before it looks the layout up.
  EXPECT_EQ(Post(*ann_, "/layouts/rename", {{"id", 999999}, {"name", " "}})["data"], "Name is required.");
}

TEST_P(ChartsServed, LayoutsAreOpenedSavedRenamedDuplicatedAndDeleted) {
  const std::uint64_t main_id = Get(*ann_, "/layouts")["data"][0]["id"];
  const std::uint64_t bobs = Get(*bob_, "/layouts")["data"][0]["id"];
  const json layout_not_found = {{"result", false}, {"data", "Layout not found."}, {"code", 1018}};

  // Saving: empty objects pass, a missing "panels" is refused.
  json saved = Post(*ann_, "/layouts/save", {{"id", main_id}, {"grid", json::object()}, {"panels", json::object()}});
  ASSERT_EQ(saved["result"], true) << saved;
  const json grid = {{"rows", 2}, {"split", {0.5, 0.5}}};
  const json panels = {{"a", {{"symbol", "BTC"}}}};
  saved = Post(*ann_, "/layouts/save", {{"id", main_id}, {"grid", grid}, {"panels", panels}});
  ASSERT_EQ(saved["result"], true) << saved;
  const std::string updated_at = saved["data"]["updatedAt"];
  EXPECT_EQ(Post(*ann_, "/layouts/save", {{"id", main_id}, {"grid", grid}})["code"], 1009);
  EXPECT_EQ(Post(*ann_, "/layouts/save", {{"id", main_id}, {"grid", grid}, {"panels", nullptr}})["code"], 1009);

  // Opening sets the opened time and leaves the update time.
  json opened = Post(*ann_, "/layouts/open", {{"id", main_id}});
  ASSERT_EQ(opened["result"], true) << opened;
  EXPECT_EQ(opened["data"]["grid"], grid);
  EXPECT_EQ(opened["data"]["panels"], panels);
  EXPECT_FALSE(opened["data"]["lastOpenedAt"].is_null());
  EXPECT_EQ(opened["data"]["updatedAt"], updated_at);
  EXPECT_EQ(Get(*ann_, "/layouts")["data"][0]["updatedAt"], updated_at);

  json renamed = Post(*ann_, "/layouts/rename", {{"id", main_id}, {"name", " Desk "}});
  ASSERT_EQ(renamed["result"], true) << renamed;
  EXPECT_EQ(renamed["data"]["name"], "Desk");

  // A duplicate carries the grid and panels, goes to the end, was never opened.
  json copy = Post(*ann_, "/layouts/duplicate", {{"id", main_id}, {"name", "Copy"}});
  ASSERT_EQ(copy["result"], true) << copy;
  EXPECT_EQ(copy["data"]["position"], 1);
  EXPECT_EQ(copy["data"]["panels"], panels);
  EXPECT_TRUE(!copy["data"].contains("lastOpenedAt") || copy["data"]["lastOpenedAt"].is_null());
  const std::uint64_t third = Post(*ann_, "/layouts/create", {{"name", "Third"}})["data"]["id"];

  // Positions are never renumbered: delete position 1, the next gets 3.
  EXPECT_EQ(Post(*ann_, "/layouts/delete", {{"id", copy["data"]["id"]}}),
            json({{"result", true}, {"data", nullptr}, {"code", 0}}));
  EXPECT_EQ(Post(*ann_, "/layouts/create", {{"name", "Fourth"}})["data"]["position"], 3);

  // Another user's layout is not found on every route; ID 0 or none fails validation.
  for (const std::string route : {"/layouts/open", "/layouts/delete"}) {
    EXPECT_EQ(Post(*ann_, route, {{"id", bobs}}), layout_not_found) << route;
    EXPECT_EQ(Post(*ann_, route, {{"id", 0}})["code"], 1009) << route;
    EXPECT_EQ(Post(*ann_, route, json::object())["code"], 1009) << route;
  }
  EXPECT_EQ(Post(*ann_, "/layouts/save", {{"id", bobs}, {"grid", grid}, {"panels", panels}}), layout_not_found);
  EXPECT_EQ(Post(*ann_, "/layouts/rename", {{"id", bobs}, {"name", "x"}}), layout_not_found);
  EXPECT_EQ(Post(*ann_, "/layouts/duplicate", {{"id", bobs}, {"name", "x"}}), layout_not_found);
  auto row = db::MainDB().Query("SELECT name, panels FROM charts_layouts WHERE id = ?", {bobs});
  ASSERT_TRUE(row.ok() && row->size() == 1);
  EXPECT_EQ(row->rows[0][0].Text(), "Main");
  EXPECT_EQ(json::parse(row->rows[0][1].Text(), nullptr, false), json::object());

  // The last layout stays.
  EXPECT_EQ(Post(*bob_, "/layouts/delete", {{"id", bobs}}),
            json({{"result", false}, {"data", "The last layout can't be deleted."}, {"code", 1009}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM charts_layouts WHERE user_id = ?", {bob_id_}), 1);
  EXPECT_EQ(Post(*ann_, "/layouts/delete", {{"id", third}})["result"], true);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM charts_layouts WHERE user_id = ?", {ann_id_}), 2);
  auto bad = ann_->Send("POST", "/api/charts/layouts/create", "{not json");
  EXPECT_EQ(bad.status, 400);
}

// The entry of `list` with that ID; null when there is none.
json EntryOf(const json& list, std::uint64_t id) {
  for (const json& e : list) {
    if (e["id"] == id) return e;
  }
  return nullptr;
}

TEST_P(ChartsServed, ListsAreKeptUntilTheirOwnerWritesAndEveryWriteShows) {
  // The first lists make "Main" once and keep it.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Get(*ann_, "/layouts")["data"].size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM charts_layouts WHERE user_id = ?", {ann_id_}), 1);
  const std::uint64_t main_id = Get(*ann_, "/layouts")["data"][0]["id"];
  const json bobs_list = Get(*bob_, "/layouts")["data"];
  ASSERT_EQ(bobs_list.size(), 1u);

  // A row changed behind the routes' back stays unseen while Ann's list is
  // kept, also across Bob's writes; Ann's next write brings it in.
  ASSERT_TRUE(db::MainDB().Exec("UPDATE charts_layouts SET name = ? WHERE id = ?", {"Behind", main_id}).ok());
  EXPECT_EQ(Get(*ann_, "/layouts")["data"][0]["name"], "Main");
  const std::uint64_t bobs_own = Post(*bob_, "/layouts/create", {{"name", "Bob's"}})["data"]["id"];
  ASSERT_EQ(Post(*bob_, "/layouts/rename", {{"id", bobs_own}, {"name", "Bob's 2"}})["result"], true);
  EXPECT_EQ(Get(*ann_, "/layouts")["data"][0]["name"], "Main");
  ASSERT_EQ(Post(*ann_, "/layouts/open", {{"id", main_id}})["result"], true);
  EXPECT_EQ(Get(*ann_, "/layouts")["data"][0]["name"], "Behind");
  const json bobs_now = Get(*bob_, "/layouts")["data"];

  // Each write, with a list kept just before it, shows in the next list.
  std::uint64_t made = 0;
  struct Case {
    std::string name;
    std::function<json()> write;
    std::function<void(const json& list, const json& reply)> check;
  };
  const Case cases[] = {
      {"open", [&] { return Post(*ann_, "/layouts/open", {{"id", main_id}}); },
       [&](const json& list, const json& reply) {
         EXPECT_EQ(EntryOf(list, main_id)["lastOpenedAt"], reply["data"]["lastOpenedAt"]);
       }},
      {"save",
       [&] {
         return Post(*ann_, "/layouts/save", {{"id", main_id}, {"grid", {{"rows", 3}}}, {"panels", json::object()}});
       },
       [&](const json& list, const json& reply) {
         EXPECT_EQ(EntryOf(list, main_id)["updatedAt"], reply["data"]["updatedAt"]);
       }},
      {"rename", [&] { return Post(*ann_, "/layouts/rename", {{"id", main_id}, {"name", "Desk"}}); },
       [&](const json& list, const json&) { EXPECT_EQ(EntryOf(list, main_id)["name"], "Desk"); }},
      {"create", [&] { return Post(*ann_, "/layouts/create", {{"name", "Made"}}); },
       [&](const json& list, const json& reply) {
         made = reply["data"]["id"];
         EXPECT_EQ(list.size(), 2u);
         EXPECT_EQ(list.back()["id"], made);
         EXPECT_EQ(list.back()["name"], "Made");
       }},
      {"duplicate", [&] { return Post(*ann_, "/layouts/duplicate", {{"id", main_id}, {"name", "Twin"}}); },
       [&](const json& list, const json& reply) {
         EXPECT_EQ(list.size(), 3u);
         EXPECT_EQ(list.back()["id"], reply["data"]["id"]);
         EXPECT_EQ(list.back()["name"], "Twin");
       }},
      {"delete", [&] { return Post(*ann_, "/layouts/delete", {{"id", made}}); },
       [&](const json& list, const json&) {
         EXPECT_EQ(list.size(), 2u);
         EXPECT_TRUE(EntryOf(list, made).is_null());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Get(*ann_, "/layouts")["result"], true);
    json reply = c.write();
    ASSERT_EQ(reply["result"], true) << reply;
    json list = Get(*ann_, "/layouts")["data"];
    c.check(list, reply);
    // Ann's writes never reach Bob's list.
    EXPECT_EQ(Get(*bob_, "/layouts")["data"], bobs_now);
  }
  EXPECT_EQ(bobs_now.size(), bobs_list.size() + 1);
}

// The "charts-layouts-updated" pushes a socket receives until it stays
// quiet for a second.
int LayoutNotices(web::WsClient& sock) {
  int n = 0;
  for (;;) {
    auto m = sock.Receive(std::chrono::seconds(1));
    if (!m.ok()) return n;
    auto at = m->data.find('{');
    if (at == std::string::npos) continue;
    json body = json::parse(m->data.substr(at), nullptr, false);
    n += body.is_object() && body.value("event", "") == "charts-layouts-updated";
  }
}

TEST_P(ChartsServed, EachChangeOfTheListIsPushedOnceToEveryConnection) {
  auto phone = testsupport::BrowserSocket(server_->Port(), *ann_);
  auto desk = testsupport::BrowserSocket(server_->Port(), *ann_);
  auto bobs = testsupport::BrowserSocket(server_->Port(), *bob_);
  ASSERT_TRUE(phone && desk && bobs);
  // Listing (which makes "Main"), opening and saving push nothing.
  const std::uint64_t main_id = Get(*ann_, "/layouts")["data"][0]["id"];
  ASSERT_EQ(Post(*ann_, "/layouts/open", {{"id", main_id}})["result"], true);
  ASSERT_EQ(Post(*ann_, "/layouts/save", {{"id", main_id}, {"grid", json::object()}, {"panels", json::object()}})["result"],
            true);
  EXPECT_EQ(LayoutNotices(*phone), 0);
  // Create, rename, duplicate and delete push one each, refusals none.
  const std::uint64_t made = Post(*ann_, "/layouts/create", {{"name", "Two"}})["data"]["id"];
  ASSERT_EQ(Post(*ann_, "/layouts/rename", {{"id", made}, {"name", "2"}})["result"], true);
  ASSERT_EQ(Post(*ann_, "/layouts/duplicate", {{"id", made}, {"name", "3"}})["result"], true);
  ASSERT_EQ(Post(*ann_, "/layouts/delete", {{"id", made}})["result"], true);
  ASSERT_EQ(Post(*ann_, "/layouts/create", {{"name", " "}})["code"], 1009);
  EXPECT_EQ(LayoutNotices(*phone), 4);
  EXPECT_EQ(LayoutNotices(*desk), 4);
  EXPECT_EQ(LayoutNotices(*bobs), 0);
}

TEST_P(ChartsServed, TemplatesKeepTheirLimitsDefaultAndLastUsed) {
  const json not_found = {{"result", false}, {"data", "Template not found."}, {"code", 1018}};
  const json ok = {{"result", true}, {"data", nullptr}, {"code", 0}};
  auto tpost = [&](RawClient& who, const std::string& route, const json& body) {
    return Post(who, "/templates/" + route, body);
  };
  // The first list makes "My default".
  json first = Get(*ann_, "/templates")["data"];
  ASSERT_EQ(first["templates"].size(), 1u) << first;
  EXPECT_EQ(first["templates"][0]["name"], "My default");
  EXPECT_EQ(first["templates"][0]["isDefault"], true);
  EXPECT_FALSE(first["templates"][0].contains("config"));
  EXPECT_EQ(first["lastUsedId"], 0);
  const std::uint64_t my_default = first["templates"][0]["id"];

  // Names: trimmed, 60 code points, unique per user; configs up to 65,536 bytes, kept as JSON.
  const std::string emoji = "\U0001F4CA";
  const std::string fits = "\"" + std::string(65536 - 2, 'x') + "\"";
  const std::string too_big = "\"" + std::string(65537 - 2, 'x') + "\"";
  struct Case {
    std::string body;  // raw JSON body of a create
    std::string refusal;  // "" when it is created
  };
  const Case cases[] = {
      {R"({"name":"  Zeta  ","config":{"indicators":["rsi"]}})", ""},
      {R"({"name":"Zeta","config":{}})", "A template with this name already exists."},
      {R"({"name":"   "})", "Name is required."},
      {"{\"name\":\"" + Repeat(emoji, 60) + "\"}", ""},
      {"{\"name\":\"" + Repeat(emoji, 61) + "\"}", "Name must be at most 60 characters."},
      {"{\"name\":\"alpha\",\"config\":" + fits + "}", ""},
      {"{\"name\":\"beta\",\"config\":" + too_big + "}", "Template config must be at most 64 KiB."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto r = ann_->Send("POST", "/api/charts/templates/create", c.body);
    json got = json::parse(r.body, nullptr, false);
    if (c.refusal.empty()) {
      EXPECT_EQ(got["result"], true) << r.body.substr(0, 200);
    } else {
      EXPECT_EQ(got, json({{"result", false}, {"data", c.refusal}, {"code", 1009}}));
    }
  }
  json listed = Get(*ann_, "/templates")["data"]["templates"];
  ASSERT_EQ(listed.size(), 4u);
  // The default first, then by name.
  EXPECT_EQ(listed[0]["name"], "My default");
  EXPECT_EQ(listed[1]["name"], "Zeta");
  EXPECT_EQ(listed[2]["name"], "alpha");
  const std::uint64_t zeta = listed[1]["id"];
  const std::uint64_t alpha = listed[2]["id"];
  json got = tpost(*ann_, "get", {{"id", zeta}});
  EXPECT_EQ(got["data"]["config"], json({{"indicators", {"rsi"}}}));
  EXPECT_EQ(tpost(*ann_, "get", {{"id", alpha}})["data"]["config"].get<std::string>().size(), 65534u);
  json bare = tpost(*ann_, "create", {{"name", "bare"}});
  EXPECT_EQ(bare["data"]["config"], json::object());

  // Save: the same bound; no config fails validation.
  EXPECT_EQ(tpost(*ann_, "save", {{"id", zeta}})["code"], 1009);
  auto big_save = ann_->Send("POST", "/api/charts/templates/save",
                             "{\"id\":" + std::to_string(zeta) + ",\"config\":" + too_big + "}");
  EXPECT_EQ(json::parse(big_save.body, nullptr, false)["data"], "Template config must be at most 64 KiB.");
  EXPECT_EQ(tpost(*ann_, "save", {{"id", zeta}, {"config", {{"v", 2}}}})["data"]["config"], json({{"v", 2}}));

  // Rename: to its own name passes, to another's is refused.
  EXPECT_EQ(tpost(*ann_, "rename", {{"id", zeta}, {"name", " Zeta "}})["result"], true);
  EXPECT_EQ(tpost(*ann_, "rename", {{"id", zeta}, {"name", "alpha"}})["data"],
            "A template with this name already exists.");

  // One default at a time.
  EXPECT_EQ(tpost(*ann_, "default", {{"id", zeta}}), ok);
  EXPECT_EQ(tpost(*ann_, "default", {{"id", zeta}}), ok);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM charts_templates WHERE user_id = ? AND is_default = ?", {ann_id_, true}), 1);
  EXPECT_EQ(Get(*ann_, "/templates")["data"]["templates"][0]["id"], zeta);

  // Last used: made on first use, reset when that template goes.
  EXPECT_EQ(tpost(*ann_, "used", {{"id", alpha}}), ok);
  EXPECT_EQ(Get(*ann_, "/templates")["data"]["lastUsedId"], alpha);
  EXPECT_EQ(tpost(*ann_, "delete", {{"id", my_default}}), ok);
  EXPECT_EQ(Get(*ann_, "/templates")["data"]["lastUsedId"], alpha);
  EXPECT_EQ(tpost(*ann_, "delete", {{"id", alpha}}), ok);
  EXPECT_EQ(Get(*ann_, "/templates")["data"]["lastUsedId"], 0);

  // Another user's template is not found on every route that takes an ID.
  for (const std::string route : {"get", "default", "used", "delete"}) {
    EXPECT_EQ(tpost(*bob_, route, {{"id", zeta}}), not_found) << route;
  }
  EXPECT_EQ(tpost(*bob_, "save", {{"id", zeta}, {"config", json::object()}}), not_found);
  EXPECT_EQ(tpost(*bob_, "rename", {{"id", zeta}, {"name", "x"}}), not_found);
  EXPECT_EQ(tpost(*ann_, "get", {{"id", 0}})["code"], 1009);

  // The 51st template is refused; deleting every one brings "My default" back.
  const std::int64_t have = Count("SELECT COUNT(*) FROM charts_templates WHERE user_id = ?", {ann_id_});
  for (std::int64_t i = have; i < 50; ++i) {
    ASSERT_EQ(tpost(*ann_, "create", {{"name", "t" + std::to_string(i)}})["result"], true);
  }
  EXPECT_EQ(tpost(*ann_, "create", {{"name", "one more"}}),
            json({{"result", false}, {"data", "A maximum of 50 templates is allowed."}, {"code", 1009}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM charts_templates WHERE user_id = ?", {ann_id_}), 50);
  ASSERT_TRUE(db::MainDB().Exec("DELETE FROM charts_templates WHERE user_id = ?", {ann_id_}).ok());
  json again = Get(*ann_, "/templates")["data"]["templates"];
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["name"], "My default");
  // Bob's own list is apart from Ann's.
  EXPECT_EQ(Get(*bob_, "/templates")["data"]["templates"].size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, ChartsServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "PostgreSQL" : "SQLite"; });

}  // namespace
