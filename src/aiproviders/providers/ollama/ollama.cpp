#include "aiproviders/providers/providers.hpp"
#include "aiproviders/registry/registry.hpp"
#include "llm/models.hpp"

namespace aiproviders::providers::ollama {
namespace {

constexpr const char* kLocalBase = "http://localhost:11434";

class Impl final : public registry::Provider {
 public:
  global::Result<llm::ModelPtr> Build(const std::string& model_id, const registry::Config& config) const override {
    std::string base = registry::BaseURL(config);
    if (base.empty()) base = kLocalBase;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!base.ends_with("/v1")) base += "/v1";
    return llm::NewOpenAIChat(
        {.model_id = model_id, .base_url = base, .provider_id = "ollama", .http = registry::ClientFor("ollama", config)});
  }
  std::string CatalogID() const override { return "ollama_chat"; }
  std::string ID() const override { return "ollama"; }
  registry::Levels ReasoningLevels(const std::string&) const override { return std::nullopt; }
  bool StripModelPrefix() const override { return false; }
  registry::ProviderOptions Thinking(const std::string&, const registry::Levels&) const override {
    return std::nullopt;
  }
};

}  // namespace

void Register() { registry::Register(std::make_shared<Impl>()); }

}  // namespace aiproviders::providers::ollama
