// The manager's stdio client against real servers: the npm MCP test
// server (server-everything) and a small server on the npm SDK that grows
// a tool and ignores SIGTERM and closed input.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "apps/agents/mcp/manager.hpp"
#include "mcp_test_util.hpp"
#include "clk/clock.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"

namespace {

namespace mcp = agents::mcp;
namespace fs = std::filesystem;
using mcp::ServerConfig;

bool Have(const char* path) { return ::access(path, R_OK) == 0; }

// This process's children that are running `node`.
std::set<pid_t> NodeChildren() {
  std::set<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream st(e.path() / "stat");
    std::string line;
    std::getline(st, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(node)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state != 'Z') out.insert(std::stoi(n));
  }
  return out;
}

// The one node child started since `before`.
pid_t NewChild(const std::set<pid_t>& before) {
  for (pid_t p : NodeChildren()) {
    if (!before.contains(p)) return p;
  }
  return 0;
}

// Reaped: not even a zombie is left.
bool Gone(pid_t pid) { return !fs::exists(fs::path("/proc") / std::to_string(pid)); }

// Ended: gone or a zombie.
bool Exited(pid_t pid) {
  std::ifstream st(fs::path("/proc") / std::to_string(pid) / "stat");
  std::string line;
  if (!std::getline(st, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

using mcptest::Args;
using mcptest::WaitFor;

std::shared_ptr<mcp::McpTool> Find(const mcp::ServerManager::ToolList& list, const std::string& name) {
  for (const auto& t : list) {
    if (t->Name() == name) return t;
  }
  return nullptr;
}

class MCPStdio : public testing::Test {
 protected:
  void SetUp() override {
    if (!Have(MCP_EVERYTHING)) GTEST_SKIP() << "server-everything missing: run scripts/install-deps.sh";
    dir_ = fs::temp_directory_path() / ("mcp-stdio-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::setenv("GITHUB_TOKEN", "gh-secret-41", 1);
    ::setenv("KVT_MASTER_KEY_FILE", "/etc/kvt/key", 1);
    ::setenv("KVT_PLAIN", "x", 1);
  }
  void TearDown() override {
    ::unsetenv("GITHUB_TOKEN");
    ::unsetenv("KVT_MASTER_KEY_FILE");
    ::unsetenv("KVT_PLAIN");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  ServerConfig Everything() const {
    return ServerConfig{.Name = "ev", .Transport = "stdio", .Command = "node",
                        .Args = {MCP_EVERYTHING, "stdio"}, .Env = {{"API_TOKEN", "env-secret-77"}},
                        .Dir = dir_.string(), .Enabled = true};
  }
  fs::path dir_;
};

TEST_F(MCPStdio, EverythingServerToolsEchoEnvironmentDirectoryAndDescriptors) {
  // A descriptor of the server without close-on-exec must not reach the child.
  const std::string leak_path = (dir_ / "leak").string();
  const int leak = ::open(leak_path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(leak, 0);
  const auto before = NodeChildren();
  logging::Capture cap;
  mcp::ServerManager m;
  auto tools = m.UserTools(context::Background(), 1, {Everything()});
  ::close(leak);
  auto echo = Find(tools, "mcp__ev__echo");
  ASSERT_NE(echo, nullptr) << cap.Text();
  EXPECT_EQ(echo->Description(), "[MCP:ev] Echoes back the input string");
  EXPECT_NE(Find(tools, "mcp__ev__get-env"), nullptr);
  for (const auto& t : tools) EXPECT_EQ(t->Name().rfind("mcp__ev__", 0), 0u) << t->Name();

  auto r = echo->Execute(context::Background(), Args(R"({"message":"hi there"})"));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->IsError);
  EXPECT_EQ(r->Text, "Echo: hi there");

  auto env_text = Find(tools, "mcp__ev__get-env")->Execute(context::Background(), Args(""));
  ASSERT_TRUE(env_text.ok() && !env_text->IsError);
  auto env = json::Parse(env_text->Text);
  ASSERT_TRUE(env.ok() && env->is_object()) << env_text->Text;
  for (const auto& [k, v] : env->items()) EXPECT_NE(k.rfind("KVT_", 0), 0u) << k;
  EXPECT_FALSE(env->contains("GITHUB_TOKEN"));
  EXPECT_EQ(json::StringOr(*env, "PATH"), std::getenv("PATH"));
  EXPECT_EQ(json::StringOr(*env, "API_TOKEN"), "env-secret-77");

  const pid_t pid = NewChild(before);
  ASSERT_NE(pid, 0);
  EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "cwd"), dir_);
  for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(fd.path(), ec).string(), leak_path) << "descriptor " << fd.path().filename();
  }
  auto st = m.Status(1, {Everything()})[0];
  EXPECT_EQ(st.state, "connected");
  EXPECT_EQ(st.calls, 2);
  // Environment values never reach logs or status texts.
  EXPECT_EQ(cap.Text().find("env-secret-77"), std::string::npos);
  EXPECT_EQ(st.ToJSON().dump().find("env-secret-77"), std::string::npos);

  m.Shutdown();
  EXPECT_TRUE(Gone(pid)) << "the server process outlived Shutdown";
}

TEST_F(MCPStdio, KilledServerIsDeadThenReconnectedByOneSupervisor) {
  clk::Fake clock(clk::FromUnix(1'700'000'000));
  const auto before = NodeChildren();
  logging::Capture cap;
  mcp::ServerManager m(mcp::DefaultSessionFactory(), clock);
  ASSERT_FALSE(m.UserTools(context::Background(), 1, {Everything()}).empty()) << cap.Text();
  // The server adds tools once initialised and says so: the first
  // generation is replaced in the background. Wait until one process is left.
  ASSERT_TRUE(WaitFor([&] {
    std::size_t n = 0;
    for (pid_t p : NodeChildren()) n += !before.contains(p);
    return n == 1 && m.Status(1, {Everything()})[0].state == "connected";
  }));
  auto echo = Find(m.UserToolsSnapshot(1, {Everything()}), "mcp__ev__echo");
  ASSERT_NE(echo, nullptr);
  const pid_t pid = NewChild(before);
  ASSERT_NE(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return Exited(pid); }));

  auto r = echo->Execute(context::Background(), Args(R"({"message":"x"})"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->IsError);
  EXPECT_EQ(r->Text.rfind("mcp call failed: mcp: connection closed", 0), 0u) << r->Text;
  EXPECT_EQ(m.Status(1, {Everything()})[0].state, "dead");
  EXPECT_TRUE(cap.Contains(logging::Level::kWarn, "[agents] mcp \"ev\" connection lost \u2014 reconnecting in background"));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(clock.Sleepers(), 1u) << "one supervisor";

  clock.Advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(WaitFor([&] {
    return cap.Contains(logging::Level::kInfo, "[agents] mcp \"ev\" reconnected after 1 attempt(s)");
  })) << cap.Text();
  EXPECT_FALSE(cap.Contains(logging::Level::kWarn, "reconnect attempt"));
  EXPECT_EQ(m.Status(1, {Everything()})[0].state, "connected");
  auto again = Find(m.UserTools(context::Background(), 1, {Everything()}), "mcp__ev__echo");
  ASSERT_NE(again, nullptr);
  auto ok = again->Execute(context::Background(), Args(R"({"message":"back"})"));
  EXPECT_EQ(ok->Text, "Echo: back");
  auto st = m.Status(1, {Everything()})[0];
  EXPECT_EQ(st.calls, 2);
  EXPECT_EQ(st.errors, 1);
}

TEST_F(MCPStdio, GrowingServerGoesStaleThenListsItsNewTool_AndStubbornOneIsKilled) {
  const fs::path script = fs::path(MCP_TESTDATA) / "mcp_growing_server.mjs";
  const fs::path mark = dir_ / "term-mark";
  ServerConfig e{.Name = "grow", .Transport = "stdio", .Command = "node", .Args = {script.string()},
                 .Env = {{"MCP_SDK", NODE_MCP_MODULES},
                         {"TERM_MARK", mark.string()},
                         {"GROWN_MARK", (dir_ / "grown").string()}},
                 .Enabled = true};
  const auto before = NodeChildren();
  logging::Capture cap;
  mcp::ServerManager m;
  auto tools = m.UserTools(context::Background(), 1, {e});
  ASSERT_EQ(tools.size(), 1u) << cap.Text();
  const pid_t first_pid = NewChild(before);
  ASSERT_NE(first_pid, 0);
  auto r = tools[0]->Execute(context::Background(), Args(""));
  EXPECT_EQ(r->Text, "first ran");
  // The notice came before the answer; the reload starts a new process.
  EXPECT_EQ(m.Status(1, {e})[0].state, "stale");
  // The change notice marks the generation stale and reloads it in the
  // background; the old process is ended though it ignores closed input
  // and SIGTERM.
  ASSERT_TRUE(WaitFor([&] { return m.UserToolsSnapshot(1, {e}).size() == 2; })) << cap.Text();
  auto grown = m.UserToolsSnapshot(1, {e});
  EXPECT_EQ(grown[1]->Name(), "mcp__grow__second");
  EXPECT_EQ(grown[1]->Execute(context::Background(), Args(""))->Text, "second ran");
  ASSERT_TRUE(WaitFor([&] { return Gone(first_pid); })) << "the replaced server process lives on";
  EXPECT_TRUE(fs::exists(mark)) << "it was not sent SIGTERM before SIGKILL";
  const pid_t second_pid = NewChild(before);
  ASSERT_NE(second_pid, 0);
  m.Shutdown();
  EXPECT_TRUE(Gone(second_pid));
}

TEST_F(MCPStdio, StartFailuresAreConnectionErrors) {
  mcp::ServerManager m;
  ServerConfig e{.Name = "nope", .Transport = "stdio", .Command = "/nonexistent/mcp-server", .Enabled = true};
  auto [st, err] = m.Restart(context::Background(), 1, e);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("mcp \"nope\": mcp: start \"/nonexistent/mcp-server\"", 0), 0u) << err.Text();
  EXPECT_EQ(st.state, "error");
  // A program that exits at once: the reader's end of data or the
  // writer's broken pipe, whichever comes first, both lost connections.
  ServerConfig quits{.Name = "quits", .Transport = "stdio", .Command = "/bin/true", .Enabled = true};
  auto [st2, err2] = m.Restart(context::Background(), 1, quits);
  EXPECT_TRUE(mcp::IsConnClosedError(err2)) << err2.Text();
  EXPECT_EQ(st2.state, "error");
  ServerConfig other{.Name = "o", .Transport = "http", .URL = "ftp://x", .Enabled = true};
  ServerConfig odd = other;
  odd.Transport = "ws";
  auto [st3, err3] = m.Restart(context::Background(), 1, odd);
  EXPECT_EQ(err3.Text(), "mcp \"o\": unknown transport \"ws\"");
}

}  // namespace
