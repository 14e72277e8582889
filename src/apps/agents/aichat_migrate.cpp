// The one-time carry-over of the AI chat's old conversations.

#include "apps/agents/aichat_migrate.hpp"

#include "agentcore/events.hpp"
#include "aichat/message.hpp"
#include "aichat/registry.hpp"
#include "aichat/scopes.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/settings.hpp"
#include "conf/config.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "global/json.hpp"

namespace agents {

using internal::Log;

void AgentChatLegacy::Describe(rec::Record<AgentChatLegacy>& r) {
  r.Name("agents.AgentChatLegacy").Table("agent_chat_legacy");
  r.Field("LegacyID", &AgentChatLegacy::LegacyID).Column("legacy_id").PrimaryKey();
  r.Field("SessionID", &AgentChatLegacy::SessionID).Column("session_id");
}

namespace {

std::int64_t Millis(const global::Time& t) { return t.IsZero() ? 0 : t.UnixMilli(); }

// The conversation's events, counting what was replayed and skipped.
std::vector<agentcore::Event> EventsOf(const std::vector<aichat::Message>& msgs, LegacyChatCounts& n) {
  std::vector<agentcore::Event> out;
  for (const aichat::Message& m : msgs) {
    json::Value data;
    std::string type;
    if (m.Type == aichat::kMessageTypeToolConfirm) {
      ++n.confirm_cards;
      continue;
    }
    if (m.Role == "user") {
      type = agentcore::kUserMessage;
      data = {{"text", m.Content}};
      ++n.user_messages;
    } else if (m.Role == "assistant") {
      type = agentcore::kAssistantMessage;
      data = {{"text", m.Content}, {"reasoning", m.Reasoning}};
      if (m.UsageInfo)
        data["usage"] = {{"inputTokens", m.UsageInfo->InputTokens}, {"outputTokens", m.UsageInfo->OutputTokens}};
      ++n.assistant_messages;
    } else {
      continue;
    }
    out.push_back({.SessionID = "", .Type = type, .Time = Millis(m.CreatedAt), .Data = json::Dump(data)});
  }
  return out;
}

}  // namespace

global::Error MigrateLegacyAichat(const context::Context& c, Store& store, const db::DB& main,
                                  const LegacyChatOptions& opts, LegacyChatCounts* counts) {
  conf::Config& settings = conf::Instance(kAppID);
  if (settings.Get(0, kAichatMigrated) != 0) return {};
  LegacyChatCounts n;
  auto exists = db::TableExists(main, aichat::Conversation::kTable);
  if (!exists.ok()) return global::Errorf("list legacy conversations: %w", exists.error());
  std::vector<aichat::Conversation> convs;
  if (*exists) {
    auto read = main.WithContext(c).Find<aichat::Conversation>("", {}, {.order = "id ASC"});
    if (!read.ok()) return global::Errorf("list legacy conversations: %w", read.error());
    convs = std::move(read).value();
  }
  if (auto err = db::Migrate(store.DB(), rec::Info<AgentChatLegacy>()))
    return global::Errorf("list legacy conversations: %w", err);
  // Nothing creates ai_messages any more: a missing table holds no messages.
  auto msg_table = db::TableExists(main, aichat::Message::kTable);
  const bool have_messages = msg_table.ok() && *msg_table;

  n.conversations = static_cast<int>(convs.size());
  for (const aichat::Conversation& conv : convs) {
    if (aichat::IsHiddenScope(conv.ScopeKey)) {
      ++n.hidden;
      continue;
    }
    auto done = store.DB().WithContext(c).Find<AgentChatLegacy>("legacy_id = ?", {conv.ID});
    if (done.ok() && !done->empty()) {
      ++n.already;
      continue;
    }
    std::vector<aichat::Message> msgs;
    if (have_messages) {
      auto read = main.WithContext(c).Find<aichat::Message>("conversation_id = ?", {conv.ID},
                                                            {.order = "created_at ASC, id ASC"});
      if (!read.ok()) {
        Log().Errorf("aichat migration: messages for conversation %d: %v", conv.ID, read.error());
        ++n.failures;
      } else {
        msgs = std::move(read).value();
      }
    }
    std::vector<agentcore::Event> events = EventsOf(msgs, n);
    if (!events.empty()) {
      for (auto& e : events) e.SessionID = "legacy";
      if (auto derived = agentcore::DeriveMessages(events); !derived.ok()) {
        Log().Errorf("aichat migration: projection for conversation %d: %v", conv.ID, derived.error());
        ++n.failures;
        continue;
      }
    }
    const std::int64_t updated = Millis(conv.UpdatedAt);
    std::string stage = "session";
    auto err = store.DB().WithContext(c).Transaction([&](const db::DB& tx) -> global::Error {
      Store in_tx(tx);
      auto row = in_tx.CreateChatSession(c, conv.UserID, conv.ScopeKey, conv.Title, conv.Model,
                                         conv.SystemInstruction, conv.ConnectionID.value_or(0), conv.Favorited,
                                         Millis(conv.CreatedAt), updated);
      if (!row.ok()) return row.error();
      if (!conv.Draft.empty()) {
        if (auto e = in_tx.SessionDraftWithImages(c, conv.UserID, row->ID, conv.Draft, {}))
          Log().Warnf("aichat migration: draft for conversation %d: %v", conv.ID, e);
      }
      if (!events.empty()) {
        stage = "append";
        for (auto& e : events) e.SessionID = row->ID;
        if (auto e = store.AppendTx(tx, row->ID, events)) return e;
        // The append moved updated_at; the conversation's own time comes back.
        stage = "stamp";
        auto stamped = tx.Exec("UPDATE agent_sessions SET updated_at = ? WHERE id = ?",
                               {updated >= 1 ? updated : row->UpdatedAt, row->ID});
        if (!stamped.ok()) return stamped.error();
      }
      stage = "record";
      AgentChatLegacy link{.LegacyID = conv.ID, .SessionID = row->ID};
      if (auto e = tx.Insert(link)) return e;
      if (opts.before_commit) {
        stage = "commit";
        if (auto e = opts.before_commit(conv.ID)) return e;
      }
      return {};
    });
    if (err) {
      Log().Errorf("aichat migration: %s for conversation %d: %v", stage, conv.ID, err);
      ++n.failures;
      continue;
    }
    ++n.sessions;
  }
  if (auto err = settings.Set(0, kAichatMigrated, 1)) Log().Errorf("aichat migration: set marker: %v", err);
  Log().Infof(
      "aichat migration: %d conversations → %d sessions (%d user / %d assistant messages; %d confirm cards skipped, "
      "%d hidden-scope conversations skipped, %d failures)",
      n.conversations, n.sessions, n.user_messages, n.assistant_messages, n.confirm_cards, n.hidden, n.failures);
  if (counts != nullptr) *counts = n;
  return {};
}

}  // namespace agents
