// The tool bridge: its private directory and socket, the introduction, the
// MCP service of a bridge session over the socket (raw, and through the
// npm MCP inspector starting our shim), tool mounting and calls.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acpruntime/bridge.hpp"
#include "acpruntime/turn.hpp"
#include "support/temp_dir.hpp"

namespace acpruntime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// A client of the bridge socket speaking raw lines.
class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool Connected() const { return connected_; }
  void EndWrite() { ::shutdown(fd_, SHUT_WR); }
  void Send(const std::string& s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  void Call(int id, const std::string& method, const json& params = json::object()) {
    Send(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n");
  }
  // The next line; none at the end of the stream or after `wait`.
  std::optional<json> Next(std::chrono::milliseconds wait = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        auto line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return json::parse(line);
      }
      if (!Fill(deadline)) return std::nullopt;
    }
  }
  // The answer to request `id`, skipping notifications (kept in `notes`).
  std::optional<json> Answer(int id) {
    for (;;) {
      auto m = Next();
      if (!m) return std::nullopt;
      if (m->contains("id") && (*m)["id"] == id) return m;
      notes.push_back(*m);
    }
  }
  // True when the peer ends the stream within `wait` having sent nothing.
  bool ClosedSilently(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (Fill(deadline)) {
    }
    return eof_ && buf_.empty();
  }
  void Initialize() {
    Call(1, "initialize",
         {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}, {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
    auto a = Answer(1);
    ASSERT_TRUE(a.has_value());
    ASSERT_EQ((*a)["result"]["serverInfo"]["name"], "terminal");
    Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  }
  std::vector<std::string> ToolNames(int id) {
    Call(id, "tools/list");
    std::vector<std::string> out;
    auto a = Answer(id);
    if (!a) return out;
    for (const auto& t : (*a)["result"]["tools"]) out.push_back(t["name"]);
    return out;
  }
  std::vector<json> notes;

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char b[4096];
    ssize_t n = ::read(fd_, b, sizeof b);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

agentcore::CLITool Tool(std::string name, std::string schema = "", bool native = false) {
  agentcore::CLITool t;
  t.Name = std::move(name);
  t.Description = "the tool " + t.Name;
  t.Schema = std::move(schema);
  t.HarnessNative = native;
  return t;
}

// A bridge whose turns the test binds by hand.
class BridgeTest : public testing::Test {
 protected:
  void SetUp() override {
    auto b = ToolBridge::New([this](const std::string& key) -> std::shared_ptr<ActiveTurn> {
      std::lock_guard lk(mu_);
      auto it = turns_.find(key);
      return it == turns_.end() ? nullptr : it->second;
    });
    ASSERT_TRUE(b.ok()) << b.error().Text();
    bridge = *b;
  }
  void TearDown() override {
    if (bridge) bridge->Close();
  }
  std::shared_ptr<ActiveTurn> Bind(const std::string& key, std::vector<agentcore::CLITool> tools) {
    auto t = std::make_shared<ActiveTurn>();
    t->tools = std::move(tools);
    std::lock_guard lk(mu_);
    turns_[key] = t;
    return t;
  }
  void Unbind(const std::string& key) {
    std::lock_guard lk(mu_);
    turns_.erase(key);
  }
  // The nonce of a fresh session of the key.
  std::string NewSession(const std::string& key) {
    auto e = bridge->ServerFor(key);
    EXPECT_TRUE(e.ok() && e->has_value());
    if (!e.ok() || !*e) return "";
    return (*e)->Args.at(2);
  }

  std::shared_ptr<ToolBridge> bridge;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ActiveTurn>> turns_;
};

TEST_F(BridgeTest, PrivateDirectorySocketAndServerEntry) {
  std::filesystem::path dir = bridge->Dir();
  EXPECT_THAT(dir.filename().string(), StartsWith("acp-mcp-"));
  EXPECT_EQ(dir.parent_path(), std::filesystem::temp_directory_path());
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(bridge->Sock().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(bridge->Sock(), (dir / "m.sock").string());

  auto e = bridge->ServerFor("agents/1");
  ASSERT_TRUE(e.ok() && e->has_value());
  const auto& s = **e;
  EXPECT_EQ(s.Type, "stdio");
  EXPECT_EQ(s.Name, "terminal");
  EXPECT_EQ(s.Command, std::filesystem::read_symlink("/proc/self/exe").string());
  ASSERT_EQ(s.Args.size(), 3u);
  EXPECT_EQ(s.Args[0], "__acp-mcp-shim__");
  EXPECT_EQ(s.Args[1], bridge->Sock());
  EXPECT_THAT(s.Args[2], testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_TRUE(s.Env.empty());
  EXPECT_NE(NewSession("agents/1"), s.Args[2]) << "every session request gets a new nonce";

  bridge->Close();
  EXPECT_FALSE(std::filesystem::exists(dir)) << "the directory goes with the bridge";
  bridge->Close();  // a second close finds nothing to do
}

TEST_F(BridgeTest, IntroductionsThatAreRefused) {
  const std::string good = NewSession("k");
  struct Case {
    const char* what;
    std::string sent;
  } cases[] = {
      {"wrong nonce", std::string(32, 'a') + "\n"},
      {"63 bytes and a line feed: an introduction, of no session", std::string(63, 'b') + "\n"},
      {"64 bytes without a line feed", std::string(64, 'c')},
      {"the nonce with trailing blank (nothing is trimmed)", good + " \n"},
      {"nothing but the end of the stream", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client cl(bridge->Sock());
    ASSERT_TRUE(cl.Connected());
    cl.Send(c.sent);
    if (c.sent.empty()) {
      cl.EndWrite();
    } else {
      // A request after the introduction must get no answer either.
      cl.Call(1, "initialize", {{"protocolVersion", "2025-06-18"}});
    }
    EXPECT_TRUE(cl.ClosedSilently(3000ms));
  }
  // The good nonce still works after all that.
  Client ok(bridge->Sock());
  ok.Send(good + "\n");
  ok.Initialize();
}

TEST_F(BridgeTest, SilentConnectionIsClosedAfterFiveSeconds) {
  Client cl(bridge->Sock());
  ASSERT_TRUE(cl.Connected());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(cl.ClosedSilently(8000ms));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 7500ms);
}

TEST_F(BridgeTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  const std::string nonce = NewSession("k");
  std::vector<std::unique_ptr<Client>> held;
  for (std::size_t i = 0; i < ToolBridge::kMaxConnections; ++i) {
    held.push_back(std::make_unique<Client>(bridge->Sock()));
    ASSERT_TRUE(held.back()->Connected());
  }
  Client extra(bridge->Sock());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(extra.ClosedSilently(4000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "not left to the introduction's time limit";
  held.clear();
  // Once those are gone the session's shim gets in again.
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    Client c(bridge->Sock());
    c.Send(nonce + "\n");
    c.Call(1, "ping");
    served = c.Answer(1).has_value();
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
}

TEST_F(BridgeTest, NewSessionForTheKeyDropsTheOldShim) {
  Bind("k", {Tool("x")});
  const std::string first = NewSession("k");
  Client old(bridge->Sock());
  old.Send(first + "\n");
  old.Initialize();
  EXPECT_THAT(old.ToolNames(2), ElementsAre("x"));

  Client other_key(bridge->Sock());
  other_key.Send(NewSession("other") + "\n");
  other_key.Initialize();

  const std::string second = NewSession("k");
  EXPECT_TRUE(old.ClosedSilently(3000ms)) << "the old shim is disconnected";
  Client late(bridge->Sock());
  late.Send(first + "\n");
  EXPECT_TRUE(late.ClosedSilently(3000ms)) << "the old nonce is refused at once";
  Client fresh(bridge->Sock());
  fresh.Send(second + "\n");
  fresh.Initialize();
  EXPECT_THAT(fresh.ToolNames(2), ElementsAre("x"));
  EXPECT_THAT(other_key.ToolNames(2), testing::IsEmpty()) << "another key's session is untouched";

  bridge->Release("k");
  EXPECT_TRUE(fresh.ClosedSilently(3000ms));
  bridge->ReleaseSessions();
  EXPECT_TRUE(other_key.ClosedSilently(3000ms));
}

TEST(MountableToolsTest, NamesAndSchemas) {
  struct Case {
    agentcore::CLITool tool;
    std::optional<std::string> schema;  // none: not mounted
  } cases[] = {
      {Tool("plain"), R"({"type":"object"})"},
      {Tool(std::string(49, 'n')), R"({"type":"object"})"},
      {Tool("Up_and-down9", R"({"type":"object","properties":{"a":{"type":"string"}}})"),
       R"({"type":"object","properties":{"a":{"type":"string"}}})"},
      {Tool("untyped", R"({"properties":{}})"), R"({"properties":{},"type":"object"})"},
      {Tool("nulltype", R"({"type":null})"), R"({"type":"object"})"},
      {Tool(std::string(50, 'n')), std::nullopt},
      {Tool(""), std::nullopt},
      {Tool("a.b"), std::nullopt},
      {Tool("a b"), std::nullopt},
      {Tool("caf\xc3\xa9"), std::nullopt},
      {Tool("arr", R"({"type":"array"})"), std::nullopt},
      {Tool("list", R"([1])"), std::nullopt},
      {Tool("broken", R"({"type":)"), std::nullopt},
      {Tool("native", "", true), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool.Name);
    auto m = MountableTools({c.tool});
    if (!c.schema) {
      EXPECT_TRUE(m.empty());
      continue;
    }
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.begin()->first, c.tool.Name);
    EXPECT_EQ(m.begin()->second.schema, *c.schema);
  }
  // The later of two tools of one name wins.
  auto a = Tool("dup"), b = Tool("dup");
  b.Description = "second";
  auto m = MountableTools({a, b});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m["dup"].tool->Description, "second");
}

TEST_F(BridgeTest, ToolsFollowTheTurnAndCallsRunUnderIt) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> runs;  // call id, arguments
  auto x = Tool("x", R"({"type":"object","properties":{"q":{"type":"string"}}})");
  x.Run = [&](const context::Context&, const std::string& id, const std::string& args) {
    std::lock_guard lk(mu);
    runs.emplace_back(id, args);
    return std::pair<std::string, bool>("x says " + args, false);
  };
  auto bad = Tool("bad");
  bad.Run = [](const context::Context&, const std::string&, const std::string&) {
    return std::pair<std::string, bool>("it broke", true);
  };
  // Runs until its context ends: by the turn or by the request.
  auto slow = Tool("slow");
  slow.Run = [](const context::Context& ctx, const std::string&, const std::string&) {
    ctx.Wait(30s);
    return std::pair<std::string, bool>(ctx.IsDone() ? "stopped" : "timed out", true);
  };
  auto [turn_ctx, end_turn] = context::WithCancel(context::Background());
  auto turn = Bind("k", {x, bad, slow, Tool("y.z"), Tool("native", "", true)});
  turn->runCtx = turn_ctx;

  Client c(bridge->Sock());
  c.Send(NewSession("k") + "\n");
  c.Initialize();
  EXPECT_THAT(c.ToolNames(2), ElementsAre("bad", "slow", "x"));

  c.Call(3, "tools/call", {{"name", "x"}, {"arguments", {{"q", "hi"}}}});
  auto a = c.Answer(3);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)["result"]["content"][0]["text"], R"(x says {"q":"hi"})");
  EXPECT_FALSE((*a)["result"].contains("isError"));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_THAT(runs[0].first, testing::MatchesRegex("mcp-[0-9a-f]{12}"));
  }
  c.Call(4, "tools/call", {{"name", "bad"}});
  a = c.Answer(4);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)["result"]["content"][0]["text"], "it broke");
  EXPECT_EQ((*a)["result"]["isError"], true);

  // Ending the turn ends the call.
  c.Call(5, "tools/call", {{"name", "slow"}});
  std::this_thread::sleep_for(100ms);
  end_turn();
  a = c.Answer(5);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)["result"]["content"][0]["text"], "stopped");

  // The next turn offers other tools: the client hears of it.
  c.notes.clear();
  auto next = Bind("k", {Tool("w")});
  bridge->Sync("k");
  EXPECT_THAT(c.ToolNames(6), ElementsAre("w"));
  ASSERT_FALSE(c.notes.empty());
  EXPECT_EQ(c.notes[0]["method"], "notifications/tools/list_changed");
  c.notes.clear();
  bridge->Sync("k");  // nothing changed: no notification
  EXPECT_THAT(c.ToolNames(7), ElementsAre("w"));
  EXPECT_TRUE(c.notes.empty());
  EXPECT_THAT(bridge->Mounted("k"), ElementsAre("w"));

  // Between turns the tools stay, but calls fail.
  Unbind("k");
  c.Call(8, "tools/call", {{"name", "w"}});
  a = c.Answer(8);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)["result"]["content"][0]["text"], "no Terminal turn is running for this session");
  EXPECT_EQ((*a)["result"]["isError"], true);
  // A turn without the mounted tool refuses it.
  Bind("k", {Tool("v")});
  c.Call(9, "tools/call", {{"name", "w"}});
  a = c.Answer(9);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)["result"]["content"][0]["text"], "the tool w is not available in this turn");

  // Of two tools of a name the call runs the one mounted: the later one,
  // unless the later has no usable schema.
  auto answer = [](const char* text) {
    return [text](const context::Context&, const std::string&, const std::string&) {
      return std::pair<std::string, bool>(text, false);
    };
  };
  auto first = Tool("d"), second = Tool("d"), broken = Tool("d", R"({"type":"array"})");
  first.Run = answer("first");
  second.Run = answer("second");
  broken.Run = answer("broken");
  Bind("k", {first, second});
  bridge->Sync("k");
  c.Call(10, "tools/call", {{"name", "d"}});
  a = c.Answer(10);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)["result"]["content"][0]["text"], "second");
  Bind("k", {first, broken});
  bridge->Sync("k");
  c.Call(11, "tools/call", {{"name", "d"}});
  a = c.Answer(11);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)["result"]["content"][0]["text"], "first");
}

