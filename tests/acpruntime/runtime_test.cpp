#include "acpruntime/runtime.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <regex>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acpruntime/bridge.hpp"
#include "global/logging.hpp"
#include "support/temp_dir.hpp"

namespace acpruntime {
namespace {

using testing::HasSubstr;

// Turns through a handle whose agent is the scripted fake in "runtime" mode.
class RuntimeTest : public testing::Test {
 protected:
  testsupport::TempDir dir;
  std::string log = dir / "log";
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  int dials = 0;
  clk::Fake clock;
  agentcore::CLITurnHost host;
  std::vector<std::string> events;
  agentcore::CLITurnEvents ev;

  RuntimeTest() {
    ev.TextDelta = [this](const std::string& t) { events.push_back("text " + t); };
    ev.ReasoningDelta = [this](const std::string& t) { events.push_back("reason " + t); };
    ev.StepDone = [this](const std::string& t, const std::string& r, const std::string& stop, std::int64_t,
                         std::int64_t) { events.push_back("step " + t + "|" + r + "|" + stop); };
    ev.ToolCall = [this](const agentcore::ToolCallUpdate& u) {
      events.push_back("tool " + u.ID + " " + u.Name + " " + u.Status + " " + u.ContentText);
    };
    ev.Plan = [this](const std::vector<agentcore::PlanEntry>& p) { events.push_back("plan " + p.at(0).Content); };
    ev.Usage = [this](std::int64_t used, double cost) {
      events.push_back(global::Sprintf("usage %d %v", used, cost));
    };
    ev.SessionInfo = [this](const std::string& t) { events.push_back("title " + t); };
    ev.SessionBound = [this](const std::string& s) { events.push_back("bound " + s); };
    ev.TurnUsage = [this](const agentcore::TurnUsage& u) {
      events.push_back(global::Sprintf("turn %d %d", u.InputTokens, u.OutputTokens));
    };
  }

