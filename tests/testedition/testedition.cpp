#include "testedition/testedition.hpp"

#include "applog/applog.hpp"
#include "externalapi/gateway.hpp"
#include "externalapi/types.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "mcp/builder.hpp"

namespace testedition {

global::Error FailingApp::Setup(apps::SetupContext&) { return global::Error::New("store unavailable"); }

std::vector<apps::AppNavEntry> ProbeApp::AppNav(std::uint64_t user_id) const {
  return {{.Label = global::Sprintf("Probe of %d", user_id), .Path = "/probe", .Icon = "probe", .Default = true}};
}

// Tools, a resource template and a prompt for MCP clients, each answering
// with what it was given and the key's owner. probe_echo never blocks and
// is served on the I/O thread; probe_echo_pool is the same answer through
// the worker pool, as every tool that may block is (bench/mcp measures both).
global::Error ProbeApp::DeclareMCP() {
  auto echo = [](const context::Context&, const mcp::CallToolRequest&, const ProbeEchoInput& in,
                 const externalapi::APIKey& key) -> global::Result<mcp::CallToolResult> {
    return mcp::TextResult(global::Sprintf("%s (user %d)", in.Text, key.UserID));
  };
  if (auto err = mcp::RegisterTool<ProbeEchoInput>()
                     .AppWithIDs("probe_app", "probe")
                     .Tool("probe_echo")
                     .Description("Echo the text back")
                     .Scope("probe.read")
                     .MayBlock(false)
                     .Handler(echo)
                     .Build();
      err) {
    return err;
  }
  if (auto err = mcp::RegisterTool<ProbeEchoInput>()
                     .AppWithIDs("probe_app", "probe")
                     .Tool("probe_echo_pool")
                     .Description("Echo the text back from the worker pool")
                     .Scope("probe.read")
                     .Handler(echo)
                     .Build();
      err) {
    return err;
  }
  if (auto err = mcp::RegisterResource()
                     .AppWithIDs("probe_app", "probe")
                     .URI("probe://note/{id}")
                     .Name("note")
                     .MIMEType("application/json")
                     .Scope("probe.read")
                     .Handler([](const context::Context&, const mcp::ReadResourceRequest& req,
                                 const externalapi::APIKey& key) -> global::Result<mcp::ReadResourceResult> {
                       return mcp::JSONResource(req.uri, json::Value{{"id", req.variables.at(0).second},
                                                                     {"user", key.UserID}});
                     })
                     .Build();
      err) {
    return err;
  }
  return mcp::RegisterPrompt()
      .AppWithIDs("probe_app", "probe")
      .Name("probe_greeting")
      .Argument("name", "whom to greet", false)
      .Scope("probe.read")
      .Handler([](const context::Context&, const mcp::GetPromptRequest& req,
                  const externalapi::APIKey&) -> global::Result<mcp::GetPromptResult> {
        return mcp::GetPromptResult{.messages = {{.text = "Greet " + (req.arguments.empty() ? std::string("everyone")
                                                                                         : req.arguments[0].second)}}};
      })
      .Build();
}

global::Error ProbeApp::Setup(apps::SetupContext& s) {
  s.api.Post("/log", [](web::Ctx& c) {
    applog::Send("Info", std::string(c.Body()), {"probe", "test"});
    global::ReplyOK(c);
  });
  if (auto err = DeclareMCP(); err) return err;
  return externalapi::Register()
      .AppWithIDs("probe_app", "probe")
      .GET("/hello")
      .Scope("probe.read")
      .Description("Say hello to the key's owner")
      .Version("v1")
      .RateLimit(50, 100, "api_key")
      .Handler([](web::Ctx& c) {
        const auto* key = c.LocalsAs<std::shared_ptr<const externalapi::APIKey>>("api_key");
        global::ReplyOK(c, global::Sprintf("hello %d", key != nullptr && *key ? (*key)->UserID : 0));
      })
      .Build();
}

edition::Edition Edition() {
  edition::Edition e = *edition::Compiled(edition::kCompleteID);
  e.AvailableApps.push_back("failing_app");
  e.AvailableApps.push_back("probe_app");
  e.DevOnlyAppIDs = {};
  return e;
}

server::Program MakeProgram() {
  server::Program p;
  p.edition = Edition();
  p.app_registrars.push_back([](const server::RegisterAppFn& register_app) {
    register_app(std::make_shared<FailingApp>());
    register_app(std::make_shared<ProbeApp>());
  });
  return p;
}

}  // namespace testedition
