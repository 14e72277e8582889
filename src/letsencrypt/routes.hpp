#pragma once
// The certificate routes under /api/letsencrypt, the hand-off of an issued
// certificate to the HTTPS listener through the tls.* settings, and the
// renewal task "letsencrypt-auto-renewal".

#include <string>
#include <vector>

#include "context/context.hpp"
#include "global/error.hpp"
#include "web/app.hpp"

namespace letsencrypt {

inline constexpr std::string_view kRenewalTaskID = "letsencrypt-auto-renewal";
inline constexpr std::string_view kRenewalTaskName = "Let's Encrypt Auto Renewal Check";
inline constexpr std::string_view kRenewalPattern = "0 */6 * * *";

/// Registers the settings, sets up the renewal task (run once more when the
/// main scheduler is ready), follows new users, and mounts the five routes
/// on `api`. Call once at start, after the main scheduler exists.
global::Error RegisterRoutes(web::RouteGroup& api);

/// The names of a comma-separated list, trimmed, empty ones dropped.
std::vector<std::string> ParseDomains(std::string_view text);

/// The renewal task's work: renews for the certificate's owner when the
/// package and auto-renewal are on and fewer than 30 days are left.
global::Error AutoRenew(const context::Context& ctx);

}  // namespace letsencrypt
