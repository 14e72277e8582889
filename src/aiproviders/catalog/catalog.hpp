#pragma once
// The model catalogue: context windows, output limits, prices and
// capabilities of the models of the registered services, kept in table
// "ai_model_specs" and refreshed from the public LiteLLM price list (hourly
// task "datasrc-ai-models-sync", which syncs when the last sync is over a
// day old and "ai.modelSync.enabled" is on, and on demand when
// "ai.forceSync" changes).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/slot.hpp"
#include "global/time.hpp"

namespace conf {
class Rows;
}  // namespace conf

namespace aiproviders::catalog {

/// Its rows of the core settings catalogue: the last sync (hidden), the
/// forced sync and the daily sync; the AI providers' part declares them.
void DeclareSettings(conf::Rows& rows);

/// One catalogue row.
struct AIModelSpec {
  std::string ModelID;
  std::string Provider;
  std::string Mode;
  std::optional<std::int64_t> MaxInputTokens;
  std::optional<std::int64_t> MaxOutputTokens;
  std::optional<double> InputCostPerToken;
  std::optional<double> OutputCostPerToken;
  std::optional<double> OutputCostPerReasoningToken;
  bool SupportsFunctionCalling = false;
  bool SupportsParallelFunctionCalling = false;
  bool SupportsVision = false;
  bool SupportsReasoning = false;
  bool SupportsSystemMessages = false;
  bool SupportsPromptCaching = false;
  bool SupportsResponseSchema = false;
  bool SupportsWebSearch = false;
  std::string DeprecationDate;
  global::Time UpdatedAt;
  static void Describe(rec::Record<AIModelSpec>& r);
};

/// One model as the AI data sources report it.
struct ModelInfo {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::optional<bool> SupportsReasoning;
  std::optional<std::int64_t> ContextWindow;
  std::optional<std::int64_t> MaxOutputTokens;
  std::vector<std::string> ReasoningLevels;
  std::string DefaultReasoningLevel;
  static void Describe(rec::Record<ModelInfo>& r);
};

/// The data of a getModels answer.
struct GetModelsResponse {
  std::vector<ModelInfo> Models;
  static void Describe(rec::Record<GetModelsResponse>& r);
};

ModelInfo ToModelInfo(const AIModelSpec& s);

/// The path of the public list below its raw-file host.
inline constexpr const char* kListPath = "/BerriAI/litellm/main/model_prices_and_context_window.json";
inline constexpr const char* kDefaultListURL =
    "https://raw.githubusercontent.com/BerriAI/litellm/main/model_prices_and_context_window.json";
/// The largest list accepted; a longer download fails.
inline constexpr std::uint64_t kMaxListBytes = std::uint64_t{32} << 20;

inline constexpr const char* kTaskID = "datasrc-ai-models-sync";
inline constexpr const char* kForceJobID = "ai-model-sync-force";

/// Where the list is fetched from (tests point it at a loopback fake);
/// empty restores the public address. Thread-safe.
void SetListURL(std::string url);
/// The address the list is fetched from now.
std::string ListURL();

struct State;
/// Installs a fresh catalogue state (the public address, no forced sync
/// running) for the owner's lifetime.
global::Installed<State> InstallState();

/// Table "ai_model_specs" on the main database.
global::Error EnsureTable();

/// The rows of one catalogue provider by model ID; empty on a read failure.
std::vector<AIModelSpec> GetForProvider(const std::string& provider);
/// The row's flag; none when there is no row (or the read fails).
std::optional<bool> SupportsReasoning(const std::string& provider, const std::string& model_id);
std::optional<bool> SupportsVision(const std::string& provider, const std::string& model_id);
/// The catalogue IDs of the registered providers, in registration order.
std::vector<std::string> BuiltInProviders();

/// Downloads the list and upserts the rows of `providers` (never deleting);
/// sets "ai.lastSyncAt" when it wrote rows.
global::Error SyncModels(const context::Context& c, const std::vector<std::string>& providers);
/// True when "ai.lastSyncAt" is zero or more than a day old.
bool IsSyncDue();
global::Result<std::int64_t> CountModels();

/// Runs a forced sync off the publishing thread; tests replace it.
using Runner = std::function<void(std::function<void()>)>;
/// Start-up: the forced-sync subscription, the scheduler callback and the
/// hourly task. `run` defaults to the state's worker, which the end of the
/// state cancels and waits for.
global::Error SetupSync(Runner run = nullptr);

}  // namespace aiproviders::catalog
