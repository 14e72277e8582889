#include "aiproviders/providers/github_copilot/github_copilot.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "aiproviders/providers/providers.hpp"
#include "global/format.hpp"
#include "global/json.hpp"
#include "llm/models.hpp"

namespace aiproviders::providers::github_copilot {
namespace {

constexpr std::uint64_t kMaxTokenBody = 65536;
constexpr std::uint64_t kMaxModelsBody = std::uint64_t{4} << 20;
constexpr auto kPlainTimeout = std::chrono::seconds(30);
constexpr auto kRefreshMargin = std::chrono::seconds(300);
constexpr auto kPatLifetime = std::chrono::seconds(600);
constexpr auto kDefaultLifetime = std::chrono::seconds(1800);

const std::pair<const char*, const char*> kChatHeaders[] = {
    {"Editor-Version", "vscode/1.99.0"},
    {"Editor-Plugin-Version", "copilot-chat/1.0.0"},
    {"Copilot-Integration-Id", "vscode-chat"},
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Text(const registry::Config& config, const char* key) {
  if (!config.is_object()) return "";
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

global::Result<std::string> PatOf(const registry::Config& config) {
  std::string token = Text(config, "token");
  if (Trim(token).empty()) return global::Error::New("github_copilot: token (GitHub PAT with Copilot access) is required");
  return token;
}

std::string ExchangeURLFor(const registry::Config& config) {
  std::string url = Text(config, "__exchangeURL");
  return url.empty() ? kExchangeURL : url;
}

std::string BaseFor(const registry::Config& config) {
  std::string base = Text(config, "baseURL");
  if (base.empty()) base = kChatBaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

httpclient::HTTPRequest Bound(const context::Context& c, httpclient::HTTPRequest req) {
  req.should_abort = [c] { return c.IsDone(); };
  return req;
}

class Impl final : public registry::Provider {
 public:
  global::Result<llm::ModelPtr> Build(const std::string& model_id, const registry::Config& config) const override {
    auto pat = PatOf(config);
    if (!pat.ok()) return pat.error();
    auto source = std::make_shared<TokenSource>(*pat, ExchangeURLFor(config));
    httpclient::HTTPHeader headers;
    for (const auto& [k, v] : kChatHeaders) headers.Set(k, v);
    return llm::NewOpenAIChat(
        {.model_id = model_id,
         .token_source = [source](const context::Context& c) { return source->Token(c); },
         .base_url = BaseFor(config),
         .provider_id = "github_copilot",
         .headers = headers,
         .http = registry::ClientFor("github_copilot", config)});
  }
  std::string CatalogID() const override { return "github_copilot"; }
  std::string ID() const override { return "github_copilot"; }
  registry::Levels ReasoningLevels(const std::string&) const override { return std::nullopt; }
  bool StripModelPrefix() const override { return true; }
  registry::ProviderOptions Thinking(const std::string& level, const registry::Levels& declared) const override {
    return registry::EffortThinking(level, declared);
  }
};

}  // namespace

std::string AuthError::Text() const {
  return global::Sprintf("github_copilot: API rejected the credential (HTTP %d): %s", Status,
                         std::string(json::CutUTF8(Trim(Body), 300)));
}

TokenSource::TokenSource(std::string pat, std::string url, const clk::Clock& clock)
    : pat_(std::move(pat)),
      url_(std::move(url)),
      clock_(clock),
      // The connection may name the exchange URL: the user's choice.
      client_(httpclient::StdHTTPClient({.timeout = kPlainTimeout, .public_addresses_only = true})) {}

global::Result<TokenSource::Attempt> TokenSource::Try(const context::Context& c, httpclient::HTTPRequest& req,
                                                      const std::string& auth) {
  req.headers.Set("Authorization", auth);
  auto res = client_.Send(Bound(c, req));
  if (!res.ok()) {
    if (res.error().Is(httpclient::kErrResponseTooLarge)) {
      return global::Errorf("github_copilot: read token response: %w", res.error());
    }
    return global::Errorf("github_copilot: token exchange: %w", res.error());
  }
  Attempt a{.status = res->status_code};
  if (res->status_code != 200) return a;
  auto body = nlohmann::json::parse(res->body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return global::Error::New("github_copilot: parse token response: malformed JSON");
  }
  auto tok = body.find("token");
  if (tok != body.end() && !tok->is_string()) {
    return global::Error::New("github_copilot: parse token response: \"token\" is not a string");
  }
  a.token = tok != body.end() ? tok->get<std::string>() : "";
  if (a.token.empty()) return global::Error::New("github_copilot: token response carries no token");
  std::int64_t exp = body.contains("expires_at") && body["expires_at"].is_number_integer()
                         ? body["expires_at"].get<std::int64_t>()
                         : 0;
  a.expiry = exp > 0 ? clk::FromUnix(exp) : clock_.Now() + kDefaultLifetime;
  return a;
}

global::Result<std::string> TokenSource::Token(const context::Context& c) {
  std::lock_guard lock(mu_);
  if (!bearer_.empty() && clock_.Now() < refresh_) return bearer_;
  httpclient::HTTPRequest req{.method = "GET", .url = url_, .max_response_bytes = kMaxTokenBody};
  req.headers.Set("Accept", "application/json");
  req.headers.Set("Editor-Version", "vscode/1.99.0");
  req.headers.Set("Editor-Plugin-Version", "copilot-chat/1.0.0");
  bool not_found = false;
  global::Error noted;
  for (const std::string& auth : {"token " + pat_, "Bearer " + pat_}) {
    auto a = Try(c, req, auth);
    if (!a.ok()) return a.error();
    switch (a->status) {
      case 200:
        bearer_ = a->token;
        refresh_ = a->expiry - kRefreshMargin;
        return bearer_;
      case 404: not_found = true; break;
      case 401:
      case 403: break;
      default: noted = global::Errorf("github_copilot: token exchange failed: HTTP %d", a->status);
    }
  }
  if (not_found) {
    // No exchange for this kind of token: the GitHub token is the API token.
    bearer_ = pat_;
    refresh_ = clock_.Now() + kPatLifetime;
    return bearer_;
  }
  if (noted) return noted;
  return global::Error::New("github_copilot: GitHub token rejected — the PAT needs Copilot access");
}

global::Result<std::vector<CopilotModel>> ListModels(const context::Context& c, const registry::Config& config,
                                                     const clk::Clock& clock) {
  auto pat = PatOf(config);
  if (!pat.ok()) return pat.error();
  TokenSource source(*pat, ExchangeURLFor(config), clock);
  auto token = source.Token(c);
  if (!token.ok()) return token.error();
  httpclient::HTTPRequest req{.method = "GET", .url = BaseFor(config) + "/models", .max_response_bytes = kMaxModelsBody};
  req.headers.Set("Authorization", "Bearer " + *token);
  req.headers.Set("Accept", "application/json");
  for (const auto& [k, v] : kChatHeaders) req.headers.Set(k, v);
  // The base URL may be the connection's: the user's choice.
  auto res = httpclient::StdHTTPClient({.timeout = kPlainTimeout, .public_addresses_only = true})
                 .Send(Bound(c, std::move(req)));
  if (!res.ok()) {
    if (res.error().Is(httpclient::kErrResponseTooLarge)) {
      return global::Errorf("github_copilot: read models response: %w", res.error());
    }
    return global::Errorf("github_copilot: models fetch: %w", res.error());
  }
  int status = res->status_code;
  if (status == 400 || status == 401 || status == 403) {
    AuthError ae{.Status = status, .Body = res->body};
    return global::Error::WithPayload(ae.Text(), ae);
  }
  if (status != 200) {
    return global::Errorf("github_copilot: models fetch failed: HTTP %d: %s", status,
                          std::string(json::CutUTF8(Trim(res->body), 200)));
  }
  auto body = nlohmann::json::parse(res->body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return global::Error::New("github_copilot: parse models response: malformed JSON");
  }
  std::vector<CopilotModel> out;
  const auto& data = body["data"];
  if (!data.is_array()) return out;
  auto str = [](const nlohmann::json& j, const char* k) {
    return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
  };
  auto flag = [](const nlohmann::json& j, const char* k) {
    return j.is_object() && j.contains(k) && j[k].is_boolean() && j[k].get<bool>();
  };
  for (const auto& m : data) {
    std::string id = str(m, "id");
    if (id.empty()) continue;
    if (m.contains("model_picker_enabled") && m["model_picker_enabled"].is_boolean() &&
        !m["model_picker_enabled"].get<bool>()) {
      continue;
    }
    if (m.contains("policy") && str(m["policy"], "state") == "disabled") continue;
    const nlohmann::json& caps = m.contains("model_capabilities") ? m["model_capabilities"] : nlohmann::json();
    const nlohmann::json& supports = caps.is_object() && caps.contains("supports") ? caps["supports"] : nlohmann::json();
    std::string name = str(m, "name");
    out.push_back({.ID = id, .Name = name.empty() ? id : name, .Reasoning = flag(supports, "reasoning"),
                   .ToolCalls = flag(supports, "tool_calls")});
  }
  return out;
}

void Register() { registry::Register(std::make_shared<Impl>()); }

}  // namespace aiproviders::providers::github_copilot
