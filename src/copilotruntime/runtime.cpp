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

std::vector<copilotcli::Tool> ConvertTools(const context::Context& ctx, const std::vector<agentcore::CLITool>& tools) {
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
    auto run = t.Run;
    c.Handler = [ctx, run](const copilotcli::ToolInvocation& inv) -> copilotcli::ToolResult {
      std::string args;
      try {
        args = inv.Arguments.dump();
      } catch (const std::exception& e) {
        return {.TextResultForLLM = "invalid tool arguments", .ResultType = "failure", .Error = e.what()};
      }
      if (!run) return {.TextResultForLLM = "the tool cannot run", .ResultType = "failure", .Error = "no runner"};
      auto [text, is_error] = run(ctx, inv.ToolCallID, args);
      if (is_error) return {.TextResultForLLM = text, .ResultType = "failure", .Error = text};
      return {.TextResultForLLM = std::move(text), .ResultType = "success"};
    };
    out.push_back(std::move(c));
  }
  return out;
}

global::Result<std::shared_ptr<copilotcli::Session>> Runtime::Session(const context::Context& ctx,
                                                                      const std::string& id,
                                                                      const agentcore::CLITurn& turn) {
  // Held across the library's calls: one opening at a time, and a second
  // turn for the ID finds the session open.
  std::lock_guard lk(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
  copilotcli::SessionConfig cfg;
  cfg.SessionID = id;
  cfg.Model = turn.Model;
  cfg.ReasoningEffort = turn.Reasoning;
  cfg.Streaming = true;
  cfg.Tools = ConvertTools(ctx, turn.Tools);
  for (const auto& t : cfg.Tools) cfg.AvailableTools.push_back(t.Name);
  cfg.OnPermission = DenyAll;
  if (!Blank(turn.System)) cfg.System = copilotcli::SystemMessage{"append", turn.System};
  auto s = client_->ResumeSession(ctx, id, cfg);
  if (!s.ok()) {
    s = client_->CreateSession(ctx, cfg);
    if (!s.ok()) return global::Errorf("github_copilot_cli: create session: %w", s.error());
  }
  sessions_[id] = *s;
  return *s;
}

global::Error Runtime::RunTurn(const context::Context& ctx, const agentcore::CLITurn& turn,
                               const agentcore::CLITurnEvents& ev) {
  if (Blank(turn.Prompt)) return global::Error::New("github_copilot_cli: turn has no prompt");
  auto s = Session(ctx, SessionIDForKey(turn.SessionKey), turn);
  if (!s.ok()) return s.error();
  auto session = *s;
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

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { agentcore::RegisterCLIRuntime(kService, New); });
}

}  // namespace copilotruntime
