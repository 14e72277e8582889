// The run_script tool: its record, its handler, its registration, the
// example scripts its description shows (query over a real SQLite AI SQL
// engine), and the default HTTP path against a loopback peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "aichat/allowlist.hpp"
#include "aichat/registry.hpp"
#include "context/context.hpp"
#include "datasrc/aiscript/aiscript.hpp"
#include "datasrc/aisql/aisql.hpp"
#include "httpclient/address_policy.hpp"
#include "scripting/runtime.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using aiscript::HTTPFn;
using aiscript::HTTPProvider;
using aiscript::HTTPResponse;
using aiscript::QueryFn;
using aiscript::QueryProvider;
using aiscript::Row;

constexpr const char* kFirst = "Executes a JavaScript snippet for data analysis or computation.";
constexpr const char* kQuerySentence = "Scripts can access the database via `query(sql)`.";
constexpr const char* kHTTPSentence = "Scripts can make HTTP requests via `httpGet(url)` and `httpRequest(opts)`.";

QueryProvider NoRows() {
  return [](const context::Context&, std::uint64_t) -> QueryFn {
    return [](std::string_view) -> global::Result<std::vector<Row>> { return std::vector<Row>{}; };
  };
}

HTTPProvider Answering(std::string body) {
  return [body](const context::Context&, std::uint64_t, std::uint64_t) -> HTTPFn {
    return [body](std::string_view, std::string_view, const std::map<std::string, std::string>&,
                  std::string_view) -> global::Result<HTTPResponse> { return HTTPResponse{200, body}; };
  };
}

// The script of the description's example.
std::string ExampleScript(const std::string& description) {
  const auto at = description.rfind("Example:\n");
  return at == std::string::npos ? std::string() : description.substr(at + 9);
}

class RunScriptToolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(scripting::InitPlatform()); }

  global::Installed<aichat::State> registry_ = aichat::InstallState();
  // The peers listen on loopback, which the outbound policy opens only
  // where the administrator lists it.
  global::Installed<httpclient::AddressPolicyState> policy_ =
      httpclient::InstallAddressPolicy(std::vector<std::string>{"127.0.0.1"});
};

TEST_F(RunScriptToolTest, RecordFollowsTheProviders) {
  struct Case {
    bool query, http;
    std::string ui;
    bool has_query_block, has_http_block;
    std::string example_start;
  };
  const Case cases[] = {
      {false, false, kFirst, false, false, "const amounts"},
      {true, false, std::string(kFirst) + " " + kQuerySentence, true, false, "const rows = query("},
      {false, true, std::string(kFirst) + " " + kHTTPSentence, false, true, "const data = JSON.parse(httpGet("},
      {true, true, std::string(kFirst) + " " + kQuerySentence + " " + kHTTPSentence, true, true, "const rows = query("},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.query) + std::to_string(tc.http));
    auto tool = aiscript::NewRunScriptTool({"taxes"}, tc.query ? NoRows() : nullptr,
                                           tc.http ? Answering("[]") : nullptr, "some_app");
    EXPECT_EQ(tool.Name, "run_script");
    EXPECT_EQ(tool.Label, "Run Script");
    EXPECT_EQ(tool.UIDescription, tc.ui);
    EXPECT_EQ(tool.Scopes, std::vector<std::string>{"taxes"});
    EXPECT_EQ(tool.AppID, "some_app");
    EXPECT_FALSE(tool.AlwaysOn);
    EXPECT_EQ(tool.RequiresNetwork, tc.http);
    EXPECT_EQ(tool.Description.rfind("Execute a JavaScript snippet for data analysis or computation.\n\n", 0), 0u);
    EXPECT_NE(tool.Description.find("DECIMAL HELPERS"), std::string::npos);
    EXPECT_EQ(tool.Description.find("A query(sql) function is available for read-only SQL SELECT statements.\n"
                                    "It returns an array of row objects keyed by column name.") != std::string::npos,
              tc.has_query_block);
    EXPECT_EQ(tool.Description.find("HTTP HELPERS") != std::string::npos, tc.has_http_block);
    EXPECT_EQ(ExampleScript(tool.Description).rfind(tc.example_start, 0), 0u) << tool.Description;
    EXPECT_NE(tool.InputSchema.find("\t\"type\": \"object\""), std::string::npos);
    EXPECT_NE(tool.InputSchema.find("\"required\": [\"script\"]"), std::string::npos);
  }
}

