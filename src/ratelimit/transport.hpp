#pragma once
// Outbound HTTP through the limiter: every hop of a request (redirects
// included) is admitted for its own host before it is sent and its answer
// is reported after, under the caller the request's context carries.
//
//   auto search = ratelimit::HTTPClient("websearch/brave");
//   auto res = search.Do(c, {.url = "https://api.search.brave.com/res/v1/web/search?q=x"});
//   if (!res.ok() && res.error().Is(ratelimit::ErrRateLimited)) ...  // refused, nothing sent
//
// The context travels beside the request: its deadline caps the request's
// time-out and its cancellation aborts the transfer.

#include <chrono>
#include <optional>
#include <string>

#include "context/context.hpp"
#include "global/error.hpp"
#include "httpclient/client.hpp"
#include "ratelimit/caller_context.hpp"
#include "ratelimit/registry.hpp"

namespace ratelimit {

/// Sends through a facade client, admitting through a registry. Holds no
/// mutable state; any number of requests may use it at once.
class Transport {
 public:
  /// Over `base`, admitting through `reg` (Default() when null, read at each request).
  explicit Transport(httpclient::HTTPClient base = httpclient::HTTPClient(), Registry* reg = nullptr)
      : base_(std::move(base)), reg_(reg) {}

  /// Admits and sends `request` under `c`. A refused hop sends nothing and
  /// fails with an error that unwraps to its LimitError; an ended context
  /// fails with its error. Answers of any status are returned as they came.
  global::Result<httpclient::HTTPResponse> RoundTrip(const context::Context& c,
                                                     httpclient::HTTPRequest request) const;

  const httpclient::HTTPClient& Base() const { return base_; }

 private:
  httpclient::HTTPClient base_;
  Registry* reg_;
};

/// A client for outbound calls: a transport plus, optionally, the caller
/// put on requests whose context carries none.
class Client {
 public:
  Client(Transport transport, std::optional<Caller> default_caller)
      : transport_(std::move(transport)), default_caller_(std::move(default_caller)) {}

  global::Result<httpclient::HTTPResponse> Do(const context::Context& c, httpclient::HTTPRequest request) const;

  const Transport& GetTransport() const { return transport_; }

 private:
  Transport transport_;
  std::optional<Caller> default_caller_;
};

/// A client over `client`'s plain client (its redirect policy, time-out and
/// connections) and base URL, admitting through `reg` (Default() when null).
Client WrapClient(const httpclient::HTTPClient& client, Registry* reg = nullptr);

/// The client of one built-in component ("ai/openai", "websearch/brave",
/// "staking/coinbase"): no time-out unless given, admitting through
/// Default(), and counting requests without a caller under
/// builtin:<component> in class "background".
Client HTTPClient(std::string component, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

/// As `HTTPClient`, over a plain client made with `options` (for a URL that
/// a user chose: `.public_addresses_only = true`).
Client HTTPClientWithOptions(std::string component, httpclient::StdHTTPClientOptions options);

}  // namespace ratelimit
