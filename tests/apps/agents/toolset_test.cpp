// A run's tool list and its policies: parsing and resolving the user's
// policy settings, the filters and swaps, the assembly in its order, and
// the live approval switch over the store on both databases.

#include "apps/agents/toolset.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "apps/agents/tools/shell.hpp"
#include "event_store_fixture.hpp"

namespace {

using agents::PolicyMap;
using agents::ToolList;

// A tool with every optional capability, each answered from its fields.
class FakeTool final : public agentcore::Tool,
                       public agentcore::DefaultPolicyProvider,
                       public agentcore::OwnerProvider,
                       public agentcore::DisabledProvider,
                       public agents::tools::SourceProvider,
                       public agents::tools::ModeBinder {
 public:
  struct Spec {
    std::string name;
    std::string policy;  // "" declares none
    std::string source;  // "" answers "builtin" through the fallback below
    std::uint64_t owner = 0;
    bool disabled = false;
    std::string tag;      // tells same-named tools apart
    std::string mode;     // the bound mode, "" when unbound
  };
  explicit FakeTool(Spec s) : s_(std::move(s)) {}
  std::string Name() const override { return s_.name; }
  std::string Description() const override { return s_.tag; }
  std::string InputSchema() const override { return "{}"; }
  bool IsConcurrencySafe() const override { return true; }
  global::Result<agentcore::ToolResult> Execute(const context::Context&, const agentcore::ToolRequest&) const override {
    return agentcore::ToolResult{.Text = s_.tag};
  }
  agentcore::PolicyMode DefaultPolicy() const override { return s_.policy; }
  std::uint64_t OwnerUserID() const override { return s_.owner; }
  bool ToolDisabled() const override { return s_.disabled; }
  std::string ToolSource() const override { return s_.source.empty() ? "builtin" : s_.source; }
  agentcore::ToolPtr BindMode(agents::tools::ModeFn mode) const override {
    Spec copy = s_;
    copy.mode = mode();
    return std::make_shared<FakeTool>(copy);
  }
  const Spec& spec() const { return s_; }

 private:
  Spec s_;
};

// A tool with no capability at all.
class PlainTool final : public agentcore::Tool {
 public:
  explicit PlainTool(std::string n) : n_(std::move(n)) {}
  std::string Name() const override { return n_; }
  std::string Description() const override { return "plain"; }
  std::string InputSchema() const override { return "{}"; }
  bool IsConcurrencySafe() const override { return true; }
  global::Result<agentcore::ToolResult> Execute(const context::Context&, const agentcore::ToolRequest&) const override {
    return agentcore::ToolResult{};
  }

