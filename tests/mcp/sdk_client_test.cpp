// The endpoint against the npm MCP SDK's client (sdk_client.cjs) over a real
// listener, with keys from the gateway's key store. Small routes under /test
// let the script flip the switch, block a tool and set the prefix between
// its steps.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "extapi_fixture.hpp"
#include "mcp/builder.hpp"
#include "mcp/manager.hpp"

namespace mcp {
namespace {

struct EchoInput {
  std::string Text;
  int Times = 0;
  static void Describe(rec::Record<EchoInput>& r) {
    r.Name("mcptest.SdkEchoInput");
    r.Field("Text", &EchoInput::Text).Json("text");
    r.Field("Times", &EchoInput::Times).Json("times").OmitEmpty();
  }
};

std::string RunShell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class SdkClient : public extapitest::GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(MCP_SDK_MODULES) / "@modelcontextprotocol" / "sdk"))
        << "the npm package @modelcontextprotocol/sdk is missing: run scripts/install-deps.sh";
    previous_ = ReplaceManager(std::make_shared<Manager>());
    SetPrefixSource([this] {
      std::lock_guard lock(mu_);
      return prefix_;
    });
    ASSERT_FALSE(RegisterTool<EchoInput>()
                     .AppWithIDs("demo_app", "demo")
                     .Tool("echo")
                     .Description("Echo text")
                     .Scope("demo.read")
                     .Handler([](const context::Context&, const CallToolRequest&, const EchoInput& in,
                                 const externalapi::APIKey&) -> global::Result<CallToolResult> {
                       std::string out;
                       for (int i = 0; i < std::max(1, in.Times); ++i) out += in.Text;
                       return TextResult(out);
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
                       return GetPromptResult{.messages = {{.text = "Summarise " + req.arguments.at(0).second}}};
                     })
                     .Build());
    app_.Post("/test/switch", [](web::Ctx& c) {
      GetManager()->SetGlobalEnabled(c.Query("on") == "1");
      c.SendString("ok");
    });
    app_.Post("/test/block", [](web::Ctx& c) {
      GetManager()->BlockTool(std::string(c.Query("name")));
      c.SendString("ok");
    });
    app_.Post("/test/unblock", [](web::Ctx& c) {
      GetManager()->UnblockTool(std::string(c.Query("name")));
      c.SendString("ok");
    });
    app_.Post("/test/prefix", [this](web::Ctx& c) {
      std::lock_guard lock(mu_);
      prefix_ = std::string(c.Query("p"));
      c.SendString("ok");
    });
    Mount();
    auto group = app_.Group("/mcp");
    ASSERT_FALSE(Initialize(group, {.clock = &clock_}));
    auto port = app_.Listen("127.0.0.1:0");
    ASSERT_TRUE(port.ok()) << port.error().Text();
    base_ = "http://127.0.0.1:" + std::to_string(*port);
  }
  void TearDown() override {
    (void)app_.Shutdown(std::chrono::seconds(2));
    SetPrefixSource(nullptr);
    if (previous_ || GetManager()) ReplaceManager(previous_);
    GatewayTest::TearDown();
  }

  std::shared_ptr<Manager> previous_;
  std::mutex mu_;
  std::string prefix_;
  std::string base_;
};

TEST_P(SdkClient, ServesTheSdkClientThroughEveryStep) {
  auto key = NewKey({"demo.read"}, 7, "mcp");
  auto weak = NewKey({"other.read"}, 7, "mcp");
  std::string cmd = "MCP_BASE='" + base_ + "' MCP_KEY='" + key.Key + "' MCP_WEAK_KEY='" + weak.Key +
                    "' MCP_MODULES='" + MCP_SDK_MODULES + "' timeout -k 5 60 node '" + MCP_SDK_SCRIPT + "' 2>&1";
  std::string output = RunShell(cmd);
  std::map<std::string, json::Value> steps;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    auto v = json::Parse(line);
    if (v.ok() && v->is_object() && v->contains("step")) steps[(*v)["step"]] = *v;
  }
  ASSERT_FALSE(steps.contains("failure")) << output;
  EXPECT_EQ(steps["noKey"]["status"], 400) << output;
  EXPECT_EQ(steps["noKey"]["text"], "no server available");
  EXPECT_EQ(steps["server"]["info"]["name"], "terminal");
  EXPECT_EQ(steps["tools"]["names"], json::Value::array({"echo"}));
  EXPECT_EQ(steps["call"]["text"], "hihi");
  EXPECT_EQ(steps["call"]["isError"], false);
  EXPECT_EQ(steps["badArgument"]["isError"], true);
  EXPECT_EQ(steps["badArgument"]["text"],
            "validating \"arguments\": <root>[text]: Value type not permitted by 'type' constraint.");
  EXPECT_EQ(steps["templates"]["uris"], json::Value::array({"demo://item/{id}"}));
  EXPECT_EQ(steps["read"]["text"], "{\n  \"id\": \"42\"\n}");
  EXPECT_EQ(steps["read"]["mimeType"], "application/json");
  EXPECT_EQ(steps["prompt"]["text"], "Summarise BTC");
  EXPECT_EQ(steps["scope"]["text"], "Insufficient permissions for tool: echo");
  EXPECT_EQ(steps["scope"]["isError"], true);
  EXPECT_EQ(steps["switchOff"]["code"], 503) << output;
  EXPECT_EQ(steps["switchOn"]["names"], json::Value::array({"echo"}));
  EXPECT_EQ(steps["blocked"]["fresh"], json::Value::array());
  EXPECT_EQ(steps["blocked"]["open"], json::Value::array({"echo"}));
  EXPECT_EQ(steps["prefix"]["names"], json::Value::array({"acme_echo"}));
  EXPECT_EQ(steps["deleted"]["status"], 404);
  EXPECT_EQ(steps["deleted"]["text"], "session not found");
  // The agents' view never carries the prefix.
  EXPECT_EQ(GetManager()->InternalTools().at(0).Name, "echo");
}

INSTANTIATE_TEST_SUITE_P(Engines, SdkClient, ::testing::Values(db::Dialect::kSQLite), dbtest::DialectLabel);

}  // namespace
}  // namespace mcp
