#include "datasrc/builtin/ai/sources.hpp"

#include "copilotruntime/runtime.hpp"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "aiproviders/catalog/catalog.hpp"
#include "aiproviders/providers/github_copilot/github_copilot.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/rec.hpp"
#include "global/slot.hpp"
#include "httpclient/client.hpp"
#include "datasrc/internal/log.hpp"

namespace datasrc::builtin::ai {
namespace {

using aiproviders::catalog::GetModelsResponse;
using aiproviders::catalog::ModelInfo;
using core::ConfigField;
using core::Response;

enum class Listing { kCatalog, kCopilot, kCopilotCli, kDeepSeek, kOllama };

struct Member {
  std::string service;
  std::string name;
  std::string description;
  std::string credential;  // "" for none
  std::string missing;     // the error when the credential is missing
  double rps;
  std::int64_t burst;
  std::string scope;
  Listing listing;
  std::string catalog;  // catalogue provider key
};

constexpr const char* kDeepSeekBase = "https://api.deepseek.com";
constexpr const char* kOllamaBase = "http://localhost:11434";

const std::vector<Member>& Members() {
  static const std::vector<Member> m = {
      {"openai", "OpenAI", "GPT models", "apiKey", "apiKey is required for OpenAI", 1, 5, "apikey", Listing::kCatalog,
       "openai"},
      {"github_copilot", "GitHub Copilot", "Copilot chat models", "token", "token is required for GitHub Copilot", 1, 5,
       "apikey", Listing::kCopilot, "github_copilot"},
      {"github_copilot_cli", "GitHub Copilot CLI", "The Copilot CLI agent", "token",
       "token is required for GitHub Copilot CLI", 1, 5, "apikey", Listing::kCopilotCli, ""},
      {"anthropic", "Anthropic", "Claude models", "apiKey", "apiKey is required for Anthropic", 50.0 / 60.0, 3,
       "apikey", Listing::kCatalog, "anthropic"},
      {"google_gemini", "Google Gemini", "Gemini models", "apiKey", "apiKey is required for Gemini", 0.25, 2, "apikey",
       Listing::kCatalog, "gemini"},
      {"groq", "Groq", "Models on Groq", "apiKey", "apiKey is required for Groq", 0.5, 3, "apikey", Listing::kCatalog,
       "groq"},
      {"deepseek", "DeepSeek", "DeepSeek models", "apiKey", "apiKey is required for DeepSeek", 1, 5, "apikey",
       Listing::kDeepSeek, ""},
      {"mistral", "Mistral", "Mistral models", "apiKey", "apiKey is required for Mistral", 1, 5, "apikey",
       Listing::kCatalog, "mistral"},
      {"minimax", "MiniMax", "MiniMax models", "apiKey", "apiKey is required for MiniMax", 0.5, 3, "apikey",
       Listing::kCatalog, "minimax"},
      {"ollama", "Ollama", "Local models", "", "", 2, 10, "ip", Listing::kOllama, ""},
      {"zai", "Z.ai", "GLM models", "apiKey", "apiKey is required for Z.ai", 1, 5, "apikey", Listing::kCatalog, "zai"},
  };
  return m;
}

const Member* Find(const std::string& service) {
  for (const Member& m : Members()) {
    if (m.service == service) return &m;
  }
  return nullptr;
}

ConfigField Secret(std::string name, std::string label, std::string placeholder, std::string description) {
  return {.Name = std::move(name), .Label = std::move(label), .Type = "password", .Required = true, .Encrypt = true,
          .Mask = true, .Placeholder = std::move(placeholder), .Description = std::move(description)};
}

std::vector<ConfigField> FieldsOf(const std::string& service) {
  if (service == "openai") {
    return {Secret("apiKey", "API Key", "sk-...", "OpenAI API key from [platform.openai.com](https://platform.openai.com/api-keys)")};
  }
  if (service == "deepseek") {
    return {Secret("apiKey", "API Key", "sk-...", "DeepSeek API key from [platform.deepseek.com](https://platform.deepseek.com/api_keys)")};
  }
  if (service == "zai") {
    return {Secret("apiKey", "API Key", "...", "Z.ai API key from the [API Keys management page](https://z.ai/manage-apikey/apikey-list)"),
            {.Name = "baseURL", .Label = "API Endpoint", .Type = "select",
             .Description = "Endpoint depends on your plan. Pay-as-you-go keys bill per token on the default endpoint; "
                            "**GLM Coding Plan subscriptions must select the Coding Plan endpoint** — coding keys on the "
                            "pay-as-you-go endpoint burn pay-per-token balance instead of plan quota.",
             .DefaultOption = "https://api.z.ai/api/paas/v4",
             .Options = {{"https://api.z.ai/api/paas/v4", "Pay-as-you-go (default)"},
                         {"https://api.z.ai/api/coding/paas/v4", "GLM Coding Plan"}}}};
  }
  if (service == "anthropic") {
    return {Secret("apiKey", "API Key", "sk-ant-...", "Anthropic API key from [console.anthropic.com](https://console.anthropic.com/settings/keys)")};
  }
  if (service == "google_gemini") {
    return {Secret("apiKey", "API Key", "Your Gemini API key",
                   "API key from Google AI Studio (free tier available at [aistudio.google.com](https://aistudio.google.com/apikey))")};
  }
  if (service == "groq") {
    return {Secret("apiKey", "API Key", "gsk_...", "Groq API key from [console.groq.com](https://console.groq.com/keys)")};
  }
  if (service == "mistral") {
    return {Secret("apiKey", "API Key", "...", "Mistral API key from [console.mistral.ai](https://console.mistral.ai/api-keys)")};
  }
  if (service == "minimax") {
    return {Secret("apiKey", "API Key", "eyJhbGciOi...", "MiniMax API key from [platform.minimax.io](https://platform.minimax.io/user-center/basic-information/interface-key)")};
  }
  if (service == "github_copilot") {
    return {Secret("token", "GitHub Token", "gho_... (`gh auth token`)",
                   "GitHub **OAuth** token with Copilot access — run `gh auth login`, then `gh auth token` "
                   "([details](https://docs.github.com/en/copilot)). Personal Access Tokens are rejected by the Copilot API."),
            {.Name = "baseURL", .Label = "Base URL", .Type = "text",
             .Description = "Override the API endpoint (Copilot Enterprise serves a per-subscription host; also "
                            "proxies/gateways). Default: `https://api.githubcopilot.com`"}};
  }
  if (service == "github_copilot_cli") {
    return {Secret("token", "GitHub Token", "ghp_... / github_pat_... / gho_...",
                   "GitHub token with Copilot access — the Copilot CLI handles authentication and model access for your "
                   "plan (Business/Enterprise included). [Create one](https://github.com/settings/tokens)"),
            {.Name = "baseURL", .Label = "CLI Path", .Type = "text",
             .Description = "Override the bundled Copilot CLI binary path (advanced). Leave empty to use the version "
                            "bundled with Terminal."}};
  }
  if (service == "ollama") {
    return {{.Name = "baseURL", .Label = "Base URL", .Type = "string", .Placeholder = kOllamaBase,
             .Description = "Base URL of your local Ollama instance. Leave empty to use the default "
                            "`http://localhost:11434`."}};
  }
  return {};
}

std::string ConfigText(const core::Connection& conn, const char* key) {
  const auto& cfg = conn.Configuration;
  if (!cfg.is_object()) return "";
  auto it = cfg.find(key);
  return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Response Models(std::vector<ModelInfo> models, std::optional<std::int64_t> cache_for = std::nullopt) {
  GetModelsResponse list{.Models = std::move(models)};
  for (auto& m : list.Models) {
    if (!m.SupportsReasoning) m.SupportsReasoning = false;  // always present
  }
  auto data = json::Parse(rec::ToJSON(list));
  Response r{.Result = true, .Data = data.ok() ? std::move(*data) : json::Value()};
  if (cache_for) {
    r.CacheForSeconds = *cache_for;
    r.CacheFor = std::chrono::seconds(*cache_for);
  }
  return r;
}

std::vector<ModelInfo> CatalogList(const std::string& provider) {
  std::vector<ModelInfo> out;
  for (const auto& spec : aiproviders::catalog::GetForProvider(provider)) {
    out.push_back(aiproviders::catalog::ToModelInfo(spec));
  }
  return out;
}

}  // namespace

struct CliState {
  std::mutex mu;  // guards factory
  CopilotCliFactory factory;
};

namespace {

CopilotCliFactory CliFactory() {
  CliState& s = global::SlotOf<CliState>().Get();
  std::lock_guard lock(s.mu);
  return s.factory;
}

class Source final : public core::DataSource, public core::RuntimeHandleProvider {
 public:
  Source(const Member& m, core::Connection conn, std::shared_ptr<CopilotCliClient> cli,
         std::shared_ptr<datasrc::ratelimit::RateLimiter> limiter)
      : m_(m),
        conn_(std::move(conn)),
        cli_(std::move(cli)),
        enforcer_(std::move(limiter), m.service,
                  datasrc::ratelimit::SanitizeLimits(
                      m.service, {{.Command = "getModels", .Scope = {m.scope}, .RPS = m.rps, .Burst = m.burst, .Cost = 1},
                                  {.Command = "*", .Scope = {m.scope}, .RPS = m.rps, .Burst = m.burst, .Cost = 1}})) {}

