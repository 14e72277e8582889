// The plugin layer on the C test plugins: exit codes, outputs and failure
// texts of every kind of ending; the kernel's checks of offsets and lengths;
// `_initialize` once; standard streams to the log; files beneath their
// mount; the memory cap; configuration, variables and host functions; and
// a stopped call that closes its own instance alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context/context.hpp"
#include "global/json.hpp"
#include "scripting/runtime.hpp"
#include "support/temp_dir.hpp"
#include "wasm/plugin/plugin.hpp"

namespace {

using namespace std::chrono_literals;
using wasm::plugin::CompiledPlugin;
using wasm::plugin::Manifest;

std::string PluginPath(const std::string& name) { return std::string(TEST_PLUGIN_DIR) + "/" + name + ".wasm"; }

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(scripting::InitPlatform()); }

  std::shared_ptr<CompiledPlugin> Compile(const std::string& name, Manifest m = {},
                                          wasm::plugin::CompileOptions o = {}) {
    m.wasm_path = PluginPath(name);
    if (!o.log) {
      o.log = [this](std::string_view level, std::string_view line) {
        std::lock_guard lock(mu_);
        logs_.push_back(std::string(level) + ":" + std::string(line));
      };
    }
    auto c = CompiledPlugin::Compile(m, std::move(o));
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : nullptr;
  }

  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  static std::string Cmd(const std::string& name) { return R"({"name":")" + name + R"(","params":null})"; }

  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(PluginTest, EveryEndingGivesItsExitCodeOutputAndError) {
  auto compiled = Compile("behave");
  ASSERT_TRUE(compiled);
  auto p = compiled->Instantiate(context::Background());
  ASSERT_TRUE(p.ok()) << p.error().Text();

  struct Case {
    std::string command;
    std::uint32_t exit;
    std::string output;  // exact, or "" for none
    std::string error;   // a part of the error text, or "" for none
  };
  const std::vector<Case> cases = {
      {"ok", 0, R"({"result":true,"data":{"calls":1}})", ""},
      {"fail3", 3, R"({"result":false,"error":"bad symbol ","data":{"x":1}})", ""},
      {"garbage2", 2, "not json", ""},
      {"falseok", 0, R"({"result":false,"error":"no such market"})", ""},
      {"errorset", 1, "", "exchange refused the key"},
      // A recorded error fails the call whatever the export returned.
      {"errorset0", 0, R"({"result":true})", "recorded but returned 0"},
      {"trap", 0, "", "wasm error: unreachable"},
      {"exit7", 7, "", ""},
      {"exit0", 0, R"({"result":true,"data":"before exit"})", ""},
      // The runtime's own HTTP function refuses: no response block.
      {"http", 0, R"({"result":true,"data":{"block":0}})", ""},
      {"badoffset", 0, "", "load_u64: offset 1099511627779 and length 8 are outside every block"},
      {"badoutput", 0, "", "output_set: offset"},
      {"bigalloc", 0, "", "alloc: 1099511627776 bytes do not fit the block memory of 67108864 bytes"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.command);
    auto r = (*p)->Call(context::Background(), "handle_command", Cmd(tc.command));
    EXPECT_EQ(r.exit_code, tc.exit);
    EXPECT_EQ(r.output, tc.output);
    if (tc.error.empty()) {
      EXPECT_FALSE(r.error) << r.error.Text();
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_NE(r.error.Text().find(tc.error), std::string::npos) << r.error.Text();
    }
  }
  // None of these endings closed the instance.
  auto r = (*p)->Call(context::Background(), "handle_command", Cmd("ok"));
  EXPECT_FALSE(r.error) << r.error.Text();
  EXPECT_NE(r.output.find(R"("result":true)"), std::string::npos);

  auto missing = (*p)->Call(context::Background(), "nope", "");
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error.Text(), R"(export "nope" not found)");
}

TEST_F(PluginTest, EndlessLoopStopsAtTheDeadlineAndClosesOnlyItsInstance) {
  auto compiled = Compile("behave");
  ASSERT_TRUE(compiled);
  auto looping = compiled->Instantiate(context::Background());
  auto other = compiled->Instantiate(context::Background());
  ASSERT_TRUE(looping.ok() && other.ok());

  auto [c, cancel] = context::WithTimeout(context::Background(), 200ms);
  auto r = (*looping)->Call(c, "handle_command", Cmd("loop"));
  cancel();
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error.Is(global::errs::kDeadline)) << r.error.Text();

  auto after = (*looping)->Call(context::Background(), "handle_command", Cmd("ok"));
  ASSERT_TRUE(after.error);
  EXPECT_NE(after.error.Text().find("instance is closed"), std::string::npos) << after.error.Text();

  auto fine = (*other)->Call(context::Background(), "handle_command", Cmd("ok"));
  EXPECT_FALSE(fine.error) << fine.error.Text();
  auto fresh = compiled->Instantiate(context::Background());
  ASSERT_TRUE(fresh.ok());
  EXPECT_FALSE((*fresh)->Call(context::Background(), "handle_command", Cmd("ok")).error);
}

