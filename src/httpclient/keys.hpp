#pragma once
// The core setting of the outbound address policy.

#include "conf/key.hpp"

namespace httpclient {

/// Hosts (by name), addresses and CIDR networks that URLs chosen by users,
/// models and scripts may reach although they are internal (loopback,
/// private, link-local ...): a local model server, an ntfy server at home.
inline constexpr conf::TextListKey kOutboundAllowedHosts{"outbound.allowedHosts"};

}  // namespace httpclient
