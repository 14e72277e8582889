// The /mcp endpoint over its HTTP chain: bearer keys, the handshake,
// listings and calls with their scope and argument checks, batches, the
// switch, the blocked set, the prefix, idle sessions and the browser-origin
// guards; over a real listener, where calls run: on the I/O thread for
// tools that never block, on the worker pool for the rest.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "clk/clock.hpp"
#include "global/logging.hpp"
#include "mcp/builder.hpp"
#include "mcp/internal/transport.hpp"
#include "mcp/manager.hpp"
#include "mcp/stream.hpp"
#include "stream_peer.hpp"
#include "support/wait_until.hpp"
#include "web/app.hpp"
#include "web/socket_client.hpp"
#include "web/test_client.hpp"

namespace mcp {
namespace {

struct EchoInput {
  std::string Text;
  int Times = 0;
  static void Describe(rec::Record<EchoInput>& r) {
    r.Name("mcptest.EchoInput");
    r.Field("Text", &EchoInput::Text).Json("text").Doc("what to say");
    r.Field("Times", &EchoInput::Times).Json("times").OmitEmpty();
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

externalapi::APIKey Key(std::uint64_t id, std::string token, std::vector<std::string> scopes) {
  externalapi::APIKey k;
  k.ID = id;
  k.Key = std::move(token);
  k.Scopes = std::move(scopes);
  k.UserID = 100 + id;
  k.Source = "mcp";
  return k;
}

json::Value Rpc(int id, std::string method, json::Value params = json::Value::object()) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
}

class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = ReplaceManager(std::make_shared<Manager>());
    SetPrefixSource([this] { return prefix_; });
    RegisterAppGate([this](std::string_view app, std::uint64_t user) {
      return !(app == "off_app" && user == 101);
    });
    keys_["tok-read"] = Key(1, "tok-read", {"demo.read"});
    keys_["tok-none"] = Key(2, "tok-none", {"other.read"});
    keys_["tok-star"] = Key(3, "tok-star", {"demo.*"});
    auto source = std::make_shared<KeySource>();
    source->by_token = [this](std::string_view t) -> global::Result<externalapi::APIKey> {
      auto it = keys_.find(std::string(t));
      if (it == keys_.end()) return global::errs::kNotFound;
      return it->second;
    };
    source->by_id = [this](std::uint64_t id) -> global::Result<externalapi::APIKey> {
      for (auto& [t, k] : keys_) {
        if (k.ID == id) return k;
      }
      return global::errs::kNotFound;
    };
    source->touch = [this](std::uint64_t id) { touched_.push_back(id); };
    Declare();
    auto group = app_.Group("/mcp");
    ASSERT_FALSE(Initialize(group, {.clock = &clock_,
                                    .trusted_origins = {"https://trusted.example"},
                                    .keys = source,
                                    .max_sessions_per_key = max_per_key_,
                                    .max_sessions = max_sessions_}));
  }
  void TearDown() override {
    SetPrefixSource(nullptr);
    RegisterAppGate(nullptr);
    ReplaceManager(previous_);
  }

  void Declare() {
    auto echo = [this](const context::Context&, const CallToolRequest& req, const EchoInput& in,
                       const externalapi::APIKey& key) -> global::Result<CallToolResult> {
      calls_++;
      if (in.Text == "fail") return global::Error::New("echo refused");
      std::string out;
      for (int i = 0; i < std::max(1, in.Times); ++i) out += in.Text;
      return TextResult(out + " by " + std::to_string(key.UserID) + " as " + req.name);
    };
    ASSERT_FALSE(RegisterTool<EchoInput>()
                     .AppWithIDs("demo_app", "demo")
                     .Tool("echo")
                     .Description("Echo text")
                     .Scope("demo.read")
                     .Handler(echo)
                     .Build());
    ASSERT_FALSE(RegisterTool<NoInput>()
                     .AppWithIDs("off_app", "off")
                     .Tool("hidden_for_user_1")
                     .Scope("off.read")
                     .Handler([](auto&, auto&, const NoInput&, auto&) -> global::Result<CallToolResult> {
                       return TextResult("x");
                     })
                     .Build());
    ASSERT_FALSE(RegisterResource()
                     .AppWithIDs("demo_app", "demo")
                     .URI("demo://item/{id}")
                     .Name("item")
                     .MIMEType("application/json")
                     .Scope("demo.read")
                     .Handler([](const context::Context&, const ReadResourceRequest& req,
                                 const externalapi::APIKey&) -> global::Result<ReadResourceResult> {
                       return JSONResource(req.uri, json::Value{{"id", req.variables.at(0).second}});
                     })
                     .Build());
    ASSERT_FALSE(RegisterPrompt()
                     .AppWithIDs("demo_app", "demo")
                     .Name("summary")
                     .Argument("ticker", "which ticker", false)
                     .Scope("demo.read")
                     .Handler([](const context::Context&, const GetPromptRequest& req,
                                 const externalapi::APIKey&) -> global::Result<GetPromptResult> {
                       std::string t = req.arguments.empty() ? "all" : req.arguments[0].second;
                       return GetPromptResult{.messages = {{.text = "Summarise " + t}}};
                     })
                     .Build());
  }

