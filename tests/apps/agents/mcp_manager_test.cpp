// The outside-MCP manager over scripted sessions: local names, the tool
// contract, generations and their freshness, lost connections and the one
// reconnect supervisor on a fake clock, background loads, status, restart,
// invalidation and shut-down.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "apps/agents/mcp/manager.hpp"
#include "mcp_test_util.hpp"
#include "clk/clock.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"

namespace {

namespace mcp = agents::mcp;
using mcp::ServerConfig;
using mcp::ToolDef;

// A session whose tools, answers and failures the test sets.
class FakeSession final : public mcp::ServerSession {
 public:
  explicit FakeSession(std::vector<ToolDef> tools) : tools_(std::move(tools)) {}

  global::Result<mcp::CallResult> CallTool(const context::Context&, const std::string& name,
                                           const json::Value& arguments) override {
    std::lock_guard lk(mu);
    calls.push_back(name + " " + arguments.dump());
    if (call_err) return call_err;
    return mcp::CallResult{"ran " + name, flag_error};
  }
  global::Error Close() override {
    closed = true;
    std::function<void()> fn;
    {
      std::lock_guard lk(mu);
      fn = on_closed;
    }
    if (fn) fn();  // like a real transport: closing reports itself
    return {};
  }
  global::Result<std::vector<ToolDef>> ListTools(const context::Context&) override {
    std::lock_guard lk(mu);
    if (list_err) return list_err;
    return tools_;
  }
  void SetHooks(std::function<void()> changed, std::function<void()> closed_fn) override {
    std::lock_guard lk(mu);
    on_changed = std::move(changed);
    on_closed = std::move(closed_fn);
  }

  std::mutex mu;
  std::vector<ToolDef> tools_;
  std::vector<std::string> calls;
  global::Error call_err, list_err;
  bool flag_error = false;
  std::atomic<bool> closed{false};
  std::function<void()> on_changed, on_closed;
};

// Makes sessions from a per-server script; counts connects.
struct Factory {
  std::mutex mu;
  std::map<std::string, std::vector<ToolDef>> tools;
  std::map<std::string, global::Error> fail;
  std::map<std::string, int> connects;
  std::vector<std::shared_ptr<FakeSession>> made;

  mcp::SessionFactory Fn() {
    return [this](const context::Context&, const ServerConfig& cfg) -> global::Result<std::shared_ptr<mcp::ServerSession>> {
      std::lock_guard lk(mu);
      ++connects[cfg.Name];
      if (auto it = fail.find(cfg.Name); it != fail.end() && it->second) return it->second;
      auto s = std::make_shared<FakeSession>(tools[cfg.Name]);
      made.push_back(s);
      return std::shared_ptr<mcp::ServerSession>(s);
    };
  }
  std::shared_ptr<FakeSession> Last() {
    std::lock_guard lk(mu);
    return made.back();
  }
  int Connects(const std::string& name) {
    std::lock_guard lk(mu);
    return connects[name];
  }
};

ServerConfig Entry(std::string name) {
  return ServerConfig{.Name = std::move(name), .Transport = "http", .URL = "https://mcp.example/x",
                      .Headers = {{"Authorization", "Bearer hdr-secret-9"}}, .Enabled = true};
}

std::vector<std::string> Names(const mcp::ServerManager::ToolList& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t->Name());
  return out;
}

int Count(const logging::Capture& cap, logging::Level level, std::string_view text) {
  int n = 0;
  for (const auto& l : cap.Lines()) n += l.level == level && l.message.find(text) != std::string::npos;
  return n;
}

using mcptest::Args;
using mcptest::WaitFor;