 private:
  std::string n_;
};

agentcore::ToolPtr T(FakeTool::Spec s) { return std::make_shared<FakeTool>(std::move(s)); }

std::vector<std::string> Names(const ToolList& l) {
  std::vector<std::string> out;
  for (const auto& t : l) out.push_back(t->Name());
  return out;
}

std::vector<std::string> Tags(const ToolList& l) {
  std::vector<std::string> out;
  for (const auto& t : l) out.push_back(t->Description());
  return out;
}

TEST(ToolPolicies, PolicyWordsAndEntriesParse) {
  struct Case {
    std::string text;
    std::string mode;
    bool ok;
  };
  const Case words[] = {{"ask", "ask", true},   {" AUTO\t", "auto", true}, {"Deny", "deny", true},
                        {"", "", false},        {"never", "", false},      {"as k", "", false}};
  for (const Case& w : words) {
    auto [mode, ok] = agents::ParsePolicyMode(w.text);
    EXPECT_EQ(mode, w.mode) << w.text;
    EXPECT_EQ(ok, w.ok) << w.text;
  }
  const PolicyMap got = agents::ParseUserPolicies({
      " Shell = ASK ",   // key keeps its case, value trimmed and lower-cased
      "write=auto",
      "noequals",        // skipped
      "=ask",            // empty key
      "  =deny",         // blank key
      "grep=sometimes",  // unknown mode
      "write=deny",      // a later entry replaces
      "url=a=b",         // split at the first "=": "a=b" is no mode
      "x= auto=",        // likewise
  });
  EXPECT_EQ(got, (PolicyMap{{"Shell", "ask"}, {"write", "deny"}}));
}

TEST(ToolPolicies, ResolutionCases) {
  const ToolList tools = {
      T({.name = "read"}),                                 // declares none: "auto"
      T({.name = "write", .policy = "ask"}),
      T({.name = "shell", .policy = "ask", .source = "shell"}),
      T({.name = "x", .policy = "ask", .source = "mcp"}),  // an outside tool asking by configuration
      T({.name = "y", .policy = "auto", .source = "mcp"}),
      std::make_shared<PlainTool>("plain"),                // no capability: "auto", group "builtin"
  };
  struct Case {
    std::string name;
    std::vector<std::string> user, group;
    bool yolo;
    std::optional<PolicyMap> want;
  };
  const Case cases[] = {
      {"both empty: no map", {}, {}, true, std::nullopt},
      {"entries that all fail to parse: no map", {"junk", "=ask"}, {"mcp=maybe"}, false, std::nullopt},
      {"write=auto without yolo is refused", {"write=auto"}, {}, false, PolicyMap{}},
      {"write=auto with yolo", {"write=auto"}, {}, true, PolicyMap{{"write", "auto"}}},
      {"Shell keeps its case and misses shell", {" Shell = ASK "}, {}, false, PolicyMap{}},
      {"tightening always holds", {"read=ask", "plain=deny"}, {}, false, PolicyMap{{"plain", "deny"}, {"read", "ask"}}},
      {"group deny reaches every mcp tool", {}, {"mcp=deny"}, false, PolicyMap{{"x", "deny"}, {"y", "deny"}}},
      {"a refused user entry does not fall back to the group",
       {"x=auto"}, {"mcp=deny"}, false, PolicyMap{{"y", "deny"}}},
      {"the same entry with yolo", {"x=auto"}, {"mcp=deny"}, true, PolicyMap{{"x", "auto"}, {"y", "deny"}}},
      {"builtin group covers tools without a source",
       {}, {"builtin=ask"}, false, PolicyMap{{"plain", "ask"}, {"read", "ask"}, {"write", "ask"}}},
      {"group auto over asking tools needs yolo", {}, {"builtin=auto", "shell=auto"}, false,
       PolicyMap{{"plain", "auto"}, {"read", "auto"}}},
      {"unknown names change nothing", {"nosuch=deny"}, {"plugin=deny"}, false, PolicyMap{}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto got = agents::ResolveUserPolicies(tools, agents::ParseUserPolicies(k.user),
                                           agents::ParseUserPolicies(k.group), k.yolo);
    EXPECT_EQ(got, k.want);
  }
}

TEST(ToolPolicies, CapabilityFallbacks) {
  PlainTool plain("p");
  EXPECT_EQ(agents::ToolOwner(plain), 0u);
  EXPECT_FALSE(agents::ToolIsDisabled(plain));
  EXPECT_EQ(agents::ToolDefaultPolicy(plain), "auto");
  EXPECT_EQ(agents::ToolGroup(plain), "builtin");
  FakeTool none({.name = "r", .policy = ""});
  EXPECT_EQ(agents::ToolDefaultPolicy(none), "auto") << "an empty declared default is no opinion";
  FakeTool full({.name = "m", .policy = "deny", .source = "plugin", .owner = 7, .disabled = true});
  EXPECT_EQ(agents::ToolOwner(full), 7u);
  EXPECT_TRUE(agents::ToolIsDisabled(full));
  EXPECT_EQ(agents::ToolDefaultPolicy(full), "deny");
  EXPECT_EQ(agents::ToolGroup(full), "plugin");
}

TEST(ToolSetFilters, OwnershipDisablingMergingAndSwaps) {
  const ToolList base = {T({.name = "a", .tag = "a0"}), T({.name = "mine", .owner = 5}),
                         T({.name = "theirs", .owner = 6}), T({.name = "off", .disabled = true})};
  EXPECT_EQ(Names(agents::FilterOwnedTools(base, 5)), (std::vector<std::string>{"a", "mine", "off"}));
  EXPECT_EQ(Names(agents::FilterOwnedTools(base, 0)), (std::vector<std::string>{"a", "off"}));
  EXPECT_EQ(Names(agents::FilterDisabledTools(base)), (std::vector<std::string>{"a", "mine", "theirs"}));
  EXPECT_EQ(Names(agents::FilterUserDisabled(base, {"mine", "A", "off "})),
            (std::vector<std::string>{"a", "theirs", "off"}))
      << "names compare exactly";
  EXPECT_EQ(Names(agents::FilterUserDisabled(base, {})), Names(base));

  // Merge: base first, a later namesake blocked, then sorted by byte order.
  const ToolList merged = agents::AppendRunTools(
      {T({.name = "b", .tag = "b0"}), T({.name = "Z", .tag = "Z0"})},
      {T({.name = "a", .tag = "a1"}), T({.name = "b", .tag = "b1"}), T({.name = "a", .tag = "a2"})});
  EXPECT_EQ(Tags(merged), (std::vector<std::string>{"Z0", "a1", "b0"}));

  // Remote variants replace in place and add nothing.
  const ToolList local = {T({.name = "edit", .tag = "local-edit"}), T({.name = "http_fetch", .tag = "fetch"}),
                          T({.name = "read", .tag = "local-read"})};
  const ToolList remote = {T({.name = "read", .tag = "remote-read"}), T({.name = "shell", .tag = "remote-shell"}),
                           T({.name = "edit", .tag = "remote-edit"})};
  EXPECT_EQ(Tags(agents::WithRemoteTools(local, remote)),
            (std::vector<std::string>{"remote-edit", "fetch", "remote-read"}));
  EXPECT_EQ(Tags(agents::WithRemoteTools(local, {})), Tags(local));
}

TEST(ToolSetFilters, ShellModeBindsShellsAndBindersOnly) {
  auto shell = agents::tools::NewShellTool(nullptr, [] { return agents::exec::Mode("workspace-write"); }, nullptr);
  const ToolList list = {agentcore::ToolPtr(shell), T({.name = "bindable", .tag = "b"}), std::make_shared<PlainTool>("plain")};
  const ToolList bound = agents::WithShellMode(list, "read-only");
  ASSERT_EQ(bound.size(), 3u);
  auto* s = dynamic_cast<const agents::tools::ShellTool*>(bound[0].get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Mode(), "read-only");
  EXPECT_NE(bound[0], list[0]) << "a copy, the registry's shell untouched";
  EXPECT_EQ(shell->Mode(), "workspace-write");
  EXPECT_EQ(dynamic_cast<const FakeTool&>(*bound[1]).spec().mode, "read-only");
  EXPECT_EQ(bound[2], list[2]);
}

// The assembly's steps in order, with every source present.
class Assembly : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"edit", "glob", "grep", "read", "request_scope", "write"})
      reg_.Register(T({.name = n, .policy = std::string(n) == "write" || std::string(n) == "edit" ? "ask" : "",
                       .tag = std::string("local-") + n}));
    reg_.Register(T({.name = "script_a", .policy = "ask", .source = "userscript", .owner = 2, .tag = "a"}));
    reg_.Register(T({.name = "script_b", .source = "userscript", .owner = 3, .tag = "b"}));
    src_.registry = &reg_;
    src_.mcp_tools_snapshot = [this](const context::Context&, std::uint64_t user) {
      snapshot_user_ = user;
      return ToolList{T({.name = "mcp_x", .policy = "ask", .source = "mcp"}),
                      T({.name = "mcp_off", .source = "mcp", .disabled = true}),
                      T({.name = "read", .tag = "mcp-read"})};
    };
    src_.mcp_tools = [](const context::Context&, std::uint64_t) -> ToolList {
      ADD_FAILURE() << "the snapshot is preferred";
      return {};
    };
  }
  agents::Session Task(std::string skill = "") {
    return agents::Session{.ID = "t1", .UserID = 2, .SkillID = std::move(skill)};
  }

  agentcore::Registry reg_;
  agents::ToolSetSources src_;
  std::uint64_t snapshot_user_ = 0;
  context::Context c_;
};

