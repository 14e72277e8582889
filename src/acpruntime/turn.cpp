#include "acpruntime/turn.hpp"

#include <condition_variable>
#include <thread>

#include "acpruntime/internal/log.hpp"
#include "acpruntime/runtime.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"

namespace acpruntime {
namespace {

std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

std::string FlattenToolContent(const std::vector<acpclient::ToolCallContent>& items) {
  std::string out;
  for (const auto& c : items) {
    std::string piece;
    if (c.Type == "content" && c.Content) piece = c.Content->Text;
    if (c.Type == "diff") piece = "[diff] " + c.Path;
    if (piece.empty()) continue;
    if (!out.empty()) out += "\n";
    out += piece;
  }
  return out;
}

std::string Signature(const ToolState& s) {
  return s.status + "|" + std::to_string(s.output.size()) + "|" + std::to_string(s.text.size());
}

// A one-slot queue for the prompt's outcome.
struct PromptSlot {
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  global::Result<acpclient::PromptResult> res = global::Error();
  void Put(global::Result<acpclient::PromptResult> r) {
    {
      std::lock_guard lk(mu);
      res = std::move(r);
      ready = true;
    }
    cv.notify_all();
  }
  bool WaitFor(clk::Duration d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return ready; });
  }
};

global::Error StopReasonErr(const std::string& reason) {
  if (reason.empty() || reason == "end_turn") return {};
  if (reason == "refusal") return global::Error::New("acp: harness refused the turn");
  if (reason == "cancelled") return global::Error::New("acp: harness reported a cancelled turn");
  if (reason == "max_tokens" || reason == "max_turn_requests") {
    return global::Errorf("acp: harness stopped the turn (%s)", reason);
  }
  return global::Errorf("acp: harness stopped the turn (unknown reason %q)", reason);
}

}  // namespace

bool HasValue(const std::string& raw) {
  std::string t = Trim(raw);
  return !t.empty() && t != "null";
}

bool HasInput(const std::string& raw) {
  if (!HasValue(raw)) return false;
  try {
    auto j = acpclient::Json::parse(raw);
    return !j.is_object() || !j.empty();
  } catch (const std::exception&) {
    return true;
  }
}

std::string ActiveTurn::ToolNameFrom(const std::string& meta, const std::string& name) {
  std::string out;
  if (!meta.empty()) {
    try {
      auto j = acpclient::Json::parse(meta);
      auto& t = j.at("claudeCode").at("toolName");
      if (t.is_string()) out = t.get<std::string>();
    } catch (const std::exception&) {
    }
  }
  if (out.empty()) out = name;
  const std::string prefix = "mcp__acp__";
  if (out.rfind(prefix, 0) == 0) out.erase(0, prefix.size());
  return out;
}

bool ActiveTurn::Own(const std::string& name) const {
  const std::string prefix = "mcp__terminal__";
  if (name.rfind(prefix, 0) != 0) return false;
  const std::string rest = name.substr(prefix.size());
  for (const auto& t : tools) {
    if (t.Name == rest && !t.HarnessNative) return true;
  }
  return false;
}

void ActiveTurn::FlushStep(const std::string& stop) {
  std::string t = Trim(text), r = Trim(reason);
  text.clear();
  reason.clear();
  msgID.clear();
  has_msg = false;
  if (t.empty() && r.empty()) return;
  if (events.StepDone) events.StepDone(t, r, stop, 0, 0);
}

void ActiveTurn::Report(ToolState& s) {
  s.announced = true;
  s.sent = Signature(s);
  events.ToolCall(agentcore::ToolCallUpdate{s.id, s.name, s.title, s.kind, s.status, s.input, s.output, s.text});
}

void ActiveTurn::OnToolUpdate(const acpclient::ToolCallUpdate& u) {
  auto it = calls.find(u.ToolCallID);
  if (it == calls.end()) {
    it = calls.emplace(u.ToolCallID, ToolState{.id = u.ToolCallID}).first;
    order.push_back(u.ToolCallID);
    FlushStep("tool_use");
  }
  ToolState& s = it->second;
  std::string name = ToolNameFrom(u.Meta, u.Name.value_or(""));
  if (!name.empty()) s.name = name;
  if (u.Title && !u.Title->empty()) s.title = *u.Title;
  if (u.Kind && !u.Kind->empty()) s.kind = *u.Kind;
  if (u.Status && !u.Status->empty()) s.status = *u.Status;
  if (HasValue(u.RawInput)) s.input = u.RawInput;
  if (HasValue(u.RawOutput)) s.output = u.RawOutput;
  if (u.Content) {
    std::string flat = FlattenToolContent(*u.Content);
    if (!flat.empty()) s.text = flat;
  }
  s.own = Own(s.name);
  if (!events.ToolCall || s.own) return;
  const bool due = s.announced ? Signature(s) != s.sent
                               : HasInput(s.input) || s.status == "in_progress" || s.status == "completed" ||
                                     s.status == "failed";
  if (due) Report(s);
}