TEST_F(BridgeTest, CloseEndsShimsAndConnectionsStillIntroducing) {
  Client served(bridge->Sock());
  served.Send(NewSession("k") + "\n");
  served.Initialize();
  Client pending(bridge->Sock());
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  std::string dir = bridge->Dir();
  bridge->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "close does not wait out an introduction";
  EXPECT_TRUE(served.ClosedSilently(2000ms));
  EXPECT_TRUE(pending.ClosedSilently(2000ms));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(Client(dir + "/m.sock").Connected());
}

TEST_F(BridgeTest, CloseWaitsForRunningCallsAndCancelsThem) {
  auto started = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto slow = Tool("slow");
  slow.Run = [started, ended](const context::Context& ctx, const std::string&, const std::string&) {
    started->set_value();
    ctx.Wait(60s);
    *ended = ctx.IsDone();
    return std::pair<std::string, bool>("stopped", true);
  };
  Bind("k", {slow});
  Client c(bridge->Sock());
  c.Send(NewSession("k") + "\n");
  c.Initialize();
  c.Call(2, "tools/call", {{"name", "slow"}});
  ASSERT_EQ(started->get_future().wait_for(30s), std::future_status::ready);
  bridge->Close();
  EXPECT_TRUE(*ended) << "close returns after the call it cancelled has ended";
  EXPECT_TRUE(c.ClosedSilently(2000ms));
}