  std::vector<ConfigField> GetConfigFields() override { return FieldsOf(m_.service); }
  global::Result<std::vector<std::string>> GetFeatures() override { return std::vector<std::string>{"getModels"}; }

  Response HandleCommand(const context::Context&, const core::Command& cmd) override {
    std::string key = m_.credential.empty() ? "" : ConfigText(conn_, m_.credential.c_str());
    auto ids = datasrc::ratelimit::NewIdentityGetter(conn_.ID, key);
    if (global::Error err = enforcer_.EnforceCommand(context::Background(), cmd.Name, ids)) {
      return pluginmgr::types::FailureResponse(global::Sprintf("rate limit exceeded: %v", err));
    }
    if (cmd.Name != "getModels") return pluginmgr::types::FailureResponse("unknown command: " + cmd.Name);
    switch (m_.listing) {
      case Listing::kCatalog: return Models(CatalogList(m_.catalog));
      case Listing::kCopilot: return Copilot();
      case Listing::kCopilotCli: return CopilotCli();
      case Listing::kDeepSeek: return DeepSeek();
      case Listing::kOllama: return Ollama();
    }
    return pluginmgr::types::FailureResponse("unknown command: " + cmd.Name);
  }

  global::Error Shutdown() override { return cli_ ? cli_->Stop() : global::Error(); }

