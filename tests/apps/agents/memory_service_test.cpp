// The memory service on both databases: the four reading tools as an MCP
// client's key reaches them (derived schemas, scope, failure texts, the
// caller's own ledger), the path owners with the root rules, and the card
// route with the user's "memory.cards" switch.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "accessctl/access.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/memory_import.hpp"
#include "apps/agents/memory_service.hpp"
#include "apps/agents/settings.hpp"
#include "conf/conf_fixture.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "files/files.hpp"
#include "externalapi/types.hpp"
#include "mcp/manager.hpp"
#include "mcp/session.hpp"
#include "memory/fixture.hpp"
#include "support/temp_dir.hpp"
#include "types/types.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"

namespace {

using memtest::L;

class MemoryServiceTest : public memtest::MemoryTest {
 protected:
  void SetUp() override {
    memtest::MemoryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The settings live in a main database of their own.
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", dir_ / "main.db")));
    conftest::UseSecret("memory-service-test");
    db::DB main = db::MainDB();
    accessctl::Init();
    auto admin = accessctl::EnsureAdminRole();
    auto plain = accessctl::EnsureDefaultUserRole();
    ASSERT_TRUE(admin.ok() && plain.ok());
    // ann administers, bob is a plain user.
    for (const char* name : {"ann", "bob"}) {
      types::User u;
      u.RoleID = users_.empty() ? *admin : *plain;
      u.Email = std::string(name) + "@example.org";
      u.Username = name;
      u.Active = true;
      ASSERT_FALSE(main.Insert(u));
      users_.push_back(u.ID);
    }
    conf::Init();
    conf::SetupSettings();
    files::SetAppDataBaseDir(dir_.Path());
    agents::DeclareSettings();
    previous_ = mcp::ReplaceManager(std::make_shared<mcp::Manager>());
    svc_ = std::make_shared<agents::MemoryService>(*st_, [](web::Ctx& c) {
      return static_cast<std::uint64_t>(std::stoull(std::string(c.Header("X-User"))));
    });
    ASSERT_FALSE(agents::RegisterMemoryMCPTools(svc_));
    ASSERT_FALSE(agents::RegisterMemoryAdminMCPTools(svc_));
  }
  void TearDown() override {
    if (previous_) mcp::ReplaceManager(previous_);
    mcp_.Reset();
    svc_.reset();
    settings_.Reset();
    access_.Reset();
    bus_.Reset();
    main_db_.Reset();
    memtest::MemoryTest::TearDown();
  }

  externalapi::APIKey Key(std::uint64_t user, std::vector<std::string> scopes = {"agentmem.read"}) {
    externalapi::APIKey k;
    k.ID = 40 + user;
    k.UserID = user;
    k.Enabled = true;
    k.Source = "mcp";
    k.Scopes = std::move(scopes);
    return k;
  }
  json::Value Rpc(const externalapi::APIKey& key, const std::string& method, const json::Value& params) {
    mcp::SessionServer server;
    mcp::GetManager()->FillSessionServer(server, key.UserID);
    mcp::RPCError rpc;
    auto got = server.Dispatch(context::Background(), method, params, key, &rpc);
    if (!got.ok()) return {{"rpcError", got.error().Text()}};
    return *got;
  }
  json::Value Call(const externalapi::APIKey& key, const std::string& name, const json::Value& args) {
    return Rpc(key, "tools/call", {{"name", name}, {"arguments", args}});
  }
  static std::string Text(const json::Value& result) {
    if (!result.contains("content") || result["content"].empty()) return result.dump();
    return result["content"][0].value("text", "");
  }
  static json::Value Data(const json::Value& result) {
    auto v = json::Parse(Text(result));
    return v.ok() ? *v : json::Value();
  }
  // An article that pushes a card when src/ files are edited.
  void PutCarded() {
    Put({.Slug = "src-style", .Title = "Source style", .Content = "# Style\nfour spaces\n",
         .Coverage = L({"src/**"}), .Card = "Keep the style.", .Signals = L({"edit:src/**"})});
  }

  testsupport::TempDir dir_;
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  global::Installed<accessctl::internal::State> access_ = accessctl::InstallState();
  global::Installed<mcp::Registry> mcp_ = mcp::InstallRegistry();
  std::vector<std::uint64_t> users_;
  std::shared_ptr<mcp::Manager> previous_;
  std::shared_ptr<agents::MemoryService> svc_;
};

TEST_P(MemoryServiceTest, FourReadingToolsWithDerivedSchemasBehindTheReadScope) {
  const auto key = Key(users_[0]);
  const json::Value list = Rpc(key, "tools/list", json::Value::object());
  std::map<std::string, json::Value> tools;
  for (const auto& t : list["tools"]) tools[t["name"]] = t;
  for (const char* name : {"agentmem_cards", "agentmem_get_article", "agentmem_search", "agentmem_resolve"})
    ASSERT_TRUE(tools.contains(name)) << name << " " << list;
  const json::Value& cards = tools["agentmem_cards"]["inputSchema"];
  EXPECT_EQ(cards["required"], json::Value({"sessionId"})) << cards;
  EXPECT_EQ(cards["properties"]["editedPaths"]["description"], "file paths the agent modified this turn");
  EXPECT_FALSE(cards["properties"]["sessionId"].contains("description"));
  EXPECT_EQ(tools["agentmem_search"]["inputSchema"]["required"], json::Value({"q"}));
  EXPECT_EQ(tools["agentmem_search"]["inputSchema"]["properties"]["limit"]["description"], "max results (default 20)");
  EXPECT_EQ(tools["agentmem_resolve"]["inputSchema"]["properties"]["paths"]["description"],
            "repo paths the agent intends to touch");
  std::map<std::string, const mcp::ToolConfig*> configs;
  const auto all = mcp::GetManager()->ListTools();
  for (const auto& c : all)
    if (c.Scope == "agentmem.read" && (c.Name == "agentmem_cards" || c.Name == "agentmem_get_article" ||
                                       c.Name == "agentmem_search" || c.Name == "agentmem_resolve"))
      configs[c.Name] = &c;
  ASSERT_EQ(configs.size(), 4u);
  for (const auto& [name, c] : configs) {
    SCOPED_TRACE(name);
    EXPECT_EQ(c->AppID, "brimel_agents");
    EXPECT_EQ(c->AppScope, "agents");
    EXPECT_EQ(c->Scope, "agentmem.read");
    EXPECT_TRUE(c->RequireAuth);
    EXPECT_EQ(c->RateLimit.has_value(), name == "agentmem_cards");
  }
  EXPECT_EQ(configs["agentmem_cards"]->RateLimit->RPS, 30);
  EXPECT_EQ(configs["agentmem_cards"]->RateLimit->Burst, 60);
  EXPECT_EQ(configs["agentmem_search"]->Summary, "Search the assistant's memory");

  // A key without the scope reads nothing.
  PutCarded();
  const json::Value refused = Call(Key(users_[0], {"agents.read"}), "agentmem_get_article", {{"slug", "src-style"}});
  EXPECT_TRUE(refused.value("isError", false) || refused.contains("rpcError")) << refused;
  auto stored = st_->ArticleBySlug(ctx_, "src-style");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->ViewCount, 0);
}