TEST_F(Assembly, StepsApplyInOrder) {
  src_.disabled_tools = [](std::uint64_t) { return std::vector<std::string>{"glob"}; };
  std::vector<std::string> seeded;
  src_.get_skill = [](const context::Context&, std::uint64_t user, const std::string& id) -> global::Result<agents::Skill> {
    EXPECT_EQ(user, 2u);
    return agents::Skill{.ID = id,
                         .Name = "s",
                         .ToolAllowlist = {" read ", "write", "glob", "mcp_x", "script_a", "request_scope"},
                         .SeedFiles = {{"a.md", "x"}}};
  };
  src_.seed_files = [&](const context::Context&, const agents::Session& s,
                        const std::map<std::string, std::string>& files) {
    seeded.push_back(s.ID + ":" + files.begin()->first);
  };
  src_.remote_tools = [](const agents::Session&) {
    return std::pair{ToolList{T({.name = "write", .policy = "ask", .source = "remote", .tag = "remote-write"}),
                              T({.name = "shell", .tag = "remote-shell"})},
                     true};
  };
  src_.tool_policies = [](std::uint64_t) { return std::vector<std::string>{"request_scope=deny", "write=auto"}; };
  src_.group_policies = [](std::uint64_t) { return std::vector<std::string>{"mcp=deny"}; };
  src_.allow_yolo = [] { return false; };

  auto set = agents::AssembleRunTools(c_, src_, Task("sk"), {}, 2);
  EXPECT_EQ(snapshot_user_, 2u);
  // The registry's read came first, so the MCP namesake never entered;
  // glob is switched off; the other user's script and the disabled MCP
  // tool are gone; the skill keeps its list; write is the remote one and
  // no remote shell appears.
  EXPECT_EQ(Tags(set.tools), (std::vector<std::string>{"", "local-read", "local-request_scope", "a", "remote-write"}));
  EXPECT_EQ(Names(set.tools), (std::vector<std::string>{"mcp_x", "read", "request_scope", "script_a", "write"}));
  EXPECT_EQ(seeded, (std::vector<std::string>{"t1:a.md"}));
  ASSERT_TRUE(set.skill);
  EXPECT_EQ(set.skill->ID, "sk");
  // write=auto is refused without yolo (its remote variant asks); the MCP
  // group's deny reaches mcp_x.
  EXPECT_EQ(set.policies, (PolicyMap{{"mcp_x", "deny"}, {"request_scope", "deny"}}));
}