  std::shared_ptr<Handle> Make(const std::string& mode = "runtime", Config cfg = {}) {
    cfg.Name = "fake";
    cfg.Clock = &clock;
    cfg.Dial = [this, mode](const std::vector<acpclient::Option>& opts) {
      ++dials;
      return acpclient::Command(nullptr, FAKE_AGENT, {mode, log}, env, opts);
    };
    return NewHandle(cfg);
  }
  agentcore::CLITurn Turn(const std::string& prompt) {
    agentcore::CLITurn t;
    t.SessionKey = "agents/1";
    t.Prompt = prompt;
    t.Workspace = dir.Path();
    t.Host = &host;
    return t;
  }
  std::string Log() {
    std::ifstream f(log);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static std::size_t Count(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
  }
};

TEST_F(RuntimeTest, ATurnBecomesTheHostsEvents) {
  auto h = Make();
  Runtime rt(h);
  agentcore::CLITurn turn = Turn("SCRIPT:chunks");
  turn.Model = "fake:haiku";
  turn.Context = "project notes";
  agentcore::CLITool x;
  x.Name = "x";
  turn.Tools = {x};
  ASSERT_FALSE(rt.RunTurn(context::Background(), turn, ev));
  std::vector<std::string> want = {
      "bound sess-1",
      "reason thinking",
      "text one ",
      "text two",
      "step one two|thinking|end_turn",  // message b starts a new step
      "text three",
      "step three||tool_use",            // the first tool call closes it
      "tool t1 Read in_progress ",       // pending with {} waited
      "tool t1 Read completed file body\n[diff] /w/a",
      // t2 is our own tool through the bridge: never reported
      "plan step",
      "usage 42 0.25",
      "title A title",
      "tool t3  in_progress ",
      "tool t3  failed the turn ended before this tool call finished",
      "turn 5 3",
  };
  EXPECT_EQ(events, want);
  std::string l = Log();
  EXPECT_THAT(l, HasSubstr(R"("method":"session/set_config_option","params":{"sessionId":"sess-1","configId":"model","value":"haiku"})"));
  EXPECT_THAT(l, HasSubstr("<terminal-context>\\nproject notes\\n</terminal-context>\\n\\nSCRIPT:chunks"));

  // The second turn reuses the session, the selected model and has no lead-in.
  events.clear();
  turn.Prompt = "again";
  ASSERT_FALSE(rt.RunTurn(context::Background(), turn, ev));
  l = Log();
  EXPECT_EQ(Count(l, "\"session/new\""), 1u);
  EXPECT_EQ(Count(l, "session/set_config_option"), 1u);
  EXPECT_THAT(l, HasSubstr(R"("prompt":[{"type":"text","text":"again"}])"));
  EXPECT_EQ(dials, 1);
  EXPECT_FALSE(h->Close());
  EXPECT_FALSE(h->Close());
  auto after = rt.RunTurn(context::Background(), turn, ev);
  EXPECT_EQ(after.Text(), "acp: the coding agent connection was shut down");
}

TEST_F(RuntimeTest, StopReasonsPermissionsAndFiles) {
  auto h = Make();
  Runtime rt(h);
  auto err = rt.RunTurn(context::Background(), Turn("SCRIPT:max"), ev);
  EXPECT_EQ(err.Text(), "acp: harness stopped the turn (max_tokens)");
  EXPECT_EQ(events.back(), "turn 5 3") << "usage is still reported";

  agentcore::PermissionRequest asked;
  host.RequestPermission = [&](const context::Context&, const agentcore::PermissionRequest& r)
      -> global::Result<agentcore::PermissionDecision> {
    asked = r;
    return agentcore::PermissionDecision{.OptionID = "no"};
  };
  events.clear();
  ASSERT_FALSE(rt.RunTurn(context::Background(), Turn("SCRIPT:perm"), ev));
  EXPECT_EQ(asked.ToolCallID, "p1");
  EXPECT_EQ(asked.Kind, "edit");
  EXPECT_EQ(asked.Title, "Edit a");
  EXPECT_EQ(asked.RawInput, R"({"path":"/w/a"})");
  ASSERT_EQ(asked.Options.size(), 2u);
  EXPECT_THAT(events, testing::Contains(R"(text {"outcome": {"outcome": "selected", "optionId": "no"}})"));

  host.ReadFile = [](const context::Context&, const std::string& path, std::int64_t line,
                     std::int64_t limit) -> global::Result<std::string> {
    return global::Sprintf("%s@%d+%d", path, line, limit);
  };
  events.clear();
  ASSERT_FALSE(rt.RunTurn(context::Background(), Turn("SCRIPT:read"), ev));
  EXPECT_THAT(events, testing::Contains(HasSubstr(R"("result": {"content": "/w/a@2+1"})")));

  // Without a host nothing starts.
  auto bare = Make();
  Runtime rt2(bare);
  agentcore::CLITurn no_host = Turn("hi");
  no_host.Host = nullptr;
  const int before = dials;
  EXPECT_EQ(rt2.RunTurn(context::Background(), no_host, ev).Text(),
            "acp: turn carries no Host (client fs capabilities cannot be served)");
  EXPECT_EQ(dials, before);
  agentcore::CLITurn no_ws = Turn("hi");
  no_ws.Workspace.clear();
  EXPECT_EQ(rt2.RunTurn(context::Background(), no_ws, ev).Text(),
            "acp: turn carries no workspace (the ACP session cwd is required)");
}

TEST_F(RuntimeTest, CancelKeepsAnAnsweringAgentAndRecyclesADeafOne) {
  Config cfg;
  cfg.CancelAckWait = std::chrono::milliseconds(300);
  auto h = Make("runtime", cfg);
  Runtime rt(h);
  for (const char* script : {"hang", "deaf"}) {
    ASSERT_FALSE(rt.RunTurn(context::Background(), Turn("warm up"), ev));
    const pid_t pid = h->AgentPid();
    ASSERT_NE(pid, 0);
    auto [ctx, cancel] = context::WithCancel(context::Background());
    std::thread canceller([&, cancel = cancel] {
      while (Log().find(std::string("SCRIPT:") + script) == std::string::npos) std::this_thread::yield();
      cancel();
    });
    logging::Capture cap;
    auto err = rt.RunTurn(ctx, Turn(std::string("SCRIPT:") + script), ev);
    canceller.join();
    EXPECT_TRUE(err.Is(global::errs::kCanceled)) << script << ": " << err.Text();
    if (std::string(script) == "hang") {
      EXPECT_EQ(h->AgentPid(), pid) << "an acknowledged cancel keeps the process";
    } else {
      EXPECT_EQ(h->AgentPid(), 0) << "a deaf agent is stopped";
      EXPECT_THAT(cap.Text(), HasSubstr("fake did not acknowledge session/cancel within 300ms \u2014 recycling the process"));
    }
  }
  EXPECT_FALSE(h->Close());
}

TEST_F(RuntimeTest, IdleStopAndResume) {
  auto h = Make();
  Runtime rt(h);
  ASSERT_FALSE(rt.RunTurn(context::Background(), Turn("first"), ev));
  ASSERT_NE(h->AgentPid(), 0);
  clock.Advance(std::chrono::seconds(899));
  EXPECT_NE(h->AgentPid(), 0);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(h->AgentPid(), 0) << "stopped after 900 s without a lease";
  auto turn = Turn("second");
  turn.ResumeID = "sess-1";
  turn.Context = "ctx";
  events.clear();
  ASSERT_FALSE(rt.RunTurn(context::Background(), turn, ev));
  EXPECT_EQ(events.front(), "bound sess-1");
  std::string l = Log();
  EXPECT_THAT(l, HasSubstr(R"("method":"session/resume","params":{"sessionId":"sess-1")"));
  EXPECT_THAT(l, HasSubstr(R"("prompt":[{"type":"text","text":"second"}])")) << "a restored session gets no lead-in";
  EXPECT_EQ(dials, 2);
  EXPECT_FALSE(h->Close());
}

TEST_F(RuntimeTest, ModelsProbeOnceAndSignInAdvice) {
  auto h = Make();
  auto models = h->Models(context::Background());
  ASSERT_TRUE(models.ok()) << models.error().Text();
  ASSERT_TRUE(models->has_value());
  EXPECT_EQ((*models)->ConfigID, "model");
  EXPECT_EQ((*models)->AvailableModels.size(), 2u);
  auto again = h->Models(context::Background());
  ASSERT_TRUE(again.ok());
  std::string l = Log();
  EXPECT_EQ(Count(l, "\"session/new\""), 1u) << "the second answer comes from memory";
  EXPECT_THAT(l, HasSubstr(R"("method":"session/close","params":{"sessionId":"sess-1"})"));
  // The probe's own directory, named in its session/new, is gone (other
  // tests may hold probe directories of their own meanwhile).
  std::smatch probe;
  ASSERT_TRUE(std::regex_search(l, probe, std::regex(R"re("cwd":"([^"]*acp-models-[^"]*)")re"))) << l;
  EXPECT_FALSE(std::filesystem::exists(probe[1].str())) << "probe directory removed: " << probe[1].str();
  EXPECT_FALSE(h->Close());

  auto auth = Make("auth");
  Runtime rt(auth);
  auto err = rt.RunTurn(context::Background(), Turn("hi"), ev);
  EXPECT_TRUE(err.Is(acpclient::ErrAuthRequired));
  EXPECT_THAT(err.Text(), testing::StartsWith(
                              "the coding agent \"fake\" is not signed in \u2014 sign in as the OS user Terminal runs "
                              "under, or put an API key into the connection's environment variables: acp: rpc error -32000"));
  EXPECT_FALSE(auth->Close());

  Config quick;
  quick.HandshakeTimeout = std::chrono::milliseconds(200);
  auto mute = Make("mute", quick);
  auto info = mute->Info(context::Background());
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().Text(),
            "the coding agent \"fake\" did not answer the ACP handshake within 200ms \u2014 the command must speak the "
            "Agent Client Protocol on stdio (claude-agent-acp, not claude)");
  EXPECT_FALSE(mute->Close());
}

TEST(FactoryTest, HandleEntryIsChecked) {
  EXPECT_EQ(New({}).error().Text(), "acp: no connection handle in the connection configuration");
  EXPECT_EQ(New({{"__acp", std::any()}}).error().Text(), "acp: no connection handle in the connection configuration");
  EXPECT_EQ(New({{"__acp", 5}}).error().Text(), "acp: unexpected handle type int in the connection configuration");
  EXPECT_EQ(New({{"__acp", std::shared_ptr<Handle>()}}).error().Text().rfind("acp: unexpected handle type ", 0), 0u);
  Register();
  Register();  // again: a no-op
  EXPECT_TRUE(agentcore::IsCLIService("ACP"));
}

TEST(PromptBlocksTest, TextImagesAndLeadIn) {
  agentcore::CLITurn t;
  t.Images = {"data:image/png;base64,aGk=", "data:image/png,raw", "nope"};
  t.Prompt = "  ";
  auto b = PromptBlocks(t, false, false, true);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].Text, "  \n\n[2 image attachment(s) were not forwarded: this agent does not accept image input]");
  EXPECT_EQ(b[1].MimeType, "image/png");
  EXPECT_EQ(b[1].Data, "aGk=");

