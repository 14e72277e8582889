#pragma once
// The AI providers: one per service ID, each turning a connection's
// decrypted configuration and a model ID into a language model, and a
// reasoning level into the service's request options. One process-wide
// registry, filled at program start (built-ins) and at run time (providers
// installed from descriptors).
//
//   registry::Register(registry::EffortProvider("groq", build));
//   auto p = registry::Lookup(" Groq ");   // found: IDs are normalised

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "global/error.hpp"
#include "global/slot.hpp"
#include "llm/llm.hpp"
#include "ratelimit/transport.hpp"

namespace aiproviders::registry {

/// A connection's decrypted configuration: a JSON object.
using Config = nlohmann::json;
/// Service-specific options of one call (a JSON object); none means the
/// call gets no such option.
using ProviderOptions = std::optional<nlohmann::json>;
using Levels = std::optional<std::vector<std::string>>;

/// One AI service. Immutable after registration; `Build` makes a new model
/// on every call and may be called from many threads at once.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual global::Result<llm::ModelPtr> Build(const std::string& model_id, const Config& config) const = 0;
  /// The catalogue's name of the service ("gemini" for "google_gemini").
  virtual std::string CatalogID() const = 0;
  virtual std::string ID() const = 0;
  /// Levels the service declares for the model, weakest first; none when it
  /// declares none.
  virtual Levels ReasoningLevels(const std::string& model_id) const = 0;
  /// Whether a vendor prefix ("vendor/") is cut off model IDs before Build.
  virtual bool StripModelPrefix() const = 0;
  virtual ProviderOptions Thinking(const std::string& level, const Levels& declared) const = 0;
};
using ProviderPtr = std::shared_ptr<const Provider>;

using BuildFunc = std::function<global::Result<llm::ModelPtr>(const std::string& model_id, const Config& config)>;
using ThinkingFunc = std::function<ProviderOptions(const std::string& level, const Levels& declared)>;

/// Surrounding white space removed, lower case.
std::string NormalizeService(std::string_view service);

/// Adds a provider under its normalised ID. An empty or already registered
/// ID is a programming error: the process stops with
/// "aiproviders/registry: provider ID must not be empty" or
/// "aiproviders/registry: duplicate provider %q".
void Register(ProviderPtr provider);
/// The provider of the normalised service ID.
ProviderPtr Lookup(std::string_view service);
/// A copy of the providers in registration order.
std::vector<ProviderPtr> All();
/// Removes a provider; true when one was registered.
bool Unregister(std::string_view service);

/// The configuration's "apiKey" / "baseURL" text; "" when absent or not text.
std::string APIKey(const Config& config);
std::string BaseURL(const Config& config);

/// The client for service `id` under the connection `config`: a base URL
/// from the connection is the user's choice, so its requests reach internal
/// addresses only where the administrator lists them (httpclient's address
/// policy); the built-in endpoints go as they are.
ratelimit::Client ClientFor(const std::string& id, const Config& config);

/// The base URL tests (or an operator) put in place of a built-in service's
/// public endpoint; "" when none. Thread-safe.
std::string EndpointOverride(std::string_view service);
void SetEndpointOverride(std::string_view service, std::string base_url);

/// A model that merges `defaults` under each call's own provider options
/// (the call wins on the same key; the caller's map is not changed).
llm::ModelPtr WithDefaults(llm::ModelPtr model, nlohmann::json defaults);

/// {"reasoning_effort": level} for "low", "medium", "high" or a declared
/// level (exact, case-sensitive); none otherwise.
ProviderOptions EffortThinking(const std::string& level, const Levels& declared);
/// The budget of `level`: directly from `budgets`, else through the ladder
/// of the level's place among the declared levels (low, medium, high).
std::optional<int> BudgetThinking(const std::string& level, const Levels& declared,
                                  const std::map<std::string, int>& budgets);

/// A provider with catalogue ID = id and effort thinking.
ProviderPtr EffortProvider(std::string id, BuildFunc build);
/// A provider whose thinking is wrap(budget) when a budget is found.
ProviderPtr BudgetProvider(std::string id, std::string catalog_id, BuildFunc build, std::map<std::string, int> budgets,
                           std::function<nlohmann::json(int)> wrap);
/// An OpenAI-compatible service: key from "apiKey", base from "baseURL" or
/// `default_base_url`, requests through the limiter as "ai/<id>", `defaults`
/// merged into every call when not empty. Never fails.
ProviderPtr CompatProvider(std::string id, std::string catalog_id, std::string default_base_url,
                           nlohmann::json defaults = nlohmann::json::object());

/// Process-wide state: the providers and endpoint overrides. Tests install a
/// fresh one for their lifetime.
struct State;
global::Installed<State> InstallState();

}  // namespace aiproviders::registry