void ActiveTurn::Dispatch(const acpclient::SessionUpdate& u) {
  std::lock_guard lk(mu);
  if (closed) return;
  const std::string& k = u.Kind;
  if (k == "agent_message_chunk") {
    // A chunk the reader already decoded is read in place.
    acpclient::AgentMessageChunk decoded;
    const bool in_place = u.Chunk && !u.Parsed;
    if (!in_place && u.Decode(decoded)) return;
    const acpclient::AgentMessageChunk& c = in_place ? *u.Chunk : decoded;
    if (has_msg && c.MessageID != msgID) FlushStep("end_turn");
    msgID = c.MessageID;
    has_msg = true;
    if (!c.Content.Text.empty()) {
      text += c.Content.Text;
      if (events.TextDelta) events.TextDelta(c.Content.Text);
    }
  } else if (k == "agent_thought_chunk") {
    acpclient::AgentMessageChunk decoded;
    const bool in_place = u.Chunk && !u.Parsed;
    if (!in_place && u.Decode(decoded)) return;
    const acpclient::AgentMessageChunk& c = in_place ? *u.Chunk : decoded;
    if (!c.Content.Text.empty()) {
      reason += c.Content.Text;
      if (events.ReasoningDelta) events.ReasoningDelta(c.Content.Text);
    }
  } else if (k == "tool_call") {
    acpclient::ToolCall c;
    if (u.Decode(c)) return;
    acpclient::ToolCallUpdate up{.ToolCallID = c.ToolCallID,
                                 .Name = c.Name,
                                 .Title = c.Title,
                                 .Kind = c.Kind,
                                 .Status = c.Status,
                                 .Content = c.Content,
                                 .RawInput = c.RawInput,
                                 .RawOutput = c.RawOutput,
                                 .Meta = c.Meta};
    OnToolUpdate(up);
  } else if (k == "tool_call_update") {
    acpclient::ToolCallUpdate up;
    if (u.Decode(up)) return;
    OnToolUpdate(up);
  } else if (k == "plan") {
    acpclient::PlanUpdate p;
    if (u.Decode(p) || !events.Plan) return;
    std::vector<agentcore::PlanEntry> entries;
    for (const auto& e : p.Entries) entries.push_back({e.Content, e.Priority, e.Status});
    events.Plan(entries);
  } else if (k == "usage_update") {
    acpclient::UsageUpdate us;
    if (u.Decode(us) || !events.Usage) return;
    events.Usage(us.UsedTokens, us.Cost ? us.Cost->Amount : 0);
  } else if (k == "session_info_update") {
    acpclient::SessionInfoUpdate si;
    if (u.Decode(si) || !si.Title || !events.SessionInfo) return;
    events.SessionInfo(*si.Title);
  }
}

void ActiveTurn::Finish(const std::optional<acpclient::PromptUsage>& usage) {
  std::lock_guard lk(mu);
  FlushStep("end_turn");
  for (const auto& id : order) {
    ToolState& s = calls[id];
    if (!s.announced || s.own || s.status == "completed" || s.status == "failed") continue;
    s.status = "failed";
    s.text = "the turn ended before this tool call finished";
    if (events.ToolCall) Report(s);
  }
  closed = true;
  if (usage && events.TurnUsage) {
    events.TurnUsage(agentcore::TurnUsage{usage->InputTokens, usage->OutputTokens, usage->TotalTokens,
                                          usage->ThoughtTokens, usage->CachedReadTokens, usage->CachedWriteTokens});
  }
}

