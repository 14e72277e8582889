#pragma once
// Each user's choices per assistant scope (table ai_scopes) and the AI
// chat's stored conversations (table ai_conversations). The tables are made
// at start by the data-source package (datasrc::Init), which also keeps one
// row per (user_id, scope) with the unique index idx_ai_scopes_user_scope.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "global/rec.hpp"
#include "global/time.hpp"

namespace aichat {

/// One user's settings of one scope.
struct Scope {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  /// The scope key; not compared with the registry.
  std::string ScopeKey;
  /// Display name.
  std::string Name;
  std::string SystemPrompt;
  /// Null: no choice made, every tool counts as enabled. Empty: only the
  /// always-on tools. Names are not compared with the registry.
  std::optional<std::vector<std::string>> EnabledTools;
  /// The AI connection of the data-source manager; stored unchanged.
  std::optional<std::uint64_t> ConnectionID;
  std::string Model;
  global::Time CreatedAt;
  global::Time UpdatedAt;

  static constexpr const char* kTable = "ai_scopes";
  static void Describe(rec::Record<Scope>& r);
};

/// One stored conversation of the AI chat.
struct Conversation {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string ScopeKey;
  std::string Title;
  bool Favorited = false;
  std::optional<std::uint64_t> ConnectionID;
  std::string Model;
  std::string SystemInstruction;
  /// Unsent input.
  std::string Draft;
  global::Time CreatedAt;
  global::Time UpdatedAt;

  static constexpr const char* kTable = "ai_conversations";
  static void Describe(rec::Record<Conversation>& r);
};

/// The user's row of `scope` with the highest ID; none when there is no row
/// or the read fails. Reads the main database.
std::optional<Scope> GetScope(std::uint64_t user_id, std::string_view scope);

}  // namespace aichat
