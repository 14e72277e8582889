#include "copilotruntime/runtime.hpp"

#include <cstdlib>

#include "crypto/digest.hpp"
#include "global/format.hpp"

namespace copilotruntime {
namespace {

bool Blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

// The state of one turn, shared with the event handler.
struct TurnState {
  std::mutex mu;
  std::string text;       // deltas since the last step
  std::string reasoning;  // reasoning deltas since the last step
  std::string chunks;     // contents of a message arriving in chunks
  std::int64_t input_tokens = 0, output_tokens = 0;
};

// Reports one step; `text` is the complete message.
void ReportStep(TurnState& st, const agentcore::CLITurnEvents& ev, const std::string& text) {
  if (!ev.StepDone) return;
  std::string reasoning;
  std::int64_t in, out;
  {
    std::lock_guard lk(st.mu);
    reasoning.swap(st.reasoning);
    st.text.clear();
    st.chunks.clear();
    in = st.input_tokens;
    out = st.output_tokens;
  }
  ev.StepDone(text, reasoning, "stop", in, out);
}

std::string Text(const json::Value& data, const char* key) {
  if (!data.is_object()) return {};
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::int64_t> Int(const json::Value& data, const char* key) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(key);
  if (it == data.end() || !it->is_number()) return std::nullopt;
  return it->is_number_float() ? static_cast<std::int64_t>(it->get<double>()) : it->get<std::int64_t>();
}

void OnEvent(TurnState& st, const agentcore::CLITurnEvents& ev, const copilotcli::Event& e) {
  if (e.Type == "assistant.message_delta") {
    std::string d = Text(e.Data, "deltaContent");
    if (d.empty() || !ev.TextDelta) return;
    {
      std::lock_guard lk(st.mu);
      st.text += d;
    }
    ev.TextDelta(d);
  } else if (e.Type == "assistant.reasoning_delta") {
    std::string d = Text(e.Data, "deltaContent");
    if (d.empty() || !ev.ReasoningDelta) return;
    {
      std::lock_guard lk(st.mu);
      st.reasoning += d;
    }
    ev.ReasoningDelta(d);
  } else if (e.Type == "assistant.usage") {
    auto in = Int(e.Data, "inputTokens"), out = Int(e.Data, "outputTokens");
    std::lock_guard lk(st.mu);
    if (in) st.input_tokens = *in;
    if (out) st.output_tokens = *out;
  } else if (e.Type == "assistant.message") {
    const std::string content = Text(e.Data, "content");
    auto count = Int(e.Data, "totalChunks");
    if (!count || *count <= 1) {
      ReportStep(st, ev, content);
      return;
    }
    // A message in several chunks is one step, when its last chunk is in;
    // its text is the chunks' contents in order.
    auto index = Int(e.Data, "chunkIndex");
    std::string whole;
    {
      std::lock_guard lk(st.mu);
      st.chunks += content;
      if (index && *index + 1 < *count) return;
      whole = st.chunks;
    }
    ReportStep(st, ev, whole);
  }
}

}  // namespace

std::string SessionIDForKey(const std::string& key) { return "brimel-cli-" + crypto::Sha1Hex(key); }

copilotcli::PermissionResult DenyAll(const copilotcli::PermissionRequest&) {
  return {.Kind = "denied-interactively-by-user", .Feedback = kDenyFeedback};
}

// The turn a session's tool calls belong to. The CLI keeps the handlers the
// session was opened with, so each turn puts its own context and runners
// here; a call outside any turn finds no runner.
struct TurnBinding {
  using Run = std::function<std::pair<std::string, bool>(const context::Context&, const std::string&,
                                                         const std::string&)>;
  std::mutex mu;
  std::uint64_t turn = 0;
  context::Context ctx;
  std::map<std::string, Run> runs;