TEST_F(RunScriptToolTest, HandlerInput) {
  int query_calls = 0, http_calls = 0;
  std::uint64_t seen_user = 0, seen_conv = 0;
  QueryProvider q = [&](const context::Context&, std::uint64_t user) -> QueryFn {
    ++query_calls;
    seen_user = user;
    return [](std::string_view) -> global::Result<std::vector<Row>> {
      return std::vector<Row>{{{"n", db::Value(1)}}};
    };
  };
  HTTPProvider h = [&](const context::Context&, std::uint64_t, std::uint64_t conv) -> HTTPFn {
    ++http_calls;
    seen_conv = conv;
    return [](std::string_view, std::string_view, const std::map<std::string, std::string>&,
              std::string_view) -> global::Result<HTTPResponse> { return HTTPResponse{200, "x"}; };
  };
  auto tool = aiscript::NewRunScriptTool({"ai"}, q, h, "");
  struct Case {
    const char* input;
    const char* want;  // a result, or the start of an error after "ERROR "
  };
  const Case cases[] = {
      {"not json", "ERROR invalid parameters: "},
      {"{\"script\": 5}", "ERROR invalid parameters: "},
      {"{\"script\": \"\"}", "ERROR script is required"},
      {"{}", "ERROR script is required"},
      {"{\"script\": \"query('x')[0].n + httpGet('u').length\"}", "[result]\n2\n"},
      {"{\"script\": \"throw new Error('no')\"}", "ERROR script error: Error: no"},
  };
  for (const auto& tc : cases) {
    auto out = tool.Execute(context::Background(), 42, 9, tc.input);
    const std::string got = out.ok() ? *out : "ERROR " + out.error().Text();
    EXPECT_EQ(got.rfind(tc.want, 0), 0u) << tc.input << " -> " << got;
  }
  // one QueryFn and one HTTPFn per call that runs a script
  EXPECT_EQ(query_calls, 2);
  EXPECT_EQ(http_calls, 2);
  EXPECT_EQ(seen_user, 42u);
  EXPECT_EQ(seen_conv, 9u);
}

TEST_F(RunScriptToolTest, RegisteredAfterTheBuiltinTools) {
  aichat::RegisterBuiltins();
  aiscript::RegisterTool();
  auto tools = aichat::ListAvailableTools("ai", 1);
  ASSERT_GE(tools.size(), 2u);
  const auto& t = tools.back();
  EXPECT_EQ(t.Name, "run_script");
  EXPECT_EQ(t.Label, "Run Script");
  EXPECT_EQ(t.UIDescription, std::string(kFirst) + " " + kHTTPSentence);
  EXPECT_TRUE(t.RequiresNetwork);
  EXPECT_EQ(t.AppID, "");
  EXPECT_FALSE(t.AlwaysOn);
  auto taxes = aichat::ListAvailableTools("taxes", 1);
  EXPECT_TRUE(std::none_of(taxes.begin(), taxes.end(), [](const auto& x) { return x.Name == "run_script"; }));
}

// Two users' trades, amounts as decimal text, written by the sqlite3 shell.
constexpr const char* kTrades = R"sql(
CREATE TABLE trades (id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, asset TEXT, value TEXT, time TEXT);
INSERT INTO trades VALUES (1, 1, 'BTC', '100.50', '2024-01-02T10:00:00Z');
INSERT INTO trades VALUES (2, 1, 'ETH', '999.995', '2024-01-03T10:00:00Z');
INSERT INTO trades VALUES (3, 1, 'BTC', '20.25', '2024-01-04T10:00:00Z');
INSERT INTO trades VALUES (4, 2, 'SOL', '5000', '2024-01-05T10:00:00Z');
)sql";