TEST_P(MemoryServiceTest, ArticleSearchAndOwnersWithTheRootRules) {
  const auto key = Key(users_[0]);
  PutCarded();
  Put({.Slug = "docs-old", .Title = "Docs", .Content = "widgets everywhere", .Coverage = L({"docs/**"}),
       .Stale = true, .StaleNote = "moved to site/"});

  const json::Value missing = Call(key, "agentmem_get_article", {{"slug", "nope"}});
  EXPECT_TRUE(missing.value("isError", false)) << missing;
  EXPECT_EQ(Text(missing), "article not found: nope");
  const json::Value got = Data(Call(key, "agentmem_get_article", {{"slug", "src-style"}}));
  EXPECT_EQ(got["content"], "# Style\nfour spaces\n");
  EXPECT_EQ(got["viewCount"], 1);
  EXPECT_EQ(st_->ArticleBySlug(ctx_, "src-style")->ViewCount, 1);

  const json::Value found = Data(Call(key, "agentmem_search", {{"q", "widgets"}}));
  ASSERT_TRUE(found.is_array()) << found;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["slug"], "docs-old");

  // Without the root article no entry names it.
  json::Value entries = Data(Call(key, "agentmem_resolve", {{"paths", {"src/a.cpp", "lib/none.c"}}}));
  ASSERT_EQ(entries.size(), 2u) << entries;
  EXPECT_FALSE(entries[0].contains("rootRules"));
  Put({.Slug = "terminal-agents-root", .Title = "Ground rules", .Content = "be kind"});
  entries = Data(Call(key, "agentmem_resolve", {{"paths", {"src/a.cpp", "lib/none.c", "docs/x.md"}}}));
  ASSERT_EQ(entries.size(), 3u) << entries;
  const json::Value root = {{"slug", "terminal-agents-root"}, {"title", "Ground rules"}};
  EXPECT_EQ(entries[0], json::Value({{"path", "src/a.cpp"}, {"count", 1}, {"owners", {"src-style"}}, {"rootRules", root}}));
  EXPECT_EQ(entries[1], json::Value({{"path", "lib/none.c"}, {"count", 0}, {"rootRules", root}}));
  EXPECT_EQ(entries[2]["owners"], json::Value({"docs-old"}));
  EXPECT_EQ(entries[2]["stale"], json::Value::parse(R"([{"slug":"docs-old","note":"moved to site/"}])"));
  EXPECT_EQ(entries[2]["rootRules"], root);
}

TEST_P(MemoryServiceTest, CardsToolUsesTheKeysOwnerLedger) {
  PutCarded();
  const json::Value facts = {{"sessionId", "s1"}, {"editedPaths", {"src/a.cpp"}}, {"userId", users_[1]}};
  const json::Value first = Data(Call(Key(users_[0]), "agentmem_cards", facts));
  ASSERT_EQ(first["cards"].size(), 1u) << first;
  EXPECT_EQ(first["cards"][0]["slug"], "src-style");
  EXPECT_EQ(first["cards"][0]["fetchHint"], "depth: agentmem_get_article(slug=\"src-style\")");
  // The body named the other user, but the delivery is the caller's: the
  // caller's second ask is suppressed, the other user still gets it.
  const json::Value again = Data(Call(Key(users_[0]), "agentmem_cards", facts));
  EXPECT_FALSE(again.contains("cards")) << again;
  EXPECT_EQ(again["suppressed"], json::Value({"src-style"}));
  const json::Value other = Data(Call(Key(users_[1]), "agentmem_cards", facts));
  EXPECT_EQ(other["cards"].size(), 1u) << other;

  const json::Value nosession = Data(Call(Key(users_[0]), "agentmem_cards", {{"sessionId", ""}, {"editedPaths", {"src/a.cpp"}}}));
  EXPECT_EQ(nosession, json::Value({{"note", "sessionId required — cards are budgeted per session"}}));
}

TEST_P(MemoryServiceTest, CardRouteAnswersForTheCallerAndHonoursTheSwitch) {
  PutCarded();
  web::App app;
  auto api = app.Group("/api/agents");
  ASSERT_FALSE(agents::MountMemoryCardRoute(api, svc_));
  web::TestClient client(app);
  auto post = [&](std::uint64_t user, const std::string& body) {
    return client.Do({.method = "POST", .target = "/api/agents/memory/cards/for",
                      .headers = {{"X-User", std::to_string(user)}, {"Content-Type", "application/json"}},
                      .body = body});
  };
  const std::string facts =
      R"({"sessionId":"s9","editedPaths":["src/b.cpp"],"userId":)" + std::to_string(users_[1]) + "}";
  auto r = post(users_[0], facts);
  ASSERT_EQ(r.status, 200);
  auto env = json::Value::parse(r.body);
  EXPECT_EQ(env["result"], true);
  ASSERT_EQ(env["data"]["cards"].size(), 1u) << r.body;
  EXPECT_EQ(env["data"]["cards"][0]["card"], "Keep the style.");
  // The body's userId was not used: the other user still gets the card.
  env = json::Value::parse(post(users_[1], facts).body);
  EXPECT_EQ(env["data"]["cards"].size(), 1u) << env;
  EXPECT_EQ(post(users_[0], "{not json").status, 400);

  // The external endpoint answers for the key's owner.
  web::App ext;
  auto extg = ext.Group("/extapi");
  extg.Use([this](web::Ctx& c) {
    c.SetLocals("api_key", std::make_shared<const externalapi::APIKey>(Key(users_[1])));
    c.Next();
  });
  extg.Post("/agents/memory/cards/for", [this](web::Ctx& c) { svc_->ExtCardsRoute(c); });
  web::TestClient ext_client(ext);
  const std::string ext_facts = R"({"sessionId":"e1","editedPaths":["src/b.cpp"],"userId":)" + std::to_string(users_[0]) + "}";
  auto ext_post = [&] {
    return ext_client.Do({.method = "POST", .target = "/extapi/agents/memory/cards/for",
                          .headers = {{"Content-Type", "application/json"}}, .body = ext_facts});
  };
  env = json::Value::parse(ext_post().body);
  EXPECT_EQ(env["data"]["cards"].size(), 1u) << env;
  // Delivered to bob (the key's owner), not to ann whom the body named.
  env = json::Value::parse(ext_post().body);
  EXPECT_FALSE(env["data"].contains("cards")) << env;
  env = json::Value::parse(post(users_[0], ext_facts).body);
  EXPECT_EQ(env["data"]["cards"].size(), 1u) << env;
  ASSERT_FALSE(conf::Instance(agents::kAppID).Set(users_[1], agents::kMemoryCards, false));
  auto off = ext_client.Do({.method = "POST", .target = "/extapi/agents/memory/cards/for",
                            .headers = {{"Content-Type", "application/json"}}, .body = "{not json"});
  EXPECT_EQ(json::Value::parse(off.body), json::Value::parse(R"({"result":true,"data":{},"code":0})"));

  // Switched off: {} whatever the body, and the ledger stays untouched.
  ASSERT_FALSE(conf::Instance(agents::kAppID).Set(users_[0], agents::kMemoryCards, false));
  for (const std::string body : {"{not json", R"({"sessionId":"s10","editedPaths":["src/b.cpp"]})"}) {
    SCOPED_TRACE(body);
    r = post(users_[0], body);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json::Value::parse(r.body), json::Value::parse(R"({"result":true,"data":{},"code":0})"));
  }
  ASSERT_FALSE(conf::Instance(agents::kAppID).Set(users_[0], agents::kMemoryCards, true));
  env = json::Value::parse(post(users_[0], R"({"sessionId":"s10","editedPaths":["src/b.cpp"]})").body);
  EXPECT_EQ(env["data"]["cards"].size(), 1u) << env;
}