TEST_F(PluginTest, InitializeRunsOnceAndStateLastsAcrossCalls) {
  auto compiled = Compile("behave", {.config = {{"greeting", "hello"}}});
  ASSERT_TRUE(compiled);
  auto p = compiled->Instantiate(context::Background());
  ASSERT_TRUE(p.ok());
  for (int i = 0; i < 3; ++i) {
    auto r = (*p)->Call(context::Background(), "handle_command", Cmd("init"));
    EXPECT_EQ(r.output, R"({"result":true,"data":{"init":"","ctors":1}})");
  }
  for (int i = 1; i <= 3; ++i) {
    auto r = (*p)->Call(context::Background(), "handle_command", Cmd("var"));
    EXPECT_EQ(r.output, R"({"result":true,"data":{"count":)" + std::to_string(i) + "}}");
  }
  // Variables belong to one instance.
  auto q = compiled->Instantiate(context::Background(), {{"greeting", "per instance"}});
  ASSERT_TRUE(q.ok());
  EXPECT_EQ((*q)->Call(context::Background(), "handle_command", Cmd("var")).output,
            R"({"result":true,"data":{"count":1}})");

  EXPECT_EQ((*p)->Call(context::Background(), "handle_command", Cmd("config")).output,
            R"({"result":true,"data":{"greeting":"hello","found":true}})");
  EXPECT_EQ((*q)->Call(context::Background(), "handle_command", Cmd("config")).output,
            R"({"result":true,"data":{"greeting":"per instance","found":true}})");
  auto bare = Compile("behave");
  auto b = bare->Instantiate(context::Background());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*b)->Call(context::Background(), "handle_command", Cmd("config")).output,
            R"({"result":true,"data":{"greeting":"","found":false}})");
}

TEST_F(PluginTest, StandardStreamsGoToTheLogAndClocksAndRandomWork) {
  auto compiled = Compile("behave");
  auto p = compiled->Instantiate(context::Background());
  ASSERT_TRUE(p.ok());
  auto r = (*p)->Call(context::Background(), "handle_command", Cmd("print"));
  EXPECT_FALSE(r.error) << r.error.Text();
  r = (*p)->Call(context::Background(), "handle_command", Cmd("http"));
  EXPECT_FALSE(r.error) << r.error.Text();
  auto logs = Logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), R"(warn:HTTP request to "https://example.com/" is not allowed)"),
            logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "info:to stdout 42"), logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "error:to stderr"), logs.end());

  r = (*p)->Call(context::Background(), "handle_command", Cmd("clock"));
  EXPECT_EQ(r.output, R"({"result":true,"data":{"year2020":true,"random":true}})");
}

TEST_F(PluginTest, FilesStayBeneathTheirMount) {
  testsupport::TempDir outside;
  testsupport::TempDir dir;
  dir.Write("host.txt", "from the host");
  outside.Write("hostname", "secret");
  ASSERT_EQ(::symlink(outside.Path().c_str(), (dir / "link").c_str()), 0);

  auto compiled = Compile("behave", {.allowed_paths = {{dir.Path(), "/data"}}});
  auto p = compiled->Instantiate(context::Background());
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto r = (*p)->Call(context::Background(), "handle_command", Cmd("files"));
  EXPECT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.output, R"({"result":true,"data":{"read":"from the host","escape":false,"link":false,"dir":true}})");
  EXPECT_EQ(testsupport::ReadFile(dir / "note.txt"), "written by the plugin");

  // Without a mount nothing opens.
  auto none = Compile("behave")->Instantiate(context::Background());
  ASSERT_TRUE(none.ok());
  r = (*none)->Call(context::Background(), "handle_command", Cmd("files"));
  EXPECT_NE(r.output.find(R"("result":false)"), std::string::npos) << r.output;

  // A mount that does not exist fails the instance.
  auto missing = Compile("behave", {.allowed_paths = {{dir / "absent", "/x"}}})->Instantiate(context::Background());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Text().find("failed to open allowed path"), std::string::npos);
}

