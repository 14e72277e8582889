#include "datasrc/builtin/ai/aiplugin.hpp"

#include "datasrc/internal/log.hpp"
#include "datasrc/manager.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "pluginmgr/artifacts/artifacts.hpp"

namespace datasrc::builtin::ai {
namespace {

using aiproviders::AIProviderDescriptor;

class DescriptorSource final : public core::DataSource {
 public:
  DescriptorSource(AIProviderDescriptor d, core::Connection conn,
                   std::shared_ptr<datasrc::ratelimit::RateLimiter> limiter)
      : d_(std::move(d)),
        conn_(std::move(conn)),
        enforcer_(std::move(limiter), d_.Service,
                  datasrc::ratelimit::SanitizeLimits(
                      d_.Service, {{.Command = "getModels", .Scope = {"apikey"}, .RPS = 1, .Burst = 5}})) {}

  std::vector<core::ConfigField> GetConfigFields() override { return DescriptorConfigFields(d_); }
  global::Result<std::vector<std::string>> GetFeatures() override { return std::vector<std::string>{"getModels"}; }
  core::Response HandleCommand(const context::Context&, const core::Command& cmd) override {
    const auto& cfg = conn_.Configuration;
    std::string key = cfg.is_object() && cfg.contains("apiKey") && cfg["apiKey"].is_string() ? cfg["apiKey"].get<std::string>() : "";
    auto ids = datasrc::ratelimit::NewIdentityGetter(conn_.ID, key);
    if (global::Error err = enforcer_.EnforceCommand(context::Background(), cmd.Name, ids)) {
      return pluginmgr::types::FailureResponse(global::Sprintf("rate limit exceeded: %v", err));
    }
    if (cmd.Name != "getModels") return pluginmgr::types::FailureResponse("unknown command: " + cmd.Name);
    auto models = aiproviders::DescriptorModels(d_);
    if (!models.ok()) return pluginmgr::types::FailureResponse(models.error().Text());
    aiproviders::catalog::GetModelsResponse list{.Models = std::move(*models)};
    auto data = json::Parse(rec::ToJSON(list));
    return {.Result = true, .Data = data.ok() ? std::move(*data) : json::Value{{"models", json::Value::array()}}};
  }
  global::Error Shutdown() override { return {}; }

 private:
  AIProviderDescriptor d_;
  core::Connection conn_;
  datasrc::ratelimit::CommandRateLimitEnforcer enforcer_;
};

global::Error ApplyArtifact(const context::Context&, std::uint64_t, const std::string& path) {
  auto d = aiproviders::ApplyProviderDescriptorZip(path);
  if (!d.ok()) return d.error();
  auto m = Manager();
  if (!m) return global::Error::New("datasrc manager not initialized");
  RegisterDescriptorDataSource(m->Registry(), *d, m->RateLimiter());
  Log().Infof("ai_provider %q registered (service %q, %s)", d->Name, d->Service, d->BaseURL);
  return {};
}

}  // namespace

std::vector<core::ConfigField> DescriptorConfigFields(const AIProviderDescriptor& d) {
  return {{.Name = "apiKey", .Label = "API Key", .Type = "password", .Required = true, .Encrypt = true, .Mask = true,
           .Placeholder = "sk-...", .Description = global::Sprintf("%s API key", d.Name)},
          {.Name = "baseURL", .Label = "Base URL", .Type = "text",
           .Description = global::Sprintf("Override the endpoint (proxy, self-hosted mirror). Default: `%s`", d.BaseURL)}};
}

global::Result<core::DataSourcePtr> NewDescriptorSource(const AIProviderDescriptor& d, const core::Connection& stored,
                                                        std::shared_ptr<datasrc::ratelimit::RateLimiter> limiter) {
  core::Connection conn = stored;
  conn.SetConfigFields(DescriptorConfigFields(d));
  const auto& cfg = conn.Configuration;
  if (!cfg.is_object() || !cfg.contains("apiKey") || !cfg["apiKey"].is_string() ||
      cfg["apiKey"].get<std::string>().empty()) {
    return global::Errorf("apiKey is required for %s", d.Name);
  }
  return core::DataSourcePtr(std::make_shared<DescriptorSource>(d, std::move(conn), std::move(limiter)));
}

void RegisterDescriptorDataSource(core::Registry& registry, const AIProviderDescriptor& d,
                                  std::shared_ptr<datasrc::ratelimit::RateLimiter> limiter) {
  registry.RegisterBuiltIn(
      d.Service, [d, limiter](const core::Connection& c) { return NewDescriptorSource(d, c, limiter); },
      [d] { return DescriptorConfigFields(d); },
      {.Service = d.Service, .Name = d.Name,
       .Description = global::Sprintf("OpenAI-compatible models served by %s", d.Name), .Category = "ai"});
}

global::Error LoadProviderDataSources(core::Registry& registry,
                                      std::shared_ptr<datasrc::ratelimit::RateLimiter> limiter) {
  auto restored = aiproviders::RestoreProviderDescriptors();
  if (!restored.ok()) {
    Log().Errorf("restore ai_provider descriptors: %v", restored.error());
    return {};
  }
  for (const auto& d : *restored) RegisterDescriptorDataSource(registry, d, limiter);
  if (!restored->empty()) Log().Infof("restored %d ai_provider descriptor(s)", restored->size());
  return {};
}

global::Error RegisterAIProviderArtifactCategory() {
  return pluginmgr::RegisterDataArtifact(
      "ai_provider", "datasrc", ApplyArtifact,
      {pluginmgr::WithDataArtifactValidator(aiproviders::ValidateProviderArtifactZip)});
}

}  // namespace datasrc::builtin::ai
