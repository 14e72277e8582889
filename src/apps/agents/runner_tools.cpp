// One tool call of a running turn: its events and pushes, the policy, the
// user's confirmation, the call itself with its failure texts, and the loop
// guard's notes.

#include "apps/agents/changes.hpp"
#include "apps/agents/tools/internal/fsops.hpp"
#include "apps/agents/tools/scope.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/runner.hpp"
#include "crypto/digest.hpp"
#include "global/format.hpp"

namespace agents {

using internal::Log;

std::string ToolCallFingerprint(std::string_view name, std::string_view args, std::string_view result) {
  std::string buf;
  buf.reserve(name.size() + args.size() + 258);
  buf.append(name);
  buf.push_back('\0');
  buf.append(args);
  buf.push_back('\0');
  buf.append(result.substr(0, 256));
  return crypto::Sha256Hex(buf);
}

namespace {

std::string StringField(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void AppendImports(std::vector<std::string>& out, std::string_view source) {
  for (auto& spec : agentcore::memory::ScanImports(source)) out.push_back(std::move(spec));
}

json::Value CardsJSON(const std::vector<agentcore::memory::CardPayload>& cards) {
  if (cards.empty()) return nullptr;
  json::Value out = json::Value::array();
  for (const auto& k : cards)
    out.push_back({{"slug", k.Slug}, {"title", k.Title}, {"card", k.Card}, {"fetchHint", k.FetchHint}});
  return out;
}

}  // namespace

std::optional<agentcore::memory::CardsForInput> MemoryFactsOf(const std::string& tool, const std::string& args,
                                                              bool existed) {
  if (tool != "edit" && tool != "write" && tool != "shell") return std::nullopt;
  auto parsed = json::Parse(args.empty() ? std::string_view("{}") : std::string_view(args));
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const json::Value& v = *parsed;
  agentcore::memory::CardsForInput in;
  if (tool == "shell") {
    if (std::string cmd = StringField(v, "command"); !cmd.empty()) in.Commands.push_back(std::move(cmd));
  } else {
    std::string path = StringField(v, "path");
    if (!path.empty()) (tool == "write" && !existed ? in.NewFiles : in.EditedPaths).push_back(path);
    if (tool == "write") {
      AppendImports(in.Imports, StringField(v, "content"));
    } else {
      AppendImports(in.Imports, StringField(v, "new"));
      if (auto it = v.find("edits"); it != v.end() && it->is_array())
        for (const auto& e : *it)
          if (e.is_object()) AppendImports(in.Imports, StringField(e, "new"));
    }
  }
  if (in.NewFiles.empty() && in.EditedPaths.empty() && in.Imports.empty() && in.Commands.empty()) return std::nullopt;
  return in;
}

std::string PrependCards(const std::string& text, const std::vector<agentcore::memory::CardPayload>& cards) {
  if (cards.empty()) return text;
  std::string out;
  for (const auto& k : cards) out += "<context-card slug=\"" + k.Slug + "\">\n" + k.Card + "\n</context-card>\n";
  return out + text;
}

bool Runner::WriteTargetIsNew(const context::Context& c, const Session& s, const std::string& args) {
  if (!OpenScope) return false;
  auto parsed = json::Parse(args);
  if (!parsed.ok() || !parsed->is_object()) return false;
  auto opened = OpenScope(c, s);
  if (!opened.ok() || opened->empty()) return false;
  ScopeList scope = std::move(opened).value();
  ScopeCloser close(scope);
  const tools::Scope sc = tools::NewScope(scope.front().Root, scope.front().Path, scope);
  auto r = tools::Resolve(sc, StringField(*parsed, "path"));
  // A workspace on a machine has no local handle: its files count as there.
  if (!r.ok() || r->root == nullptr) return false;
  return !tools::fsops::Stat(r->root, r->rel).ok();
}

std::vector<agentcore::memory::CardPayload> Runner::CardsForCall(const context::Context& c, const Session& s,
                                                                 const std::string& name, const std::string& args,
                                                                 bool existed) {
  if (!Memory || (MemOptIn && !MemOptIn(s.UserID))) return {};
  auto in = MemoryFactsOf(name, args, existed);
  if (!in) return {};
  in->UserID = s.UserID;
  in->SessionID = s.ID;
  auto epoch = store_.CompactionCount(c, s.ID);
  in->Epoch = epoch.ok() ? *epoch : 0;
  auto res = Memory->CardsFor(c, *in);
  if (!res.ok()) {
    Log().Warnf("memory cards for %s: %v", s.ID, res.error());
    return {};
  }
  return std::move(res->Cards);
}

std::pair<std::string, bool> Runner::Confirm(const context::Context& c, const Session& s, const std::string& name,
                                             const std::string& args) {
  SetStatus(s.ID, kStatusNeedsAnswer);
  if (Notify && s.UserID != 0)
    Notify(context::Background(), s.UserID, s.ID, "needs-answer", "Agent needs your answer",
           "Tool '" + name + "' is waiting for approval in session " + s.ID);
  auto req = gate_->NewRequest(s.UserID, s.ID, name, name, {{.Label = "Arguments", .Value = args, .Code = true}});
  if (!req.ok()) {
    SetStatus(s.ID, kStatusRunning);
    return {"error: " + req.error().Text(), true};
  }
  AppendEvent(c, s.ID, agentcore::kApprovalAsked,
              {{"confirmID", req->ConfirmID},
               {"tool", name},
               {"title", name},
               {"fields", json::Value::array({{{"label", "Arguments"}, {"value", args}, {"code", true}}})}});
  auto [decision, err] = gate_->Ask(c, *req);
  SetStatus(s.ID, kStatusRunning);
  AppendEvent(c, s.ID, agentcore::kApprovalDecided, {{"confirmID", req->ConfirmID}, {"decision", decision}});
  UserPush(s.ID, "agents-confirm-decided",
           {{"sessionID", s.ID}, {"confirmID", req->ConfirmID}, {"decision", decision}});
  if (err) return {global::Sprintf("confirmation cancelled: %v", err), true};
  if (decision != agentcore::kAllowedOnce) return {global::Sprintf("user %s the tool call", decision), true};
  return {"", false};
}

std::string Runner::ExecuteToolCall(const context::Context& c, const Session& s, RunHandle& h,
                                    const std::string& call, const std::string& name, const std::string& args) {
  const std::int64_t call_seq =
      AppendEvent(c, s.ID, agentcore::kToolCall, {{"callID", call}, {"name", name}, {"args", args}});
  ToolEvent(s.ID, call, name, "running", args, "");
  // Only a written file that was not there before counts as new.
  const bool existed = !(Memory && name == "write" && WriteTargetIsNew(c, s, args));

  std::string text;
  bool is_error = true;
  bool ran = false;  // the tool itself ran and answered
  [&] {
    agentcore::ToolPtr tool;
    if (h.tools) {
      for (const auto& t : *h.tools)
        if (t->Name() == name) {
          tool = t;
          break;
        }
    } else {
      tool = registry_.Get(name).first;
    }
    if (!tool) {
      text = "unknown tool: " + name;
      return;
    }
    if (auto err = agentcore::ValidateToolArgs(tool->InputSchema(), args)) {
      text = "invalid arguments: " + err.Text();
      return;
    }
    auto pit = h.policies.find(name);
    agentcore::PolicyMode mode =
        agentcore::EffectivePolicy(*tool, args, pit != h.policies.end() ? pit->second : agentcore::PolicyMode());
    if (h.autoApprove && mode == agentcore::kPolicyAsk) {
      AppendEvent(c, s.ID, agentcore::kApprovalAuto, {{"tool", name}});
      mode = agentcore::kPolicyAuto;
    }
    if (mode == agentcore::kPolicyDeny) {
      text = "denied by policy";
      return;
    }
    // Approved only when the user said yes to this very call: a tool that
    // guards what it reaches (the fetch tool's allow list) keeps its guard
    // when a policy or an approval-free run skips the question.
    bool confirmed = false;
    if (mode == agentcore::kPolicyAsk) {
      auto [refusal, refused] = Confirm(c, s, name, args);
      if (refused) {
        text = refusal;
        return;
      }
      confirmed = true;
    }
    agentcore::ToolRequest req{.CallID = call,
                               .SessionID = s.ID,
                               .ProjectID = s.ProjectID,
                               .WorkspaceID = s.WorkspaceID,
                               .UserID = s.UserID,
                               .Args = args,
                               .Signal = c,
                               .Approved = confirmed};
    ScopeList scope;
    ScopeCloser close(scope);
    if (OpenScope) {
      auto opened = OpenScope(c, s);
      if (!opened.ok()) {
        text = "workspace: " + opened.error().Text();
        return;
      }
      scope = std::move(opened).value();
      if (!scope.empty()) {
        req.Workspace = scope.front().Root;
        req.WorkspacePath = scope.front().Path;
        req.Roots = scope;
      }
    }
    const bool capture = Recorder != nullptr && !scope.empty();
    const tools::Scope tool_scope = capture ? tools::ScopeOf(req) : tools::Scope{};
    std::optional<ChangeTarget> pre;
    if (capture && (name == "edit" || name == "write")) {
      pre = Recorder->PreCapture(c, s, tool_scope, args);
    } else if (capture && name == "shell") {
      Recorder->SyncTurnStart(c, s, tool_scope);
      Recorder->NoteShell(s.ID, call_seq, call);
    }
    auto res = tool->Execute(c, req);
    if (!res.ok()) {
      text = "error: " + res.error().Text();
      return;
    }
    ran = true;
    text = res->Text;
    is_error = res->IsError;
    if (pre && !is_error) {
      std::string content;
      if (name == "write") {
        auto v = json::Parse(args);
        if (v.ok() && v->is_object() && (*v)["content"].is_string()) content = (*v)["content"].get<std::string>();
      }
      // The change is recorded also when the turn was interrupted meanwhile.
      Recorder->PostCapture(context::Background(), s, tool_scope, args, name, call, call_seq, *pre, content);
    }
  }();

  // A call that never ran, or an edit or write that failed, changed
  // nothing a card could be about; a command that failed still ran.
  const bool did = ran && (!is_error || name == "shell");
  const std::vector<agentcore::memory::CardPayload> cards =
      did ? CardsForCall(c, s, name, args, existed) : std::vector<agentcore::memory::CardPayload>{};
  text = PrependCards(text, cards);
  const json::Value cards_json = CardsJSON(cards);

  std::string fp = ToolCallFingerprint(name, args, text);
  if (fp == h.lastFingerprint) {
    ++h.fingerprintRun;
  } else {
    h.lastFingerprint = fp;
    h.fingerprintRun = 1;
  }
  h.consecErrors = is_error ? h.consecErrors + 1 : 0;
  if (h.consecErrors >= 5) {
    h.doomReason = "errors";
    text += global::Sprintf(
        "\n\n[harness] The last %d tool calls have errored. The turn is being stopped — report what you have and stop.",
        h.consecErrors);
  } else if (h.fingerprintRun >= 5) {
    h.doomReason = "loop";
    text += global::Sprintf(
        "\n\n[harness] This exact tool call has now repeated %d times with the same result. The turn is being "
        "stopped — report what you have and stop.",
        h.fingerprintRun);
  } else if (h.consecErrors >= 3) {
    text += global::Sprintf("\n\n[harness] The last %d tool calls have errored. Change approach or stop.",
                            h.consecErrors);
  } else if (h.fingerprintRun >= 3) {
    text += global::Sprintf(
        "\n\n[harness] This exact tool call has now repeated %d times with the same result. Change approach or stop.",
        h.fingerprintRun);
  }

  AppendEvent(c, s.ID, agentcore::kToolResult,
              {{"callID", call}, {"name", name}, {"text", text}, {"isError", is_error}, {"cards", cards_json}});
  ToolEvent(s.ID, call, name, is_error ? "error" : "done", args, text, cards_json);
  return text;
}

}  // namespace agents