TEST(MCPManager, LocalNamesAreSafeUniqueAndReachTheirRemoteTool) {
  Factory f;
  f.tools["a b"] = {{"x", "first", R"({"type":"object","properties":{"m":{"type":"string"}}})"}};
  f.tools["a_b"] = {{"x", "second", ""}, {"y", "", ""}};
  f.tools["s"] = {{"get.price", "dotted", ""}, {"get_price", "plain", ""}};
  f.tools["long"] = {{std::string(300, 'z'), "", ""}};
  mcp::ServerManager m(f.Fn());
  auto tools = m.UserTools(context::Background(), 7, {Entry("a b"), Entry("a_b"), Entry("s"), Entry("long")});
  auto names = Names(tools);
  ASSERT_EQ(names.size(), 5u) << testing::PrintToString(names);
  EXPECT_EQ(names[0], "mcp__a_b__x");
  EXPECT_EQ(tools[0]->Description(), "[MCP:a b] first");  // the first server's tool of the shared name
  EXPECT_EQ(names[1], "mcp__a_b__y");
  EXPECT_EQ(names[2], "mcp__s__get_price");
  ASSERT_EQ(names[3].size(), std::string("mcp__s__get_price-").size() + 12);
  EXPECT_EQ(names[3].rfind("mcp__s__get_price-", 0), 0u);
  EXPECT_EQ(names[3].find_first_not_of("0123456789abcdef", 18), std::string::npos);
  EXPECT_EQ(names[4].size(), mcp::kMaxToolName);
  EXPECT_EQ(names[4].rfind("mcp__long__zzz", 0), 0u);

  EXPECT_EQ(tools[0]->InputSchema(), R"({"type":"object","properties":{"m":{"type":"string"}}})");
  EXPECT_EQ(tools[1]->InputSchema(), R"({"type":"object","properties":{}})");
  EXPECT_TRUE(tools[0]->IsConcurrencySafe());
  EXPECT_EQ(tools[0]->ToolSource(), "mcp");
  EXPECT_EQ(tools[0]->ToolServer(), "a b");

  // Each local name reaches the server's own name for it; empty Args send
  // an empty map.
  auto s_session = f.made[2];
  auto r1 = tools[2]->Execute(context::Background(), Args(""));
  auto r2 = tools[3]->Execute(context::Background(), Args(R"({"sym":"X"})"));
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_EQ(r1->Text, "ran get.price");
  EXPECT_EQ(r2->Text, "ran get_price");
  EXPECT_EQ(s_session->calls, (std::vector<std::string>{"get.price {}", R"(get_price {"sym":"X"})"}));

  auto bad = tools[2]->Execute(context::Background(), Args("[1]"));
  ASSERT_TRUE(bad.ok());
  EXPECT_TRUE(bad->IsError);
  EXPECT_EQ(bad->Text.rfind("invalid arguments: ", 0), 0u) << bad->Text;
  EXPECT_EQ(s_session->calls.size(), 2u);
}

TEST(MCPManager, PoliciesPinnedAndDisabledComeFromTheEntry) {
  Factory f;
  f.tools["p"] = {{"read", "", ""}, {"write", "", ""}, {"drop", "", ""}};
  ServerConfig e = Entry("p");
  e.Policy = "deny";
  e.ToolPolicies = {{"read", "auto"}};
  e.DisabledTools = {"drop"};
  mcp::ServerManager m(f.Fn());
  auto tools = m.UserTools(context::Background(), 1, {e});
  ASSERT_EQ(tools.size(), 3u);  // disabled tools are returned too
  struct Want {
    std::string policy;
    bool pinned, disabled;
  };
  const std::vector<Want> want{{"auto", true, false}, {"deny", false, false}, {"deny", false, true}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(tools[i]->Name());
    EXPECT_EQ(tools[i]->DefaultPolicy(), want[i].policy);
    EXPECT_EQ(tools[i]->ToolPinned(), want[i].pinned);
    EXPECT_EQ(tools[i]->ToolDisabled(), want[i].disabled);
  }
}

