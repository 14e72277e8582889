#pragma once
// Users' own model entries per AI service (table "ai_user_models"), the
// reasoning levels they declare, and the merge of data-source lists,
// catalogue facts, user entries and provider levels into a getModels list.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aiproviders/catalog/catalog.hpp"
#include "aiproviders/registry/registry.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"

namespace aiproviders {

/// One user entry; its ID is "<user>:<service>:<model>". JSON keys are the
/// field names.
struct AIUserModel {
  std::string ID;
  std::uint64_t UserID = 0;
  std::string Service;
  std::string Model;
  std::string DisplayName;
  bool SupportsReasoning = false;
  std::optional<std::int64_t> ContextWindow;
  std::optional<std::int64_t> MaxOutputTokens;
  /// The levels joined with ",", weakest first.
  std::string ReasoningLevels;
  std::string DefaultReasoningLevel;
  /// Unix milliseconds of the first and the last save.
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;
  static void Describe(rec::Record<AIUserModel>& r);
};

/// Table "ai_user_models" on the main database.
global::Error EnsureUserModelsTable();

/// The user's entries (of `service` when non-empty) by model ascending.
global::Result<std::vector<AIUserModel>> ListUserModels(std::uint64_t user_id, const std::string& service);
/// How many entries one user may keep.
inline constexpr std::int64_t kMaxUserModelsPerUser = 500;
/// Inserts or overwrites the entry of (user, service, model), keeping the
/// first save's CreatedAt. Levels and default must be parsed already. A new
/// entry past kMaxUserModelsPerUser is refused ("too many user models: ...").
global::Result<AIUserModel> UpsertUserModel(std::uint64_t user_id, const std::string& service, const std::string& model,
                                            const std::string& display_name, bool supports_reasoning,
                                            std::optional<std::int64_t> context_window,
                                            std::optional<std::int64_t> max_output_tokens,
                                            const std::vector<std::string>& levels, const std::string& default_level);
/// "user model %s not found" when the user has no entry of that ID.
global::Error DeleteUserModel(std::uint64_t user_id, const std::string& id);

/// 1 to 32 characters: a lower-case letter, then lower-case letters, digits,
/// "-" or "_".
bool ValidLevelToken(std::string_view s);
/// Trimmed, lower-cased, empty entries and repeats dropped; "invalid
/// reasoning level %q" for anything else that is no level token.
global::Result<std::vector<std::string>> ParseReasoningLevels(const std::vector<std::string>& levels);
/// The cleaned default; it must be one of `levels` (or of low, medium, high
/// when none are declared).
global::Result<std::string> NormalizeDefaultLevel(const std::string& level, const std::vector<std::string>& levels);
/// A limit that is missing or not positive becomes absent.
std::optional<std::int64_t> PositiveOrNil(std::optional<std::int64_t> v);

/// The user's levels for the model, else the provider's.
registry::Levels UserReasoningLevels(std::uint64_t user_id, const std::string& service, const std::string& model);
registry::Levels ProviderReasoningLevels(const std::string& service, const std::string& model);
registry::ProviderOptions ThinkingProviderOptions(const std::string& service, const std::string& level,
                                                  const registry::Levels& levels);

/// The data source's list with the user's entries over it (and appended
/// when it lacks them), gaps filled from the catalogue, and the provider's
/// levels for models that may reason. Never fails.
std::vector<catalog::ModelInfo> EnrichGetModels(std::uint64_t user_id, const std::string& service,
                                                std::vector<catalog::ModelInfo> models);

}  // namespace aiproviders
