#include <algorithm>

#include "aiproviders/providers/providers.hpp"
#include "aiproviders/registry/registry.hpp"
#include "llm/models.hpp"

namespace aiproviders::providers::zai {
namespace {

constexpr const char* kPublicBase = "https://api.z.ai/api/paas/v4";
// The service expects the identification of an OpenAI client library.
constexpr const char* kUserAgent = "OpenAI/JS 6.30.1";

class Impl final : public registry::Provider {
 public:
  global::Result<llm::ModelPtr> Build(const std::string& model_id, const registry::Config& config) const override {
    std::string base = registry::BaseURL(config);
    if (base.empty()) base = registry::EndpointOverride("zai");
    if (base.empty()) base = kPublicBase;
    while (!base.empty() && base.back() == '/') base.pop_back();
    httpclient::HTTPHeader headers;
    headers.Set("User-Agent", kUserAgent);
    auto model = llm::NewOpenAIChat({.model_id = model_id,
                                     .token = registry::APIKey(config),
                                     .base_url = base,
                                     .provider_id = "zai",
                                     .headers = headers,
                                     .http = registry::ClientFor("zai", config)});
    return registry::WithDefaults(std::move(model), {{"tool_stream", true}});
  }
  std::string CatalogID() const override { return "zai"; }
  std::string ID() const override { return "zai"; }
  registry::Levels ReasoningLevels(const std::string& model_id) const override {
    std::string id = model_id;
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    if (id.find("glm-5.3") != std::string::npos) return std::vector<std::string>{"low", "high", "max"};
    if (id.find("glm-5") != std::string::npos) return std::vector<std::string>{"low", "medium", "high", "xhigh", "max"};
    return std::nullopt;
  }
  bool StripModelPrefix() const override { return true; }
  registry::ProviderOptions Thinking(const std::string& level, const registry::Levels& declared) const override {
    if (level == "off") return nlohmann::json{{"thinking", {{"type", "disabled"}}}};
    bool known = level == "low" || level == "medium" || level == "high";
    if (!known && declared) known = std::find(declared->begin(), declared->end(), level) != declared->end();
    if (!known) return std::nullopt;
    return nlohmann::json{{"reasoning_effort", level}, {"thinking", {{"type", "enabled"}}}};
  }
};

}  // namespace

void Register() { registry::Register(std::make_shared<Impl>()); }

}  // namespace aiproviders::providers::zai
