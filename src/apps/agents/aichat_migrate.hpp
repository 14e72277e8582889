#pragma once
// The one-time carry-over of the AI chat's old conversations (tables
// ai_conversations and ai_messages of the main database, read only) into
// chat sessions: each visible conversation becomes a chat session whose
// log replays its user and assistant messages.
//
//   if (auto err = agents::MigrateLegacyAichat(ctx, store, db::MainDB())) log the warning;
//
// Each conversation is converted in one transaction that also records its
// legacy ID, and conversations already recorded are skipped; the marker
// "aichat.migrated" is set after the pass. A start cut off in the middle
// therefore resumes where it stopped, without a second session for any
// conversation.

#include <cstdint>
#include <functional>
#include <string>

#include "apps/agents/store.hpp"
#include "context/context.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"

namespace agents {

/// Which chat session a legacy conversation became (table "agent_chat_legacy").
struct AgentChatLegacy {
  std::uint64_t LegacyID = 0;
  std::string SessionID;
  static void Describe(rec::Record<AgentChatLegacy>& r);
};

/// The counts of one pass (its summary line).
struct LegacyChatCounts {
  int conversations = 0;
  int sessions = 0;
  int user_messages = 0;
  int assistant_messages = 0;
  int confirm_cards = 0;
  int hidden = 0;
  int failures = 0;
  int already = 0;  // converted by an earlier, interrupted pass
};

struct LegacyChatOptions {
  /// Called before each conversation's transaction commits; an error
  /// rolls that conversation back (tests inject failures here).
  std::function<global::Error(std::uint64_t legacy_id)> before_commit;
};

/// Runs the pass unless "aichat.migrated" is set; only a failed read of the
/// legacy conversations is an error (the marker then stays 0).
global::Error MigrateLegacyAichat(const context::Context& c, Store& store, const db::DB& main,
                                  const LegacyChatOptions& opts = {}, LegacyChatCounts* counts = nullptr);

}  // namespace agents
