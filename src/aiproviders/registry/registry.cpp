#include "aiproviders/registry/registry.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "global/format.hpp"
#include "llm/models.hpp"

namespace aiproviders::registry {

struct State {
  std::shared_mutex mu;
  std::map<std::string, ProviderPtr> by_id;
  std::vector<ProviderPtr> order;
  std::mutex endpoints_mu;
  std::map<std::string, std::string> endpoints;
};

namespace {

global::Slot<State>& StateSlot() {
  static global::Slot<State> slot;
  return slot;
}
State& S() { return StateSlot().Get(); }

[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string ConfigText(const Config& config, const char* key) {
  if (!config.is_object()) return "";
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The registry's entry answers with the normalised ID.
class Registered final : public Provider {
 public:
  Registered(ProviderPtr p, std::string id) : p_(std::move(p)), id_(std::move(id)) {}
  global::Result<llm::ModelPtr> Build(const std::string& m, const Config& c) const override { return p_->Build(m, c); }
  std::string CatalogID() const override { return p_->CatalogID(); }
  std::string ID() const override { return id_; }
  Levels ReasoningLevels(const std::string& m) const override { return p_->ReasoningLevels(m); }
  bool StripModelPrefix() const override { return p_->StripModelPrefix(); }
  ProviderOptions Thinking(const std::string& l, const Levels& d) const override { return p_->Thinking(l, d); }

 private:
  ProviderPtr p_;
  std::string id_;
};

class Configured final : public Provider {
 public:
  Configured(std::string id, std::string catalog_id, BuildFunc build, ThinkingFunc thinking)
      : id_(std::move(id)), catalog_id_(std::move(catalog_id)), build_(std::move(build)), thinking_(std::move(thinking)) {}
  global::Result<llm::ModelPtr> Build(const std::string& m, const Config& c) const override { return build_(m, c); }
  std::string CatalogID() const override { return catalog_id_; }
  std::string ID() const override { return id_; }
  Levels ReasoningLevels(const std::string&) const override { return std::nullopt; }
  bool StripModelPrefix() const override { return true; }
  ProviderOptions Thinking(const std::string& l, const Levels& d) const override { return thinking_(l, d); }

 private:
  std::string id_, catalog_id_;
  BuildFunc build_;
  ThinkingFunc thinking_;
};

class DefaultOptionsModel final : public llm::LanguageModel {
 public:
  DefaultOptionsModel(llm::ModelPtr m, nlohmann::json defaults) : m_(std::move(m)), defaults_(std::move(defaults)) {}
  std::string ModelID() const override { return m_->ModelID(); }
  global::Result<llm::GenerateResult> Generate(const context::Context& c, const llm::CallOptions& o) const override {
    if (defaults_.empty()) return m_->Generate(c, o);
    return m_->Generate(c, Merged(o));
  }
  global::Result<llm::GenerateResult> Stream(const context::Context& c, const llm::CallOptions& o,
                                             const llm::StreamSink& sink) const override {
    if (defaults_.empty()) return m_->Stream(c, o, sink);
    return m_->Stream(c, Merged(o), sink);
  }

 private:
  llm::CallOptions Merged(const llm::CallOptions& o) const {
    llm::CallOptions out = o;
    out.provider_options = defaults_;
    if (o.provider_options.is_object()) {
      for (const auto& [k, v] : o.provider_options.items()) out.provider_options[k] = v;
    }
    return out;
  }

  llm::ModelPtr m_;
  nlohmann::json defaults_;
};

}  // namespace

global::Installed<State> InstallState() { return global::Installed<State>(StateSlot()); }

std::string NormalizeService(std::string_view service) {
  while (!service.empty() && std::isspace(static_cast<unsigned char>(service.front()))) service.remove_prefix(1);
  while (!service.empty() && std::isspace(static_cast<unsigned char>(service.back()))) service.remove_suffix(1);
  std::string out(service);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

void Register(ProviderPtr provider) {
  std::string id = NormalizeService(provider->ID());
  if (id.empty()) Die("aiproviders/registry: provider ID must not be empty");
  State& s = S();
  std::unique_lock lock(s.mu);
  if (s.by_id.contains(id)) Die(global::Sprintf("aiproviders/registry: duplicate provider %q", id));
  auto entry = std::make_shared<Registered>(std::move(provider), id);
  s.by_id[id] = entry;
  s.order.push_back(entry);
}

ProviderPtr Lookup(std::string_view service) {
  std::string id = NormalizeService(service);
  State& s = S();
  std::shared_lock lock(s.mu);
  auto it = s.by_id.find(id);
  return it == s.by_id.end() ? nullptr : it->second;
}

std::vector<ProviderPtr> All() {
  State& s = S();
  std::shared_lock lock(s.mu);
  return s.order;
}

bool Unregister(std::string_view service) {
  std::string id = NormalizeService(service);
  State& s = S();
  std::unique_lock lock(s.mu);
  if (s.by_id.erase(id) == 0) return false;
  auto it = std::find_if(s.order.begin(), s.order.end(), [&](const ProviderPtr& p) { return p->ID() == id; });
  if (it != s.order.end()) s.order.erase(it);
  return true;
}

std::string APIKey(const Config& config) { return ConfigText(config, "apiKey"); }
std::string BaseURL(const Config& config) { return ConfigText(config, "baseURL"); }

ratelimit::Client ClientFor(const std::string& id, const Config& config) {
  if (BaseURL(config).empty()) return ratelimit::HTTPClient("ai/" + id);
  return ratelimit::HTTPClientWithOptions("ai/" + id, {.timeout = std::chrono::milliseconds(0),
                                                       .public_addresses_only = true});
}

std::string EndpointOverride(std::string_view service) {
  State& s = S();
  std::lock_guard lock(s.endpoints_mu);
  auto it = s.endpoints.find(NormalizeService(service));
  return it == s.endpoints.end() ? std::string() : it->second;
}

void SetEndpointOverride(std::string_view service, std::string base_url) {
  State& s = S();
  std::lock_guard lock(s.endpoints_mu);
  if (base_url.empty()) {
    s.endpoints.erase(NormalizeService(service));
  } else {
    s.endpoints[NormalizeService(service)] = std::move(base_url);
  }
}

llm::ModelPtr WithDefaults(llm::ModelPtr model, nlohmann::json defaults) {
  return std::make_shared<DefaultOptionsModel>(std::move(model), std::move(defaults));
}

ProviderOptions EffortThinking(const std::string& level, const Levels& declared) {
  bool known = level == "low" || level == "medium" || level == "high";
  if (!known && declared) known = std::find(declared->begin(), declared->end(), level) != declared->end();
  if (!known) return std::nullopt;
  return nlohmann::json{{"reasoning_effort", level}};
}

std::optional<int> BudgetThinking(const std::string& level, const Levels& declared,
                                  const std::map<std::string, int>& budgets) {
  if (auto it = budgets.find(level); it != budgets.end()) return it->second;
  if (!declared) return std::nullopt;
  auto pos = std::find(declared->begin(), declared->end(), level);
  if (pos == declared->end()) return std::nullopt;
  const std::size_t i = static_cast<std::size_t>(pos - declared->begin());
  const std::size_t n = declared->size();
  static const char* const kLadder[] = {"low", "medium", "high"};
  const char* rung = n <= 1 ? "high" : kLadder[std::min<std::size_t>(2, i * 2 / (n - 1))];
  if (auto it = budgets.find(rung); it != budgets.end()) return it->second;
  return std::nullopt;
}

ProviderPtr EffortProvider(std::string id, BuildFunc build) {
  std::string catalog = id;
  return std::make_shared<Configured>(std::move(id), std::move(catalog), std::move(build), EffortThinking);
}

ProviderPtr BudgetProvider(std::string id, std::string catalog_id, BuildFunc build, std::map<std::string, int> budgets,
                           std::function<nlohmann::json(int)> wrap) {
  auto thinking = [budgets = std::move(budgets), wrap = std::move(wrap)](const std::string& level,
                                                                          const Levels& declared) -> ProviderOptions {
    auto b = BudgetThinking(level, declared, budgets);
    if (!b) return std::nullopt;
    return wrap(*b);
  };
  return std::make_shared<Configured>(std::move(id), std::move(catalog_id), std::move(build), std::move(thinking));
}

ProviderPtr CompatProvider(std::string id, std::string catalog_id, std::string default_base_url,
                           nlohmann::json defaults) {
  auto build = [id, default_base_url, defaults](const std::string& model_id,
                                                const Config& config) -> global::Result<llm::ModelPtr> {
    std::string base = BaseURL(config);
    if (base.empty()) base = default_base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    llm::ModelPtr m = llm::NewOpenAIChat({.model_id = model_id,
                                          .token = APIKey(config),
                                          .base_url = base,
                                          .provider_id = id,
                                          .http = ClientFor(id, config)});
    if (!defaults.empty()) m = WithDefaults(std::move(m), defaults);
    return m;
  };
  return std::make_shared<Configured>(std::move(id), std::move(catalog_id), std::move(build), EffortThinking);
}

}  // namespace aiproviders::registry