std::vector<acpclient::ContentBlock> PromptBlocks(const agentcore::CLITurn& turn, bool fresh, bool claude,
                                                  bool images) {
  std::string text = turn.Prompt;
  if (fresh) {
    std::vector<std::string> parts;
    if (!turn.Context.empty() && !claude) parts.push_back("<terminal-context>\n" + turn.Context + "\n</terminal-context>");
    if (turn.Recap) {
      std::string recap = turn.Recap();
      if (!recap.empty()) {
        parts.push_back(
            "<terminal-transcript>\nThis task already has history; the earlier turns follow, oldest first. Continue "
            "from here.\n\n" +
            recap + "\n</terminal-transcript>");
      }
    }
    std::string lead;
    for (const auto& p : parts) lead += (lead.empty() ? "" : "\n\n") + p;
    if (!lead.empty()) text = lead + "\n\n" + text;
  }
  std::vector<acpclient::ContentBlock> blocks;
  if (images) {
    for (const auto& url : turn.Images) {
      const std::string suffix = ";base64";
      auto comma = url.find(',');
      std::string head = url.rfind("data:", 0) == 0 && comma != std::string::npos ? url.substr(5, comma - 5) : "";
      if (head.size() <= suffix.size() || head.compare(head.size() - suffix.size(), suffix.size(), suffix) != 0) {
        Log().Warnf("skipping an image attachment that is not a base64 data URL");
        continue;
      }
      blocks.push_back({.Type = "image", .Data = url.substr(comma + 1), .MimeType = head.substr(0, head.size() - suffix.size())});
    }
  }
  if (blocks.size() < turn.Images.size()) {
    text += global::Sprintf("\n\n[%d image attachment(s) were not forwarded: this agent does not accept image input]",
                            turn.Images.size() - blocks.size());
  }
  if (Trim(text).empty()) text = "See the attached image(s).";
  blocks.insert(blocks.begin(), acpclient::ContentBlock{.Type = "text", .Text = text});
  return blocks;
}

std::shared_ptr<ActiveTurn> Handle::ActiveFor(const std::string& sid) const {
  std::lock_guard lk(mu_);
  auto it = active_.find(sid);
  return it == active_.end() ? nullptr : it->second;
}

void Handle::RegisterActive(const std::string& sid, const std::shared_ptr<ActiveTurn>& t) {
  std::lock_guard lk(mu_);
  active_[sid] = t;
}

void Handle::UnregisterActive(const std::string& sid, const std::shared_ptr<ActiveTurn>& t) {
  // A short grace keeps late permission and file requests served.
  std::weak_ptr<Handle> weak = weak_from_this();
  clock_.ScheduleAfter(std::chrono::milliseconds(250), [weak, sid, t] {
    auto h = weak.lock();
    if (!h) return;
    std::lock_guard lk(h->mu_);
    if (auto it = h->active_.find(sid); it != h->active_.end() && it->second == t) h->active_.erase(it);
  });
}

void Handle::RouteUpdate(const acpclient::SessionUpdate& u) {
  if (auto t = ActiveFor(u.SessionID)) t->Dispatch(u);
}

global::Result<acpclient::PermissionOutcome> Handle::RoutePermission(const context::Context& ctx,
                                                                      const acpclient::PermissionRequest& req) {
  const acpclient::PermissionOutcome cancelled{"cancelled", ""};
  auto t = ActiveFor(req.SessionID);
  if (!t || !t->has_host || !t->host.RequestPermission) return cancelled;
  ToolState state;
  {
    std::lock_guard lk(t->mu);
    if (auto it = t->calls.find(req.ToolCall.ToolCallID); it != t->calls.end()) state = it->second;
  }
  if (state.own) {
    for (const char* kind : {"allow_once", "allow_always"}) {
      for (const auto& o : req.Options) {
        if (o.Kind == kind) return acpclient::PermissionOutcome{"selected", o.ID};
      }
    }
  }
  agentcore::PermissionRequest pr;
  pr.SessionID = req.SessionID;
  pr.ToolCallID = req.ToolCall.ToolCallID;
  pr.Name = req.ToolCall.Name && !req.ToolCall.Name->empty() ? *req.ToolCall.Name
                                                             : ActiveTurn::ToolNameFrom(req.ToolCall.Meta, "");
  if (req.ToolCall.Title && !req.ToolCall.Title->empty()) pr.Title = *req.ToolCall.Title;
  if (req.ToolCall.Kind && !req.ToolCall.Kind->empty()) pr.Kind = *req.ToolCall.Kind;
  pr.RawInput = req.ToolCall.RawInput;
  for (const auto& o : req.Options) pr.Options.push_back({o.ID, o.Name, o.Kind});
  if (pr.Name.empty()) pr.Name = state.name;
  if (pr.Title.empty()) pr.Title = state.title;
  if (pr.Kind.empty()) pr.Kind = state.kind;
  if (!HasInput(pr.RawInput)) pr.RawInput = state.input;
  auto d = t->host.RequestPermission(ctx, pr);
  if (!d.ok() || d->Cancelled) return cancelled;
  return acpclient::PermissionOutcome{"selected", d->OptionID};
}

