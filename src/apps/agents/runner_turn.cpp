// The turn loop of a run, one model step, the stream callback and the end
// of a turn; the event writing with its chunk batches and the pushes to
// the owner's browsers and external sockets.

#include <exception>

#include "aiproviders/aiproviders.hpp"
#include "aiproviders/catalog/catalog.hpp"
#include "aiproviders/usermodels.hpp"
#include "apps/agents/changes.hpp"
#include "apps/agents/tools/scope.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/recovery.hpp"
#include "apps/agents/runner.hpp"
#include "crypto/digest.hpp"
#include "global/format.hpp"
#include "ratelimit/caller_context.hpp"
#include "ws/ws.hpp"

namespace agents {

using internal::Log;

namespace {

json::Value UsageMap(const llm::Usage& u) {
  return {{"inputTokens", u.input_tokens},          {"outputTokens", u.output_tokens},
          {"totalTokens", u.Total()},               {"reasoningTokens", u.reasoning_tokens},
          {"cacheReadTokens", u.cache_read_tokens}, {"cacheWriteTokens", u.cache_write_tokens}};
}

}  // namespace

// ---- events ----

std::int64_t Runner::AppendEvent(const context::Context&, const std::string& session, std::string_view type,
                                 const json::Value& data) {
  std::string encoded = data.is_object() ? json::Dump(data) : std::string("{}");
  if (type == agentcore::kAssistantChunk) {
    BufferChunk(session, std::move(encoded));
    return 0;
  }
  FlushChunks(session);
  std::vector<agentcore::Event> ev = {{.SessionID = session, .Type = std::string(type), .Data = std::move(encoded)}};
  // A context no interrupt reaches: the end of an interrupted turn is still written.
  if (auto err = store_.Append(context::Background(), session, ev)) {
    Log().Errorf("append %s for %s: %v", std::string(type), session, err);
    if (err.Is(ErrSessionDeleted)) {
      if (RunHandlePtr h = Lookup(session)) h->cancel();
    }
    return 0;
  }
  if (type == agentcore::kAssistantMessage || type == agentcore::kToolResult) {
    auto it = data.find("text");
    if (it != data.end() && it->is_string()) {
      const std::string& text = it->get_ref<const std::string&>();
      if (text.find_first_not_of(" \t\r\n\f\v") != std::string::npos)
        (void)store_.EnsureEventHTML(context::Background(), session, ev[0].Seq, text);
    }
  }
  return ev[0].Seq;
}

void Runner::BufferChunk(const std::string& session, std::string encoded) {
  std::lock_guard lock(chunk_mu_);
  auto& buf = chunk_buf_[session];
  if (!buf) buf = std::make_shared<ChunkBuffer>();
  std::lock_guard bl(buf->mu);
  buf->events.push_back(
      {.SessionID = session, .Type = std::string(agentcore::kAssistantChunk), .Data = std::move(encoded)});
  if (!buf->armed) {
    buf->armed = true;
    buf->timer = clock_->ScheduleAfter(std::chrono::milliseconds(250), [this, session] { FlushChunks(session); });
  }
}

void Runner::FlushChunks(const std::string& session) {
  // Held across the append: a new batch of this session waits for the last one.
  std::lock_guard lock(chunk_mu_);
  auto it = chunk_buf_.find(session);
  if (it == chunk_buf_.end()) return;
  std::shared_ptr<ChunkBuffer> buf = it->second;
  chunk_buf_.erase(it);
  std::vector<agentcore::Event> events;
  {
    std::lock_guard bl(buf->mu);
    events.swap(buf->events);
    buf->timer.Stop();
    buf->armed = false;
  }
  if (events.empty()) return;
  if (auto err = store_.Append(context::Background(), session, events))
    Log().Errorf("append %d chunk events for %s: %v", static_cast<int>(events.size()), session, err);
}

// ---- pushes ----

void Runner::Send(std::uint64_t user, const std::string& event, const json::Value& data) {
  if (BrowserPush) {
    BrowserPush(user, event, data);
  } else {
    (void)ws::UserMsg{.UserIDs = {user}, .Event = event, .Data = data}.Send();
  }
  if (ExtPush) ExtPush(user, ExtEventName(event), data);
}

void Runner::UserPush(const std::string& session, const std::string& event, const json::Value& data) {
  std::uint64_t user = 0;
  if (RunHandlePtr h = Lookup(session); h && h->userID != 0) user = h->userID;
  if (user == 0) {
    auto owner = store_.SessionUserID(context::Background(), session);
    if (!owner.ok()) return;
    user = *owner;
  }
  Send(user, event, data);
}

void Runner::SetStatus(const std::string& session, std::string_view status) {
  if (auto err = store_.SessionStatus(context::Background(), session, status)) Log().Errorf("set status: %v", err);
  UserPush(session, "agents-session-status", {{"sessionID", session}, {"status", status}, {"subagents", 0}});
}

void Runner::PushRunState(const std::string& session, std::string_view status, const RunHandle& h, bool compacting) {
  json::Value body = {{"sessionID", session},
                      {"status", status},
                      {"subagents", h.activeSubagents.load()},
                      {"compacting", compacting}};
  if (h.contextLimit > 0) body["context"] = {{"used", h.contextUsed}, {"limit", h.contextLimit}};
  UserPush(session, "agents-session-status", body);
}

void Runner::PushTitleChanged(const std::string& session, const std::string& title) {
  auto s = store_.SessionByAnyID(context::Background(), session);
  std::string status = s.ok() ? s->Status : std::string(kStatusIdle);
  UserPush(session, "agents-session-status", {{"sessionID", session}, {"status", status}, {"title", title}});
}

void Runner::ToolEvent(const std::string& session, const std::string& call, const std::string& name,
                       std::string_view state, const std::string& input, const std::string& output,
                       const json::Value& cards) {
  json::Value data = {{"sessionID", session}, {"callID", call}, {"name", name},
                      {"state", state},       {"input", input}, {"output", output}};
  if (!cards.is_null()) data["cards"] = cards;
  UserPush(session, "agents-tool-event", data);
}

// ---- the turn ----

void Runner::RunTurn(Session s, RunHandlePtr hp) {
  RunHandle& h = *hp;
  auto crashed = [&](const std::string& what) {
    Log().Errorf("run %s panicked: %v", s.ID, what);
    // What the turn's shell calls changed is recorded also for a failed turn.
    try {
      ScanTurnChanges(s);
    } catch (const std::exception& e) {
      Log().Warnf("change scan %s: %v", s.ID, e.what());
    }
    AppendEvent(context::Background(), s.ID, agentcore::kTurnEnd, {{"reason", "error"}, {"panic", what}});
    FinishTurn(s.ID, kStatusError, "error");
  };
  try {
    RunTurnBody(s, hp);
  } catch (const std::exception& e) {
    crashed(e.what());
  } catch (...) {
    crashed("unknown exception");
  }
  FlushChunks(s.ID);
  h.closeDone();
  Release(s.ID, hp, false);
}

void Runner::ScanTurnChanges(const Session& s) {
  if (Recorder == nullptr || !OpenScope) return;
  // An interrupted turn still scans the task's real workspace.
  const context::Context c = context::Background();
  auto scope = OpenScope(c, s);
  if (!scope.ok() || scope->empty()) return;
  ScopeCloser close(*scope);
  Recorder->ScanTurnEnd(c, s, tools::NewScope(scope->front().Root, scope->front().Path, *scope));
}

void Runner::EndTurn(const std::string& session, std::string_view status, std::string_view reason,
                     const json::Value& extra) {
  if (Recorder != nullptr && OpenScope) {
    if (auto s = store_.SessionByAnyID(context::Background(), session); s.ok()) ScanTurnChanges(*s);
  }
  json::Value data = extra;
  data["reason"] = reason;
  AppendEvent(context::Background(), session, agentcore::kTurnEnd, data);
  FinishTurn(session, status, reason);
}

void Runner::RunTurnBody(Session& s, const RunHandlePtr& hp) {
  RunHandle& h = *hp;
  if (Recorder != nullptr) Recorder->ResetTurn(s.ID);
  SetStatus(s.ID, kStatusRunning);
  json::Value start = json::Value::object();
  if (!h.sandboxMode.empty()) start["sandbox"] = h.sandboxMode;
  if (h.autoApprove) start["approvals"] = "never";
  AppendEvent(h.ctx, s.ID, agentcore::kTurnStart, start);
  UserPush(s.ID, "agents-run-started", {{"sessionID", s.ID}});
  h.contextLimit = ContextLimitFor(s);
  // A turn of an outside coding agent is handed over whole.
  auto cli = CLIRuntimeFor(h.ctx, s);
  if (!cli.ok()) {
    Log().Errorf("cli runtime unavailable for %s: %v", s.ID, cli.error());
    AppendEvent(context::Background(), s.ID, agentcore::kTurnEnd, {{"reason", "error"}, {"error", cli.error().Text()}});
    return FinishTurn(s.ID, kStatusError, "error");
  }
  if (cli->delegated) return RunCLITurn(s, hp, *cli);
  for (int step = 1;; ++step) {
    if (h.ctx.IsDone()) return EndTurn(s.ID, kStatusInterrupted, "aborted");
    (void)h.inbox.DrainSteer();
    if (h.contextUsed >= CompactionThreshold(h.contextLimit)) {
      PushRunState(s.ID, kStatusRunning, h, true);
      if (Compact) {
        if (auto err = Compact(h.ctx, s)) Log().Warnf("compaction failed for %s: %v", s.ID, err);
      }
      PushRunState(s.ID, kStatusRunning, h, false);
    }
    bool changed =
        SkillChanged ? SkillChanged(h.ctx, s) : SkillChangedSinceHeader(context::Background(), store_, s.ID, s);
    std::string reason = HeaderReason(store_, context::Background(), s.ID);
    if (changed && reason == "resume") reason = "change";
    auto calls = RunStep(h.ctx, s, h, step == 1 || changed, reason);
    if (!calls.ok()) {
      if (h.ctx.IsDone()) return EndTurn(s.ID, kStatusInterrupted, "aborted");
      Log().Errorf("step %d failed for %s: %v", step, s.ID, calls.error());
      return EndTurn(s.ID, kStatusError, "error", {{"error", calls.error().Text()}});
    }
    // A task deleted under the run cancels it through the refused append.
    if (h.ctx.IsDone()) return EndTurn(s.ID, kStatusInterrupted, "aborted");
    PushRunState(s.ID, kStatusRunning, h, false);
    if (!calls->empty()) {
      if (!h.doomReason.empty()) return EndTurn(s.ID, kStatusError, h.doomReason);
      continue;
    }
    if (h.inbox.DrainSteer().empty()) return EndTurn(s.ID, kStatusDone, "completed");
  }
}

global::Result<std::vector<llm::ToolCall>> Runner::RunStep(const context::Context& c, const Session& s, RunHandle& h,
                                                           bool header, const std::string& reason) {
  auto log = store_.ReadBySession(c, s.ID, 0, 0);
  if (!log.ok()) return log.error();
  std::vector<agentcore::ToolPtr> tools = h.tools ? *h.tools : registry_.List();
  auto model = ModelFor ? ModelFor(c, s) : DefaultModelFor(s);
  if (!model.ok()) return model.error();
  const auto& [lm, provider] = *model;

  json::Value options = json::Value::object();
  std::string thinking;
  if (!s.ThinkingLevel.empty()) {
    std::optional<json::Value> opts;
    if (ThinkingOptions) {
      opts = ThinkingOptions(s.UserID, provider, s.Model, s.ThinkingLevel);
    } else if (auto found = aiproviders::ThinkingProviderOptions(
                   provider, s.ThinkingLevel, aiproviders::UserReasoningLevels(s.UserID, provider, s.Model))) {
      std::string id = s.Model;
      if (provider != "ollama") {
        if (auto slash = id.rfind('/'); slash != std::string::npos) id.erase(0, slash + 1);
      }
      auto reasons = aiproviders::catalog::SupportsReasoning(aiproviders::CatalogIDFor(provider), id);
      if (!(reasons.has_value() && !*reasons)) opts = *found;
    }
    if (opts && opts->is_object() && !opts->empty()) {
      options = *opts;
      thinking = s.ThinkingLevel;
    }
  }
  auto messages = agentcore::DeriveMessages(*log);
  if (!messages.ok()) return global::Errorf("project history: %w", messages.error());

  std::string prompt = BuildSystemPrompt ? BuildSystemPrompt(c, s, h) : std::string();
  if (SystemPromptOverride) {
    if (std::string over = SystemPromptOverride(c, s); !over.empty()) prompt = over;
  }
  if (!h.contextBlock.empty()) prompt += "\n\n" + h.contextBlock;

  if (header) {
    json::Value names = json::Value::array();
    for (const auto& t : tools) names.push_back(t->Name());
    AppendEvent(c, s.ID, agentcore::kRequestHeader,
                {{"model", s.Model},
                 {"provider", provider},
                 {"reason", reason},
                 {"thinking", thinking},
                 {"tools", names},
                 {"skill", s.SkillID},
                 {"prompt_sha256", crypto::Sha256Hex(prompt).substr(0, 16)}});
  }
  auto step_ctx = ratelimit::WithCaller(c, {.Kind = "builtin",
                                            .ConnectionID = s.ConnectionID,
                                            .Component = "ai/" + provider,
                                            .Class = ratelimit::Class("background")});
  auto out = agentcore::adapters::RunStep(step_ctx, lm, prompt, agentcore::adapters::ToProviderMessages(*messages),
                                          agentcore::adapters::ToProviderTools(tools), options, h.params,
                                          [this, &s, &h](const llm::StreamEvent& ev) { OnChunk(s.ID, h.userID, ev); });
  if (!out.ok()) return global::Errorf("model step: %w", out.error());
  h.contextUsed = out->Usage.input_tokens + out->Usage.output_tokens;
  json::Value usage = UsageMap(out->Usage);
  AppendEvent(c, s.ID, agentcore::kAssistantMessage,
              {{"text", out->Text}, {"reasoning", out->Reasoning}, {"usage", usage}, {"stopCause", out->FinishReason}});
  UserPush(s.ID, "agents-stream-chunk", {{"sessionID", s.ID}, {"type", "message"}, {"usage", usage}});
  for (const auto& call : out->ToolCalls) ExecuteToolCall(c, s, h, call.id, call.name, call.arguments);
  return out->ToolCalls;
}

void Runner::OnChunk(const std::string& session, std::uint64_t user, const llm::StreamEvent& ev) {
  static const std::string kEvent = "agents-stream-chunk";
  if (ev.text.empty()) return;
  std::string_view key;
  if (ev.kind == llm::StreamEvent::Kind::kText) key = "delta";
  if (ev.kind == llm::StreamEvent::Kind::kReasoning) key = "reasoning";
  if (key.empty()) return;
  // {"delta": text} written directly: chunks are the bulk of every log.
  std::string encoded;
  encoded.reserve(ev.text.size() + 16);
  encoded.append("{\"").append(key).append("\":");
  json::AppendString(encoded, ev.text);
  encoded.push_back('}');
  BufferChunk(session, std::move(encoded));
  json::Value push = {{"sessionID", session}, {"type", key}, {key, ev.text}};
  if (user != 0) {
    Send(user, kEvent, push);
  } else {
    UserPush(session, kEvent, push);
  }
}

void Runner::FinishTurn(const std::string& session, std::string_view status, std::string_view reason) {
  SetStatus(session, status);
  bool child = false;
  if (RunHandlePtr h = Lookup(session)) child = h->isSubagent;
  auto owner = store_.SessionUserID(context::Background(), session);
  if (owner.ok()) {
    Send(*owner, "agents-run-completed", {{"sessionID", session}, {"status", status}, {"reason", reason}});
    if (Notify && !child && (status == kStatusDone || status == kStatusError))
      Notify(context::Background(), *owner, session, "completion", "Agent finished: " + session,
             "Run " + std::string(status) + " (" + std::string(reason) + ")");
  }
  if (EvaluateTriggers) EvaluateTriggers(session, status);
  if (OnRunEnd) OnRunEnd(session);
}

}  // namespace agents
