// Plugins that try to take the server down, on a running server over HTTP:
// modules that ask V8 for more than an instance may have are refused or
// answered while /crumb keeps answering; a plugin that never returns is
// stopped at its deadline, by the client's hang-up and by the server's
// stop; a manifest's plugin ID cannot name a path outside the plugin area.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "conf/config.hpp"
#include "fsbrowse/keys.hpp"
#include "pluginmgr/pstats/pstats.hpp"
#include "support/running_server.hpp"
#include "testedition/plugins_app.hpp"
#include "testedition/testedition.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::RawClient;

std::string Repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// WebAssembly text escapes of `s` for a data segment.
std::string WatString(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

struct PluginText {
  std::string plugin_id = "hostile";
  std::string resources;  // the manifest's "resources" object, when not empty
  std::string extra;      // module fields added to the plugin
  std::string command;    // instructions run by handle_command before it answers
  std::string answer = R"({"result":true,"data":"done"})";
};

// A plugin of the test app in WebAssembly text: the manifest and the answer
// are copied into output blocks through the kernel functions.
std::string PluginWat(const PluginText& p) {
  std::string meta = R"({"pluginId":")" + p.plugin_id +
                     R"(","name":"Hostile","appId":"plugins_app","category":"probe","version":"1.0.0")";
  if (!p.resources.empty()) meta += R"(,"resources":)" + p.resources;
  meta += "}";
  const std::string out_fn = R"(
    (func $out (param $at i32) (param $len i32) (local $b i64) (local $i i32)
      (local.set $b (call $alloc (i64.extend_i32_u (local.get $len))))
      (block $done (loop $copy
        (br_if $done (i32.ge_u (local.get $i) (local.get $len)))
        (call $store_u8 (i64.add (local.get $b) (i64.extend_i32_u (local.get $i)))
                        (i32.load8_u (i32.add (local.get $at) (local.get $i))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $copy)))
      (call $output_set (local.get $b) (i64.extend_i32_u (local.get $len)))))";
  return R"((module
    (import "extism:host/env" "alloc" (func $alloc (param i64) (result i64)))
    (import "extism:host/env" "store_u8" (func $store_u8 (param i64 i32)))
    (import "extism:host/env" "output_set" (func $output_set (param i64 i64)))
    (memory (export "memory") 1)
    (data (i32.const 0) ")" + WatString(meta) + R"(")
    (data (i32.const 4096) ")" + WatString(p.answer) + R"(")
    (data (i32.const 8192) "[]"))" +
         out_fn + R"(
    (func (export "meta") (result i32) (call $out (i32.const 0) (i32.const )" + std::to_string(meta.size()) +
         R"()) (i32.const 0))
    (func (export "get_configuration_fields") (result i32) (call $out (i32.const 8192) (i32.const 2)) (i32.const 0))
    (func (export "init") (result i32) (i32.const 0))
    (func (export "shutdown") (result i32) (i32.const 0))
    (func (export "handle_command") (result i32) )" +
         p.command + R"( (call $out (i32.const 4096) (i32.const )" + std::to_string(p.answer.size()) +
         R"()) (i32.const 0))
    )" + p.extra + ")";
}