global::Result<std::string> Handle::RouteReadFile(const context::Context& ctx, const std::string& sid,
                                                  const std::string& path, std::int64_t line, std::int64_t limit) {
  auto t = ActiveFor(sid);
  if (!t || !t->has_host || !t->host.ReadFile) return global::Error::New("acp: no turn host to serve fs/read_text_file");
  return t->host.ReadFile(ctx, path, line, limit);
}

global::Error Handle::RouteWriteFile(const context::Context& ctx, const std::string& sid, const std::string& path,
                                     const std::string& content) {
  auto t = ActiveFor(sid);
  if (!t || !t->has_host || !t->host.WriteFile) return global::Error::New("acp: no turn host to serve fs/write_text_file");
  return t->host.WriteFile(ctx, path, content);
}

global::Error Runtime::RunTurn(const context::Context& ctx, const agentcore::CLITurn& turn,
                               const agentcore::CLITurnEvents& ev) {
  if (turn.Host == nullptr) return global::Error::New("acp: turn carries no Host (client fs capabilities cannot be served)");
  Handle& h = *h_;
  auto lease = h.Lease(ctx);
  if (!lease.ok()) return h.Explain(lease.error());
  auto [conn, release] = *lease;
  auto t = std::make_shared<ActiveTurn>();
  t->host = *turn.Host;
  t->has_host = true;
  t->events = ev;
  t->runCtx = ctx;
  t->tools = turn.Tools;
  {
    std::lock_guard lk(h.mu_);
    h.turns_[turn.SessionKey] = t;
  }
  struct Unbind {
    Handle& h;
    std::string key;
    std::shared_ptr<ActiveTurn> t;
    std::function<void()> release;
    ~Unbind() {
      {
        std::lock_guard lk(h.mu_);
        if (auto it = h.turns_.find(key); it != h.turns_.end() && it->second == t) h.turns_.erase(it);
      }
      release();
    }
  } unbind{h, turn.SessionKey, t, release};
  h.SyncMount(turn.SessionKey);

  auto session = h.EnsureSession(ctx, conn, turn);
  if (!session.ok()) return h.Explain(session.error());
  auto [s, fresh] = *session;
  if (ev.SessionBound) ev.SessionBound(s.acpID);
  h.ApplyModel(ctx, conn, turn.SessionKey, turn.Model);
  h.RegisterActive(s.acpID, t);
  struct Unregister {
    Handle& h;
    std::string sid;
    std::shared_ptr<ActiveTurn> t;
    ~Unregister() { h.UnregisterActive(sid, t); }
  } unregister{h, s.acpID, t};

  auto caps = h.Capabilities();
  auto blocks = PromptBlocks(turn, fresh, h.IsClaude(), caps.Capabilities.Prompt.Image);
  auto slot = std::make_shared<PromptSlot>();
  // The prompt waits on a thread of the turn's own, so the turn can watch
  // its context meanwhile. It ends with the agent's answer, or when a
  // cancelled turn that was not acknowledged recycles the connection; the
  // turn stops it (which cancels a prompt still waiting) and joins it
  // before it returns.
  std::jthread prompt([conn = conn, sid = s.acpID, &blocks, slot](std::stop_token st) {
    auto [pctx, stop] = context::WithCancel(context::Background());
    std::stop_callback on_stop(st, stop);
    slot->Put(conn->Prompt(pctx, sid, blocks));
    stop();
  });

  global::Error err;
  std::optional<acpclient::PromptUsage> usage;
  {
    std::unique_lock lk(slot->mu);
    slot->cv.wait(lk, ctx.StopToken(), [&] { return slot->ready; });
  }
  bool ready;
  {
    std::lock_guard lk(slot->mu);
    ready = slot->ready;
  }
  if (ready) {
    std::lock_guard lk(slot->mu);
    if (!slot->res.ok()) {
      err = slot->res.error();
    } else {
      usage = slot->res->Usage;
      err = StopReasonErr(slot->res->StopReason);
    }
  } else {
    conn->SessionCancel(s.acpID);
    if (!slot->WaitFor(h.cfg_.CancelAckWait)) {
      Log().Warnf("%s did not acknowledge session/cancel within %s \u2014 recycling the process", h.cfg_.Name,
                  global::FormatDuration(h.cfg_.CancelAckWait));
      h.Recycle(conn);
      (void)slot->WaitFor(std::chrono::seconds(1));
    }
    err = ctx.Err() ? ctx.Err() : global::errs::kCanceled;
  }
  t->Finish(usage);
  return h.Explain(err);
}

}  // namespace acpruntime
