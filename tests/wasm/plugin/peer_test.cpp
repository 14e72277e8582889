// The same modules under our host and under the npm Extism host (Node):
// the same output, and success or failure alike; where the npm host reports
// the plugin's own error text ("Plugin-originated error: ..."), the same
// text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "global/json.hpp"
#include "scripting/runtime.hpp"
#include "support/temp_dir.hpp"
#include "wasm/plugin/plugin.hpp"

namespace {

struct Case {
  std::string plugin;
  std::string exp;
  std::string input;
  int instance = 0;
};

std::string Cmd(const std::string& name) { return R"({"name":")" + name + R"(","params":null})"; }

TEST(ExtismPeerTest, SameOutcomesAsTheNpmHost) {
  const std::string mod = std::string(EXTISM_PEER_DIR) + "/node_modules/@extism/extism/dist/esm/mod.js";
  if (!std::filesystem::exists(mod) || !std::filesystem::exists("/usr/bin/node")) {
    GTEST_SKIP() << "the npm Extism host is not installed (scripts/install-deps.sh)";
  }
  ASSERT_FALSE(scripting::InitPlatform());
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "data");
  dir.Write("data/host.txt", "from the host");
  const std::string plugins = TEST_PLUGIN_DIR;

  std::vector<Case> cases;
  // proc_exit is left out: the npm host reports it as a failure without a
  // text, ours as the exit code it names.
  for (const char* c : {"ok", "fail3", "blank3", "garbage2", "garbage0", "falseok", "errorset", "errorset0", "trap",
                        "print", "http", "config", "var", "var", "files", "badoffset", "badoutput", "bigalloc",
                        "clock", "init", "unknown"}) {
    cases.push_back({plugins + "/behave.wasm", "handle_command", Cmd(c)});
  }
  cases.push_back({plugins + "/behave.wasm", "meta", ""});
  cases.push_back({plugins + "/behave.wasm", "get_configuration_fields", ""});
  cases.push_back({plugins + "/behave.wasm", "no_such_export", ""});
  cases.push_back({plugins + "/echo.wasm", "echo", std::string(1024, 'x')});
  cases.push_back({plugins + "/echo.wasm", "handle_command", Cmd("ping")});
  cases.push_back({plugins + "/userfn.wasm", "handle_command", "loud enough"});

  json::Value list = json::Value::array();
  for (const auto& c : cases) {
    list.push_back({{"plugin", c.plugin},
                    {"export", c.exp},
                    {"input", c.input},
                    {"instance", c.instance},
                    {"config", {{"greeting", "hello"}}},
                    {"mount", {{"/data", dir / "data"}}}});
  }
  dir.Write("cases.json", json::Dump(list));
  const std::string cmdline = "/usr/bin/node --no-warnings " + std::string(EXTISM_PEER_SCRIPT) + " " + mod + " " +
                              (dir / "cases.json") + " 2>/dev/null";
  FILE* f = ::popen(cmdline.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  ASSERT_EQ(::pclose(f), 0) << text;
  auto peer = json::Parse(text);
  ASSERT_TRUE(peer.ok() && peer->is_array()) << text;
  ASSERT_EQ(peer->size(), cases.size());

  // Our side: one instance per plugin file, calls in the same order.
  std::map<std::string, std::unique_ptr<wasm::plugin::Plugin>> ours;
  std::map<std::string, std::shared_ptr<wasm::plugin::CompiledPlugin>> compiled;
  int successes = 0, failures = 0, plugin_texts = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.plugin + " " + c.exp + " " + c.input.substr(0, 40));
    if (!ours.count(c.plugin)) {
      auto cp = wasm::plugin::CompiledPlugin::Compile(
          {.wasm_path = c.plugin, .allowed_paths = {{dir / "data", "/data"}}, .config = {{"greeting", "hello"}}},
          {.functions = {{.name = "shout",
                          .fn = [](const auto&, std::string_view in) -> global::Result<std::string> {
                            std::string out(in);
                            for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                            return out;
                          }}},
           .log = [](std::string_view, std::string_view) {}});
      ASSERT_TRUE(cp.ok()) << cp.error().Text();
      auto p = (*cp)->Instantiate(context::Background());
      ASSERT_TRUE(p.ok()) << p.error().Text();
      compiled[c.plugin] = *cp;
      ours[c.plugin] = std::move(*p);
    }
    auto r = ours[c.plugin]->Call(context::Background(), c.exp, c.input);
    const auto& theirs = (*peer)[i];
    const bool ok = theirs["ok"].get<bool>();
    EXPECT_EQ(!r.error, ok) << (r.error ? r.error.Text() : "") << " / " << json::Dump(theirs);
    if (ok) {
      EXPECT_EQ(r.output, theirs["output"].get<std::string>());
    } else {
      const std::string err = theirs["error"].get<std::string>();
      const std::string prefix = "Plugin-originated error: ";
      if (err.starts_with(prefix)) {
        ++plugin_texts;
        EXPECT_EQ(r.error.Text(), err.substr(prefix.size()));
      }
    }
    ok ? ++successes : ++failures;
  }
  // Both kinds of outcome were compared, the plugin's own texts among them.
  EXPECT_GE(successes, 15);
  EXPECT_GE(failures, 6);
  EXPECT_EQ(plugin_texts, 2);
}

}  // namespace