TEST_F(RunScriptToolTest, ExampleScriptsRun) {
  testsupport::TempDir dir;
  const std::string db = dir / "trades.db";
  const std::string sql = dir.Write("fixture.sql", kTrades);
  ASSERT_EQ(std::system(("sqlite3 '" + db + "' < '" + sql + "'").c_str()), 0);
  auto engine = aisql::New("sqlite", db, {.Schema = {.ScopedTables = {"trades"}}});
  ASSERT_TRUE(engine.ok()) << engine.error().Text();

  auto with_query = aiscript::NewRunScriptTool({"ai"}, aiscript::EngineQueryProvider(**engine), nullptr, "");
  auto with_http = aiscript::NewRunScriptTool(
      {"ai"}, nullptr, Answering(R"([{"price": "1.5"}, {"price": "2.5"}, {"price": 3}])"), "");
  auto plain = aiscript::NewRunScriptTool({"ai"}, nullptr, nullptr, "");

  struct Case {
    const aichat::ScopeTool* tool;
    std::string want;
  };
  const Case cases[] = {
      // user 1 only: user 2's SOL never shows
      {&with_query,
       "[result]\n[\n  {\n    \"asset\": \"ETH\",\n    \"total\": \"1,000.00\"\n  },\n  {\n    \"asset\": \"BTC\",\n"
       "    \"total\": \"120.75\"\n  }\n]\n"},
      {&with_http, "[result]\n{\n  \"average\": \"2.3333333333333333\",\n  \"count\": 3\n}\n"},
      {&plain, "[result]\n{\n  \"share\": \"19.99\",\n  \"total\": \"100\"\n}\n"},
  };
  for (const auto& tc : cases) {
    const std::string script = ExampleScript(tc.tool->Description);
    ASSERT_FALSE(script.empty());
    const std::string input = json::Dump(json::Value{{"script", script}});
    auto out = tc.tool->Execute(context::Background(), 1, 0, input);
    ASSERT_TRUE(out.ok()) << script << "\n" << out.error().Text();
    EXPECT_EQ(*out, tc.want) << script;
  }
  // an engine failure reaches the script as a query error
  auto out = with_query.Execute(context::Background(), 1, 0,
                                R"({"script": "try { query('DELETE FROM trades') } catch (e) { e.message }"})");
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(out->rfind("[result]\n\"query error: aisql: ", 0), 0u) << *out;
}

TEST_F(RunScriptToolTest, DefaultHTTPProviderGoesThroughTheAllowList) {
  testsupport::LoopbackHTTPServer peer([](const testsupport::Request& r) {
    if (r.target == "/missing") return testsupport::Reply{.status = 404, .reason = "Not Found", .body = "gone"};
    return testsupport::Reply{.body = r.method + " " + r.body + " " + r.Header("X-Tag")};
  });
  auto allowed = aichat::WithAllowedURLs(context::Background(), {peer.URL() + "/*"});
  auto tool = aiscript::NewRunScriptTool({"ai"}, nullptr, &aiscript::DefaultHTTPProvider, "");
  auto run = [&](const context::Context& c, const std::string& script) {
    auto out = tool.Execute(c, 1, 0, json::Dump(json::Value{{"script", script}}));
    return out.ok() ? *out : "ERROR " + out.error().Text();
  };
  EXPECT_EQ(run(allowed, "httpGet('" + peer.URL() + "/missing')"), "[result]\n\"gone\"\n");
  EXPECT_EQ(run(allowed, "httpRequest({url: '" + peer.URL() + "/echo', method: 'put', body: 'b', headers: {'x-tag': 1}})"),
            "[result]\n{\n  \"body\": \"PUT b 1\",\n  \"status\": 200\n}\n");
  // off the list in a run without a conversation: refused, nothing sent
  const int before = peer.Accepted();
  const std::string url = peer.URL() + "/secret";
  EXPECT_EQ(run(context::Background(), "try { httpGet('" + url + "') } catch (e) { e.message }"),
            "[result]\n\"HTTP request to " + url + " failed: URL " + url +
                " is not in the allowed URLs list for this job\"\n");
  EXPECT_EQ(peer.Accepted(), before);
  // on the list but on an internal address the administrator did not list
  policy_ = httpclient::InstallAddressPolicy();
  const std::string refused = run(allowed, "try { httpGet('" + peer.URL() + "/x') } catch (e) { e.message }");
  EXPECT_NE(refused.find("failed: request failed: "), std::string::npos) << refused;
  EXPECT_NE(refused.find("address not allowed: 127.0.0.1"), std::string::npos) << refused;
  EXPECT_EQ(peer.Accepted(), before);
}

}  // namespace
