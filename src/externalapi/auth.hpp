#pragma once
// Signed requests of the external API and the client-address rule.
//
// A caller signs timestamp + method + path + body with its key's secret
// (lower-case hex HMAC-SHA256) and sends "X-API-Key", "X-Timestamp" and
// "X-Signature". All functions are thread-safe.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "web/ctx.hpp"

namespace externalapi {

/// The expected signature of a request.
std::string GenerateHMAC(std::string_view secret, std::string_view timestamp, std::string_view method,
                         std::string_view path, std::string_view body);
/// Lower-case hex SHA-256 of `text`: a fingerprint to log instead of a signature.
std::string HashForLog(std::string_view text);

/// Where the client address may come from.
struct ClientAddressOptions {
  /// Peers whose forwarded-address headers are believed (address patterns
  /// as the block list uses them). Default: the loopback addresses.
  std::vector<std::string> trusted_proxies = {"127.0.0.0/8", "::1"};
};

/// The client address of a request: for a request straight from a trusted
/// proxy, the first header named by the setting `remoteAddrHeaders` (default
/// "CF-Connecting-IP", "X-Real-IP", "X-Forwarded-For") that has a value; of a
/// comma-separated list, the right-most element that is not itself a trusted
/// proxy (elements further left are client-supplied and not believed);
/// otherwise the connection's peer address.
std::string ClientAddress(web::Ctx& c, const ClientAddressOptions& options = {});
/// ClientAddress as a resolver for web::App::SetClientAddressResolver.
std::function<std::string(web::Ctx&)> ClientAddressResolver(ClientAddressOptions options = {});

/// One address pattern against one address: a dotted wildcard ("10.0.*.*"),
/// a CIDR network or one exact address text. Malformed patterns match nothing.
bool MatchesIPPattern(std::string_view address, std::string_view pattern);
bool MatchesWildcard(std::string_view address, std::string_view pattern);
bool MatchesIPList(std::string_view address, const std::vector<std::string>& patterns);
/// True for an empty list; else whether the request's client address matches.
bool IsIPAllowed(web::Ctx& c, const std::vector<std::string>& patterns);

}  // namespace externalapi
