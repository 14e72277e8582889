// Endpoint tables: what each row becomes in the gateway's registry, the
// order of a row's checks, how the owner is held, and the rows refused.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "extapi_fixture.hpp"
#include "externalapi/endpoints.hpp"
#include "global/readjson.hpp"

namespace extapitest {
namespace {

using externalapi::APIKey;
using externalapi::Endpoint;
using externalapi::EndpointTable;

// What the checks and handlers of one request did, in order.
class Trail {
 public:
  void Add(std::string step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(steps_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> steps_;
};

Trail& Shared() {
  static Trail t;
  return t;
}

// A check that lets a request through unless it carries X-Refuse.
void Gate(web::Ctx& c) {
  Shared().Add("guard");
  if (!c.Header("X-Refuse").empty()) {
    global::ReplyWith(global::NewExtError(global::kCodeInvalidInput, {}, "refused by guard"), c);
    return;
  }
  c.Next();
}

// The check every row of a table runs first.
void TableGate(web::Ctx& c) {
  Shared().Add("table");
  c.Next();
}

void FreeList(web::Ctx& c) {
  Shared().Add("free");
  global::ReplyOK(c, std::string("free"));
}

class Notes {
 public:
  explicit Notes(std::string name) : name_(std::move(name)) {}
  void List(web::Ctx& c) {
    Shared().Add(name_ + ".list");
    global::ReplyOK(c, name_);
  }
  void Create(web::Ctx& c) {
    Shared().Add(name_ + ".create");
    global::ReplyOK(c, std::string(c.Body()));
  }
  void Check(web::Ctx& c) {
    Shared().Add(name_ + ".check");
    c.Next();
  }
  global::Error Connect(externalapi::WSConnection& c) {
    Shared().Add(name_ + ".connect");
    if (c.APIKey.UserID == 0) return global::Error::New("no owner");
    return {};
  }
  void Disconnect(externalapi::WSConnection&) { Shared().Add(name_ + ".disconnect"); }

 private:
  std::string name_;
};

constexpr web::Guard kGate[] = {Gate};
constexpr web::Guard kTableGate[] = {TableGate};
constexpr void (Notes::*kCheck[])(web::Ctx&) = {&Notes::Check};

constexpr externalapi::Socket<Notes> kFeed{
    .max_connections_per_key = 3,
    .max_subscriptions_per_conn = 4,
    .messages = {.rps = 5, .burst = 6, .scope = "connection"},
    .ping_interval = std::chrono::seconds(7),
    .pong_timeout = std::chrono::seconds(8),
    .write_timeout = std::chrono::milliseconds(900),
    .on_connect = &Notes::Connect,
    .on_disconnect = &Notes::Disconnect,
};

constexpr EndpointTable kTable{.app_id = "notes_app", .app_scope = "notes", .limit = {.rps = 40, .burst = 80}};

constexpr Endpoint<Notes> kRows[] = {
    {.method = "GET", .path = "/list", .scope = "notes.read", .description = "List notes", .handler = &Notes::List},
    {.method = "POST",
     .path = "/create",
     .scope = "notes.write",
     .description = "Create a note",
     .handler = &Notes::Create,
     .limit = {.rps = 2, .burst = 3, .scope = externalapi::kScopeIP},
     .options = {.keyless = true, .max_body = 1234}},
    // Not declared until it has a handler.
    {.method = "DELETE", .path = "/later", .scope = "notes.write", .description = "Still to come"},
    {.method = "PUT",
     .path = "/notes/{id}",
     .scope = "notes.write",
     .description = "Replace a note",
     .handler = &Notes::Create,
     .options = {.hidden = true, .quick = true},
     .guards = kGate,
     .steps = kCheck},
    {.method = "WS", .path = "/feed", .scope = "notes.read", .description = "Live notes", .socket = &kFeed},
};

class EndpointTableTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    (void)Shared().Take();
  }
  std::shared_ptr<externalapi::EndpointConfig> Find(const std::string& key) { return m_->Gate().GetEndpoint(key); }
};

TEST_P(EndpointTableTest, EachRowIsDeclaredWithItsOwnOrTheTablesSettingsInTableOrder) {
  Notes notes("a");
  ASSERT_FALSE(externalapi::Mount(kTable, notes, kRows));

  struct Want {
    std::string key, full_path, scope, description;
    double rps;
    int burst;
    std::string limit_scope;
    bool auth, hidden, quick;
    std::size_t max_body, middlewares;
  };
  const Want want[] = {
      {"notes:GET:/list", "/extapi/notes/v1/list", "notes.read", "List notes", 40, 80, "api_key", true, false, false,
       0, 0},
      {"notes:POST:/create", "/extapi/notes/v1/create", "notes.write", "Create a note", 2, 3, "ip", false, false,
       false, 1234, 0},
      {"notes:PUT:/notes/{id}", "/extapi/notes/v1/notes/{id}", "notes.write", "Replace a note", 40, 80, "api_key",
       true, true, true, 0, 2},
      {"notes:WS:/feed", "/extapi/notes/v1/feed", "notes.read", "Live notes", 40, 80, "api_key", true, false, false,
       0, 0},
  };
  auto list = m_->Gate().ListEndpoints();
  ASSERT_EQ(list.size(), std::size(want));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& got = *list[i];
    const Want& w = want[i];
    SCOPED_TRACE(w.key);
    EXPECT_EQ(got.Key(), w.key);
    EXPECT_EQ(got.FullPath(), w.full_path);
    EXPECT_EQ(got.AppID, "notes_app");
    EXPECT_EQ(got.Scope, w.scope);
    EXPECT_EQ(got.Description, w.description);
    EXPECT_EQ(got.Version, "v1");
    ASSERT_NE(got.RateLimit, nullptr);
    EXPECT_EQ(*got.RateLimit, (externalapi::RateLimitConfig{w.rps, w.burst, w.limit_scope}));
    EXPECT_EQ(got.RequireAuth, w.auth);
    EXPECT_EQ(got.Hidden, w.hidden);
    EXPECT_EQ(got.Quick, w.quick);
    EXPECT_EQ(got.MaxBody, w.max_body);
    EXPECT_EQ(got.Middlewares.size(), w.middlewares);
    EXPECT_EQ(got.IsWebSocket, got.Method == "WS");
    EXPECT_EQ(static_cast<bool>(got.Handler), got.Method != "WS");
  }
  EXPECT_EQ(Find("notes:DELETE:/later"), nullptr);
}

TEST_P(EndpointTableTest, SocketRowCarriesItsLimitsAndCallsItsOwner) {
  Notes notes("s");
  ASSERT_FALSE(externalapi::Mount(kTable, notes, kRows));
  auto ep = Find("notes:WS:/feed");
  ASSERT_NE(ep, nullptr);
  ASSERT_NE(ep->WSEndpoint, nullptr);
  ASSERT_NE(ep->WSEndpoint->Config, nullptr);
  const externalapi::WSConfig& cfg = *ep->WSEndpoint->Config;
  EXPECT_EQ(cfg.MaxConnectionsPerKey, 3);
  EXPECT_EQ(cfg.MaxSubscriptionsPerConn, 4);
  ASSERT_NE(cfg.MessageRateLimit, nullptr);
  EXPECT_EQ(*cfg.MessageRateLimit, (externalapi::RateLimitConfig{5, 6, "connection"}));
  EXPECT_EQ(cfg.PingInterval, std::chrono::seconds(7));
  EXPECT_EQ(cfg.PongTimeout, std::chrono::seconds(8));
  EXPECT_EQ(cfg.WriteTimeout, std::chrono::milliseconds(900));

  externalapi::WSConnection conn;
  EXPECT_EQ(ep->WSEndpoint->OnConnect(conn).Text(), "no owner");
  conn.APIKey.UserID = 9;
  EXPECT_FALSE(ep->WSEndpoint->OnConnect(conn));
  // No message callback: what a client sends is taken and ignored.
  EXPECT_FALSE(ep->WSEndpoint->OnMessage(conn, "anything"));
  ep->WSEndpoint->OnDisconnect(conn);
  EXPECT_EQ(Shared().Take(), (std::vector<std::string>{"s.connect", "s.connect", "s.disconnect"}));
}

TEST_P(EndpointTableTest, TableGuardsThenRowGuardsThenOwnerStepsThenHandlerBehindTheGatewaysChecks) {
  Notes notes("n");
  ASSERT_FALSE(externalapi::Mount(kTable, notes, kRows));
  // The table's guards run in front of the row's own.
  constexpr Endpoint<Notes> kGuarded[] = {{.method = "GET",
                                           .path = "/guarded",
                                           .scope = "notes.read",
                                           .description = "Guarded",
                                           .handler = &Notes::List,
                                           .guards = kGate,
                                           .steps = kCheck}};
  ASSERT_FALSE(externalapi::Mount(
      {.app_id = "notes_app", .app_scope = "guarded", .limit = {.rps = 5, .burst = 5}, .guards = kTableGate}, notes,
      kGuarded));
  Mount();
  APIKey k = NewKey({"notes.write", "notes.read"});
  EXPECT_EQ(Body(Send(k, {.target = "/extapi/guarded/v1/guarded"}))["data"], "n");
  EXPECT_EQ(Shared().Take(), (std::vector<std::string>{"table", "guard", "n.check", "n.list"}));

  auto r = Send(k, {.method = "PUT", .target = "/extapi/notes/v1/notes/5", .body = "text"});
  EXPECT_EQ(Body(r), (json::Value{{"result", true}, {"data", "text"}, {"code", 0}}));
  EXPECT_EQ(Shared().Take(), (std::vector<std::string>{"guard", "n.check", "n.create"}));

  // A guard that answers ends the request: no step, no handler.
  r = Send(k, {.method = "PUT", .target = "/extapi/notes/v1/notes/5", .extra_headers = {{"X-Refuse", "1"}}});
  ExpectRefused(r, global::kCodeInvalidInput, "refused by guard");
  EXPECT_EQ(Shared().Take(), (std::vector<std::string>{"guard"}));

  // The gateway's key check still comes first: an unsigned call reaches
  // none of the row's own checks.
  web::TestRequest unsigned_put{
      .method = "PUT", .target = "/extapi/notes/v1/notes/5", .body = "text", .remote_addr = "127.0.0.1"};
  EXPECT_EQ(Body(web::TestClient(app_).Do(std::move(unsigned_put))).value("result", true), false);
  EXPECT_TRUE(Shared().Take().empty());

  // A keyless row is served without a signature.
  web::TestRequest req{.method = "POST", .target = "/extapi/notes/v1/create", .body = "hi", .remote_addr = "127.0.0.1"};
  EXPECT_EQ(Body(web::TestClient(app_).Do(std::move(req))), (json::Value{{"result", true}, {"data", "hi"}, {"code", 0}}));
  EXPECT_EQ(Shared().Take(), (std::vector<std::string>{"n.create"}));
}

TEST_P(EndpointTableTest, SharedOwnerIsKeptAliveAndWeakOwnerIsNot) {
  auto kept = std::make_shared<Notes>("kept");
  std::weak_ptr<Notes> kept_seen = kept;
  constexpr Endpoint<Notes> kKept[] = {
      {.method = "GET", .path = "/kept", .scope = "notes.read", .description = "Kept", .handler = &Notes::List}};
  ASSERT_FALSE(externalapi::Mount(kTable, kept, kKept));
  kept.reset();
  EXPECT_FALSE(kept_seen.expired());

  auto gone = std::make_shared<Notes>("gone");
  constexpr Endpoint<Notes> kGone[] = {
      {.method = "GET", .path = "/gone", .scope = "notes.read", .description = "Gone", .handler = &Notes::List}};
  ASSERT_FALSE(externalapi::Mount(kTable, std::weak_ptr<Notes>(gone), kGone));
  constexpr Endpoint<Notes> kGoneFeed[] = {
      {.method = "WS", .path = "/gone-feed", .scope = "notes.read", .description = "Gone feed", .socket = &kFeed}};
  ASSERT_FALSE(externalapi::Mount(kTable, std::weak_ptr<Notes>(gone), kGoneFeed));

  constexpr Endpoint<> kFree[] = {
      {.method = "GET", .path = "/free", .scope = "notes.read", .description = "Free", .handler = &FreeList}};
  ASSERT_FALSE(externalapi::Mount(kTable, kFree));
  Mount();
  APIKey k = NewKey({"notes.read"});

  EXPECT_EQ(Body(Send(k, {.target = "/extapi/notes/v1/kept"}))["data"], "kept");
  EXPECT_EQ(Body(Send(k, {.target = "/extapi/notes/v1/gone"}))["data"], "gone");
  EXPECT_EQ(Body(Send(k, {.target = "/extapi/notes/v1/free"}))["data"], "free");
  EXPECT_EQ(Shared().Take(), (std::vector<std::string>{"kept.list", "gone.list", "free"}));

  auto feed = Find("notes:WS:/gone-feed");
  ASSERT_NE(feed, nullptr);
  externalapi::WSConnection conn;
  conn.APIKey.UserID = 9;
  EXPECT_FALSE(feed->WSEndpoint->OnConnect(conn));
  EXPECT_EQ(Shared().Take(), (std::vector<std::string>{"gone.connect"}));

  // Once the weakly held owner has ended its endpoint writes nothing, and
  // its socket refuses a connection.
  gone.reset();
  EXPECT_EQ(feed->WSEndpoint->OnConnect(conn).Text(), "the endpoint's owner has ended");
  feed->WSEndpoint->OnDisconnect(conn);
  auto r = Send(k, {.target = "/extapi/notes/v1/gone"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(Shared().Take().empty());
}

TEST_P(EndpointTableTest, RefusedRowNamesItsMethodAndPathAndKeepsTheRowsBefore) {
  constexpr externalapi::Socket<> kNoCallbacks{.messages = {.rps = 1, .burst = 1}};
  // A row's own fault fails that row, after the row before it; a fault of
  // the table fails its first row.
  struct Case {
    const char* name;
    EndpointTable table;
    Endpoint<> row;
    std::string error;
  };
  const Case cases[] = {
      {"unknown method", kTable,
       {.method = "PATCH", .path = "/p", .scope = "notes.write", .description = "", .handler = &FreeList},
       "PATCH /p: unsupported HTTP method: PATCH"},
      {"no scope", kTable, {.method = "GET", .path = "/s", .description = "", .handler = &FreeList},
       "GET /s: scope is required"},
      {"no path", kTable, {.method = "GET", .scope = "notes.read", .handler = &FreeList}, "GET : path is required"},
      {"no limit anywhere", {.app_id = "notes_app", .app_scope = "notes"},
       {.method = "GET", .path = "/l", .scope = "notes.read", .handler = &FreeList},
       "GET /l: rate limit RPS must be greater than 0"},
      {"no burst", kTable,
       {.method = "GET", .path = "/b", .scope = "notes.read", .handler = &FreeList, .limit = {.rps = 1}},
       "GET /b: rate limit burst must be greater than 0"},
      {"no app", {.app_scope = "notes", .limit = {.rps = 1, .burst = 1}},
       {.method = "GET", .path = "/a", .scope = "notes.read", .handler = &FreeList}, "GET /a: app ID is required"},
      {"socket without its callbacks", kTable, {.method = "WS", .path = "/w", .scope = "notes.read"},
       "WS /w: WebSocket endpoint configuration is required"},
      {"socket without a connect callback", kTable,
       {.method = "WS", .path = "/c", .scope = "notes.read", .socket = &kNoCallbacks},
       "WS /c: WebSocket OnConnect handler is required"},
      {"a key already declared", kTable,
       {.method = "GET", .path = "/taken", .scope = "notes.read", .handler = &FreeList},
       "GET /taken: endpoint already registered: notes:GET:/taken"},
  };
  constexpr Endpoint<> kTaken[] = {{.method = "GET", .path = "/taken", .scope = "notes.read", .handler = &FreeList}};
  ASSERT_FALSE(externalapi::Mount(kTable, kTaken));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = "/before-" + std::to_string(n), after = "/after-" + std::to_string(n);
    ++n;
    const Endpoint<> rows[] = {
        {.method = "GET", .path = before, .scope = "notes.read", .handler = &FreeList},
        c.row,
        {.method = "GET", .path = after, .scope = "notes.read", .handler = &FreeList},
    };
    const bool table_fault = c.table.app_id.empty() || c.table.limit.rps == 0;
    if (table_fault) {
      EXPECT_EQ(externalapi::Mount(c.table, std::span(&c.row, 1)).Text(), c.error);
    } else {
      EXPECT_EQ(externalapi::Mount(c.table, rows).Text(), c.error);
      EXPECT_NE(Find("notes:GET:" + before), nullptr);
    }
    EXPECT_EQ(Find("notes:GET:" + after), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, EndpointTableTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
}  // namespace extapitest