TEST_F(Assembly, MessageListOverrideAndFailedSkill) {
  src_.get_skill = [](const context::Context&, std::uint64_t, const std::string&) -> global::Result<agents::Skill> {
    return global::Error::New("record not found");
  };
  bool seeded = false;
  src_.seed_files = [&](const context::Context&, const agents::Session&, const std::map<std::string, std::string>&) {
    seeded = true;
  };
  // A failed skill is ignored: the run goes on with every tool.
  auto plain = agents::AssembleRunTools(c_, src_, Task("gone"), {}, 2);
  EXPECT_FALSE(plain.skill);
  EXPECT_FALSE(seeded);
  EXPECT_EQ(Names(plain.tools), (std::vector<std::string>{"edit", "glob", "grep", "mcp_x", "read", "request_scope",
                                                          "script_a", "write"}));
  EXPECT_FALSE(plain.policies) << "no policy settings: no map";

  // The message's list keeps only read, whatever else is there.
  auto only = agents::AssembleRunTools(c_, src_, Task(), {.enabled_tools = {"read", "Write"}}, 2);
  EXPECT_EQ(Names(only.tools), (std::vector<std::string>{"read"}));

  // An override replaces everything, also with nothing; none keeps the set.
  src_.override_tools = [](const context::Context&, const agents::Session& s) -> std::optional<ToolList> {
    if (s.ID == "chat") return ToolList{};
    return std::nullopt;
  };
  auto chat = Task();
  chat.ID = "chat";
  EXPECT_TRUE(agents::AssembleRunTools(c_, src_, chat, {}, 2).tools.empty());
  EXPECT_EQ(agents::AssembleRunTools(c_, src_, Task(), {}, 2).tools.size(), 8u);
}

