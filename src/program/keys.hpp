#pragma once
// The core settings the server reads at start: the application data
// directory, TLS and the listeners' connection limits.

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

}  // namespace server
