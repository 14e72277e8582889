// Child tasks that run one turn for a tool call of their parent.

#include <memory>

#include "apps/agents/internal/log.hpp"
#include "apps/agents/internal/text.hpp"
#include "apps/agents/runner.hpp"
#include "apps/agents/subagent.hpp"
#include "apps/agents/toolset.hpp"

namespace agents {

namespace {

constexpr std::size_t kTitleBytes = 60;

// Runs `fn` when it goes out of scope.
template <class F>
struct Finally {
  F fn;
  ~Finally() { fn(); }
};
template <class F>
Finally(F) -> Finally<F>;

}  // namespace

std::string SubagentTitle(const std::string& title, const std::string& prompt) {
  std::string t = internal::Trim(title);
  if (!t.empty()) return t;
  const std::string p = internal::Trim(prompt);
  std::string cut(json::CutUTF8(p, kTitleBytes));
  if (p.size() > kTitleBytes) cut += "…";
  return "subagent: " + cut;
}

std::vector<agentcore::ToolPtr> Runner::ChildTools(const std::string& parent) {
  std::vector<agentcore::ToolPtr> from;
  bool running = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = runs_.find(parent); it != runs_.end() && it->second->tools) {
      from = *it->second->tools;
      running = true;
    }
  }
  if (!running) {
    std::uint64_t owner = 0;
    if (auto s = store_.SessionByAnyID(context::Background(), parent); s.ok()) owner = s->UserID;
    for (auto& t : registry_.List())
      if (const std::uint64_t o = ToolOwner(*t); o == 0 || o == owner) from.push_back(t);
  }
  std::vector<agentcore::ToolPtr> out;
  for (auto& t : from)
    if (t->Name() != kSubagentToolName) out.push_back(std::move(t));
  return out;
}

global::Result<std::string> Runner::RunSubagentSync(const context::Context& c, const std::string& parent,
                                                    std::uint64_t, const std::string& prompt,
                                                    const std::string& title) {
  auto p = store_.SessionByAnyID(c, parent);
  if (!p.ok()) return global::Errorf("parent session: %w", p.error());
  if (p->DelegationDepth <= 0) return global::Error::New("delegation depth exhausted for this session");
  Session child{.ProjectID = p->ProjectID,
                .WorkspaceID = p->WorkspaceID,
                .UserID = p->UserID,
                .Title = SubagentTitle(title, prompt),
                .Model = p->Model,
                .ConnectionID = p->ConnectionID,
                .DelegationDepth = p->DelegationDepth - 1,
                .Status = std::string(kStatusIdle),
                .ParentSessionID = parent};
  if (auto err = store_.CreateSession(c, child)) return global::Errorf("create child session: %w", err);
  std::vector<agentcore::Event> first = {
      {.SessionID = child.ID, .Type = std::string(agentcore::kUserMessage), .Data = json::Dump({{"text", prompt}})}};
  if (auto err = store_.Append(c, child.ID, first)) return global::Errorf("append child prompt: %w", err);

  auto h = std::make_shared<RunHandle>();
  // The tool call's context: the parent's interrupt ends the child's turn.
  std::tie(h->ctx, h->cancel) = context::WithCancel(c);
  std::tie(h->done, h->closeDone) = context::WithCancel(context::Background());
  Finally cancel_child{[h] { h->cancel(); }};
  h->userID = p->UserID;
  h->isSubagent = true;
  RunHandlePtr up;
  {
    std::lock_guard lock(mu_);
    if (auto it = runs_.find(parent); it != runs_.end()) up = it->second;
  }
  h->tools = ChildTools(parent);
  if (up) {
    h->sandboxMode = up->sandboxMode;
    h->autoApprove = up->autoApprove.load();
    h->policies = up->policies;
    h->skill = up->skill;
  }
  {
    std::lock_guard lock(mu_);
    runs_[child.ID] = h;
  }
  if (up) {
    ++up->activeSubagents;
    PushRunState(parent, kStatusRunning, *up, false);
  }
  Finally leave{[this, up, &parent] {
    if (!up) return;
    --up->activeSubagents;
    PushRunState(parent, kStatusRunning, *up, false);
  }};
  {
    std::lock_guard lock(live_mu_);
    ++live_;
  }
  RunTurn(child, h);
  {
    std::lock_guard lock(live_mu_);
    --live_;
    live_cv_.notify_all();
  }
  auto events = store_.ReadBySession(context::Background(), child.ID, 0, 0);
  if (!events.ok()) return events.error();
  for (auto it = events->rbegin(); it != events->rend(); ++it) {
    if (it->Type != agentcore::kAssistantMessage) continue;
    auto d = json::Parse(it->Data);
    if (d.ok() && d->is_object()) {
      auto text = d->find("text");
      if (text != d->end() && text->is_string() && !text->get_ref<const std::string&>().empty())
        return text->get<std::string>();
    }
    break;
  }
  return global::Error::New("subagent produced no final message");
}

}  // namespace agents