TEST_P(MemoryServiceTest, AdminToolsWithScopesRatesAndMarks) {
  struct Want {
    std::string name, scope;
    double rps;
    int burst;
    bool destructive;
  };
  const std::vector<Want> want = {
      {"agentmem_create_article", "agentmem.write", 2, 5, false},
      {"agentmem_update_article", "agentmem.write", 2, 5, false},
      {"agentmem_delete_article", "agentmem.write", 2, 5, true},
      {"agentmem_flag_stale", "agentmem.write", 2, 5, false},
      {"agentmem_get_tree", "agentmem.read", 5, 10, false},
      {"agentmem_index", "agentmem.read", 5, 10, false},
      {"agentmem_coverage_report", "agentmem.read", 5, 10, false},
      {"agentmem_get_resource_knowledge", "agentmem.read", 5, 10, false},
      {"agentmem_create_project", "agentmem.write", 2, 5, false},
      {"agentmem_list_projects", "agentmem.read", 5, 10, false},
      {"agentmem_update_project", "agentmem.write", 2, 5, false},
      {"agentmem_delete_project", "agentmem.write", 2, 5, true},
      {"agentmem_export", "agentmem.read", 2, 5, false},
      {"agentmem_import", "agentmem.write", 1, 3, true},
  };
  // The server lists its tools by name.
  std::map<std::string, Want> got;
  for (const auto& c : mcp::GetManager()->ListTools()) {
    if (c.Name == "agentmem_cards" || c.Name == "agentmem_get_article" || c.Name == "agentmem_search" ||
        c.Name == "agentmem_resolve")
      continue;
    ASSERT_TRUE(c.RateLimit.has_value()) << c.Name;
    EXPECT_EQ(c.RateLimit->Scope, "api_key");
    EXPECT_TRUE(c.RequireAuth);
    EXPECT_FALSE(c.Summary.empty()) << c.Name;
    got[c.Name] = {c.Name, c.Scope, c.RateLimit->RPS, c.RateLimit->Burst, c.Destructive};
  }
  ASSERT_EQ(got.size(), want.size());
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(got.contains(w.name));
    const Want& g = got[w.name];
    EXPECT_EQ(g.scope, w.scope);
    EXPECT_EQ(g.rps, w.rps);
    EXPECT_EQ(g.burst, w.burst);
    EXPECT_EQ(g.destructive, w.destructive);
  }
  const json::Value list = Rpc(Key(users_[0], {"agentmem.write"}), "tools/list", json::Value::object());
  for (const auto& t : list["tools"]) {
    if (t["name"] == "agentmem_create_article") {
      EXPECT_EQ(t["inputSchema"]["required"], json::Value({"title", "slug"})) << t;
      EXPECT_EQ(t["inputSchema"]["properties"]["tags"]["description"], "cross-cutting labels for browse/filter");
    }
    if (t["name"] == "agentmem_update_project") EXPECT_EQ(t["inputSchema"]["required"], json::Value({"id"})) << t;
  }
}

TEST_P(MemoryServiceTest, AdminToolsWriteForAdministratorsOnlyAndAnswerTheirFailures) {
  const auto admin = Key(users_[0], {"agentmem.read", "agentmem.write"});
  const auto plain = Key(users_[1], {"agentmem.read", "agentmem.write"});
  const json::Value article = {{"title", "Dispatch"}, {"slug", "lib-dispatch"}, {"coverage", {"lib/**"}},
                               {"tags", {"core"}}, {"type", " package "}};

  // A plain user's key with the scope writes nothing and lists no projects.
  for (const auto& [name, args] : std::vector<std::pair<std::string, json::Value>>{
           {"agentmem_create_article", article},
           {"agentmem_delete_article", {{"slug", "lib-dispatch"}}},
           {"agentmem_create_project", {{"key", "p"}, {"label", "P"}, {"cloneUrl", "https://h/p.git"}, {"refs", {"refs/heads/main"}}}},
           {"agentmem_list_projects", json::Value::object()}}) {
    SCOPED_TRACE(name);
    const json::Value r = Call(plain, name, args);
    EXPECT_TRUE(r.value("isError", false)) << r;
    EXPECT_EQ(Text(r), "Admin role required.");
  }
  EXPECT_EQ(st_->Count(ctx_), 0);
  // A key without the write scope is refused whoever holds it.
  const json::Value unscoped = Call(Key(users_[0]), "agentmem_create_article", article);
  EXPECT_TRUE(unscoped.value("isError", false) || unscoped.contains("rpcError")) << unscoped;
  EXPECT_EQ(st_->Count(ctx_), 0);

  json::Value created = Data(Call(admin, "agentmem_create_article", article));
  EXPECT_EQ(created["article"]["slug"], "lib-dispatch") << created;
  // Absent fields stay, a present empty list replaces.
  json::Value updated = Data(Call(admin, "agentmem_update_article", {{"slug", "lib-dispatch"}, {"tags", json::Value::array()}}));
  EXPECT_EQ(updated["article"]["title"], "Dispatch") << updated;
  auto stored = st_->ArticleBySlug(ctx_, "lib-dispatch");
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(!stored->Tags || stored->Tags->empty());
  EXPECT_EQ(stored->Coverage, L({"lib/**"}));

  const json::Value missing = Call(admin, "agentmem_delete_article", {{"slug", "x"}});
  EXPECT_TRUE(missing.value("isError", false)) << missing;
  EXPECT_EQ(Text(missing), "Article not found: x");

  const json::Value norefs = Call(admin, "agentmem_create_project",
                                  {{"key", "p"}, {"label", "P"}, {"cloneUrl", "https://h/p.git"}, {"refs", json::Value::array()}});
  EXPECT_TRUE(norefs.value("isError", false)) << norefs;
  EXPECT_EQ(Text(norefs), "At least one ref is required");
  ASSERT_TRUE(st_->ListProjects(ctx_)->empty());

  const json::Value project = Data(Call(admin, "agentmem_create_project",
                                        {{"key", "p"}, {"label", "P"}, {"cloneUrl", "https://h/p.git"},
                                         {"token", "s3cret"}, {"refs", {"refs/heads/main"}}}));
  ASSERT_TRUE(project.contains("id")) << project;
  EXPECT_EQ(project["token"], "********");
  const json::Value kept = Data(Call(admin, "agentmem_update_project", {{"id", project["id"]}, {"token", "********"}, {"label", "Q"}}));
  EXPECT_EQ(kept["label"], "Q") << kept;
  auto p = st_->ProjectByID(ctx_, project["id"].get<std::uint64_t>());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->GetDecryptedToken(), "s3cret");
  const json::Value listed = Data(Call(admin, "agentmem_list_projects", json::Value::object()));
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["token"], "********");
  EXPECT_EQ(listed.dump().find("s3cret"), std::string::npos);

  // Only cached lists: each project with no units and its refs, no network.
  const json::Value report = Data(Call(admin, "agentmem_coverage_report", {{"skipRefresh", true}}));
  ASSERT_EQ(report["projects"].size(), 1u) << report;
  EXPECT_EQ(report["projects"][0]["refsChecked"], json::Value({"refs/heads/main"})) << report;

  const json::Value blank = Call(admin, "agentmem_get_resource_knowledge", {{"resource", "  "}});
  EXPECT_TRUE(blank.value("isError", false));
  EXPECT_EQ(Text(blank), "resource is required");

  const json::Value deleted = Data(Call(admin, "agentmem_delete_project", {{"id", project["id"]}}));
  EXPECT_EQ(deleted, json::Value({{"deleted", true}}));
}