  core::RuntimeHandles GetRuntimeHandles() override {
    core::RuntimeHandles h;
    if (cli_) h["__sdkClient"] = cli_;
    return h;
  }

 private:
  Response Copilot() {
    namespace gc = aiproviders::providers::github_copilot;
    auto live = gc::ListModels(context::Background(), conn_.Configuration);
    if (!live.ok()) {
      if (const auto* ae = live.error().As<gc::AuthError>()) {
        return pluginmgr::types::FailureResponse(
            "GitHub Copilot requires an OAuth token — run `gh auth login` and use `gh auth token`. Personal Access "
            "Tokens are rejected by the Copilot API. (" + ae->Text() + ")");
      }
      ::logging::PackageLogger<"datasrc/github_copilot">().Warnf(
          "live model list unavailable (%v); falling back to catalog", live.error());
      return Models(CatalogList("github_copilot"));
    }
    std::map<std::string, ModelInfo> index;
    for (auto& info : CatalogList("github_copilot")) {
      std::string id = info.Name;
      if (id.starts_with("github_copilot/")) id = id.substr(15);
      index.emplace(id, std::move(info));
    }
    std::vector<ModelInfo> out;
    for (const auto& m : *live) {
      auto it = index.find(m.ID);
      ModelInfo info = it != index.end() ? it->second : ModelInfo{};
      info.Name = m.ID;
      info.DisplayName = m.Name;
      info.SupportsReasoning = m.Reasoning;
      out.push_back(std::move(info));
    }
    return Models(std::move(out), 3600);
  }

  Response CopilotCli() {
    auto models = cli_->ListModels(context::Background());
    if (!models.ok()) return pluginmgr::types::FailureResponse(global::Sprintf("failed to list Copilot models: %v", models.error()));
    std::vector<ModelInfo> out;
    for (const auto& m : *models) {
      if (m.PolicyState && *m.PolicyState == "disabled") continue;
      out.push_back({.Name = m.ID, .DisplayName = m.DisplayName.empty() ? m.ID : m.DisplayName,
                     .SupportsReasoning = !m.ReasoningEfforts.empty()});
    }
    return Models(std::move(out), 3600);
  }

