#pragma once
// The GitHub Copilot chat service: the user's GitHub token is exchanged for
// a short-lived API token (cached until 300 s before it expires), every
// request carries the editor identification headers, and the account's
// models are listed.

#include <mutex>
#include <string>
#include <vector>

#include "aiproviders/registry/registry.hpp"
#include "clk/clock.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "httpclient/client.hpp"

namespace aiproviders::providers::github_copilot {

/// One model the account may pick.
struct CopilotModel {
  std::string ID;
  std::string Name;
  bool Reasoning = false;
  bool ToolCalls = false;
};

/// The model list refused the credential (HTTP 400, 401 or 403). Found in
/// an error's chain with `As<AuthError>()`.
struct AuthError {
  int Status = 0;
  std::string Body;
  /// "github_copilot: API rejected the credential (HTTP %d): %.300s"
  std::string Text() const;
};

/// The public chat API and token exchange; "baseURL" and "__exchangeURL"
/// of the configuration override them.
inline constexpr const char* kChatBaseURL = "https://api.githubcopilot.com";
inline constexpr const char* kExchangeURL = "https://api.github.com/copilot_internal/v2/token";

/// Exchanges the GitHub token for API tokens and caches the last one.
/// Thread-safe: concurrent callers wait for one exchange.
class TokenSource {
 public:
  TokenSource(std::string pat, std::string url, const clk::Clock& clock = clk::Default());
  global::Result<std::string> Token(const context::Context& c);

 private:
  struct Attempt {
    std::string token;
    clk::TimePoint expiry;
    int status = 0;
  };
  global::Result<Attempt> Try(const context::Context& c, httpclient::HTTPRequest& req, const std::string& auth);

  std::string pat_;
  std::string url_;
  const clk::Clock& clock_;
  httpclient::StdHTTPClient client_;
  std::mutex mu_;
  std::string bearer_;
  clk::TimePoint refresh_{};
};

/// The models of the account, in the service's order, without those the
/// picker hides or the policy disables.
global::Result<std::vector<CopilotModel>> ListModels(const context::Context& c, const registry::Config& config,
                                                     const clk::Clock& clock = clk::Default());

void Register();

}  // namespace aiproviders::providers::github_copilot
