#pragma once
// The http_fetch tool: one HTTP request to an absolute http(s) URL, its
// status and at most 1 MiB of its body. URLs on the administrator's allow
// list run without asking; others need the user's approval for the call,
// and the tool refuses them itself when the call was not approved.
//
//   auto fetch = tools::NewHTTPFetchTool(tools::SplitAllowedURLs(setting), std::chrono::seconds(30));
//   registry.Register(fetch);
//
// Every hop goes out in the one normal form of httpclient::NormalizeURL,
// which is also the form matched against the list, and every connect, on
// every hop, passes the outbound address policy.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agentcore/agentcore.hpp"
#include "apps/agents/tools/tools.hpp"
#include "httpclient/client.hpp"

namespace agents::tools {

/// Bytes of a body the tool returns; one more is read to tell a longer body.
inline constexpr std::size_t kFetchBodyCap = 1048576;
/// Requests of one call (the first and its redirects) before it stops.
inline constexpr int kFetchMaxChain = 5;

/// One pattern of the allow list.
struct AllowedURL {
  std::string scheme;  // lower case
  std::string host;    // lower case, with ":port" when given
  std::string path;    // cleaned, lower case, never empty
  bool isWildcard = false;
};

/// The setting's text split at commas, pieces trimmed, empty ones dropped.
std::vector<std::string> SplitAllowedURLs(std::string_view text);
/// The patterns in order; unreadable entries are skipped.
std::vector<AllowedURL> ParseAllowedURLs(const std::vector<std::string>& entries);
/// Whether `url` matches one of the patterns (scheme, host and path; query
/// and fragment play no part). A URL without a normal form matches nothing.
bool IsAllowedURL(const std::vector<AllowedURL>& allowed, std::string_view url);

/// The decision on redirect number `number` (1 for the first) of a call
/// that began at `origin` (on the list when `allowlisted`) towards `target`:
/// none to follow it. A target on the list is followed; an approved call
/// off the list is also followed within its host (port included) and from
/// http to https, never from https to http. The fifth redirect is refused
/// ("stopped after 5 redirects"), as is anything else ("redirect target %s
/// is not on the allowed URLs list").
global::Error CheckFetchRedirect(const std::vector<AllowedURL>& allowed, std::string_view origin, bool allowlisted,
                                 std::string_view target, int number);

class HTTPFetchTool final : public agentcore::Tool,
                            public agentcore::DefaultPolicyProvider,
                            public agentcore::PolicyProvider {
 public:
  /// `client` is the base of the tool's own client: its time-out, redirect
  /// handling and address policy are set here.
  HTTPFetchTool(std::vector<AllowedURL> allowed, std::chrono::milliseconds timeout,
                httpclient::StdHTTPClientOptions client = {});

  std::string Name() const override { return "http_fetch"; }
  bool IsConcurrencySafe() const override { return true; }
  agentcore::PolicyMode DefaultPolicy() const override { return agentcore::kPolicyAsk; }
  /// "auto" for arguments whose url is on the list, else "ask".
  agentcore::PolicyMode PolicyFor(const std::string& args_json) const override;
  std::string Description() const override;
  std::string InputSchema() const override;
  /// Never returns an error; failures are results with IsError set.
  global::Result<ToolResult> Execute(const context::Context& c, const ToolRequest& req) const override;

  const std::vector<AllowedURL>& Allowed() const { return allowed_; }
  const httpclient::StdHTTPClient& Client() const { return client_; }

 private:
  std::vector<AllowedURL> allowed_;
  httpclient::StdHTTPClient client_;
};

/// The tool over the patterns `allowed`; a zero or negative time-out means
/// 30 seconds. `client` as for the constructor.
std::shared_ptr<HTTPFetchTool> NewHTTPFetchTool(const std::vector<std::string>& allowed,
                                                std::chrono::milliseconds timeout,
                                                httpclient::StdHTTPClientOptions client = {});

}  // namespace agents::tools
