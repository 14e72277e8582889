// The overrides of the run engine that turn a chat-kind session into an
// AI-chat conversation, and its tool confirmations.

#include "apps/agents/chat_session.hpp"

#include <memory>

#include "agentcore/events.hpp"
#include "aichat/events.hpp"
#include "aichat/scopes.hpp"
#include "apps/agents/chat_confirm.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/internal/text.hpp"
#include "conf/config.hpp"
#include "conf/keys.hpp"
#include "global/json.hpp"

namespace agents {

using internal::Log;

namespace {

// The user's live chat row behind `s`, or none.
std::optional<AgentSession> ChatRow(Store& store, const context::Context& c, const Session& s) {
  auto row = store.GetSessionRow(c, s.UserID, s.ID);
  if (!row.ok() || row->Kind != kKindChat || row->DeletedAt) return std::nullopt;
  return std::move(row).value();
}

json::Value FieldsJSON(const std::vector<agentcore::ConfirmField>& fields) {
  json::Value out = json::Value::array();
  for (const auto& f : fields) out.push_back({{"label", f.Label}, {"value", f.Value}, {"code", f.Code}});
  return out;
}

}  // namespace

std::string CutWithEllipsis(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(json::CutUTF8(text, max)) + "…";
}

std::vector<agentcore::ConfirmField> ToAgentcoreFields(const std::vector<aichat::ConfirmField>& fields) {
  std::vector<agentcore::ConfirmField> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back({.Label = f.Label, .Value = f.Value, .Code = f.Code});
  return out;
}

global::Result<agentcore::ToolResult> ChatSessionTool::Execute(const context::Context& c,
                                                               const agentcore::ToolRequest& req) const {
  if (!tool_.Function) return agentcore::ToolResult{.Text = "tool has no function", .IsError = true};
  global::Result<std::string> r = global::Error::New("tool failed");
  try {
    r = tool_.Function(c, req.Args);
  } catch (const std::exception& e) {
    r = global::Errorf("%s", e.what());
  }
  if (r.ok()) return agentcore::ToolResult{.Text = std::move(r).value()};
  // The AI-chat layer returns either a text or an error: a failure reads
  // as the error's message.
  return agentcore::ToolResult{.Text = r.error().Text(), .IsError = true};
}

std::optional<std::vector<agentcore::ToolPtr>> ChatToolSet(Store& store, Runner& runner, const context::Context& c,
                                                           const Session& s) {
  auto row = ChatRow(store, c, s);
  if (!row) return std::nullopt;
  aichat::ToolNames enabled;
  if (auto scope = aichat::GetScope(row->UserID, row->Scope)) enabled = scope->EnabledTools;
  const std::vector<std::string> allowed =
      conf::Instance(conf::kCoreAppID).Get(row->UserID, conf::keys::kAIAllowedURLs);
  auto resolved = aichat::ResolveToolsForSession(
      row->Scope, enabled,
      {.user_id = row->UserID,
       .session_id = row->ID,
       .collector = std::make_shared<aichat::ToolUseCollector>(),
       .allowed_urls = allowed,
       .confirm = [&runner](const context::Context& cc, std::uint64_t user, std::string_view session,
                            std::string_view title, const std::vector<aichat::ConfirmField>& fields) {
         return ChatConfirm(runner, cc, user, session, title, fields);
       }});
  std::vector<agentcore::ToolPtr> out;
  out.reserve(resolved.size());
  for (auto& t : resolved) out.push_back(std::make_shared<ChatSessionTool>(std::move(t)));
  return out;
}

std::string ChatSystemPrompt(Store& store, const context::Context& c, const Session& s) {
  auto row = ChatRow(store, c, s);
  if (!row) return "";
  std::vector<std::string> parts;
  parts.push_back(aichat::AssembleContext(c, row->Scope, row->UserID));
  if (auto scope = aichat::GetScope(row->UserID, row->Scope)) parts.push_back(scope->SystemPrompt);
  parts.push_back(row->SystemInstruction);
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  return out;
}

global::Result<bool> ChatConfirm(Runner& runner, const context::Context& c, std::uint64_t user,
                                 std::string_view session, std::string_view title,
                                 const std::vector<aichat::ConfirmField>& fields) {
  const std::string sid(session);
  auto req = runner.Gate().NewRequest(user, sid, std::string(title), std::string(title), ToAgentcoreFields(fields));
  if (!req.ok()) return req.error();
  // Told once the gate waits for the answer: a press that comes at once
  // (a Telegram button) finds the question.
  auto [decision, err] = runner.Gate().Ask(c, *req, [&] {
    NotifyChatConfirm(sid, req->ConfirmID, req->Title, req->Fields);
    (void)runner.AppendEvent(c, sid, agentcore::kApprovalAsked,
                             {{"confirmID", req->ConfirmID},
                              {"tool", req->Tool},
                              {"title", req->Title},
                              {"fields", FieldsJSON(req->Fields)}});
  });
  // Written whatever ended the wait, an interrupted turn included.
  (void)runner.AppendEvent(context::Background(), sid, agentcore::kApprovalDecided,
                           {{"confirmID", req->ConfirmID}, {"decision", decision}});
  // The gate pushed the question to the owner's browsers; the answer goes the same way.
  runner.UserPush(sid, "agents-confirm-decided", {{"sessionID", sid}, {"confirmID", req->ConfirmID}, {"decision", decision}});
  if (err) return err;
  return decision == agentcore::kAllowedOnce;
}

void InstallChatOverrides(Store& store, Runner& runner) {
  runner.ToolSetOverride = [&store, &runner](const context::Context& c, const Session& s) {
    return ChatToolSet(store, runner, c, s);
  };
  runner.SystemPromptOverride = [&store](const context::Context& c, const Session& s) {
    return ChatSystemPrompt(store, c, s);
  };
}

}  // namespace agents