// The bridge's only owner goes with a tool call: the bridge closes on that
// call's thread, which its close must not wait for, and the call and its
// stream end after it without the bridge's owner.
TEST_F(BridgeTest, AToolCallThatLetsGoOfTheBridgeEndsIt) {
  const std::string sock = bridge->Sock(), dir = bridge->Dir();
  auto owner = std::make_shared<std::shared_ptr<ToolBridge>>();
  auto released = std::make_shared<std::promise<void>>();
  auto end = Tool("end");
  end.Run = [owner, released](const context::Context&, const std::string&, const std::string&) {
    owner->reset();
    released->set_value();
    return std::pair<std::string, bool>("ended", false);
  };
  Bind("k", {end});
  Client c(sock);
  c.Send(NewSession("k") + "\n");
  c.Initialize();
  *owner = std::move(bridge);
  c.Call(2, "tools/call", {{"name", "end"}});
  // A deadlock fails here rather than hanging the suite; the stuck call
  // holds all it uses.
  ASSERT_EQ(released->get_future().wait_for(60s), std::future_status::ready)
      << "the bridge's close waits for the call it runs on";
  EXPECT_TRUE(c.ClosedSilently(5000ms)) << "the call's stream ends with the bridge";
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(Client(sock).Connected());
}

// Runs the test binary in shim mode, as the agent runs the server's.
struct ShimRun {
  int status = -1;
  std::string out, err;
};
ShimRun RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input = "",
                   const std::string& cwd = "") {
  testsupport::TempDir tmp;
  const std::string in = tmp.Write("in", input), out = tmp.Path() + "/out", err = tmp.Path() + "/err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path_env = "PATH=/usr/bin:/bin", home_env = "HOME=" + tmp.Path();
  char* envp[] = {path_env.data(), home_env.data(), nullptr};
  pid_t pid = 0;
  ShimRun r;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    r.err = std::strerror(rc);
    return r;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = testsupport::ReadFile(out);
  r.err = testsupport::ReadFile(err);
  return r;
}