TEST(MCPManager, GenerationsAreReusedWhileFreshAndReplacedAfter) {
  clk::Fake clock(clk::FromUnix(1'700'000'000));
  Factory f;
  f.tools["g"] = {{"t", "", ""}};
  mcp::ServerManager m(f.Fn(), clock);
  m.UserTools(context::Background(), 1, {Entry("g")});
  clock.Advance(std::chrono::minutes(4));
  m.UserTools(context::Background(), 1, {Entry("g")});
  EXPECT_EQ(f.Connects("g"), 1);
  auto first = f.Last();
  clock.Advance(std::chrono::minutes(1));
  auto tools = m.UserTools(context::Background(), 1, {Entry("g")});
  EXPECT_EQ(f.Connects("g"), 2);
  EXPECT_TRUE(first->closed) << "a replaced generation's connection stays open";
  EXPECT_FALSE(f.Last()->closed);
  // The same server of another user is a separate generation.
  m.UserTools(context::Background(), 2, {Entry("g")});
  EXPECT_EQ(f.Connects("g"), 3);
}

TEST(MCPManager, CallResultsAndFailuresAreCounted) {
  clk::Fake clock(clk::FromUnix(1'700'000'000));
  Factory f;
  f.tools["c"] = {{"t", "", ""}};
  mcp::ServerManager m(f.Fn(), clock);
  auto tools = m.UserTools(context::Background(), 1, {Entry("c")});
  auto s = f.Last();
  ASSERT_TRUE(tools[0]->Execute(context::Background(), Args("{}")).ok());
  s->flag_error = true;
  auto flagged = tools[0]->Execute(context::Background(), Args("{}"));
  EXPECT_TRUE(flagged->IsError);
  s->flag_error = false;
  s->call_err = global::Error::New("rate exceeded");
  clock.Advance(std::chrono::seconds(3));
  auto failed = tools[0]->Execute(context::Background(), Args("{}"));
  EXPECT_TRUE(failed->IsError);
  EXPECT_EQ(failed->Text, "mcp call failed: rate exceeded");
  s->call_err = {};
  ASSERT_TRUE(tools[0]->Execute(context::Background(), Args("{}")).ok());
  auto st = m.Status(1, {Entry("c")})[0];
  EXPECT_EQ(st.state, "connected");  // not a lost-connection error
  EXPECT_EQ(st.calls, 4);
  EXPECT_EQ(st.errors, 2);
  EXPECT_EQ(st.lastError, "rate exceeded");  // a later success does not clear it
  EXPECT_EQ(st.lastCallAt, (1'700'000'003LL) * 1000);
  m.Invalidate(1, "c");
  auto after = m.Status(1, {Entry("c")})[0];
  EXPECT_EQ(after.state, "idle");
  EXPECT_EQ(after.calls, 4);
  EXPECT_EQ(after.errors, 2);
  EXPECT_TRUE(s->closed);
}

TEST(MCPManager, LostConnectionStartsOneSupervisorThatReconnects) {
  clk::Fake clock(clk::FromUnix(1'700'000'000));
  Factory f;
  f.tools["d"] = {{"t", "", ""}};
  mcp::ServerManager m(f.Fn(), clock);
  auto tools = m.UserTools(context::Background(), 1, {Entry("d")});
  auto s = f.Last();
  s->call_err = global::Error::New("mcp: connection closed: unexpected EOF");
  f.fail["d"] = global::Error::New("dial refused");
  logging::Capture cap;
  auto r = tools[0]->Execute(context::Background(), Args(""));
  EXPECT_EQ(r->Text, "mcp call failed: mcp: connection closed: unexpected EOF");
  EXPECT_EQ(m.Status(1, {Entry("d")})[0].state, "dead");
  ASSERT_TRUE(clock.WaitForSleepers(1));
  (void)tools[0]->Execute(context::Background(), Args(""));
  EXPECT_EQ(Count(cap, logging::Level::kWarn, "[agents] mcp \"d\" connection lost \u2014 reconnecting in background"), 2);
  // First attempt after 0.5 s fails (the dead generation is kept); the
  // second after 1 s more succeeds.
  clock.Advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(WaitFor([&] {
    return cap.Contains(logging::Level::kWarn,
                        "[agents] mcp \"d\" reconnect attempt 1/10 failed: reconnect failed, previous generation kept");
  })) << cap.Text();
  EXPECT_TRUE(cap.Contains(logging::Level::kWarn,
                           "[agents] mcp \"d\" reconnect failed \u2014 keeping previous generation: dial refused"));
  EXPECT_EQ(m.Status(1, {Entry("d")})[0].state, "dead");
  ASSERT_TRUE(clock.WaitForSleepers(1));
  {
    std::lock_guard lk(f.mu);
    f.fail.erase("d");
  }
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(f.Connects("d"), 2);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(WaitFor([&] { return cap.Contains(logging::Level::kInfo, "[agents] mcp \"d\" reconnected after 2 attempt(s)"); }))
      << cap.Text();
  EXPECT_EQ(f.Connects("d"), 3);  // one supervisor: two attempts, not four
  EXPECT_EQ(m.Status(1, {Entry("d")})[0].state, "connected");
  EXPECT_TRUE(s->closed);
}

TEST(MCPManager, SupervisorGivesUpAfterTenAttemptsWithDoublingDelays) {
  clk::Fake clock(clk::FromUnix(1'700'000'000));
  Factory f;
  f.tools["d"] = {{"t", "", ""}};
  mcp::ServerManager m(f.Fn(), clock);
  m.UserTools(context::Background(), 1, {Entry("d")});
  f.fail["d"] = global::Error::New("down");
  logging::Capture cap;
  auto s = f.Last();
  s->on_closed();  // the transport reports its end
  const std::vector<int> delays_ms{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000};
  for (std::size_t i = 0; i < delays_ms.size(); ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(1)) << i;
    clock.Advance(std::chrono::milliseconds(delays_ms[i] - 1));
    EXPECT_EQ(f.Connects("d"), static_cast<int>(1 + i)) << "attempt " << i + 1 << " came early";
    clock.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(WaitFor([&] { return f.Connects("d") == static_cast<int>(2 + i); })) << i;
  }
  ASSERT_TRUE(WaitFor([&] {
    return cap.Contains(logging::Level::kError,
                        "[agents] mcp \"d\" reconnect gave up after 10 attempts \u2014 will retry on next use");
  })) << cap.Text();
  EXPECT_EQ(m.Status(1, {Entry("d")})[0].state, "dead");
  // The next use reloads it.
  f.fail.erase("d");
  auto tools = m.UserTools(context::Background(), 1, {Entry("d")});
  EXPECT_EQ(tools.size(), 1u);
  EXPECT_EQ(m.Status(1, {Entry("d")})[0].state, "connected");
}

TEST(MCPManager, SupervisorStopsQuietlyWhenAForegroundLoadReplacedTheGeneration) {
  clk::Fake clock(clk::FromUnix(1'700'000'000));
  Factory f;
  f.tools["d"] = {{"t", "", ""}};
  mcp::ServerManager m(f.Fn(), clock);
  m.UserTools(context::Background(), 1, {Entry("d")});
  logging::Capture cap;
  f.Last()->on_closed();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // A dead generation is not fresh: this load replaces it.
  m.UserTools(context::Background(), 1, {Entry("d")});
  EXPECT_EQ(f.Connects("d"), 2);
  // Its first sleep ends; it sees the replacement before the next attempt.
  clock.Advance(std::chrono::milliseconds(500));
  const int after = f.Connects("d");
  ASSERT_TRUE(WaitFor([&] { return clock.Sleepers() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  clock.Advance(std::chrono::seconds(60));
  EXPECT_LE(f.Connects("d"), after + 1);
  EXPECT_FALSE(cap.Contains(logging::Level::kWarn, "reconnect attempt")) << cap.Text();
  EXPECT_EQ(m.Status(1, {Entry("d")})[0].state, "connected");
}

TEST(MCPManager, ToolListChangeMakesTheGenerationStaleAndReloadsIt) {
  Factory f;
  f.tools["n"] = {{"one", "", ""}};
  mcp::ServerManager m(f.Fn());
  EXPECT_EQ(Names(m.UserTools(context::Background(), 1, {Entry("n")})), (std::vector<std::string>{"mcp__n__one"}));
  {
    std::lock_guard lk(f.mu);
    f.tools["n"].push_back({"two", "", ""});
  }
  auto first = f.Last();
  first->on_changed();
  ASSERT_TRUE(WaitFor([&] { return f.Connects("n") == 2 && first->closed; }));
  EXPECT_EQ(Names(m.UserToolsSnapshot(1, {Entry("n")})), (std::vector<std::string>{"mcp__n__one", "mcp__n__two"}));
}

TEST(MCPManager, SnapshotNeverWaitsAndStartsOneBackgroundLoadPerServer) {
  Factory f;
  f.tools["a"] = {{"t", "", ""}};
  f.tools["b"] = {{"t", "", ""}};
  std::mutex gate;
  gate.lock();
  std::atomic<int> entered{0};
  auto inner = f.Fn();
  mcp::ServerManager m([&](const context::Context& ctx, const ServerConfig& cfg) {
    ++entered;
    std::lock_guard lk(gate);
    return inner(ctx, cfg);
  });
  ServerConfig off = Entry("c");
  off.Enabled = false;
  const std::vector<ServerConfig> list{Entry("a"), Entry("b"), off};
  EXPECT_TRUE(m.UserToolsSnapshot(1, list).empty());
  ASSERT_TRUE(WaitFor([&] { return entered == 2; }));
  EXPECT_TRUE(m.UserToolsSnapshot(1, list).empty());
  auto st = m.Status(1, list);
  EXPECT_EQ(st[0].state, "connecting");
  EXPECT_EQ(st[2].state, "disabled");
  gate.unlock();
  ASSERT_TRUE(WaitFor([&] { return m.UserToolsSnapshot(1, list).size() == 2; }));
  EXPECT_EQ(entered, 2);
}

TEST(MCPManager, StatusRestartAndInvalidEntries) {
  Factory f;
  f.tools["s"] = {{"echo", "", ""}};
  mcp::ServerManager m(f.Fn());
  ServerConfig e = Entry("s");
  e.Policy = "Auto";
  e.ToolPolicies = {{"echo", "deny"}};
  auto idle = m.Status(1, {e})[0];
  EXPECT_EQ(idle.state, "idle");
  EXPECT_EQ(idle.calls, 0);
  EXPECT_EQ(idle.ToJSON().dump(),
            R"({"calls":0,"enabled":true,"errors":0,"lastCallAt":0,"loadedAt":0,"name":"s","policy":"Auto","state":"idle","toolCount":0,"transport":"http"})");

  auto [ok, err] = m.Restart(context::Background(), 1, e);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ok.state, "connected");
  ASSERT_EQ(ok.tools.size(), 1u);
  EXPECT_EQ(ok.ToJSON()["tools"].dump(), R"([{"disabled":false,"name":"echo","pinned":true,"policy":"deny"}])");
  e.Enabled = false;
  EXPECT_EQ(m.Status(1, {e})[0].state, "disabled");  // even with a generation
  e.Enabled = true;

  // A failed restart leaves no generation, though the old one worked.
  auto working = f.Last();
  f.fail["s"] = global::Error::New("spawn refused");
  auto [bad, berr] = m.Restart(context::Background(), 1, e);
  EXPECT_EQ(berr.Text(), "mcp \"s\": spawn refused");
  EXPECT_EQ(bad.state, "error");
  EXPECT_EQ(bad.lastError, "spawn refused");
  EXPECT_EQ(bad.toolCount, 0);
  EXPECT_TRUE(working->closed);
  f.fail.erase("s");
  // Listing failures read the same way.
  f.tools["s"] = {};
  {
    Factory g;
    g.tools["l"] = {};
    mcp::ServerManager m2([&](const context::Context&, const ServerConfig&) -> global::Result<std::shared_ptr<mcp::ServerSession>> {
      auto s = std::make_shared<FakeSession>(std::vector<ToolDef>{});
      s->list_err = global::Error::New("bad page");
      g.made.push_back(s);
      return std::shared_ptr<mcp::ServerSession>(s);
    });
    auto [st, lerr] = m2.Restart(context::Background(), 1, Entry("l"));
    EXPECT_EQ(lerr.Text(), "mcp \"l\" list tools: bad page");
    EXPECT_EQ(st.state, "error");
    EXPECT_TRUE(g.made[0]->closed);
  }

  logging::Capture cap;
  ServerConfig invalid{.Name = "v", .Transport = "ftp", .Enabled = true};
  f.fail["down"] = global::Error::New("refused");
  auto tools = m.UserTools(context::Background(), 1, {invalid, Entry("down"), e});
  EXPECT_EQ(tools.size(), 0u);  // "s" lists nothing now
  EXPECT_TRUE(cap.Contains(logging::Level::kError,
                           "[agents] mcp server \"v\" config invalid: transport must be stdio or http"));
  EXPECT_TRUE(cap.Contains(logging::Level::kError, "[agents] mcp server \"down\" unavailable: mcp \"down\": refused"));
  // Header values never reach logs or status texts.
  EXPECT_EQ(cap.Text().find("hdr-secret-9"), std::string::npos);
  for (const auto& st : m.Status(1, {invalid, Entry("down"), e})) {
    EXPECT_EQ(st.ToJSON().dump().find("hdr-secret-9"), std::string::npos);
  }
}

TEST(MCPManager, ShutdownClosesEverythingAndHooksFindNothing) {
  clk::Fake clock(clk::FromUnix(1'700'000'000));
  Factory f;
  f.tools["a"] = {{"t", "", ""}};
  f.tools["b"] = {{"t", "", ""}};
  auto m = std::make_unique<mcp::ServerManager>(f.Fn(), clock);
  m->UserTools(context::Background(), 1, {Entry("a"), Entry("b")});
  // A supervisor sleeping on the fake clock ends with the shut-down.
  f.fail["a"] = global::Error::New("down");
  f.made[0]->on_closed();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  logging::Capture cap;
  m->Shutdown();
  EXPECT_TRUE(f.made[0]->closed);
  EXPECT_TRUE(f.made[1]->closed);
  EXPECT_EQ(m->Status(1, {Entry("a"), Entry("b")})[1].state, "idle");
  ASSERT_TRUE(WaitFor([&] { return clock.Sleepers() == 0; }));
  EXPECT_EQ(f.Connects("a"), 1);
  EXPECT_FALSE(cap.Contains(logging::Level::kWarn, "connection lost")) << cap.Text();
  m.reset();
  // A session that outlives the manager may still report its end.
  f.made[1]->on_closed();
  f.made[1]->on_changed();
}

// A load under way when the manager shuts down, in the background or on a
// caller's thread: Shutdown cuts it short and returns only once the
// connection it was making is closed, so nothing it started outlives the
// manager.
TEST(MCPManager, ShutdownWaitsForLoadsUnderWayAndClosesWhatTheyMade) {
  for (const bool background : {true, false}) {
    SCOPED_TRACE(background ? "background load" : "caller's load");
    std::atomic<bool> entered{false}, returned{false};
    std::mutex mu;
    std::vector<std::shared_ptr<FakeSession>> made;
    auto m = std::make_unique<mcp::ServerManager>(
        [&](const context::Context& ctx, const ServerConfig&) -> global::Result<std::shared_ptr<mcp::ServerSession>> {
          // A server that was started and then stalls in its set-up; the
          // process only ends when the session is closed.
          auto s = std::make_shared<FakeSession>(std::vector<ToolDef>{{"t", "", ""}});
          {
            std::lock_guard lk(mu);
            made.push_back(s);
          }
          entered = true;
          (void)ctx.Wait(std::chrono::seconds(30));
          returned = true;
          return std::shared_ptr<mcp::ServerSession>(s);
        });
    std::thread caller;
    if (background) {
      EXPECT_TRUE(m->UserToolsSnapshot(1, {Entry("s")}).empty());
    } else {
      caller = std::thread([&] { m->UserTools(context::Background(), 1, {Entry("s")}); });
    }
    ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
    m->Shutdown();
    EXPECT_TRUE(returned) << "Shutdown returned while a load was still connecting";
    {
      std::lock_guard lk(mu);
      ASSERT_EQ(made.size(), 1u);
      EXPECT_TRUE(made[0]->closed) << "the connection of a cut-short load outlived Shutdown";
    }
    if (caller.joinable()) caller.join();
    m.reset();
  }
}

}  // namespace

namespace {

TEST(MCPManager, LostConnectionErrorsAreToldApart) {
  struct Case {
    global::Error err;
    bool lost;
  };
  for (const Case& c : std::vector<Case>{
           {global::Error(), false},
           {global::errs::kDeadline, false},
           {global::errs::kCanceled, false},
           {global::Errorf("mcp: %w", global::errs::kDeadline), false},
           {global::Error::New("mcp: connection closed: unexpected EOF"), true},
           {global::Error::New("transport closed"), true},
           {global::Error::New("acp: send tools/call: Broken pipe"), true},
           {global::Error::New("write: file already closed"), true},
           {global::Error::New("mcp: server error -32602: bad arguments"), false},
       }) {
    SCOPED_TRACE(c.err.Text());
    EXPECT_EQ(mcp::IsConnClosedError(c.err), c.lost);
  }
}

}  // namespace