TEST_F(Assembly, SandboxModeAndRemoteNeverRestoreRemovedTools) {
  auto shell = agents::tools::NewShellTool(nullptr, [] { return agents::exec::Mode("danger-full-access"); }, nullptr);
  reg_.Register(shell);
  src_.disabled_tools = [](std::uint64_t) { return std::vector<std::string>{"edit"}; };
  src_.remote_tools = [](const agents::Session& s) {
    return std::pair{ToolList{T({.name = "edit", .tag = "remote-edit"})}, s.ID == "remote"};
  };
  auto ro = agents::AssembleRunTools(c_, src_, Task(), {.sandbox_mode = "read-only"}, 2);
  const agents::tools::ShellTool* bound = nullptr;
  for (const auto& t : ro.tools)
    if (auto* s = dynamic_cast<const agents::tools::ShellTool*>(t.get())) bound = s;
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(bound->Mode(), "read-only");
  auto keep = agents::AssembleRunTools(c_, src_, Task(), {}, 2);
  for (const auto& t : keep.tools)
    if (auto* s = dynamic_cast<const agents::tools::ShellTool*>(t.get())) EXPECT_EQ(s->Mode(), "danger-full-access");

  auto task = Task();
  task.ID = "remote";
  auto rem = agents::AssembleRunTools(c_, src_, task, {}, 2);
  for (const auto& t : rem.tools) EXPECT_NE(t->Name(), "edit") << "a tool removed by tools.disabled stays removed";
}

// A run engine's table of running turns, as the runner keeps it.
class FakeRuns final : public agents::LiveRuns {
 public:
  bool SetAutoApprove(const std::string& session, bool on) override {
    std::lock_guard lock(mu_);
    auto it = runs_.find(session);
    if (it == runs_.end()) return false;
    it->second->Set(on);
    return true;
  }
  std::shared_ptr<agents::LiveApproval> Start(const std::string& session, bool on) {
    std::lock_guard lock(mu_);
    return runs_[session] = std::make_shared<agents::LiveApproval>(on);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<agents::LiveApproval>> runs_;
};

class LiveApprovals : public agentstest::EventStore {};

TEST_P(LiveApprovals, OwnershipYoloAndARunningTurnDecide) {
  agents::Session mine{.UserID = 1, .Title = "mine"}, idle{.UserID = 1, .Title = "idle"};
  ASSERT_FALSE(store_->CreateSession(ctx_, mine));
  ASSERT_FALSE(store_->CreateSession(ctx_, idle));
  FakeRuns runs;
  auto flag = runs.Start(mine.ID, false);
  bool yolo = false;
  const std::function<bool()> allow = [&] { return yolo; };

  EXPECT_FALSE(agents::SetLiveApprovals(ctx_, *store_, runs, allow, 1, mine.ID, true)) << "yolo off refuses the owner";
  EXPECT_FALSE(agents::SetLiveApprovals(ctx_, *store_, runs, nullptr, 1, mine.ID, true)) << "no yolo reader";
  EXPECT_FALSE(flag->On());
  yolo = true;
  EXPECT_FALSE(agents::SetLiveApprovals(ctx_, *store_, runs, allow, 2, mine.ID, true)) << "another user";
  EXPECT_FALSE(agents::SetLiveApprovals(ctx_, *store_, runs, allow, 1, "nosuchtask", true));
  EXPECT_FALSE(agents::SetLiveApprovals(ctx_, *store_, runs, allow, 1, idle.ID, true)) << "no running turn";
  EXPECT_FALSE(flag->On());
  EXPECT_TRUE(agents::SetLiveApprovals(ctx_, *store_, runs, allow, 1, mine.ID, true));
  EXPECT_TRUE(flag->On());
  yolo = false;
  EXPECT_TRUE(agents::SetLiveApprovals(ctx_, *store_, runs, allow, 1, mine.ID, false)) << "off needs no yolo";
  EXPECT_FALSE(flag->On());
  EXPECT_FALSE(agents::SetLiveApprovals(ctx_, *store_, runs, allow, 2, mine.ID, false));

  // The run's thread sees the owner's switch at its next decision.
  yolo = true;
  std::atomic<bool> seen{false};
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!flag->On() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    seen = flag->On();
  });
  EXPECT_TRUE(agents::SetLiveApprovals(ctx_, *store_, runs, allow, 1, mine.ID, true));
  reader.join();
  EXPECT_TRUE(seen.load());
}

INSTANTIATE_TEST_SUITE_P(Dialects, LiveApprovals, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
