#pragma once
// The keys of the core's own settings. A package that owns settings of the
// core catalogue declares their keys in its own `<package>/keys.hpp`; the
// catalogue and every reader use those constants.

#include <string_view>

#include "conf/key.hpp"

namespace conf::keys {

// ---- start-up, files and listeners ----
/// Computed at start (./appdata made absolute).
inline constexpr TextKey kAppDataBaseDir{"appdata.basedir"};
/// Computed at start (the data directory).
inline constexpr TextKey kFilePickerRoot{"filepicker.root"};
/// Per user; the edition's start route.
inline constexpr TextKey kStartRoute{"startRoute"};
inline constexpr BoolKey kTLSEnabled{"tls.enabled", false};
inline constexpr TextKey kTLSCertFile{"tls.certFile", "certificate.pem"};
inline constexpr TextKey kTLSKeyFile{"tls.keyFile", "key.pem"};
/// Read at start: open connections from one client address, and in all.
inline constexpr IntKey kMaxConnectionsPerAddress{"server.maxConnectionsPerAddress", 256};
inline constexpr IntKey kMaxConnections{"server.maxConnections", 10000};

// ---- sessions, tokens, CSRF ----
/// Hours a sign-in token lives; sessions live twice as long.
inline constexpr IntKey kSessionLifetime{"auth.session.lifetime", 168};
/// Computed at start ("brimel-local-" + the edition ID).
inline constexpr TextKey kCookieName{"auth.cookieName"};
/// Generated and sealed at start.
inline constexpr TextKey kJWTSecret{"auth.jwt.secret"};
/// Generated and sealed at start.
inline constexpr TextKey kCSRFToken{"csrf.token"};
inline constexpr TextListKey kCSRFTrustedDomains{"csrf.trustedDomains"};

// ---- page and branding ----
/// Computed at start (the current default policy).
inline constexpr TextKey kCSP{"csp.content"};
/// The file name of the uploaded logo; empty: the edition's logo.
inline constexpr TextKey kBrandingLogo{"appearance.branding.logo", ""};

// ---- switches other settings depend on (read by the web client) ----
/// Per user: the AI features (assistant, tools and chat).
inline constexpr BoolKey kAIEnabled{"ai.enabled", true};
/// Per user: old AI conversations are deleted.
inline constexpr BoolKey kAIAutoPurgeEnabled{"ai.autoPurge.enabled", false};
inline constexpr BoolKey kHCaptchaEnabled{"hcaptcha.enabled", false};

// ---- outbound requests ----
/// Hosts (by name), addresses and CIDR networks that URLs chosen by users,
/// models and scripts may reach although they are internal (loopback,
/// private, link-local ...): a local model server, an ntfy server at home.
inline constexpr TextListKey kOutboundAllowedHosts{"outbound.allowedHosts"};

// ---- services the server calls on its own (read at every run) ----
/// The exchange's product list fetched to fill a new account's markets.
inline constexpr BoolKey kMarketsSeedEnabled{"markets.seed.enabled", true};

// ---- accounts ----
inline constexpr BoolKey kRegistrationEnabled{"registration.enabled", true};
inline constexpr BoolKey kSignInNotificationEnabled{"auth.signinNotification.enabled", false};
inline constexpr IntKey kSignInNotificationServiceID{"auth.signinNotification.serviceId", 0};
inline constexpr TextKey kSignInNotificationRecipient{"auth.signinNotification.rcpt", ""};
inline constexpr IntKey kAvatarMaxSizeKB{"avatar.maxSizeKB", 1024};
inline constexpr std::string_view kAvatarTypes[] = {"image/jpeg", "image/png", "image/gif"};
inline constexpr TextListKey kAvatarAllowedFileTypes{"avatar.allowedFileTypes", kAvatarTypes};
inline constexpr TextKey kDateFormat{"appearance.dateFormat", "MM/dd/yyyy"};
inline constexpr TextKey kTimeFormat{"appearance.timeFormat", "HH:mm"};

// ---- apps ----
/// Per user: the app IDs the user ordered the app menu by.
inline constexpr TextListKey kMenuAppsOrder{"menu.apps.order"};
/// Global: the apps a new account gets switched on.
inline constexpr TextListKey kRegistrationDefaultApps{"registration.defaultApps"};
/// Global; read once when the apps are registered.
inline constexpr BoolKey kDeveloperMode{"developerMode", false};

// ---- external API (the gateway declares its other settings itself) ----
inline constexpr BoolKey kExternalAPIEnabled{"externalapi.enabled", true};
inline constexpr IntKey kExternalAPIMaxBodyBytes{"externalapi.auth.maxBodyBytes", 4194304};
inline constexpr std::string_view kForwardedHeaders[] = {"CF-Connecting-IP", "X-Real-IP", "X-Forwarded-For"};
inline constexpr TextListKey kRemoteAddrHeaders{"remoteAddrHeaders", kForwardedHeaders};

}  // namespace conf::keys
