#pragma once
// A chat session's event log as the AI chat's message list, in one pass:
// user and assistant messages, the tool activity of each answer, and
// confirmation cards whose state the gate and the decisions give.
//
//   auto log = store.ReadBySession(c, id, 0, 0);
//   json::Value list = agents::ToJSON(agents::ProjectChatMessages(id, *log, &runner.Gate()));

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agentcore/confirm.hpp"
#include "agentcore/events.hpp"
#include "aichat/message.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"

namespace agents {

/// Longest tool input and output a tool record shows (then "…").
inline constexpr std::size_t kChatToolTextMax = 200;

/// One message as the AI chat shows it.
struct CompatMessage {
  /// Seq of the event that made the message.
  std::uint64_t ID = 0;
  std::string ConversationID;
  std::string Role;  // "user", "assistant", "" on cards
  std::string Type;  // "message" or "tool-confirm"
  std::string Content;
  std::string Reasoning;
  /// Always 0.
  std::int64_t ReasoningDuration = 0;
  /// Cards: "pending", "expired", "confirmed" or "rejected".
  std::string State;
  std::optional<aichat::MessageMeta> Meta;
  std::optional<aichat::Usage> UsageInfo;
  /// Unix milliseconds (not written).
  std::int64_t CreatedAt = 0;
  /// RFC3339Millis of CreatedAt, filled by the projection.
  std::string CreatedAtText;

  static void Describe(rec::Record<CompatMessage>& r);
};

/// The messages of the session's events (in seq order). `gate` may be
/// null: every undecided card is then "expired". Never fails: events that
/// do not decode and other types are left out.
std::vector<CompatMessage> ProjectChatMessages(const std::string& session, const std::vector<agentcore::Event>& events,
                                               const agentcore::ConfirmationGate* gate);

/// UTC RFC 3339 text of Unix milliseconds; the fraction without trailing
/// zeros and left out when zero ("2026-01-02T03:04:05.12Z").
std::string RFC3339Millis(std::int64_t ms);

/// The list as the route writes it (keys in the record's order).
std::string RenderJSON(const std::vector<CompatMessage>& list);
/// The same, parsed back (tests and callers that edit it).
json::Value ToJSON(const std::vector<CompatMessage>& list);

}  // namespace agents