  t.Images = {"data:image/png;base64,aGk="};
  b = PromptBlocks(t, false, false, true);
  EXPECT_EQ(b[0].Text, "See the attached image(s).");
  b = PromptBlocks(t, false, false, false);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].Text, "  \n\n[1 image attachment(s) were not forwarded: this agent does not accept image input]");

  agentcore::CLITurn fresh;
  fresh.Prompt = "go";
  fresh.Context = "C";
  fresh.Recap = [] { return std::string("R"); };
  EXPECT_EQ(PromptBlocks(fresh, true, false, true)[0].Text,
            "<terminal-context>\nC\n</terminal-context>\n\n<terminal-transcript>\nThis task already has history; the "
            "earlier turns follow, oldest first. Continue from here.\n\nR\n</terminal-transcript>\n\ngo");
  EXPECT_EQ(PromptBlocks(fresh, true, true, true)[0].Text.rfind("<terminal-transcript>", 0), 0u)
      << "a Claude agent gets the context as session meta";
  EXPECT_EQ(PromptBlocks(fresh, false, false, true)[0].Text, "go");
}

// The agent calls one of our tools through the bridge while a turn runs;
// the turn ends, and the tool then holds the handle's last reference and
// lets go of it: the handle ends on the tool call's thread, whose stream
// the handle's end closes.
TEST_F(RuntimeTest, AHandleLetGoInItsOwnToolCallEnds) {
  Config cfg;
  cfg.MountTools = true;
  auto h = Make("runtime", cfg);
  auto rt = std::make_unique<Runtime>(h);
  struct Drop {
    std::shared_ptr<Handle> last;
    std::promise<void> entered, go, released;
  };
  auto drop = std::make_shared<Drop>();
  std::shared_future<void> go = drop->go.get_future().share();
  agentcore::CLITool tool;
  tool.Name = "drop";
  tool.Run = [drop, go](const context::Context&, const std::string&, const std::string&) {
    drop->entered.set_value();
    if (go.wait_for(std::chrono::seconds(60)) == std::future_status::ready) drop->last.reset();
    drop->released.set_value();
    return std::pair<std::string, bool>("dropped", false);
  };
  auto turn = Turn("SCRIPT:hang");
  turn.Tools = {tool};
  auto [ctx, cancel] = context::WithCancel(context::Background());
  global::Error turn_err;
  std::thread running([&, ctx = ctx] { turn_err = rt->RunTurn(ctx, turn, ev); });
  // Bounded: waits until the prompt reached the agent.
  auto logged = [&](const std::string& what) {
    for (int i = 0; i < 3000 && Log().find(what) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Log().find(what) != std::string::npos;
  };
  if (!logged("SCRIPT:hang")) {
    cancel();
    running.join();
    FAIL() << "the prompt never reached the agent: " << Log();
  }
  std::string nonce;
  {
    std::istringstream lines(Log());
    for (std::string line; std::getline(lines, line);) {
      auto m = nlohmann::json::parse(line, nullptr, false);
      if (!m.is_object() || m.value("method", "") != "session/new") continue;
      for (const auto& e : m["params"]["mcpServers"]) {
        if (e.value("name", "") == "terminal") nonce = e["args"][2].get<std::string>();
      }
    }
  }
  auto bridge = h->Bridge();
  ASSERT_NE(bridge, nullptr);
  const std::string dir = bridge->Dir();
  const pid_t pid = h->AgentPid();
  ASSERT_NE(pid, 0);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, bridge->Sock().c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  bridge.reset();
  const std::string call = nonce + "\n" +
                           R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"drop","arguments":{}}})" +
                           "\n";
  ASSERT_EQ(::write(fd, call.data(), call.size()), static_cast<ssize_t>(call.size()));
  auto entered = drop->entered.get_future();
  const bool called = entered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  cancel();
  running.join();
  ASSERT_TRUE(called) << "the tool call never ran";
  EXPECT_TRUE(turn_err.Is(global::errs::kCanceled)) << turn_err.Text();

  rt.reset();
  drop->last = std::move(h);
  drop->go.set_value();
  // A deadlock fails here rather than hanging the suite; the stuck call
  // holds all it uses.
  ASSERT_EQ(drop->released.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the handle's end waits for the tool call it runs on";
  EXPECT_EQ(::kill(pid, 0), -1) << "the agent is stopped with the handle";
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(std::filesystem::exists(dir)) << "the mount directory goes with the handle";
  // The call's stream ends: what arrives before its end is at most the
  // tool's answer.
  std::string got;
  char b[512];
  pollfd p{fd, POLLIN, 0};
  bool ended = false;
  while (!ended && ::poll(&p, 1, 5000) > 0) {
    ssize_t n = ::read(fd, b, sizeof b);
    if (n <= 0) ended = true;
    if (n > 0) got.append(b, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(ended) << got;
}

}  // namespace
}  // namespace acpruntime

