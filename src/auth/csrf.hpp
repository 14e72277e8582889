#pragma once
// Protection against cross-site request forgery for the browser-facing
// routes: a per-browser 32-byte secret in an HMAC-signed cookie, a fresh
// masked copy of it per request (the request value "csrf.token", served by
// GET /crumb), and a check that every state-changing request echoes a
// masked copy in the header "X-CSRF-Token" or the form field "csrf.token".
// Over HTTPS the Referer must also name this host or a trusted origin.
//
//   app.Use(auth::SetupCSRF("localhost:8080", ":443", tls_on));
//
// A refusal answers 401 with {"result":false,"data":<reason>,"code":1027}.

#include <string>
#include <string_view>
#include <vector>

#include "web/ctx.hpp"

namespace auth {

inline constexpr std::string_view kCSRFHeader = "X-CSRF-Token";
inline constexpr std::string_view kCSRFField = "csrf.token";
/// The request value the middleware sets (true) when the request carried a
/// valid token, whatever its method.
inline constexpr web::LocalKey<bool> kCSRFCheckedLocal{"csrf.checked"};

struct CSRFOptions {
  /// Authenticates the cookie (the bytes of `csrf.token`). Must not be empty.
  std::string key;
  /// `auth.cookieName` followed by "_csrf".
  std::string cookie_name;
  /// Secure attribute of the cookie: whether TLS is enabled for the server.
  bool secure = false;
  /// Referer hosts ("host:port") accepted besides the request's own Host.
  std::vector<std::string> trusted_origins;
};

/// The middleware. Immutable once built; safe for all request tasks.
web::Handler NewCSRF(CSRFOptions options);

/// The middleware from the settings `csrf.token`, `csrf.trustedDomains` and
/// `auth.cookieName`, trusting the local aliases of both listen addresses.
web::Handler SetupCSRF(std::string_view address, std::string_view tls_address, bool tls_enabled);

/// The trusted-origin list SetupCSRF builds: the local aliases of
/// `address` (port 80 when it has none), then those of `tls_address` (port
/// 443 when it has none) unless it is empty, then each normalised extra
/// origin; first occurrences kept, order kept.
std::vector<std::string> TrustedOrigins(std::string_view address, std::string_view tls_address,
                                        const std::vector<std::string>& extra);

/// "localhost", "127.0.0.1", "::1" and the host of `host_port` (when it
/// splits and is not empty), each with `port`, IPv6 hosts bracketed,
/// duplicates dropped.
std::vector<std::string> LocalHostAliases(std::string_view host_port, std::string_view port);

/// An origin as a user may type it, reduced to "host:port": trimmed, lower
/// case, scheme and path removed. "" for nothing left.
std::string NormalizeTrustedOrigin(std::string_view origin);

/// A route guard for GET routes that change state: the middleware lets safe
/// methods pass without a token, and a SameSite=Lax cookie rides along on a
/// cross-site link, so such a route insists on the "X-CSRF-Token" header
/// as a POST does. Refuses like the middleware (401, code 1027), also when
/// the middleware did not run.
web::Handler RequireCSRFToken();
/// The same check as a route table's guard.
void CheckCSRFToken(web::Ctx& c);

/// A masked token of the request's secret, new at every call and each
/// accepted ("" when the middleware did not run).
std::string CSRFToken(const web::Ctx& c);

/// The handler of GET /crumb and GET /api/user/crumb: replies
/// {"result":true,"data":{"crumb":<the request's masked token>},"code":0}.
web::Handler CrumbHandler();
/// The same handler as a route table's row.
void Crumb(web::Ctx& c);

}  // namespace auth