std::string Assemble(const std::string& wat, const fs::path& out) {
  const fs::path text = out.string() + ".wat";
  std::ofstream(text) << wat;
  const std::string cmd = std::string(WAT2WASM_PATH) + " " + text.string() + " -o " + out.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << wat.substr(0, 300);
  fs::remove(text);
  std::ifstream in(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

json Body(const testsupport::RawResponse& r) { return json::parse(r.body, nullptr, false); }

class HostilePluginsServed : public ::testing::Test {
 protected:
  void SetUp() override {
    // The start function's case waits for the instantiation bound.
    testsupport::BlockStopSignals();
    server_.emplace(testsupport::ServerOptions{
        .hooks = {.program = testedition::WithPluginsApp(testedition::MakeProgram())}});
    ASSERT_TRUE(server_->WaitReady()) << "server did not start";
    admin_.emplace(server_->Port());
    admin_->SetReadTimeout(60s);
    admin_->SignUpAndIn("root@example.org", "rootuser", "Secret-123");
    auto on = admin_->Send("POST", "/api/apps/enable", R"({"appId":"plugins_app"})");
    ASSERT_EQ(on.body, R"({"result":true,"data":null,"code":0})");
    fs::create_directories(Incoming());
    ASSERT_FALSE(conf::Instance(conf::kCoreAppID).SetString(0, fsbrowse::kFilePickerRoot.name, PickerRoot().string()));
  }

  fs::path PickerRoot() const { return server_->Dir() / "picker"; }
  fs::path Incoming() const { return PickerRoot() / "incoming"; }

  // Writes the module into the picker's root; its path there.
  std::string Offer(const std::string& name, const std::string& wat, std::size_t cut = 0) {
    const fs::path file = Incoming() / (name + ".wasm");
    std::string bytes = Assemble(wat, file);
    if (cut > 0) std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - cut);
    return "/incoming/" + name + ".wasm";
  }

  json Post(const std::string& route, const json& body) {
    auto res = admin_->Send("POST", "/api/plugintest" + route, body.dump());
    EXPECT_EQ(res.status, 200) << route << ": " << res.body;
    return Body(res);
  }

  json TestRun(const std::string& path) {
    return Post("/plugins/testrun", {{"plugin", {{"path", path}}}, {"command", {{"name", "go"}}}});
  }

  void ExpectAlive() {
    RawClient probe(server_->Port());
    EXPECT_EQ(probe.Send("GET", "/crumb").status, 200) << "the server stopped answering";
  }

  std::string InstallSpinner() {
    const std::string path = Offer("spinner", PluginWat({.plugin_id = "spinner", .command = "(loop $l (br $l))"}));
    json prepared = Post("/plugins/install", {{"path", path}});
    EXPECT_EQ(prepared["result"], true) << prepared;
    json confirmed = Post("/plugins/install/confirm", prepared["data"]["newPlugin"]);
    EXPECT_EQ(confirmed["result"], true) << confirmed;
    return "spinner";
  }

  std::optional<testsupport::RunningServer> server_;
  std::optional<RawClient> admin_;
};

// Each hostile module is refused when it is read or answers its command,
// in the test run and in the prepare step of an install, and the server
// stays up. Before the limits the table cases ended the process.
TEST_F(HostilePluginsServed, HostileModulesAreRefusedOrAnsweredWhileTheServerStaysUp) {
  struct Case {
    std::string name;
    PluginText text;
    std::size_t cut = 0;       // bytes cut off the end of the binary
    std::string want;          // in the test run's failure message; empty: the run succeeds
    std::string want_answer;   // the command's data when the run succeeds
    bool prepare = true;       // also through the install's prepare step
  };
  const std::vector<Case> cases = {
      {"a huge table declared", {.extra = "(table 10000000 funcref)"}, 0,
       "table of 10000000 entries exceeds the cap of 100000 entries"},
      {"a table grown far past the cap",
       {.extra = "(table $t 1 funcref)",
        .command = "(if (i32.ne (table.grow $t (ref.null func) (i32.const 9999999)) (i32.const -1)) (then unreachable))"},
       0, "", "done"},
      {"a huge element segment", {.extra = "(func $f) (elem declare func " + Repeat("$f ", 100001) + ")"}, 0,
       "module exceeds a limit: entries of element segments (100001 > 100000)"},
      {"many globals", {.extra = Repeat("(global i64 (i64.const 0))", 10001)}, 0,
       "module exceeds a limit: globals (10001 > 10000)"},
      {"deep nesting", {.extra = "(func " + Repeat("(block ", 1001) + Repeat(")", 1001) + ")"}, 0,
       "module exceeds a limit: blocks nested in one function (1001 > 1000)"},
      {"a truncated module", {}, 7, "malformed module: section runs past the end"},
      // Ends at the instantiation bound (30 s); the prepare step would wait
      // it once more.
      {"a start function that never returns", {.extra = "(func $spin (loop $l (br $l))) (start $spin)"}, 0,
       "context deadline exceeded", "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Offer("hostile" + std::to_string(n++), PluginWat(c.text), c.cut);
    json run = TestRun(path);
    if (c.want.empty()) {
      EXPECT_EQ(run["result"], true) << run;
      EXPECT_EQ(run["data"]["resp"]["data"], c.want_answer) << run;
    } else {
      EXPECT_EQ(run["result"], false) << run;
      EXPECT_NE(run["data"].get<std::string>().find(c.want), std::string::npos) << run;
    }
    ExpectAlive();
    if (!c.prepare) continue;
    json prepared = Post("/plugins/install", {{"path", path}});
    EXPECT_EQ(prepared["result"], c.want.empty()) << prepared;
    if (!c.want.empty()) EXPECT_EQ(prepared["code"], 1009) << prepared;
    ExpectAlive();
  }
}

// A manifest's plugin ID names the plugin's directories: one that breaks the
// plugin ID rule is refused by the prepare step and the manifest read
// before any path is made from it, so no write path outside the plugin
// area is ever shown or mounted.
TEST_F(HostilePluginsServed, APluginIDThatBreaksTheRuleIsRefusedBeforeAnyPathIsMade) {
  struct Case {
    std::string id;
    bool accepted;
  };
  const Case cases[] = {{"../escapee", false}, {"..", false}, {"a/b/c", false}, {"Upper", false},
                        {"ok-id_1", true}};
  const fs::path plugins = server_->Dir() / "appdata" / "plugins_app" / "plugins";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string path = Offer("id" + std::to_string(n++),
                                   PluginWat({.plugin_id = c.id, .resources = R"({"fsWriteAccess":{"/data":"/data"}})"}));
    json prepared = Post("/plugins/install", {{"path", path}});
    EXPECT_EQ(prepared["result"], c.accepted) << prepared;
    json meta = Post("/plugins/testrun/meta", {{"path", path}});
    EXPECT_EQ(meta["result"], c.accepted) << meta;
    if (c.accepted) {
      const std::string area = (plugins / (c.id + "_fs") / "data").string();
      EXPECT_EQ(prepared["data"]["newPlugin"]["resources"]["fsWriteAccess"], json({{area, "/data"}})) << prepared;
    } else {
      EXPECT_EQ(prepared["code"], 1009) << prepared;
    }
  }
  EXPECT_FALSE(fs::exists(server_->Dir() / "appdata" / "plugins_app" / "escapee_fs"));
}

// An installed plugin whose command never returns is stopped at its
// deadline, and by the client hanging up, and the server answers on.
TEST_F(HostilePluginsServed, ALoopingPluginStopsAtItsDeadlineAndWhenTheClientHangsUp) {
  const std::string id = InstallSpinner();
  json timed = Post("/plugins/run", {{"pluginId", id}, {"command", {{"name", "go"}}}, {"timeoutMs", 300}});
  ASSERT_EQ(timed["result"], true) << timed;
  EXPECT_FALSE(timed["data"]["result"].get<bool>()) << timed;
  EXPECT_TRUE(timed["data"]["error"].get<std::string>().starts_with("plugin call timed out: ")) << timed;
  ExpectAlive();

  // The same command without a timeout of its own; the client goes away
  // once the call is running, and the call ends with it.
  const auto calls = pluginmgr::pstats::LoadCallsTotal();
  const auto errors = pluginmgr::pstats::LoadCallsErrors();
  // The client hangs up once the command is running.
  ASSERT_TRUE(admin_->SendAndHangUp("POST", "/api/plugintest/plugins/run",
                                    json{{"pluginId", id}, {"command", {{"name", "go"}}}}.dump(), [&] {
                                      const auto give_up = std::chrono::steady_clock::now() + 10s;
                                      while (pluginmgr::pstats::LoadCallsTotal() == calls &&
                                             std::chrono::steady_clock::now() < give_up) {
                                        std::this_thread::yield();
                                      }
                                    }));
  ASSERT_GT(pluginmgr::pstats::LoadCallsTotal(), calls) << "the command never reached the plugin";
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (pluginmgr::pstats::LoadCallsErrors() == errors && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  EXPECT_GT(pluginmgr::pstats::LoadCallsErrors(), errors) << "the call went on after the client hung up";
  ExpectAlive();
}

// SIGTERM while a plugin's command spins without a timeout of its own: the
// server stops within its shutdown deadline, the call terminated.
TEST_F(HostilePluginsServed, ServerStopsWhileAPluginSpins) {
  const std::string id = InstallSpinner();
  const auto calls = pluginmgr::pstats::LoadCallsTotal();
  // The client stays connected: only the stop can end the call.
  testsupport::RawResponse answer;
  std::thread client([&] {
    answer = admin_->Send("POST", "/api/plugintest/plugins/run",
                          json{{"pluginId", id}, {"command", {{"name", "go"}}}}.dump());
  });
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (pluginmgr::pstats::LoadCallsTotal() == calls && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  EXPECT_GT(pluginmgr::pstats::LoadCallsTotal(), calls) << "the command never reached the plugin";
  const auto start = std::chrono::steady_clock::now();
  auto finished = server_->StopBySignal(30s);
  const auto took = std::chrono::steady_clock::now() - start;
  client.join();
  EXPECT_TRUE(finished.has_value()) << "the server did not stop";
  EXPECT_LT(took, 10s) << "stopping took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                       << " ms";
}

}  // namespace