  Response DeepSeek() {
    std::string key = ConfigText(conn_, "apiKey");
    if (key.empty()) return pluginmgr::types::FailureResponse("apiKey is required");
    std::string base = aiproviders::registry::EndpointOverride("deepseek");
    if (base.empty()) base = kDeepSeekBase;
    auto client = httpclient::NewHTTPClient({httpclient::WithBeforeRequestHook([key](httpclient::HTTPRequest& r) {
      r.headers.Set("Authorization", "Bearer " + key);
      return global::Error();
    })});
    nlohmann::json body;
    httpclient::HTTPResponse res;
    if (global::Error err = client.Get(base + "/v1/models", body, &res)) {
      if (res.status_code == 0) {
        return pluginmgr::types::FailureResponse(global::Sprintf("failed to fetch models from DeepSeek: %v", err));
      }
      return pluginmgr::types::FailureResponse(global::Sprintf("DeepSeek models API returned %s", res.status));
    }
    std::vector<ModelInfo> out;
    if (body.is_object() && body.contains("data") && body["data"].is_array()) {
      for (const auto& e : body["data"]) {
        if (e.is_object() && e.contains("id") && e["id"].is_string()) {
          out.push_back({.Name = e["id"], .DisplayName = e["id"]});
        }
      }
    }
    if (out.empty()) return pluginmgr::types::FailureResponse("no models returned from DeepSeek API");
    return Models(std::move(out));
  }

  Response Ollama() {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(10));
    std::string base = ConfigText(conn_, "baseURL");
    while (!base.empty() && base.back() == '/') base.pop_back();
    // A base URL of the connection is the user's choice: internal addresses
    // only where the administrator lists them.
    const bool chosen = !base.empty();
    if (base.empty()) base = kOllamaBase;
    httpclient::HTTPRequest req{.method = "GET", .url = base + "/api/tags"};
    req.should_abort = [ctx] { return ctx.IsDone(); };
    req.timeout = std::chrono::seconds(10);
    auto res = httpclient::StdHTTPClient({.timeout = std::chrono::seconds(30), .public_addresses_only = chosen})
                   .Send(std::move(req));
    cancel();
    if (!res.ok()) {
      return pluginmgr::types::FailureResponse(global::Sprintf("Ollama not reachable at %s: %v", base, res.error()));
    }
    auto body = nlohmann::json::parse(res->body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return pluginmgr::types::FailureResponse("failed to parse Ollama response: malformed JSON");
    }
    std::vector<ModelInfo> out;
    if (body.contains("models") && body["models"].is_array()) {
      for (const auto& e : body["models"]) {
        if (e.is_object() && e.contains("name") && e["name"].is_string()) {
          out.push_back({.Name = e["name"], .DisplayName = e["name"]});
        }
      }
    }
    return Models(std::move(out));
  }

  const Member& m_;
  core::Connection conn_;
  std::shared_ptr<CopilotCliClient> cli_;
  datasrc::ratelimit::CommandRateLimitEnforcer enforcer_;
};

}  // namespace

global::Installed<CliState> InstallCliState() { return global::Install<CliState>(); }

void SetCopilotCliFactory(CopilotCliFactory f) {
  CliState& s = global::SlotOf<CliState>().Get();
  std::lock_guard lock(s.mu);
  s.factory = std::move(f);
}

global::Result<core::DataSourcePtr> NewDataSource(const std::string& service, const core::Connection& stored,
                                                  const std::shared_ptr<datasrc::ratelimit::RateLimiter>& limiter) {
  const Member* m = Find(service);
  if (m == nullptr) return global::Errorf("unknown AI service: %s", service);
  core::Connection conn = stored;
  conn.SetConfigFields(FieldsOf(service));
  if (!m->credential.empty() && ConfigText(conn, m->credential.c_str()).empty()) {
    return global::Error::New(m->missing);
  }
  std::shared_ptr<CopilotCliClient> cli;
  if (m->listing == Listing::kCopilotCli) {
    CopilotCliFactory make = CliFactory();
    if (!make) {
      return global::Errorf("failed to start Copilot CLI runtime: %w",
                            global::Error::New("Copilot CLI client is not available"));
    }
    cli = make(ConfigText(conn, "token"));
    auto [ctx, cancel] = context::WithTimeout(context::Background(), kCliStartTimeout);
    global::Error err = cli->Start(ctx);
    cancel();
    if (err) return global::Errorf("failed to start Copilot CLI runtime: %w", err);
  }
  return core::DataSourcePtr(std::make_shared<Source>(*m, std::move(conn), std::move(cli), limiter));
}

void RegisterSources(core::Registry& registry, const std::shared_ptr<datasrc::ratelimit::RateLimiter>& limiter) {
  // The Copilot CLI connection's turns run through its runtime.
  copilotruntime::Register();
  for (const Member& m : Members()) {
    std::string service = m.service;
    registry.RegisterBuiltIn(
        service, [service, limiter](const core::Connection& c) { return NewDataSource(service, c, limiter); },
        [service] { return FieldsOf(service); },
        {.Service = service, .Name = m.name, .Description = m.description, .Category = "ai"});
  }
}

}  // namespace datasrc::builtin::ai
