#pragma once
// The core settings the server reads at start: the application data
// directory, TLS, the listeners' connection limits and developer mode.

#include "conf/key.hpp"

namespace server {

/// Computed at start (./appdata made absolute).
inline constexpr conf::TextKey kAppDataBaseDir{"appdata.basedir"};
inline constexpr conf::BoolKey kTLSEnabled{"tls.enabled", false};
inline constexpr conf::TextKey kTLSCertFile{"tls.certFile", "certificate.pem"};
inline constexpr conf::TextKey kTLSKeyFile{"tls.keyFile", "key.pem"};
/// HTTPS answers carry Strict-Transport-Security while this is on.
inline constexpr conf::BoolKey kHSTSEnabled{"tls.hsts", true};
/// Read at start: open connections from one client address, and in all.
inline constexpr conf::IntKey kMaxConnectionsPerAddress{"server.maxConnectionsPerAddress", 256};
inline constexpr conf::IntKey kMaxConnections{"server.maxConnections", 10000};
/// Global; read once when the apps are registered (developer-only apps are
/// registered in developer mode only). Turning it off also stops the request
/// log, and the online services' base URL override holds only while it is on.
inline constexpr conf::BoolKey kDeveloperMode{"developerMode", false};

}  // namespace server