// Making, emptying and removing directories works inside the mount; the
// same calls aimed through a link out of it or above it change nothing
// outside.
TEST_F(PluginTest, DirectoriesAreMadeAndRemovedOnlyBeneathTheirMount) {
  testsupport::TempDir outside;
  testsupport::TempDir parent;
  const std::filesystem::path dir = parent / "mount";
  std::filesystem::create_directories(dir);
  outside.Write("hostname", "secret");
  ASSERT_EQ(::symlink(outside.Path().c_str(), (dir / "link").c_str()), 0);

  auto p = Compile("behave", {.allowed_paths = {{dir, "/data"}}})->Instantiate(context::Background());
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto r = (*p)->Call(context::Background(), "handle_command", Cmd("dirs"));
  ASSERT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.output,
            R"({"result":true,"data":{"mkdir":true,"rmdirFull":false,"unlink":true,"rmdir":true,)"
            R"("mkdirThroughLink":false,"unlinkThroughLink":false,"mkdirAbove":false,"rmdirLink":false}})");
  EXPECT_FALSE(std::filesystem::exists(dir / "sub"));
  EXPECT_FALSE(std::filesystem::exists(outside / "made"));
  EXPECT_EQ(testsupport::ReadFile(outside / "hostname"), "secret");
  EXPECT_FALSE(std::filesystem::exists(parent / "escaped"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
}

TEST_F(PluginTest, MemoryStopsAtItsCap) {
  // 160 pages: 10 MiB, of which the module's own data takes a part.
  auto compiled = Compile("behave", {}, {.max_memory_pages = 160});
  auto p = compiled->Instantiate(context::Background());
  ASSERT_TRUE(p.ok());
  auto r = (*p)->Call(context::Background(), "handle_command", Cmd("grow"));
  ASSERT_FALSE(r.error) << r.error.Text();
  auto j = json::Parse(r.output);
  ASSERT_TRUE(j.ok()) << r.output;
  const int mib = (*j)["data"]["mib"].get<int>();
  EXPECT_GT(mib, 4);
  EXPECT_LT(mib, 10);
  EXPECT_FALSE((*p)->Call(context::Background(), "handle_command", Cmd("ok")).error);
}

TEST_F(PluginTest, HostFunctionsTakeAndGiveBlocks) {
  std::string seen;
  auto compiled = Compile("userfn", {},
                          {.functions = {{.name = "shout",
                                          .fn = [&](const wasm::plugin::CallScope& scope,
                                                    std::string_view in) -> global::Result<std::string> {
                                            EXPECT_FALSE(scope.ctx.IsDone());
                                            if (in == "fail") return global::Error::New("the host said no");
                                            seen = in;
                                            std::string out(in);
                                            for (auto& ch : out) ch = static_cast<char>(std::toupper(ch));
                                            return out;
                                          }}}});
  ASSERT_TRUE(compiled);
  auto p = compiled->Instantiate(context::Background());
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto r = (*p)->Call(context::Background(), "handle_command", "quiet words");
  EXPECT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.output, "QUIET WORDS");
  EXPECT_EQ(seen, "quiet words");

  r = (*p)->Call(context::Background(), "handle_command", "fail");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.Text(), "the host said no");
  EXPECT_FALSE((*p)->Call(context::Background(), "handle_command", "again").error);
}

TEST_F(PluginTest, ImportsTheHostCannotServeAreRefused) {
  // A user function imported with another signature than (i64) -> (i64).
  auto narrow = CompiledPlugin::Compile(
      {.wasm_path = PluginPath("narrow_import")},
      {.functions = {{.name = "shout", .fn = [](const auto&, std::string_view) -> global::Result<std::string> {
                        return std::string();
                      }}}});
  ASSERT_TRUE(narrow.ok()) << narrow.error().Text();
  auto inst = (*narrow)->Instantiate(context::Background());
  ASSERT_FALSE(inst.ok());
  EXPECT_NE(inst.error().Text().find("import extism:host/user::shout has type (i32) -> (i32)"), std::string::npos)
      << inst.error().Text();

  // A user function nobody offers.
  auto unknown = CompiledPlugin::Compile({.wasm_path = PluginPath("userfn")});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Text(),
            "failed to compile module: it imports extism:host/user::shout, which the host does not offer");

  // WASI turned off.
  auto nowasi = CompiledPlugin::Compile({.wasm_path = PluginPath("behave")}, {.wasi = false});
  ASSERT_FALSE(nowasi.ok());

  auto absent = CompiledPlugin::Compile({.wasm_path = PluginPath("no_such_plugin")});
  ASSERT_FALSE(absent.ok());
  EXPECT_NE(absent.error().Text().find("failed to read module"), std::string::npos);
}

TEST_F(PluginTest, ClosingTheCompiledPluginClosesItsInstances) {
  auto compiled = Compile("echo");
  auto p = compiled->Instantiate(context::Background());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->Call(context::Background(), "echo", "abc").output, "abc");
  compiled->Close();
  auto r = (*p)->Call(context::Background(), "echo", "abc");
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error.Text().find("module is closed"), std::string::npos) << r.error.Text();
  EXPECT_FALSE(compiled->Instantiate(context::Background()).ok());
}

}  // namespace

// Plugin instances take pooled isolates: many instances of one compiled
// plugin made, used and dropped on eight threads at once all start fresh
// and answer right, including after instances were stopped or trapped.
TEST_F(PluginTest, InstancesOnPooledIsolatesAcrossThreads) {
  auto compiled = Compile("behave");
  ASSERT_TRUE(compiled);
  constexpr int kThreads = 8, kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        auto p = compiled->Instantiate(context::Background());
        if (!p.ok()) {
          ++failures;
          continue;
        }
        if ((*p)->Call(context::Background(), "handle_command", Cmd("var")).output !=
            R"({"result":true,"data":{"count":1}})") {
          ++failures;
        }
        if (r % 7 == 3 && !(*p)->Call(context::Background(), "handle_command", Cmd("trap")).error) ++failures;
        if (r % 9 == 4) {
          auto [c, cancel] = context::WithTimeout(context::Background(), 5ms);
          if (!(*p)->Call(c, "handle_command", Cmd("loop")).error) ++failures;
          cancel();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}