  web::TestResponse Post(const json::Value& body, Headers headers) {
    headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("Host", "127.0.0.1:8080");
    return client_.Do({.method = "POST", .target = "/mcp", .headers = headers, .body = body.dump()});
  }

  // Opens a session with `token`; returns its ID.
  std::string Open(const std::string& token) {
    auto res = Post(Rpc(1, "initialize", {{"protocolVersion", "2025-06-18"}}), {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(res.status, 200) << res.body;
    return std::string(res.Header("Mcp-Session-Id"));
  }

  // One request of a session; the JSON answer.
  json::Value Call(const std::string& token, const std::string& sid, const json::Value& msg, int* status = nullptr) {
    auto res = Post(msg, {{"Authorization", "Bearer " + token}, {"Mcp-Session-Id", sid}});
    if (status) *status = res.status;
    if (res.status != 200) return json::Value{{"status", res.status}, {"text", res.body}};
    return json::Value::parse(res.body);
  }

  std::vector<std::string> ToolNames(const std::string& token) {
    auto sid = Open(token);
    auto list = Call(token, sid, Rpc(2, "tools/list"));
    std::vector<std::string> names;
    for (const auto& t : list["result"]["tools"]) names.push_back(t["name"]);
    return names;
  }

  std::size_t max_per_key_ = EndpointOptions{}.max_sessions_per_key;
  std::size_t max_sessions_ = EndpointOptions{}.max_sessions;
  std::shared_ptr<Manager> previous_;
  std::map<std::string, externalapi::APIKey> keys_;
  std::vector<std::uint64_t> touched_;
  std::string prefix_;
  int calls_ = 0;
  clk::Fake clock_{std::chrono::system_clock::from_time_t(1'700'000'000)};
  web::App app_;
  web::TestClient client_{app_};
};

TEST_F(Endpoint, BearerKeyDecidesWhetherASessionOpens) {
  auto expired = Key(7, "tok-old", {"demo.read"});
  expired.ExpiresAt = global::Time::FromSys(clock_.Now() - std::chrono::seconds(1));
  keys_["tok-old"] = expired;
  auto later = Key(8, "tok-later", {"demo.read"});
  later.ExpiresAt = global::Time::FromSys(clock_.Now() + std::chrono::hours(1));
  keys_["tok-later"] = later;
  auto off = Key(9, "tok-off", {"demo.read"});
  off.Enabled = false;
  off.Source = "extapi";  // disabled is reported before the source
  keys_["tok-off"] = off;
  auto ext = Key(10, "tok-ext", {"demo.read"});
  ext.Source = "extapi";
  keys_["tok-ext"] = ext;
  auto ip = Key(11, "tok-ip", {"demo.read"});
  ip.IPWhitelist = {"10.0.0.0/8"};
  keys_["tok-ip"] = ip;

  struct Case {
    std::string authorization;
    bool opens;
    std::string reason;
  } cases[] = {
      {"Bearer tok-read", true, ""},
      {"bEaReR   tok-read  ", true, ""},
      {"Bearer tok-later", true, ""},
      {"", false, "missing Authorization header"},
      {"Bearer", false, "invalid Authorization header format, expected Bearer token"},
      {"Bearertok-read", false, "invalid Authorization header format, expected Bearer token"},
      {"Basic tok-read", false, "invalid Authorization header format, expected Bearer token"},
      {"Bearer nope", false, "invalid API key"},
      {"Bearer tok-off", false, "API key is disabled"},
      {"Bearer tok-ext", false, "API key is not valid for MCP"},
      {"Bearer tok-old", false, "API key has expired"},
      {"Bearer tok-ip", false, "client IP not in API key whitelist"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.authorization);
    logging::Capture logs;
    Headers h;
    if (!tc.authorization.empty()) h.emplace_back("Authorization", tc.authorization);
    auto res = Post(Rpc(1, "initialize"), h);
    if (tc.opens) {
      EXPECT_EQ(res.status, 200);
      EXPECT_FALSE(res.Header("Mcp-Session-Id").empty());
    } else {
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(res.body, "no server available");
      EXPECT_NE(logs.Text().find("[mcp] Authentication failed: " + tc.reason), std::string::npos) << logs.Text();
    }
  }
  EXPECT_EQ(touched_, (std::vector<std::uint64_t>{1, 1, 8}));
}

TEST_F(Endpoint, HandshakeNegotiatesTheProtocolVersion) {
  struct Case {
    std::string asked, want;
  } cases[] = {{"2025-06-18", "2025-06-18"}, {"2024-11-05", "2024-11-05"}, {"1999-01-01", "2025-06-18"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.asked);
    auto res = Post(Rpc(5, "initialize", {{"protocolVersion", tc.asked}}), {{"Authorization", "Bearer tok-read"}});
    ASSERT_EQ(res.status, 200);
    auto body = json::Value::parse(res.body);
    EXPECT_EQ(body["id"], 5);
    EXPECT_EQ(body["result"]["protocolVersion"], tc.want);
    EXPECT_EQ(body["result"]["serverInfo"],
              (json::Value{{"name", "terminal"}, {"title", "Terminal"}, {"version", "1.0.0"}}));
  }
  // A first request that is not the handshake opens nothing.
  auto res = Post(Rpc(1, "tools/list"), {{"Authorization", "Bearer tok-read"}});
  EXPECT_EQ(res.status, 400);
}

TEST_F(Endpoint, SessionListsAndCallsItsTools) {
  auto sid = Open("tok-read");
  int status = 0;
  // The client's notification is accepted without an answer.
  auto note = Post({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
                   {{"Authorization", "Bearer tok-read"}, {"Mcp-Session-Id", sid}});
  EXPECT_EQ(note.status, 202);

  auto list = Call("tok-read", sid, Rpc(2, "tools/list"));
  ASSERT_EQ(list["result"]["tools"].size(), 1u) << list;  // off_app is not enabled for user 101
  const auto& tool = list["result"]["tools"][0];
  EXPECT_EQ(tool["name"], "echo");
  EXPECT_EQ(tool["inputSchema"]["required"], json::Value::array({"text"}));

  auto call = Call("tok-read", sid, Rpc(3, "tools/call", {{"name", "echo"}, {"arguments", {{"text", "hi"}, {"times", 2}}}}),
                   &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(call["result"]["content"][0]["text"], "hihi by 101 as echo");
  EXPECT_FALSE(call["result"].contains("isError"));

  // A handler's error reaches the client as its bare message.
  auto failed = Call("tok-read", sid, Rpc(4, "tools/call", {{"name", "echo"}, {"arguments", {{"text", "fail"}}}}));
  EXPECT_EQ(failed["result"]["isError"], true);
  EXPECT_EQ(failed["result"]["content"][0]["text"], "echo refused");

  auto unknown = Call("tok-read", sid, Rpc(5, "nope/nope"));
  EXPECT_EQ(unknown["error"]["code"], -32601);

  // The announced logging capability answers a client's level; a level
  // outside the eight of the protocol is refused.
  auto level = Call("tok-read", sid, Rpc(6, "logging/setLevel", {{"level", "debug"}}));
  EXPECT_EQ(level["result"], json::Value::object()) << level;
  auto bad_level = Call("tok-read", sid, Rpc(7, "logging/setLevel", {{"level", "loud"}}));
  EXPECT_EQ(bad_level["error"]["code"], -32602) << bad_level;

  // Another user's session sees the tool of the app enabled only for them.
  keys_["tok-user2"] = Key(5, "tok-user2", {"off.read"});
  auto names = ToolNames("tok-user2");
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "hidden_for_user_1"}));
}

TEST_F(Endpoint, CallsAreCheckedForScopeAndArguments) {
  struct Case {
    std::string token;
    json::Value args;
    bool is_error;
    std::string text;
  } cases[] = {
      {"tok-read", {{"text", "a"}}, false, "a by 101 as echo"},
      {"tok-star", {{"text", "b"}}, false, "b by 103 as echo"},
      {"tok-none", {{"text", "a"}}, true, "Insufficient permissions for tool: echo"},
      {"tok-read", json::Value::object(), true, "validating \"arguments\": <root>: Missing required property 'text'."},
      {"tok-read", {{"text", 5}}, true,
       "validating \"arguments\": <root>[text]: Value type not permitted by 'type' constraint."},
      {"tok-read", {{"text", "a"}, {"extra", 1}}, true,
       "validating \"arguments\": <root>: Object contains a property that could not be validated using "
       "'properties' or 'additionalProperties' constraints: 'extra'."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.token + " " + tc.args.dump());
    int before = calls_;
    auto sid = Open(tc.token);
    auto res = Call(tc.token, sid, Rpc(2, "tools/call", {{"name", "echo"}, {"arguments", tc.args}}));
    const auto& text = res["result"]["content"][0]["text"].get_ref<const std::string&>();
    EXPECT_EQ(res["result"].value("isError", false), tc.is_error);
    if (tc.is_error) {
      EXPECT_EQ(text, tc.text);
      EXPECT_EQ(calls_, before) << "the handler must not run";
    } else {
      EXPECT_EQ(text, tc.text);
    }
  }
}

TEST_F(Endpoint, BatchesAreAnsweredPerMessageAndBounded) {
  auto sid = Open("tok-read");
  const Headers auth{{"Authorization", "Bearer tok-read"}, {"Mcp-Session-Id", sid}};
  const std::size_t cap = EndpointOptions{}.max_batch;
  auto echo = [](int id) { return Rpc(id, "tools/call", {{"name", "echo"}, {"arguments", {{"text", "b"}}}}); };

  // Up to the cap every request is answered under its own ID; notifications
  // get no answer.
  json::Value full = json::Value::array();
  for (std::size_t i = 0; i < cap - 1; ++i) full.push_back(echo(static_cast<int>(i + 10)));
  full.push_back({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  auto res = Post(full, auth);
  ASSERT_EQ(res.status, 200) << res.body;
  auto answers = json::Value::parse(res.body);
  ASSERT_EQ(answers.size(), cap - 1);
  for (std::size_t i = 0; i < cap - 1; ++i) {
    EXPECT_EQ(answers[i]["id"], static_cast<int>(i + 10));
    EXPECT_EQ(answers[i]["result"]["content"][0]["text"], "b by 101 as echo");
  }
  EXPECT_EQ(calls_, static_cast<int>(cap - 1));

  // One over the cap is refused whole, before any call runs; so is an
  // empty batch.
  json::Value over = json::Value::array();
  for (std::size_t i = 0; i <= cap; ++i) over.push_back(echo(static_cast<int>(i)));
  struct Case {
    json::Value body;
    std::string message;
  } cases[] = {
      {over, "Invalid Request: a batch holds at most " + std::to_string(cap) + " messages"},
      {json::Value::array(), "Invalid Request: empty batch"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.message);
    auto refused = Post(tc.body, auth);
    EXPECT_EQ(refused.status, 400);
    auto err = json::Value::parse(refused.body);
    ASSERT_TRUE(err.is_object()) << refused.body;
    EXPECT_TRUE(err["id"].is_null());
    EXPECT_EQ(err["error"]["code"], -32600);
    EXPECT_EQ(err["error"]["message"], tc.message);
  }
  EXPECT_EQ(calls_, static_cast<int>(cap - 1));
}

TEST_F(Endpoint, ResourceTemplatesAndPromptsAreServed) {
  auto sid = Open("tok-read");
  auto templates = Call("tok-read", sid, Rpc(2, "resources/templates/list"));
  ASSERT_EQ(templates["result"]["resourceTemplates"].size(), 1u);
  EXPECT_EQ(templates["result"]["resourceTemplates"][0]["uriTemplate"], "demo://item/{id}");
  auto read = Call("tok-read", sid, Rpc(3, "resources/read", {{"uri", "demo://item/42"}}));
  ASSERT_EQ(read["result"]["contents"].size(), 1u) << read;
  EXPECT_EQ(read["result"]["contents"][0]["text"], "{\n  \"id\": \"42\"\n}");
  EXPECT_EQ(read["result"]["contents"][0]["mimeType"], "application/json");
  auto missing = Call("tok-read", sid, Rpc(4, "resources/read", {{"uri", "demo://item/"}}));
  EXPECT_TRUE(missing.contains("error"));

  auto prompt = Call("tok-read", sid, Rpc(5, "prompts/get", {{"name", "summary"}, {"arguments", {{"ticker", "BTC"}}}}));
  EXPECT_EQ(prompt["result"]["messages"][0]["content"]["text"], "Summarise BTC");

  // Without the scope the read and the prompt fail as protocol errors.
  auto sid2 = Open("tok-none");
  auto denied = Call("tok-none", sid2, Rpc(6, "resources/read", {{"uri", "demo://item/1"}}));
  EXPECT_EQ(denied["error"]["message"], "insufficient permissions for resource: demo://item/{id}");
  auto denied_prompt = Call("tok-none", sid2, Rpc(7, "prompts/get", {{"name", "summary"}}));
  EXPECT_EQ(denied_prompt["error"]["message"], "insufficient permissions for prompt: summary");
}

TEST_F(Endpoint, SwitchStopsNewAndOpenSessionsAlike) {
  auto sid = Open("tok-read");
  GetManager()->SetGlobalEnabled(false);
  EXPECT_EQ(Post(Rpc(1, "initialize"), {{"Authorization", "Bearer tok-read"}}).status, 503);
  int status = 0;
  Call("tok-read", sid, Rpc(2, "tools/list"), &status);
  EXPECT_EQ(status, 503);
  GetManager()->SetGlobalEnabled(true);
  auto list = Call("tok-read", sid, Rpc(3, "tools/list"), &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(list["result"]["tools"].size(), 1u);
}

TEST_F(Endpoint, BlockedToolIsMissingFromNewSessionsOnly) {
  auto old_sid = Open("tok-read");
  GetManager()->BlockTool("echo");
  EXPECT_TRUE(ToolNames("tok-read").empty());
  auto old_list = Call("tok-read", old_sid, Rpc(2, "tools/list"));
  EXPECT_EQ(old_list["result"]["tools"].size(), 1u);
  // Agents still get it.
  EXPECT_EQ(GetManager()->InternalToolsForApp("demo_app").size(), 1u);
  GetManager()->UnblockTool("echo");
  EXPECT_EQ(ToolNames("tok-read"), std::vector<std::string>{"echo"});
}

TEST_F(Endpoint, PrefixRenamesToolsForClientsNotForAgents) {
  prefix_ = "acme_";
  auto sid = Open("tok-none");
  auto list = Call("tok-none", sid, Rpc(2, "tools/list"));
  EXPECT_EQ(list["result"]["tools"][0]["name"], "acme_echo");
  auto refused = Call("tok-none", sid, Rpc(3, "tools/call", {{"name", "acme_echo"}, {"arguments", {{"text", "a"}}}}));
  EXPECT_EQ(refused["result"]["content"][0]["text"], "Insufficient permissions for tool: echo");
  auto tools = GetManager()->InternalTools();
  auto it = std::find_if(tools.begin(), tools.end(), [](const InternalTool& t) { return t.Key == "demo:echo"; });
  ASSERT_NE(it, tools.end());
  EXPECT_EQ(it->Name, "echo");
  auto [text, is_error] = it->Invoke(context::Background(), 55, R"({"text":"x"})");
  EXPECT_EQ(text, "x by 55 as echo");
  EXPECT_FALSE(is_error);
}

TEST_F(Endpoint, SessionEndsOnDeleteAndAfterThirtyIdleMinutes) {
  auto sid = Open("tok-read");
  auto del = client_.Do({.method = "DELETE",
                         .target = "/mcp",
                         .headers = {{"Host", "localhost"}, {"Authorization", "Bearer tok-read"}, {"Mcp-Session-Id", sid}}});
  EXPECT_EQ(del.status, 204);
  int status = 0;
  auto gone = Call("tok-read", sid, Rpc(2, "tools/list"), &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(gone["text"], "session not found");

  auto idle = Open("tok-read");
  clock_.Advance(std::chrono::minutes(29));
  Call("tok-read", idle, Rpc(3, "ping"), &status);
  EXPECT_EQ(status, 200) << "a request renews the session";
  clock_.Advance(std::chrono::minutes(29));
  Call("tok-read", idle, Rpc(4, "ping"), &status);
  EXPECT_EQ(status, 200);
  clock_.Advance(std::chrono::minutes(30));
  Call("tok-read", idle, Rpc(5, "ping"), &status);
  EXPECT_EQ(status, 404);

  auto get = client_.Do({.method = "GET", .target = "/mcp", .headers = {{"Host", "localhost"}, {"Authorization", "Bearer tok-read"}}});
  EXPECT_EQ(get.status, 405);
}

// Small limits, so one test can fill them.
class EndpointLimits : public Endpoint {
 protected:
  EndpointLimits() {
    max_per_key_ = 2;
    max_sessions_ = 3;
  }
};

TEST_F(EndpointLimits, SessionsAreBoundedPerKeyAndInAll) {
  int status = 0;
  const std::string first = Open("tok-read");
  clock_.Advance(std::chrono::seconds(1));
  const std::string second = Open("tok-read");
  clock_.Advance(std::chrono::seconds(1));
  Call("tok-read", first, Rpc(2, "ping"), &status);  // the first is now the more recently used
  ASSERT_EQ(status, 200);
  clock_.Advance(std::chrono::seconds(1));
  // A third session of the key ends its least recently used one.
  const std::string third = Open("tok-read");
  Call("tok-read", second, Rpc(3, "ping"), &status);
  EXPECT_EQ(status, 404);
  for (const auto& sid : {first, third}) {
    Call("tok-read", sid, Rpc(4, "ping"), &status);
    EXPECT_EQ(status, 200) << sid;
  }

  // Other keys fill the rest; past the total, new sessions are refused and
  // the open ones go on.
  ASSERT_FALSE(Open("tok-star").empty());
  auto refused = Post(Rpc(1, "initialize", {{"protocolVersion", "2025-06-18"}}), {{"Authorization", "Bearer tok-none"}});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Service Unavailable: too many sessions");
  EXPECT_TRUE(refused.Header("Mcp-Session-Id").empty());
  Call("tok-read", third, Rpc(5, "ping"), &status);
  EXPECT_EQ(status, 200);

  // Idle sessions expire and make room again.
  clock_.Advance(std::chrono::minutes(30));
  EXPECT_FALSE(Open("tok-none").empty());
}

TEST_F(Endpoint, OpenSessionRechecksItsKeyOnEveryRequest) {
  auto sid = Open("tok-read");
  int status = 0;
  // Narrowed scopes apply at once.
  keys_["tok-read"].Scopes = {"other.read"};
  auto refused = Call("tok-read", sid, Rpc(2, "tools/call", {{"name", "echo"}, {"arguments", {{"text", "a"}}}}));
  EXPECT_EQ(refused["result"]["content"][0]["text"], "Insufficient permissions for tool: echo");
  keys_["tok-read"].Enabled = false;
  auto off = Call("tok-read", sid, Rpc(3, "ping"), &status);
  EXPECT_EQ(status, 403);
  EXPECT_EQ(off["text"], "API key is disabled");
  keys_["tok-read"].Enabled = true;
  keys_["tok-read"].ExpiresAt = global::Time::FromSys(clock_.Now() - std::chrono::seconds(1));
  Call("tok-read", sid, Rpc(4, "ping"), &status);
  EXPECT_EQ(status, 403);
  keys_.erase("tok-read");
  Call("tok-read", sid, Rpc(5, "ping"), &status);
  EXPECT_EQ(status, 403);
  // Another valid key cannot ride on this session.
  Call("tok-star", sid, Rpc(6, "ping"), &status);
  EXPECT_EQ(status, 403);
}

TEST_F(Endpoint, BrowserOriginsAndLoopbackHostsAreChecked) {
  struct Case {
    Headers headers;
    std::string remote;
    int want;
  } cases[] = {
      {{{"Host", "127.0.0.1:8080"}}, "127.0.0.1", 200},
      {{{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}}, "127.0.0.1", 200},
      {{{"Host", "localhost:8080"}, {"Origin", "https://trusted.example"}}, "127.0.0.1", 200},
      {{{"Host", "localhost:8080"}, {"Origin", "http://evil.example"}}, "127.0.0.1", 403},
      {{{"Host", "evil.example"}}, "127.0.0.1", 403},
      {{{"Host", "terminal.example"}}, "203.0.113.5", 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.headers.back().second);
    Headers h = tc.headers;
    h.emplace_back("Authorization", "Bearer tok-read");
    h.emplace_back("Content-Type", "application/json");
    auto res = client_.Do(
        {.method = "POST", .target = "/mcp", .headers = h, .body = Rpc(1, "initialize").dump(), .remote_addr = tc.remote});
    EXPECT_EQ(res.status, tc.want) << res.body;
  }
}

// Over a real listener, from 127.0.0.1: the Host header must name the
// loopback interface as an address or "localhost", not as a name that
// only begins like one (DNS rebinding) nor as a short form of a number.
TEST_F(Endpoint, LoopbackConnectionsMustNameALoopbackHostAsAnAddress) {
  auto port = app_.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.error().Text();
  struct Case {
    std::string host;
    int want;
  } cases[] = {
      {"127.0.0.1:8080", 200},
      {"127.0.0.1", 200},
      {"127.255.0.9:80", 200},
      {"localhost:8080", 200},
      {"LocalHost", 200},
      {"[::1]:8080", 200},
      {"[::1]", 200},
      {"[::ffff:127.0.0.1]:8080", 200},
      {"127.attacker.com", 403},
      {"127.attacker.com:8080", 403},
      {"127.0.0.1.evil", 403},
      {"127.0.0.1.evil:8080", 403},
      {"localhost.attacker.com", 403},
      {"127.1", 403},
      {"2130706433", 403},
      {"0x7f000001", 403},
      {"0177.0.0.1", 403},
      {"128.0.0.1", 403},
      {"[::2]", 403},
      {"[::ffff:10.0.0.1]", 403},
      {"::1", 403},
      {"[::1", 403},
      {"[::1]x", 403},
      {"127.0.0.1:80x", 403},
      {"127.0.0.1:", 403},
      {"", 403},
  };
  const std::string body = Rpc(1, "initialize", {{"protocolVersion", "2025-06-18"}}).dump();
  for (const auto& tc : cases) {
    SCOPED_TRACE("Host: " + tc.host);
    web::testing::SocketConn conn(*port);
    ASSERT_TRUE(conn.WriteRaw("POST /mcp HTTP/1.1\r\nHost: " + tc.host +
                              "\r\nAuthorization: Bearer tok-read\r\nContent-Type: application/json\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body));
    auto res = conn.Read(std::chrono::seconds(5));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), tc.want) << res->body();
    if (tc.want == 403) EXPECT_EQ(res->body(), "Forbidden: invalid Host header");
  }
  EXPECT_FALSE(app_.Shutdown(std::chrono::seconds(2)));
}

// Both transports read messages and answer them through one dispatcher: the
// same table of requests gets the same answers (or none) from the HTTP
// endpoint and from a stream serving the same tools.
TEST_F(Endpoint, BothTransportsAnswerTheSameRequestsAlike) {
  ASSERT_FALSE(RegisterTool<NoInput>()
                   .AppWithIDs("demo_app", "demo")
                   .Tool("say")
                   .Description("Says hi")
                   .Scope("demo.read")
                   .Handler([](auto&, auto&, const NoInput&, auto&) -> global::Result<CallToolResult> {
                     return TextResult("hi");
                   })
                   .Build());
  auto sid = Open("tok-read");
  auto listed = Call("tok-read", sid, Rpc(90, "tools/list"));
  ASSERT_GE(listed["result"]["tools"].size(), 2u) << listed.dump();
  auto stream = std::make_shared<StreamServer>(kServerName, kServerTitle, kServerVersion);
  for (const auto& t : listed["result"]["tools"]) {
    ASSERT_FALSE(stream->AddTool(t["name"], t["description"], t["inputSchema"].dump(),
                                 [](const context::Context&, std::string_view) { return TextResult("hi"); }));
  }
  Peer peer(stream);
  peer.Send(json::Dump(Rpc(1, "initialize")) + "\n");
  ASSERT_TRUE(peer.Next().has_value());

  struct Case {
    std::string what;
    std::string sent;
  } cases[] = {
      {"unknown method", R"({"jsonrpc":"2.0","id":1,"method":"nope"})"},
      {"unknown tool", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"missing"}})"},
      {"arguments not an object",
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"say","arguments":[1]}})"},
      {"tools/list", R"({"jsonrpc":"2.0","id":"list","method":"tools/list"})"},
      {"a tool call", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"say","arguments":{}}})"},
      {"ping", R"({"jsonrpc":"2.0","id":5,"method":"ping"})"},
      {"no protocol version", R"({"id":6,"method":"ping"})"},
      {"method not a string", R"({"jsonrpc":"2.0","id":7,"method":7})"},
      {"no method", R"({"jsonrpc":"2.0","id":8})"},
      {"a response", R"({"jsonrpc":"2.0","id":9,"result":{}})"},
      {"a notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {"not an object", R"("ping")"},
      {"not JSON", R"({"jsonrpc":)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what + ": " + tc.sent);
    auto res = client_.Do({.method = "POST",
                           .target = "/mcp",
                           .headers = {{"Content-Type", "application/json"},
                                       {"Host", "127.0.0.1:8080"},
                                       {"Authorization", "Bearer tok-read"},
                                       {"Mcp-Session-Id", sid}},
                           .body = tc.sent});
    std::optional<json::Value> over_http;
    if (res.status != 202) {
      auto parsed = json::Parse(res.body);
      ASSERT_TRUE(parsed.ok()) << res.status << " " << res.body;
      over_http = *parsed;
    }
    std::optional<json::Value> over_stream;
    if (over_http) {
      peer.Send(tc.sent + "\n");
      over_stream = peer.Next();
      ASSERT_TRUE(over_stream.has_value()) << "the stream did not answer; HTTP said " << over_http->dump();
    } else {
      // Nothing to wait for: a ping sent behind it must be the next answer.
      peer.Send(tc.sent + "\n" + R"({"jsonrpc":"2.0","id":"probe","method":"ping"})" + "\n");
      auto next = peer.Next();
      ASSERT_TRUE(next.has_value());
      if ((*next)["id"] != "probe") over_stream = *next;
    }
    EXPECT_EQ(over_http ? over_http->dump() : "no answer", over_stream ? over_stream->dump() : "no answer");
  }
}

// Over a real listener with one I/O thread: a tool declared never to block
// is served on that thread (a quick route of the same App shows which it
// is) and answers while another tool's handler blocks on the pool; the
// other tool, resource reads and prompts run on workers. A key the
// endpoint does not hold in memory is read on a worker too.
TEST(EndpointServed, CallsRunOnTheIoThreadOnlyForToolsThatNeverBlock) {
  auto previous = ReplaceManager(std::make_shared<Manager>());
  SetPrefixSource([] { return std::string(); });
  std::mutex mu;
  // Where each kind of work ran, once per run.
  std::map<std::string, std::vector<std::thread::id>> threads;
  auto note = [&](const std::string& what) {
    std::lock_guard lock(mu);
    threads[what].push_back(std::this_thread::get_id());
  };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> slow_started{0};
  auto text = [](const char* t) {
    return [t](const context::Context&, const CallToolRequest&, const NoInput&,
               const externalapi::APIKey&) -> global::Result<CallToolResult> { return TextResult(t); };
  };
  ASSERT_FALSE(RegisterTool<NoInput>()
                   .AppWithIDs("demo_app", "demo")
                   .Tool("quick")
                   .Scope("demo.read")
                   .MayBlock(false)
                   .Handler([&, t = text("quick")](auto& ctx, auto& req, const NoInput& in, auto& key) {
                     note("quick");
                     return t(ctx, req, in, key);
                   })
                   .Build());
  ASSERT_FALSE(RegisterTool<NoInput>()
                   .AppWithIDs("demo_app", "demo")
                   .Tool("slow")
                   .Scope("demo.read")
                   .Handler([&, t = text("slow")](auto& ctx, auto& req, const NoInput& in, auto& key) {
                     note("slow");
                     ++slow_started;
                     released.wait();  // stands for a database call
                     return t(ctx, req, in, key);
                   })
                   .Build());
  ASSERT_FALSE(RegisterResource()
                   .AppWithIDs("demo_app", "demo")
                   .URI("demo://item/{id}")
                   .Name("item")
                   .Scope("demo.read")
                   .Handler([&](const context::Context&, const ReadResourceRequest& req,
                                const externalapi::APIKey&) -> global::Result<ReadResourceResult> {
                     note("resource");
                     return JSONResource(req.uri, json::Value{{"id", req.variables.at(0).second}});
                   })
                   .Build());
  ASSERT_FALSE(RegisterPrompt()
                   .AppWithIDs("demo_app", "demo")
                   .Name("summary")
                   .Scope("demo.read")
                   .Handler([&](const context::Context&, const GetPromptRequest&,
                                const externalapi::APIKey&) -> global::Result<GetPromptResult> {
                     note("prompt");
                     return GetPromptResult{.messages = {{.text = "Summarise"}}};
                   })
                   .Build());

  const externalapi::APIKey key = Key(1, "tok", {"demo.read"});
  std::atomic<bool> held{false};  // whether the endpoint's memory holds the key
  auto keys = std::make_shared<KeySource>();
  keys->cached = [&](std::string_view t) -> std::shared_ptr<const externalapi::APIKey> {
    if (!held.load() || t != "tok") return nullptr;
    return std::make_shared<const externalapi::APIKey>(key);
  };
  keys->by_token = [&](std::string_view t) -> global::Result<externalapi::APIKey> {
    note("key read");
    if (t != "tok") return global::errs::kNotFound;
    held = true;
    return key;
  };
  keys->by_id = [&](std::uint64_t) -> global::Result<externalapi::APIKey> { return key; };

  web::App app({.io_threads = 1, .worker_threads = 2});
  app.Get("/where", web::kQuick, [&](web::Ctx& c) {
    note("io");
    c.SendString("here");
  });
  auto group = app.Group("/mcp");
  ASSERT_FALSE(Initialize(group, {.keys = keys}));
  auto port = app.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.error().Text();

  std::string sid;
  auto send = [&](web::testing::SocketConn& conn, const json::Value& msg) {
    std::string body = msg.dump();
    std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\n"
                       "Content-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n";
    if (!sid.empty()) head += "Mcp-Session-Id: " + sid + "\r\n";
    return conn.WriteRaw(head + "\r\n" + body);
  };
  auto answer = [](web::testing::SocketConn& conn) -> json::Value {
    auto res = conn.Read(std::chrono::seconds(5));
    if (!res) return json::Value{{"status", "no answer"}};
    if (res->result_int() != 200) return json::Value{{"status", res->result_int()}, {"text", res->body()}};
    return json::Value::parse(res->body());
  };

  web::testing::SocketConn a(*port), b(*port);
  ASSERT_TRUE(a.WriteRaw("GET /where HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(a.Read(std::chrono::seconds(5)));
  ASSERT_TRUE(send(a, Rpc(1, "initialize", {{"protocolVersion", "2025-06-18"}})));
  {
    auto res = a.Read(std::chrono::seconds(5));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->result_int(), 200) << res->body();
    sid = std::string((*res)["Mcp-Session-Id"]);
  }
  ASSERT_FALSE(sid.empty());

  // The slow handler holds a worker; the quick tool still answers, and the
  // endpoint forgot the key meanwhile, so that request reads it again.
  ASSERT_TRUE(send(a, Rpc(2, "tools/call", {{"name", "slow"}})));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return slow_started.load() == 1; }));
  held = false;
  ASSERT_TRUE(send(b, Rpc(3, "tools/call", {{"name", "quick"}})));
  EXPECT_EQ(answer(b)["result"]["content"][0]["text"], "quick");
  ASSERT_TRUE(send(b, Rpc(4, "resources/read", {{"uri", "demo://item/7"}})));
  EXPECT_EQ(answer(b)["result"]["contents"][0]["uri"], "demo://item/7");
  ASSERT_TRUE(send(b, Rpc(5, "prompts/get", {{"name", "summary"}})));
  EXPECT_EQ(answer(b)["result"]["messages"][0]["content"]["text"], "Summarise");
  release.set_value();
  EXPECT_EQ(answer(a)["result"]["content"][0]["text"], "slow");
  EXPECT_FALSE(app.Shutdown(std::chrono::seconds(2)));

  std::lock_guard lock(mu);
  ASSERT_EQ(threads["io"].size(), 1u);
  const std::thread::id io = threads["io"].front();
  EXPECT_EQ(threads["quick"], std::vector<std::thread::id>{io});
  for (const char* what : {"slow", "resource", "prompt", "key read"}) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(threads[what].empty());
    EXPECT_EQ(std::count(threads[what].begin(), threads[what].end(), io), 0);
  }
  EXPECT_EQ(threads["key read"].size(), 2u) << "read at the handshake and once more after it was forgotten";
  SetPrefixSource(nullptr);
  ReplaceManager(previous);
}

}  // namespace
}  // namespace mcp
