#pragma once
// The core settings of the certificate service (category "Let's Encrypt").

#include "conf/key.hpp"

namespace letsencrypt {

namespace keys {
inline constexpr conf::BoolKey kEnabled{"letsencrypt.enabled", false};
inline constexpr conf::TextKey kEmail{"letsencrypt.email", ""};
inline constexpr conf::TextKey kDomains{"letsencrypt.domains", ""};
inline constexpr conf::BoolKey kAutoRenew{"letsencrypt.autoRenew", true};
inline constexpr conf::BoolKey kUseStaging{"letsencrypt.useStaging", false};
inline constexpr conf::IntKey kHTTPPort{"letsencrypt.httpPort", 80};
inline constexpr conf::TextKey kChallengeMethod{"letsencrypt.challengeMethod", "http"};
inline constexpr conf::TextKey kDNSProvider{"letsencrypt.dnsProvider", "cloudflare"};
inline constexpr conf::TextKey kCloudflareEmail{"letsencrypt.cloudflareEmail", ""};
inline constexpr conf::TextKey kCloudflareAPIKey{"letsencrypt.cloudflareApiKey", ""};
inline constexpr conf::TimeKey kCertificateExpiry{"letsencrypt.certificateExpiry"};
inline constexpr conf::TextListKey kCertificateDomains{"letsencrypt.certificateDomains"};
inline constexpr conf::IntKey kCertificateOwnerUserID{"letsencrypt.certificateOwnerUserID", 0};
}  // namespace keys

}  // namespace letsencrypt