TEST_P(MemoryServiceTest, BundleIndexAndResourceKnowledge) {
  // Empty: null lists, nothing else.
  EXPECT_EQ(json::Value::parse(st_->BuildBundleIndex(ctx_).text),
            json::Value::parse(R"({"byType":null,"byTag":null,"resources":null,"recentStale":null})"));
  Put({.Slug = "terminal-agents-root", .Title = "Root", .Content = "r"});
  Put({.Slug = "b1", .Title = "B one", .Content = "x", .Resource = " db://account ", .Tags = L({"a", "b", " "}),
       .Type = " package "});
  Put({.Slug = "b2", .Title = "A two", .Content = "x", .Resource = "db://account", .Tags = L({"b", "a"}),
       .Type = "package", .Description = "the second"});
  Put({.Slug = "b3", .Title = "C three", .Content = "x", .Tags = L({"a", "b", "c", "c", "c"}), .Stale = true,
       .StaleNote = "old"});
  Put({.Slug = "b4", .Title = "D four", .Content = "x", .Resource = "DB://account", .Tags = L({"c", "c"})});
  const std::string raw = st_->BuildBundleIndex(ctx_).text;
  const json::Value idx = json::Value::parse(raw);
  // Keys come in their order.
  EXPECT_LT(raw.find("\"root\""), raw.find("\"byType\""));
  EXPECT_LT(raw.find("\"byType\""), raw.find("\"byTag\""));
  EXPECT_EQ(idx["root"], json::Value({{"slug", "terminal-agents-root"}, {"title", "Root"}}));
  EXPECT_FALSE(idx.contains("conventions"));
  EXPECT_FALSE(idx.contains("coverageGaps"));
  ASSERT_EQ(idx["byType"].size(), 2u) << idx;
  EXPECT_EQ(idx["byType"][0]["type"], "package");
  EXPECT_EQ(idx["byType"][0]["count"], 2);
  EXPECT_EQ(idx["byType"][0]["articles"][0]["slug"], "b2");
  EXPECT_EQ(idx["byType"][1]["type"], "reference");
  EXPECT_EQ(idx["byType"][1]["count"], 3);
  EXPECT_EQ(idx["byTag"], json::Value::parse(R"([{"tag":"c","count":5},{"tag":"a","count":3},{"tag":"b","count":3}])"));
  EXPECT_EQ(idx["recentStale"], json::Value::parse(R"([{"slug":"b3","title":"C three","stale":true,"staleNote":"old"}])"));
  ASSERT_EQ(idx["resources"].size(), 3u);
  EXPECT_EQ(idx["resources"][0], json::Value({{"resource", "db://account"}, {"slug", "b2"}, {"title", "A two"}}));
  EXPECT_EQ(idx["resources"][1]["resource"], "db://account");

  // Exact match after trimming the ask: the stored " db://account " and
  // the upper-case one are not found.
  const json::Value found = json::Value::parse(st_->RunGetResourceKnowledge(ctx_, " db://account ").text);
  EXPECT_EQ(found, json::Value::parse(R"({"status":"found","resource":"db://account","articles":[
      {"slug":"b2","title":"A two","description":"the second","type":"package"}]})"));
  const json::Value gap = json::Value::parse(st_->RunGetResourceKnowledge(ctx_, "db://Account").text);
  EXPECT_EQ(gap, json::Value::parse(R"({"status":"gap","resource":"db://Account"})"));

  // With one enabled project and no cached units: no gaps, but the object.
  ASSERT_TRUE(st_->CreateProjectCore(ctx_, {.Key = "p", .Label = "P", .CloneURL = "https://h/p.git",
                                            .Refs = L({"refs/heads/main"})})
                  .ok());
  const json::Value with = json::Value::parse(st_->BuildBundleIndex(ctx_).text);
  EXPECT_EQ(with["coverageGaps"], json::Value::parse(R"({"totalGaps":0,"topGaps":null})")) << with;
}

TEST_P(MemoryServiceTest, AdminRoutesForAllowAllRolesWithTheirErrorCodes) {
  web::App app;
  auto api = app.Group("/api/agents");
  // The role the access middleware would have put on the request.
  api.Use([](web::Ctx& c) {
    c.Set(accessctl::kCurrentRoleIDLocal, static_cast<std::uint64_t>(std::stoull(std::string(c.Header("X-Role")))));
    c.Next();
  });
  ASSERT_FALSE(svc_->MountAdminRoutes(api));
  web::TestClient client(app);
  const std::uint64_t admin_role = *accessctl::EnsureAdminRole();
  const std::uint64_t user_role = *accessctl::EnsureDefaultUserRole();
  auto call = [&](const std::string& method, const std::string& path, const std::string& body = "",
                  std::uint64_t role = 0) {
    web::TestRequest req{.method = method, .target = "/api/agents/memory" + path,
                         .headers = {{"X-Role", std::to_string(role == 0 ? admin_role : role)}}, .body = body};
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    auto r = client.Do(req);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    auto v = json::Parse(r.body);
    return v.ok() ? *v : json::Value{{"raw", r.body}};
  };
  const json::Value refused = json::Value::parse(R"({"result":false,"data":"Admin role required.","code":1009})");
  EXPECT_EQ(call("GET", "/tree", "", user_role), refused);
  EXPECT_EQ(call("POST", "/projects/create", R"({"key":"web","label":"W","cloneUrl":"https://h/w.git","refs":["main"]})",
                 user_role),
            refused);
  EXPECT_TRUE(st_->ListProjects(ctx_)->empty());

  struct Case {
    std::string name, method, path, body;
    int code;
    std::string data;  // the failure's sentence; empty: a field list
  };
  const std::vector<Case> failures = {
      {"unknown project update", "POST", "/projects/update", R"({"id":999,"label":"x"})", 1018, "Not found"},
      {"unknown article delete", "POST", "/articles/delete", R"({"slug":"nobody"})", 1018, "Not found"},
      {"project id 0", "POST", "/projects/delete", R"({"id":0})", 1009, ""},
      {"project without id", "POST", "/projects/delete", R"({})", 1009, ""},
      {"article without a title", "POST", "/articles/create", R"({"slug":"a-b"})", 1009, ""},
      {"project without refs", "POST", "/projects/create", R"({"key":"web","label":"W","cloneUrl":"https://h/w.git"})",
       1009, "At least one ref is required"},
      {"blank resource", "GET", "/resource-knowledge?resource=%20", "", 1009, "resource parameter is required"},
  };
  for (const auto& tc : failures) {
    SCOPED_TRACE(tc.name);
    const json::Value r = call(tc.method, tc.path, tc.body);
    EXPECT_EQ(r["result"], false) << r;
    EXPECT_EQ(r["code"], tc.code) << r;
    if (!tc.data.empty()) EXPECT_EQ(r["data"], tc.data);
    else EXPECT_TRUE(r["data"].is_array() || r["data"].is_object()) << r;
  }
  const json::Value bad = call("POST", "/projects/delete", R"({"id":0})");
  EXPECT_NE(bad["data"].dump().find("ID"), std::string::npos) << bad;

  json::Value made = call("POST", "/projects/create",
                          R"({"key":"web","label":"W","cloneUrl":"https://h/w.git","token":"t0k","refs":["main"]})");
  ASSERT_EQ(made["result"], true) << made;
  EXPECT_EQ(made["data"]["token"], "********");
  made = call("POST", "/articles/create", R"({"title":"Web","slug":"web-app","coverage":["web/**"],"resource":"db://w"})");
  ASSERT_EQ(made["result"], true) << made;
  EXPECT_EQ(call("GET", "/resource-knowledge?resource=db://w")["data"]["status"], "found");
  EXPECT_EQ(call("GET", "/index")["data"]["byType"][0]["count"], 1);
  const json::Value projects = call("GET", "/projects");
  ASSERT_EQ(projects["data"].size(), 1u) << projects;
  EXPECT_EQ(projects.dump().find("t0k"), std::string::npos);
  const json::Value flagged = call("POST", "/articles/flag-stale", R"({"slug":"web-app","stale":true,"note":"drift"})");
  EXPECT_EQ(flagged["data"]["staleNote"], "drift") << flagged;
  EXPECT_EQ(call("POST", "/articles/delete", R"({"slug":"web-app"})"),
            json::Value::parse(R"({"result":true,"data":null,"code":0})"));
  EXPECT_FALSE(st_->ArticleBySlug(ctx_, "web-app").ok());
}

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MemoryOKF, FilesIndexAndLogByteForByte) {
  const auto day = [](int d, int h) { return global::Time::Date(2026, 3, d, h, 30, 0, 0, global::Location::UTC()).UnixMilli(); };
  agents::MemoryArticle a{.Slug = "core-db", .Title = "Database", .Content = "# DB\nuse the layer", .Resource = "db://main",
                          .Coverage = L({"src/db/**"}), .Tags = L({"core", "true"}), .Type = " package ",
                          .Description = "the database layer", .Card = "Use db::DB.", .Signals = L({"edit:src/db/**"}),
                          .Stale = true, .StaleNote = "moved", .LastVerifiedCommit = "abc123",
                          .CreatedAt = day(1, 8), .UpdatedAt = day(2, 9)};
  agents::MemoryArticle b{.Slug = "notes", .Title = "Notes: \"quoted\"", .Content = "plain", .CreatedAt = day(2, 7),
                          .UpdatedAt = day(2, 8)};
  auto text = agents::ArticleFileText(a);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "---\ntype: \"package\"\ntitle: \"Database\"\ndescription: \"the database layer\"\nresource: \"db://main\"\n"
            "tags:\n  - \"core\"\n  - \"true\"\ncoverage:\n  - \"src/db/**\"\nslug: \"core-db\"\ncard: \"Use db::DB.\"\n"
            "signals:\n  - \"edit:src/db/**\"\nstale: true\nstaleNote: \"moved\"\nlastVerifiedCommit: \"abc123\"\n"
            "timestamp: \"2026-03-02T09:30:00Z\"\n---\n\n# DB\nuse the layer\n");
  auto plain = agents::ArticleFileText(b);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "---\ntype: \"reference\"\ntitle: \"Notes: \\\"quoted\\\"\"\nslug: \"notes\"\n"
                    "timestamp: \"2026-03-02T08:30:00Z\"\n---\n\nplain\n");
  // What is written reads back the same, the quoted "true" as a tag.
  auto back = agents::ParseOKFFile(*text);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->first, "# DB\nuse the layer");
  EXPECT_EQ(back->second.Type, "package");
  EXPECT_EQ(back->second.Tags, L({"core", "true"}));
  EXPECT_TRUE(back->second.Stale);
  EXPECT_EQ(agents::ParseOKFFile(*plain)->second.Title, "Notes: \"quoted\"");

  EXPECT_EQ(agents::OKFIndexText({}), "# agentmem corpus index\n\n");
  EXPECT_EQ(agents::OKFIndexText({a, b}),
            "# agentmem corpus index\n\n# package\n\n* [Database](core-db.md) - the database layer\n\n"
            "# reference\n\n* [Notes: \"quoted\"](notes.md) - Notes: \"quoted\"\n\n");
  EXPECT_EQ(agents::OKFLogText({}, global::Location::UTC()), "# Corpus Update Log\n\n");
  agents::MemoryArticle c{.Slug = "old", .Title = "Old", .Content = "x", .CreatedAt = day(1, 1), .UpdatedAt = day(1, 2)};
  EXPECT_EQ(agents::OKFLogText({c, b, a}, global::Location::UTC()),
            "# Corpus Update Log\n\n## 2026-03-02\n\n* **Update**: [Database](core-db.md)\n"
            "* **Creation**: [Notes: \"quoted\"](notes.md)\n\n## 2026-03-01\n\n* **Creation**: [Old](old.md)\n\n");
}

TEST(MemoryOKF, ParsingLineEndsMarksAndTypes) {
  struct Case {
    std::string name, bytes;
    std::string body, error;  // error: a part of the failure's text
  };
  const std::vector<Case> cases = {
      {"plain", "---\ntitle: T\n---\n\n  body text\n", "body text", ""},
      {"carriage returns", "---\r\ntitle: T\r\n---\r\n\r\n  body text\r\n", "body text", ""},
      // A body of several lines reads as its line-feed twin; a lone carriage
      // return is text and stays.
      {"carriage returns inside the body", "---\r\ntitle: T\r\n---\r\n\r\nline one\r\nline two\r\n\r\nend\r\n",
       "line one\nline two\n\nend", ""},
      {"a lone carriage return", "---\ntitle: T\n---\na\rb\n", "a\rb", ""},
      {"no front matter, carriage returns", "one\r\ntwo\r\n", "one\ntwo", ""},
      {"a byte-order mark", "\xEF\xBB\xBF---\ntitle: T\n---\nbody text", "body text", ""},
      {"closing at the end", "---\ntitle: T\n---\n\n", "", ""},
      {"no front matter", "  just text \n", "just text", ""},
      {"never closed", "---\ntitle: T\nbody", "", "missing closing frontmatter delimiter"},
      {"quoted true is no boolean", "---\nstale: \"true\"\n---\nx", "", "YAML parse error"},
      {"a list where a text belongs", "---\ntitle: [a, b]\n---\nx", "", "YAML parse error"},
      {"a text where a list belongs", "---\ntags: a\n---\nx", "", "YAML parse error"},
      {"broken YAML", "---\ntitle: [\n---\nx", "", "YAML parse error"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = agents::ParseOKFFile(tc.bytes);
    if (!tc.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().Text().find(tc.error), std::string::npos) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->first, tc.body);
    EXPECT_EQ(got->second.Type, "reference");
  }
  auto typed = agents::ParseOKFFile("---\ntype: package\nstale: true\nextra: 5\n---\nx");
  ASSERT_TRUE(typed.ok());
  EXPECT_EQ(typed->second.Type, "package");
  EXPECT_TRUE(typed->second.Stale);
}

TEST_P(MemoryServiceTest, ExportThenImportStaysInItsFoldersAndKeepsWhatFilesDoNotCarry) {
  Put({.Slug = "core-db", .Title = "Database", .Content = "the layer", .Coverage = L({"src/db/**"}),
       .SeeAlso = L({"core-web"}), .Tags = L({"core"}), .Card = "Use db.", .Signals = L({"edit:src/db/**"})});
  Put({.Slug = "notes", .Title = "Notes", .Content = "plain", .Type = " "});
  // A first-generation row whose slug would leave the folder.
  ASSERT_TRUE(h_.Exec("UPDATE memory_articles SET slug = '../evil' WHERE slug = 'notes'").ok());
  Put({.Slug = "notes", .Title = "Notes", .Content = "plain"});
  ASSERT_TRUE(st_->GetArticle(ctx_, "core-db").ok());  // one view
  const auto before = *st_->ArticleBySlug(ctx_, "core-db");

  for (const std::string bad : {"../out", "/tmp", "a/../../b"}) {
    SCOPED_TRACE(bad);
    auto e = st_->ExportCorpusOKF(ctx_, bad);
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.error().As<agents::ValidationError>(), nullptr);
    auto i = st_->ImportCorpusOKF(ctx_, bad, false);
    ASSERT_FALSE(i.ok());
    EXPECT_NE(i.error().As<agents::ValidationError>(), nullptr);
  }
  auto empty = st_->ImportCorpusOKF(ctx_, "  ", false);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "inDir is required");
  auto missing = st_->ImportCorpusOKF(ctx_, "nowhere", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Text().starts_with("failed to read import dir: ")) << missing.error().Text();

  auto out = st_->ExportCorpusOKF(ctx_, "run1");
  ASSERT_TRUE(out.ok()) << out.error().Text();
  const fs::path folder = fs::path(dir_.Path()) / "brimel_agents" / "export" / "run1";
  EXPECT_EQ(out->OutDir, folder.string());
  EXPECT_EQ(out->ArticleCount, 3);
  EXPECT_TRUE(out->IndexWritten && out->LogWritten);
  EXPECT_TRUE(fs::exists(folder / "core-db.md"));
  EXPECT_TRUE(fs::exists(folder / "notes.md"));
  EXPECT_FALSE(fs::exists(fs::path(dir_.Path()) / "brimel_agents" / "export" / "evil.md"));
  EXPECT_FALSE(fs::exists(fs::path(dir_.Path()) / "brimel_agents" / "evil.md"));
  EXPECT_NE(ReadFile(folder / "index.md").find("# reference\n\n* [Database](core-db.md) - Database\n* [Notes](notes.md) - Notes\n"), std::string::npos);
  ASSERT_TRUE(h_.Exec("DELETE FROM memory_articles WHERE slug = '../evil'").ok());
  // Without a name the export folder itself is written.
  auto plain = st_->ExportCorpusOKF(ctx_, "");
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_TRUE(fs::exists(fs::path(dir_.Path()) / "brimel_agents" / "export" / "core-db.md"));

  // The files come back through the import folder, with a few extras.
  const fs::path in = fs::path(dir_.Path()) / "brimel_agents" / "import" / "back";
  fs::create_directories(in / "sub");
  for (const char* n : {"core-db.md", "notes.md", "index.md", "log.md"}) fs::copy_file(folder / n, in / n);
  std::ofstream(in / "sub" / "deep.md") << "deep";
  std::ofstream(in / "README.MD") << "upper";
  std::ofstream(in / "Loose-Note.md") << "\xEF\xBB\xBFno front matter\r\n";
  std::ofstream(in / "broken.md") << "---\ntitle: x\n";
  std::ofstream(in / "index-like.md") << "---\nslug: index\n---\nx";
  fs::create_symlink("/etc/passwd", in / "escape.md");

  auto first = st_->ImportCorpusOKF(ctx_, "back", false);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->ArticlesCreated, 1);  // loose-note
  EXPECT_EQ(first->ArticlesSkipped, 2);
  EXPECT_EQ(first->ArticlesUpdated, 0);
  ASSERT_EQ(first->Errors.size(), 3u) << ::testing::PrintToString(first->Errors);
  EXPECT_TRUE(first->Errors[0].starts_with("broken.md: parse failed: missing closing frontmatter delimiter"));
  EXPECT_TRUE(first->Errors[1].starts_with("escape.md: read failed: ")) << first->Errors[1];
  EXPECT_TRUE(first->Errors[2].starts_with("index-like.md: invalid slug: ")) << first->Errors[2];
  auto loose = st_->ArticleBySlug(ctx_, "loose-note");
  ASSERT_TRUE(loose.ok());
  EXPECT_EQ(loose->Content, "no front matter");
  EXPECT_EQ(loose->Type, "reference");

  auto forced = st_->ImportCorpusOKF(ctx_, "back", true);
  ASSERT_TRUE(forced.ok());
  EXPECT_EQ(forced->ArticlesUpdated, 3);
  const auto after = *st_->ArticleBySlug(ctx_, "core-db");
  EXPECT_EQ(after.SeeAlso, before.SeeAlso);
  EXPECT_EQ(after.ViewCount, before.ViewCount);
  EXPECT_EQ(after.CreatedAt, before.CreatedAt);
  EXPECT_EQ(after.Content, "the layer");
  EXPECT_EQ(after.Signals, before.Signals);
}

// The files go in in batches of many, each file on its own: a file whose
// writes fail half-way (its row is in, the corpus version update after it
// is refused) loses its row and is reported, while the files before and
// after it in the same batch, and the next batch, are imported.
TEST_P(MemoryServiceTest, ImportReportsAFileThatFailsHalfWayAndKeepsTheRestOfItsBatch) {
  const fs::path in = fs::path(dir_.Path()) / "brimel_agents" / "import" / "many";
  fs::create_directories(in);
  constexpr int kFiles = 300;  // more than one batch
  auto name = [](int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "m-%03d", i);
    return std::string(buf);
  };
  for (int i = 0; i < kFiles; ++i) std::ofstream(in / (name(i) + ".md")) << "body " << i << "\n";
  std::ofstream(in / (name(200) + ".md"), std::ios::trunc) << "---\ntitle: never closed\n";
  // While the article m-150 exists, the corpus version cannot be raised.
  if (Pg()) {
    ASSERT_TRUE(h_.Exec("CREATE FUNCTION refuse_m150() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                        "IF EXISTS (SELECT 1 FROM memory_articles WHERE slug = 'm-150') THEN "
                        "RAISE EXCEPTION 'm-150 refused'; END IF; RETURN NEW; END $$")
                    .ok());
    ASSERT_TRUE(h_.Exec("CREATE TRIGGER refuse_m150 BEFORE UPDATE ON memory_corpus_version "
                        "FOR EACH ROW EXECUTE FUNCTION refuse_m150()")
                    .ok());
  } else {
    ASSERT_TRUE(h_.Exec("CREATE TRIGGER refuse_m150 BEFORE UPDATE ON memory_corpus_version "
                        "WHEN EXISTS (SELECT 1 FROM memory_articles WHERE slug = 'm-150') "
                        "BEGIN SELECT RAISE(ABORT, 'm-150 refused'); END")
                    .ok());
  }

  auto got = st_->ImportCorpusOKF(ctx_, "many", false);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->ArticlesCreated, kFiles - 2);
  EXPECT_EQ(got->ArticlesSkipped, 0);
  ASSERT_EQ(got->Errors.size(), 2u) << ::testing::PrintToString(got->Errors);
  EXPECT_TRUE(got->Errors[0].starts_with("m-150.md: upsert failed: ")) << got->Errors[0];
  EXPECT_NE(got->Errors[0].find("m-150 refused"), std::string::npos) << got->Errors[0];
  EXPECT_TRUE(got->Errors[1].starts_with("m-200.md: parse failed: ")) << got->Errors[1];
  EXPECT_TRUE(st_->ArticleBySlug(ctx_, "m-150").error().Is(global::errs::kNotFound));
  EXPECT_TRUE(st_->ArticleBySlug(ctx_, "m-200").error().Is(global::errs::kNotFound));
  for (int i : {0, 149, 151, 199, 201, 255, 256, kFiles - 1}) {
    SCOPED_TRACE(i);
    auto a = st_->ArticleBySlug(ctx_, name(i));
    ASSERT_TRUE(a.ok()) << a.error().Text();
    EXPECT_EQ(a->Content, "body " + std::to_string(i));
  }
  auto count = h_.Query("SELECT count(*) FROM memory_articles");
  ASSERT_TRUE(count.ok()) << count.error().Text();
  EXPECT_EQ(count->rows[0][0].Int(), kFiles - 2);

  // Without the fault the refused file comes in and the rest are skipped.
  ASSERT_TRUE(h_.Exec(Pg() ? "DROP TRIGGER refuse_m150 ON memory_corpus_version" : "DROP TRIGGER refuse_m150").ok());
  auto again = st_->ImportCorpusOKF(ctx_, "many", false);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->ArticlesCreated, 1);
  EXPECT_EQ(again->ArticlesSkipped, kFiles - 2);
  ASSERT_EQ(again->Errors.size(), 1u) << ::testing::PrintToString(again->Errors);
  EXPECT_TRUE(st_->ArticleBySlug(ctx_, "m-150").ok());
}

// SQLite's search index finds an article's row by a rowid its slug gives;
// an index written with other rowids is rebuilt when the store opens, so
// a later change replaces the old row instead of leaving it beside the new.
TEST_P(MemoryServiceTest, SearchIndexRowsWrittenWithOtherRowidsAreRebuiltOnOpen) {
  if (Pg()) GTEST_SKIP() << "PostgreSQL's search rows are keyed by slug";
  Put({.Slug = "alpha", .Title = "Alpha", .Content = "zebra"});
  Put({.Slug = "beta", .Title = "Beta", .Content = "zebra too"});
  ASSERT_TRUE(h_.Exec("DELETE FROM memory_fts").ok());
  ASSERT_TRUE(h_.Exec("INSERT INTO memory_fts (rowid, slug, title, content) VALUES (1, 'alpha', 'Alpha', 'zebra'), "
                      "(2, 'beta', 'Beta', 'zebra too')")
                  .ok());
  st_ = Open();
  Put({.Slug = "alpha", .Title = "Alpha", .Content = "yak"});
  auto zebra = st_->SearchArticles(ctx_, "zebra", 0);
  ASSERT_TRUE(zebra.ok()) << zebra.error().Text();
  EXPECT_EQ(Slugs(*zebra), L({"beta"}));
  auto yak = st_->SearchArticles(ctx_, "yak", 0);
  ASSERT_TRUE(yak.ok()) << yak.error().Text();
  EXPECT_EQ(Slugs(*yak), L({"alpha"}));
  auto rows = h_.Query("SELECT count(*) FROM memory_fts");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_EQ(rows->rows[0][0].Int(), 2);
  // Deleting by slug reaches the rebuilt rows too.
  ASSERT_FALSE(st_->DeleteArticleCore(ctx_, "beta"));
  EXPECT_TRUE(st_->SearchArticles(ctx_, "zebra", 0)->empty());
}

TEST(MemoryV1, ListColumns) {
  struct Case {
    db::Value in;
    std::optional<std::vector<std::string>> want;
  };
  const std::vector<Case> cases = {
      {db::Value(), std::nullopt},
      {db::Value(""), std::nullopt},
      {db::Value("not json"), std::nullopt},
      {db::Value(R"({"a":1})"), std::nullopt},
      {db::Value(R"(["a",2])"), std::nullopt},
      {db::Value("[]"), std::vector<std::string>{}},
      {db::Value(R"(["a","b"])"), L({"a", "b"})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in.Text());
    EXPECT_EQ(agents::JSONStringList(tc.in), tc.want);
  }
}

TEST_P(MemoryServiceTest, FirstGenerationRowsAreCopiedOnce) {
  conf::Config& cfg = conf::Instance(agents::kAppID);
  // Without the old table: marked done, nothing changes.
  ASSERT_FALSE(agents::ImportV1Memory(ctx_, h_, *st_));
  EXPECT_EQ(cfg.Get(0, agents::kMemoryV1Imported), "done");
  EXPECT_EQ(st_->Count(ctx_), 0);
  ASSERT_FALSE(cfg.Set(0, agents::kMemoryV1Imported, std::string("")));

  const std::string bool_type = Pg() ? "BOOLEAN" : "INTEGER";
  const std::string time_type = Pg() ? "TIMESTAMPTZ" : "DATETIME";
  ASSERT_TRUE(h_.Exec("CREATE TABLE agentmem_articles (slug TEXT, title TEXT, content TEXT, resource TEXT, "
                      "coverage TEXT, see_also TEXT, tags TEXT, type TEXT, description TEXT, stale " + bool_type +
                      ", stale_note TEXT, last_verified_commit TEXT, view_count INTEGER, created_at " + time_type +
                      ", updated_at " + time_type + ")")
                  .ok());
  const std::string t = Pg() ? "TRUE" : "1", f = Pg() ? "FALSE" : "0";
  ASSERT_TRUE(h_.Exec("INSERT INTO agentmem_articles VALUES "
                      "('old-web', 'Web', 'web body', 'db://web', '[\"web/**\"]', '[\"old-db\"]', '[]', 'app', "
                      "'the web', " + t + ", 'drift', 'c0ffee', 7, '2024-01-02 03:04:05', NULL),"
                      "('old-db', 'DB', 'db body', '', NULL, NULL, 'not json', NULL, NULL, " + f +
                      ", NULL, NULL, 0, NULL, NULL),"
                      "('', 'Nameless', 'x', '', NULL, NULL, NULL, NULL, NULL, " + f + ", NULL, NULL, 0, NULL, NULL)")
                  .ok());
  // Already in the memory: overwritten by the old row, its creation kept.
  Put({.Slug = "old-db", .Title = "New DB", .Content = "new", .CreatedAt = 1000});
  Put({.Slug = "kept", .Title = "Kept", .Content = "k", .Coverage = L({"kept/**"})});

  const std::int64_t start = global::Time::Now().UnixMilli();
  ASSERT_FALSE(agents::ImportV1Memory(ctx_, h_, *st_));
  EXPECT_EQ(cfg.Get(0, agents::kMemoryV1Imported), "done");
  EXPECT_EQ(st_->Count(ctx_), 3);
  auto web = st_->ArticleBySlug(ctx_, "old-web");
  ASSERT_TRUE(web.ok());
  EXPECT_EQ(web->Title, "Web");
  EXPECT_EQ(web->Coverage, L({"web/**"}));
  EXPECT_EQ(web->SeeAlso, L({"old-db"}));
  ASSERT_TRUE(web->Tags.has_value());
  EXPECT_TRUE(web->Tags->empty());
  EXPECT_EQ(web->Type, "app");
  EXPECT_TRUE(web->Stale);
  EXPECT_EQ(web->StaleNote, "drift");
  EXPECT_EQ(web->LastVerifiedCommit, "c0ffee");
  EXPECT_EQ(web->ViewCount, 7);
  EXPECT_EQ(web->CreatedAt, global::Time::Date(2024, 1, 2, 3, 4, 5, 0, global::Location::UTC()).UnixMilli());
  EXPECT_GE(web->UpdatedAt, start);
  auto olddb = st_->ArticleBySlug(ctx_, "old-db");
  ASSERT_TRUE(olddb.ok());
  EXPECT_EQ(olddb->Title, "DB");
  EXPECT_EQ(olddb->Content, "db body");
  EXPECT_FALSE(olddb->Tags.has_value());
  EXPECT_FALSE(olddb->Stale);
  EXPECT_EQ(olddb->CreatedAt, 1000);
  // Every article of the memory, also the one already there, is placed.
  EXPECT_TRUE(st_->FindArticleNode(ctx_, "kept").has_value());
  EXPECT_TRUE(st_->FindArticleNode(ctx_, "old-web").has_value());

  // Done: the old table is not read again.
  ASSERT_TRUE(h_.Exec("UPDATE agentmem_articles SET title = 'Changed' WHERE slug = 'old-web'").ok());
  ASSERT_FALSE(agents::ImportV1Memory(ctx_, h_, *st_));
  EXPECT_EQ(st_->ArticleBySlug(ctx_, "old-web")->Title, "Web");
  ASSERT_TRUE(h_.Exec("DROP TABLE agentmem_articles").ok());
}

// One run of the corpus benchmark (TERMINAL_MEMORY_BENCH=1): 5,000 articles
// exported and imported with force, against /usr/bin/python3 writing the
// same files with yaml.safe_dump and reading them with yaml.safe_load. It
// prints the times; only the counts are checked.
TEST_P(MemoryServiceTest, CorpusBenchmarkAgainstPythonYAML) {
  if (::getenv("TERMINAL_MEMORY_BENCH") == nullptr || Pg()) GTEST_SKIP() << "set TERMINAL_MEMORY_BENCH=1 (SQLite)";
  constexpr int kArticles = 5000;
  for (int i = 0; i < kArticles; ++i) {
    const std::string n = std::to_string(i);
    Put({.Slug = "bench-" + n, .Title = "Article " + n, .Content = std::string(600, 'x') + "\n## part\nmore " + n,
         .Coverage = L({"src/a/**", "src/b/**"}), .Tags = L({"t1", "t2"}), .Type = "package",
         .Description = "article number " + n, .Card = "Card " + n, .Signals = L({"edit:src/a/**"})});
  }
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  auto out = st_->ExportCorpusOKF(ctx_, "bench");
  auto t1 = Clock::now();
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->ArticleCount, kArticles);
  const fs::path from = fs::path(dir_.Path()) / "brimel_agents" / "export" / "bench";
  const fs::path in = fs::path(dir_.Path()) / "brimel_agents" / "import" / "bench";
  fs::create_directories(in.parent_path());
  fs::copy(from, in);
  auto t2 = Clock::now();
  auto back = st_->ImportCorpusOKF(ctx_, "bench", true);
  auto t3 = Clock::now();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ArticlesUpdated, kArticles);
  auto t4 = Clock::now();
  auto skipped = st_->ImportCorpusOKF(ctx_, "bench", false);
  auto t5 = Clock::now();
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped->ArticlesSkipped, kArticles);
  std::printf("import without force (read, parse, placement) %.3f s\n", std::chrono::duration<double>(t5 - t4).count());
  const fs::path script = fs::path(dir_.Path()) / "bench.py";
  std::ofstream(script) << R"(import os, sys, time, yaml
src, dst = sys.argv[1], sys.argv[2]
os.makedirs(dst, exist_ok=True)
docs = []
t0 = time.perf_counter()
for name in sorted(os.listdir(src)):
    if not name.endswith('.md') or name in ('index.md', 'log.md'):
        continue
    text = open(os.path.join(src, name), encoding='utf-8').read()
    _, fm, body = text.split('---\n', 2)
    docs.append((name, yaml.safe_load(fm), body.strip()))
t1 = time.perf_counter()
for name, fm, body in docs:
    with open(os.path.join(dst, name), 'w', encoding='utf-8') as f:
        f.write('---\n' + yaml.safe_dump(fm, sort_keys=False, allow_unicode=True) + '---\n\n' + body + '\n')
t2 = time.perf_counter()
print('%d %.3f %.3f' % (len(docs), t1 - t0, t2 - t1))
)";
  const std::string cmd = "/usr/bin/python3 " + script.string() + " " + in.string() + " " +
                          (fs::path(dir_.Path()) / "py-out").string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  const bool read = std::fgets(buf, sizeof buf, p) != nullptr;
  ::pclose(p);
  ASSERT_TRUE(read);
  int n = 0;
  double py_read = 0, py_write = 0;
  ASSERT_EQ(std::sscanf(buf, "%d %lf %lf", &n, &py_read, &py_write), 3);
  EXPECT_EQ(n, kArticles);
  const double ex = std::chrono::duration<double>(t1 - t0).count();
  const double im = std::chrono::duration<double>(t3 - t2).count();
  std::printf("export %.3f s (python safe_dump %.3f s, %.2fx); import %.3f s (python safe_load %.3f s, %.2fx)\n", ex,
              py_write, ex / py_write, im, py_read, im / py_read);
}

INSTANTIATE_TEST_SUITE_P(Dialects, MemoryServiceTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

}  // namespace