const std::string& Self() {
  static const std::string s = std::filesystem::read_symlink("/proc/self/exe").string();
  return s;
}

TEST_F(BridgeTest, ShimRelaysStdioAndFailsWithoutASocket) {
  auto missing = RunProgram(Self(), {"__acp-mcp-shim__", bridge->Dir() + "/none.sock", "00"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, StartsWith("acp-mcp-shim: "));

  Bind("k", {Tool("x")});
  std::string nonce = NewSession("k");
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> all = {Self(), "__acp-mcp-shim__", bridge->Sock(), nonce};
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, Self().c_str(), &fa, nullptr, argv.data(), envp), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  std::string req = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n";
  ASSERT_EQ(::write(in[1], req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  char b[4096];
  while (got.find('\n') == std::string::npos) {
    ssize_t n = ::read(out[0], b, sizeof b);
    if (n <= 0) break;
    got.append(b, static_cast<std::size_t>(n));
  }
  EXPECT_THAT(got, HasSubstr(R"("serverInfo":{"name":"terminal","title":"Terminal","version":"1.0.0"})"));
  ::close(in[1]);  // the agent ends the shim by closing its input
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(BridgeTest, InspectorListsTheTurnsToolsThroughTheShim) {
  ASSERT_TRUE(std::filesystem::exists(MCP_INSPECTOR_CLI)) << "run scripts/install-deps.sh";
  Bind("agents/7", {Tool("x", R"({"type":"object","properties":{"q":{"type":"string"}}})"), Tool("quote"),
                    Tool("bad name")});
  // The entry names this program; the server's own `terminal`, when it is
  // built beside the tests, dispatches the same mode first in its main.
  std::vector<std::string> programs = {""};
  if (std::filesystem::exists(TERMINAL_PROGRAM)) programs.push_back(TERMINAL_PROGRAM);
  for (const auto& program : programs) {
    SCOPED_TRACE(program.empty() ? "the entry's own command" : program);
    auto e = bridge->ServerFor("agents/7");
    ASSERT_TRUE(e.ok() && e->has_value());
    std::vector<std::string> args = {MCP_INSPECTOR_CLI, "--cli", program.empty() ? (*e)->Command : program};
    for (const auto& a : (*e)->Args) args.push_back(a);
    args.insert(args.end(), {"--method", "tools/list"});
    // The inspector finds its own package.json from its build directory.
    auto r = RunProgram("/usr/bin/node", args, "", std::filesystem::path(MCP_INSPECTOR_CLI).parent_path().string());
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    auto begin = r.out.find('{');
    ASSERT_NE(begin, std::string::npos) << r.out;
    auto listed = json::parse(r.out.substr(begin));
    std::vector<std::string> names;
    for (const auto& t : listed["tools"]) names.push_back(t["name"]);
    EXPECT_THAT(names, ElementsAre("quote", "x"));
    EXPECT_EQ(listed["tools"][1]["inputSchema"]["properties"]["q"]["type"], "string");
  }
}

}  // namespace
}  // namespace acpruntime
