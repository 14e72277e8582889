// Turns handed whole to an outside coding agent: the choice of its runtime,
// what the turn carries, the runtime's reports as the task's own events
// and pushes, the host's tools offered to it, and the end of the turn.

#include <array>
#include <exception>
#include <optional>

#include "apps/agents/harness_binding.hpp"
#include "apps/agents/harness_host.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/internal/text.hpp"
#include "apps/agents/prompt.hpp"
#include "apps/agents/runner.hpp"
#include "apps/agents/toolset.hpp"
#include "global/format.hpp"
#include "global/slot.hpp"

namespace agents {

using internal::Log;

namespace {

constexpr std::array<std::string_view, 11> kHarnessNative = {
    "read", "write", "edit", "glob", "grep", "shell", "todo", "http_fetch", "web_search", "spill", "subagent"};

// What a delegated turn starts from.
struct CLIPlan {
  agentcore::Message user;
  std::vector<agentcore::Message> history;
  std::string resume;
  bool restart = false;
};

global::Result<CLIPlan> PlanTurn(const context::Context& c, const Store& store, const Session& s) {
  auto log = store.ReadBySession(c, s.ID, 0, 0);
  if (!log.ok()) return log.error();
  auto msgs = agentcore::DeriveMessages(*log);
  if (!msgs.ok()) return global::Errorf("project history: %w", msgs.error());
  const int at = LastUserMessage(*msgs);
  if (at < 0) return global::Error::New("no user message in the session log");
  CLIPlan p;
  p.user = (*msgs)[static_cast<std::size_t>(at)];
  p.history.assign(msgs->begin(), msgs->begin() + at);
  const HarnessBinding b = ReadHarnessBinding(c, store, s.ID);
  if (BindingUsable(b, s.ConnectionID, p.user.Seq)) p.resume = b.ID;
  p.restart = p.resume.empty() && !p.history.empty();
  return p;
}

std::string CLIToolName(const agentcore::ToolCallUpdate& u) {
  if (std::string n = internal::Trim(u.Name); !n.empty()) return n;
  if (std::string t = internal::Trim(u.Title); !t.empty()) return t;
  return "tool";
}

std::string CLIToolText(const agentcore::ToolCallUpdate& u) {
  if (std::string t = internal::Trim(u.ContentText); !t.empty()) return t;
  return u.RawOutput;
}

json::Value TurnUsageMap(const agentcore::TurnUsage& u) {
  return {{"inputTokens", u.InputTokens},          {"outputTokens", u.OutputTokens},
          {"totalTokens", u.TotalTokens},          {"thoughtTokens", u.ThoughtTokens},
          {"cachedReadTokens", u.CachedReadTokens}, {"cachedWriteTokens", u.CachedWriteTokens}};
}

}  // namespace

bool HarnessNative(std::string_view tool) {
  for (std::string_view n : kHarnessNative)
    if (n == tool) return true;
  return false;
}

agentcore::CLIConfig LiveConfiguration(const json::Value& stored, const agentcore::CLIConfig& handles) {
  agentcore::CLIConfig out;
  if (stored.is_object())
    for (const auto& [k, v] : stored.items()) out[k] = v;
  for (const auto& [k, v] : handles) out[k] = v;
  return out;
}

global::Result<CLIChoice> Runner::CLIRuntimeFor(const context::Context&, const Session& s) {
  if (s.Model.empty() || s.ConnectionID == 0 || !LoadConnection) return CLIChoice{};
  auto conn = LoadConnection(s.ConnectionID);
  if (!conn.ok()) return conn.error();
  if (conn->UserID != s.UserID)
    return global::Errorf("connection %d is not owned by the session owner", s.ConnectionID);
  // Without a registry of runtimes (tests of the bare services) every task
  // runs in process.
  if (global::SlotOf<agentcore::CLIRegistry>().Installed() == nullptr || !agentcore::IsCLIService(conn->Service))
    return CLIChoice{};
  agentcore::CLIConfig handles;
  if (RuntimeHandles) {
    auto got = RuntimeHandles(conn->ID);
    if (!got.ok()) return got.error();
    handles = std::move(got).value();
  }
  CLIChoice out{.config = LiveConfiguration(conn->Config, handles), .service = conn->Service};
  auto rt = agentcore::CLIRuntimeFor(conn->Service, out.config);
  if (!rt.ok()) return rt.error();
  out.runtime = std::move(rt).value();
  out.delegated = out.runtime != nullptr;
  return out;
}

std::string Runner::HarnessContext(const context::Context& c, const Session& s, RunHandle& h) {
  std::string out;
  if (std::string siblings = SiblingTaskSummary(c, &store_, s); !siblings.empty()) out += siblings + "\n";
  if (!h.skill.empty() && GetSkill) {
    auto skill = GetSkill(c, s.UserID, h.skill);
    if (skill.ok() && !internal::Blank(skill->Prompt))
      out += "## Skill: " + skill->Name + "\n" + skill->Prompt + "\n\n";
  }
  if (PinnedContext) out += PinnedContext(c, s, h);
  return internal::Trim(out);
}

void Runner::RunCLITurn(const Session& s, const RunHandlePtr& hp, const CLIChoice& choice) {
  RunHandle& h = *hp;
  // The closing writes go through a context no interrupt reaches.
  const context::Context wctx = context::Background();
  std::map<std::string, std::string> seen;  // the agent's call ID -> last status recorded
  bool flooded = false;                     // the turn reached MaxCLIToolCalls
  std::int64_t user_seq = 0;
  std::string bound;
  std::optional<agentcore::TurnUsage> usage;

  auto bind = [&](std::int64_t seq) {
    if (bound.empty() || seq == 0) return;
    if (auto err = WriteHarnessBinding(wctx, store_, s.ID, {.Conn = s.ConnectionID, .ID = bound, .Seq = seq}))
      Log().Warnf("persisting the harness binding of %s failed: %v", s.ID, err);
  };
  auto end = [&](std::string_view reason, std::string_view status, const std::string& error) {
    json::Value data = {{"reason", reason}};
    if (!error.empty()) data["error"] = error;
    if (usage) data["usage"] = TurnUsageMap(*usage);
    bind(AppendEvent(wctx, s.ID, agentcore::kTurnEnd, data));
    FinishTurn(s.ID, status, reason);
  };
  auto fail = [&](const global::Error& err) {
    Log().Errorf("cli turn failed for %s: %v", s.ID, err);
    ScanTurnChanges(s);
    end("error", kStatusError, err.Text());
  };

  auto plan = PlanTurn(h.ctx, store_, s);
  if (!plan.ok()) return fail(plan.error());
  user_seq = plan->user.Seq;

  const std::vector<agentcore::ToolPtr> offered = h.tools ? *h.tools : registry_.List();
  json::Value names = json::Value::array();
  for (const auto& t : offered) names.push_back(t->Name());
  AppendEvent(h.ctx, s.ID, agentcore::kRequestHeader,
              {{"model", s.Model},
               {"provider", choice.service},
               {"reason", "turn"},
               {"thinking", s.ThinkingLevel},
               {"tools", names},
               {"resume", !plan->resume.empty()}});

  std::vector<agentcore::CLITool> tools;
  tools.reserve(offered.size());
  for (const auto& t : offered) {
    tools.push_back({.Name = t->Name(),
                     .Description = t->Description(),
                     .Schema = t->InputSchema(),
                     .Run = [this, &s, &h, name = t->Name()](const context::Context& c, const std::string& call,
                                                             const std::string& args) -> std::pair<std::string, bool> {
                       try {
                         return {ExecuteToolCall(c, s, h, call, name, args), false};
                       } catch (const std::exception& e) {
                         return {std::string("tool execution failed: ") + e.what(), true};
                       }
                     },
                     .HarnessNative = HarnessNative(t->Name())});
  }

  std::string system = BuildSystemPrompt ? BuildSystemPrompt(h.ctx, s, h) : std::string();
  if (SystemPromptOverride) {
    if (std::string over = SystemPromptOverride(h.ctx, s); !over.empty()) system = over;
  }
  if (!h.contextBlock.empty()) system += "\n\n" + h.contextBlock;

  std::string workspace;
  if (OpenScope) {
    if (auto scope = OpenScope(wctx, s); scope.ok()) {
      ScopeCloser close(*scope);
      if (!scope->empty()) workspace = scope->front().Path;
    }
  }

  HarnessHost host(*this, s, hp);
  const agentcore::CLITurnHost callbacks = host.Callbacks();
  const std::vector<agentcore::Message> history = plan->history;
  agentcore::CLITurn turn{.SessionKey = "agents/" + s.ID,
                          .Model = s.Model,
                          .Reasoning = s.ThinkingLevel,
                          .System = std::move(system),
                          .Prompt = plan->user.Text,
                          .Tools = std::move(tools),
                          .Workspace = std::move(workspace),
                          .Images = plan->user.Images,
                          .Context = HarnessContext(h.ctx, s, h),
                          .ResumeID = plan->resume,
                          .Restart = plan->restart,
                          .Recap = [&history] { return HarnessRecap(history); },
                          .Host = &callbacks};

  // The runtime delivers one update at a time, so `seen`, `usage` and
  // `bound` need no lock; the host callbacks touch none of them.
  auto announce = [&](const agentcore::ToolCallUpdate& u, const std::string& status, bool push) {
    const std::string name = CLIToolName(u);
    AppendEvent(h.ctx, s.ID, agentcore::kToolCall, {{"callID", u.ID}, {"name", name}, {"args", u.RawInput}});
    if (push) ToolEvent(s.ID, u.ID, name, status, u.RawInput, "");
    seen[u.ID] = status;
  };
  agentcore::CLITurnEvents ev;
  ev.TextDelta = [&](const std::string& t) {
    OnChunk(s.ID, h.userID, {.kind = llm::StreamEvent::Kind::kText, .text = t});
  };
  ev.ReasoningDelta = [&](const std::string& t) {
    OnChunk(s.ID, h.userID, {.kind = llm::StreamEvent::Kind::kReasoning, .text = t});
  };
  ev.StepDone = [&](const std::string& text, const std::string& reasoning, const std::string& stop,
                    std::int64_t in, std::int64_t out) {
    if (in + out > 0) h.contextUsed = in + out;
    const json::Value u = {{"inputTokens", in},       {"outputTokens", out},     {"totalTokens", in + out},
                           {"reasoningTokens", 0},    {"cacheReadTokens", 0},    {"cacheWriteTokens", 0}};
    AppendEvent(h.ctx, s.ID, agentcore::kAssistantMessage,
                {{"text", text}, {"reasoning", reasoning}, {"usage", u}, {"stopCause", stop}});
    UserPush(s.ID, "agents-stream-chunk", {{"sessionID", s.ID}, {"type", "message"}, {"usage", u}});
  };
  ev.Compacting = [&](bool on) { PushRunState(s.ID, kStatusRunning, h, on); };
  ev.ToolCall = [&](const agentcore::ToolCallUpdate& u) {
    const bool finished = u.Status == "completed" || u.Status == "failed";
    const std::string status = finished ? u.Status : "running";
    auto it = seen.find(u.ID);
    if (it != seen.end() && (it->second == "completed" || it->second == "failed")) return;
    if (it == seen.end() && seen.size() >= static_cast<std::size_t>(MaxCLIToolCalls)) {
      // An agent inventing call IDs without end would grow `seen` and the
      // task's log for as long as the turn lasts: the turn ends instead.
      if (!flooded) {
        flooded = true;
        Log().Warnf("cli turn of %s ended: more than %d tool calls", s.ID, MaxCLIToolCalls);
        h.cancel();
      }
      return;
    }
    if (!finished) {
      if (it == seen.end()) announce(u, status, true);
      return;
    }
    if (it == seen.end()) announce(u, "running", false);
    const std::string name = CLIToolName(u);
    const std::string text = CLIToolText(u);
    AppendEvent(h.ctx, s.ID, agentcore::kToolResult,
                {{"callID", u.ID}, {"name", name}, {"text", text}, {"isError", status == "failed"}});
    ToolEvent(s.ID, u.ID, name, status, u.RawInput, text);
    seen[u.ID] = status;
  };
  ev.Plan = [&](const std::vector<agentcore::PlanEntry>& entries) {
    json::Value todos = json::Value::array();
    for (std::size_t i = 0; i < entries.size(); ++i)
      todos.push_back({{"id", "plan-" + std::to_string(i)},
                       {"content", entries[i].Content},
                       {"status", entries[i].Status.empty() ? std::string("pending") : entries[i].Status}});
    UserPush(s.ID, "agents-todos-updated", {{"sessionID", s.ID}, {"todos", todos}});
  };
  ev.Usage = [&](std::int64_t used, double) {
    if (used > 0) h.contextUsed = used;
    PushRunState(s.ID, kStatusRunning, h, false);
  };
  ev.SessionInfo = [&](const std::string& title) {
    if (std::string t = internal::Trim(title); !t.empty()) PushTitleChanged(s.ID, t);
  };
  ev.SessionBound = [&](const std::string& id) {
    bound = id;
    bind(user_seq);
  };
  ev.TurnUsage = [&](const agentcore::TurnUsage& u) { usage = u; };

  const global::Error err = choice.runtime->RunTurn(h.ctx, turn, ev);
  if (flooded) {
    ScanTurnChanges(s);
    return end("error", kStatusError, "too many tool calls in one turn");
  }
  if (!err) {
    ScanTurnChanges(s);
    return end("completed", kStatusDone, "");
  }
  // An interrupt: what the agent did is not scanned.
  if (h.ctx.IsDone()) return end("aborted", kStatusInterrupted, "");
  fail(err);
}

}  // namespace agents