  // Binds the turn; the number it returns ends only that binding.
  std::uint64_t Set(const context::Context& c, const std::vector<agentcore::CLITool>& tools) {
    std::lock_guard lk(mu);
    ctx = c;
    runs.clear();
    for (const auto& t : tools) {
      if (t.Run) runs.emplace(t.Name, t.Run);
    }
    return ++turn;
  }
  void End(std::uint64_t n) {
    std::lock_guard lk(mu);
    if (n != turn) return;
    ctx = context::Context();
    runs.clear();
  }
  std::pair<context::Context, Run> Get(const std::string& name) {
    std::lock_guard lk(mu);
    auto it = runs.find(name);
    return {ctx, it != runs.end() ? it->second : Run()};
  }
};

std::vector<copilotcli::Tool> BoundTools(const std::shared_ptr<TurnBinding>& binding,
                                        const std::vector<agentcore::CLITool>& tools) {
  std::vector<copilotcli::Tool> out;
  for (const auto& t : tools) {
    copilotcli::Tool c;
    c.Name = t.Name;
    c.Description = t.Description;
    if (!t.Schema.empty()) {
      auto schema = json::Parse(t.Schema);
      if (schema.ok() && schema->is_object()) c.Parameters = std::move(*schema);
    }
    c.SkipPermission = true;
    c.Handler = [binding, name = t.Name](const copilotcli::ToolInvocation& inv) -> copilotcli::ToolResult {
      std::string args;
      try {
        args = inv.Arguments.dump();
      } catch (const std::exception& e) {
        return {.TextResultForLLM = "invalid tool arguments", .ResultType = "failure", .Error = e.what()};
      }
      auto [ctx, run] = binding->Get(name);
      if (!run) return {.TextResultForLLM = "the tool cannot run", .ResultType = "failure", .Error = "no runner"};
      auto [text, is_error] = run(ctx, inv.ToolCallID, args);
      if (is_error) return {.TextResultForLLM = text, .ResultType = "failure", .Error = text};
      return {.TextResultForLLM = std::move(text), .ResultType = "success"};
    };
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<copilotcli::Tool> ConvertTools(const context::Context& ctx, const std::vector<agentcore::CLITool>& tools) {
  auto binding = std::make_shared<TurnBinding>();
  (void)binding->Set(ctx, tools);
  return BoundTools(binding, tools);
}

global::Result<Runtime::SessionEntry> Runtime::Session(const context::Context& ctx,
                                                                      const std::string& id,
                                                                      const agentcore::CLITurn& turn) {
  // Held across the library's calls: one opening at a time, and a second
  // turn for the ID finds the session open.
  std::lock_guard lk(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
  auto binding = std::make_shared<TurnBinding>();
  copilotcli::SessionConfig cfg;
  cfg.SessionID = id;
  cfg.Model = turn.Model;
  cfg.ReasoningEffort = turn.Reasoning;
  cfg.Streaming = true;
  cfg.Tools = BoundTools(binding, turn.Tools);
  for (const auto& t : cfg.Tools) cfg.AvailableTools.push_back(t.Name);
  cfg.OnPermission = DenyAll;
  if (!Blank(turn.System)) cfg.System = copilotcli::SystemMessage{"append", turn.System};
  auto s = client_->ResumeSession(ctx, id, cfg);
  if (!s.ok()) {
    s = client_->CreateSession(ctx, cfg);
    if (!s.ok()) return global::Errorf("github_copilot_cli: create session: %w", s.error());
  }
  // Sessions a runtime opened are resumed by ID when needed again, so the
  // table keeps a bounded number of them.
  if (sessions_.size() >= kMaxOpenSessions) sessions_.erase(sessions_.begin());
  SessionEntry entry{.session = *s, .binding = std::move(binding)};
  sessions_[id] = entry;
  return entry;
}

global::Error Runtime::RunTurn(const context::Context& ctx, const agentcore::CLITurn& turn,
                               const agentcore::CLITurnEvents& ev) {
  if (Blank(turn.Prompt)) return global::Error::New("github_copilot_cli: turn has no prompt");
  auto s = Session(ctx, SessionIDForKey(turn.SessionKey), turn);
  if (!s.ok()) return s.error();
  auto session = s->session;
  // This turn's context and tools answer the session's tool calls until it ends.
  const std::uint64_t bound = s->binding->Set(ctx, turn.Tools);
  struct Unbind {
    TurnBinding& b;
    std::uint64_t n;
    ~Unbind() { b.End(n); }
  } unbind{*s->binding, bound};
  auto st = std::make_shared<TurnState>();
  auto unsubscribe = session->Subscribe([st, ev](const copilotcli::Event& e) { OnEvent(*st, ev, e); });
  struct Unsubscribe {
    std::function<void()>& fn;
    ~Unsubscribe() { fn(); }
  } unsub{unsubscribe};

  if (auto err = session->SendAndWait(ctx, turn.Prompt)) {
    if (ctx.IsDone()) {
      (void)session->Abort(context::Background());
      return ctx.Err();
    }
    return global::Errorf("github_copilot_cli: turn failed: %w", err);
  }
  std::string text;
  {
    std::lock_guard lk(st->mu);
    text = st->text;
  }
  if (!text.empty()) ReportStep(*st, ev, text);
  return {};
}

global::Result<std::shared_ptr<agentcore::CLIRuntime>> New(const agentcore::CLIConfig& handles) {
  auto it = handles.find("__sdkClient");
  if (it == handles.end() || !it->second.has_value()) {
    return global::Error::New("github_copilot_cli: no SDK client in connection configuration");
  }
  const auto* c = std::any_cast<std::shared_ptr<copilotcli::CopilotCliClient>>(&it->second);
  if (c == nullptr || !*c) {
    return global::Errorf("github_copilot_cli: \"__sdkClient\" does not hold a Copilot CLI client (it holds %s)",
                          global::Demangle(it->second.type().name()));
  }
  return std::shared_ptr<agentcore::CLIRuntime>(std::make_shared<Runtime>(*c));
}

void Register() { agentcore::EnsureCLIRuntime(kService, New); }

}  // namespace copilotruntime