namespace acpruntime {
namespace {

// The tool mount through a handle: every session request offers the bridge's
// stdio entry with a new nonce; releasing the key's session, a restart and
// closing the handle each end the shims of the dropped session.
TEST_F(RuntimeTest, SessionsOfferTheToolMountAndItsShimsFollowThem) {
  Config cfg;
  cfg.MountTools = true;
  auto h = Make("runtime", cfg);
  auto dir_path = [this] { return this->dir.Path(); };
  Runtime rt(h);
  auto turn = Turn("hello");
  agentcore::CLITool x;
  x.Name = "x";
  turn.Tools = {x};
  ASSERT_FALSE(rt.RunTurn(context::Background(), turn, ev));
  auto bridge = h->Bridge();
  ASSERT_NE(bridge, nullptr);
  const std::string dir = bridge->Dir();

  // The mount entry of each session/new the client sent.
  auto entries = [&] {
    std::vector<nlohmann::json> out;
    std::istringstream lines(Log());
    for (std::string line; std::getline(lines, line);) {
      auto m = nlohmann::json::parse(line, nullptr, false);
      if (!m.is_object() || m.value("method", "") != "session/new") continue;
      for (const auto& s : m["params"]["mcpServers"]) {
        if (s.value("name", "") == "terminal") out.push_back(s);
      }
    }
    return out;
  };
  auto first = entries();
  ASSERT_EQ(first.size(), 1u) << Log();
  EXPECT_EQ(first[0]["command"], std::filesystem::read_symlink("/proc/self/exe").string());
  ASSERT_EQ(first[0]["args"].size(), 3u);
  EXPECT_EQ(first[0]["args"][0], "__acp-mcp-shim__");
  EXPECT_EQ(first[0]["args"][1], bridge->Sock());
  EXPECT_EQ(first[0]["env"], nlohmann::json::array());
  EXPECT_THAT(bridge->Mounted("agents/1"), testing::ElementsAre("x"));

  auto connect = [&](const std::string& nonce) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, bridge->Sock().c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string intro = nonce + "\n" + R"({"jsonrpc":"2.0","id":1,"method":"ping"})" + "\n";
    EXPECT_EQ(::write(fd, intro.data(), intro.size()), static_cast<ssize_t>(intro.size()));
    return fd;
  };
  // The first answer, when one comes before the stream ends.
  auto answer = [](int fd) {
    std::string got;
    char ch;
    pollfd p{fd, POLLIN, 0};
    while (got.find('\n') == std::string::npos && ::poll(&p, 1, 3000) > 0 && ::read(fd, &ch, 1) == 1) got += ch;
    return got;
  };
  // Reads until the stream ends; what arrived before that.
  auto drain = [](int fd) {
    std::string got;
    char b[512];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 3000) > 0) {
      ssize_t n = ::read(fd, b, sizeof b);
      if (n <= 0) break;
      got.append(b, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
  };

  int shim = connect(first[0]["args"][2]);
  EXPECT_THAT(answer(shim), HasSubstr(R"("id":1)"));
  h->ReleaseSession("agents/1");
  EXPECT_EQ(drain(shim), "") << "the shim's stream ends with its session";

  // The next turn opens a new session with a new nonce; closing the handle
  // drops it.
  ASSERT_FALSE(rt.RunTurn(context::Background(), turn, ev));
  auto second = entries();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(second[1]["args"][2], first[0]["args"][2]);
  EXPECT_EQ(drain(connect(first[0]["args"][2])), "") << "a released nonce is refused without a word";
  shim = connect(second[1]["args"][2]);
  EXPECT_THAT(answer(shim), HasSubstr(R"("id":1)"));
  EXPECT_FALSE(h->Close());
  EXPECT_EQ(drain(shim), "");
  EXPECT_FALSE(std::filesystem::exists(dir)) << "the handle's close removes the mount directory";
  // The session requests with the mount entry are valid protocol messages.
  const std::string check = std::string("/usr/bin/node ") + ACP_VALIDATOR + " " + ACP_NODE_MODULES + " " + log +
                            " > " + (dir_path() + "/validate.out") + " 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0) << testsupport::ReadFile(dir_path() + "/validate.out");
}

}  // namespace
}  // namespace acpruntime
