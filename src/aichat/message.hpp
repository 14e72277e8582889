#pragma once
// Messages of the AI chat's stored conversations (table ai_messages). This
// package writes only the confirmation cards; the table itself is made by
// whoever keeps the chat's messages, so an insert may fail where it is
// missing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aichat/confirm.hpp"
#include "aichat/events.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"

namespace aichat {

/// Extra data of a message; each key left out when empty.
struct MessageMeta {
  std::string ConfirmID;
  std::string Title;
  std::vector<ConfirmField> Fields;
  std::vector<ToolUseEvent> ToolEvents;

  static void Describe(rec::Record<MessageMeta>& r) {
    r.Name("aichat.MessageMeta");
    r.Field("ConfirmID", &MessageMeta::ConfirmID).Json("confirmID").OmitEmpty();
    r.Field("Title", &MessageMeta::Title).Json("title").OmitEmpty();
    r.Field("Fields", &MessageMeta::Fields).Json("fields").OmitEmpty();
    r.Field("ToolEvents", &MessageMeta::ToolEvents).Json("toolEvents").OmitEmpty();
  }
};

/// Token counts of one model answer.
struct Usage {
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;

  static void Describe(rec::Record<Usage>& r) {
    r.Name("aichat.Usage");
    r.Field("InputTokens", &Usage::InputTokens).Json("inputTokens");
    r.Field("OutputTokens", &Usage::OutputTokens).Json("outputTokens");
  }
};

/// Message type of a confirmation card.
inline constexpr const char* kMessageTypeToolConfirm = "tool-confirm";

/// One stored message of a conversation.
struct Message {
  std::uint64_t ID = 0;
  std::uint64_t ConversationID = 0;
  std::string Role;
  std::string Type;
  std::string Content;
  std::string Reasoning;
  std::int64_t ReasoningDuration = 0;
  /// Confirmation cards: "pending", "confirmed", "rejected" or "expired".
  std::string State;
  std::optional<MessageMeta> Meta;
  std::optional<Usage> UsageInfo;
  global::Time CreatedAt;

  static constexpr const char* kTable = "ai_messages";
  static void Describe(rec::Record<Message>& r) {
    r.Name("aichat.Message").Table(kTable);
    r.Field("ID", &Message::ID).Json("id").PrimaryKey().AutoIncrement();
    r.Field("ConversationID", &Message::ConversationID).Json("conversationID").Index("idx_ai_messages_conversation_id");
    r.Field("Role", &Message::Role).Json("role");
    r.Field("Type", &Message::Type).Json("type");
    r.Field("Content", &Message::Content).Json("content");
    r.Field("Reasoning", &Message::Reasoning).Json("reasoning");
    r.Field("ReasoningDuration", &Message::ReasoningDuration).Json("reasoningDuration");
    r.Field("State", &Message::State).Json("state").OmitEmpty();
    r.Field("Meta", &Message::Meta).Json("meta").OmitEmpty().JsonColumn();
    r.Field("Usage", &Message::UsageInfo).Json("usage").OmitEmpty().JsonColumn();
    r.Field("CreatedAt", &Message::CreatedAt).Json("createdAt");
  }
};

}  // namespace aichat
