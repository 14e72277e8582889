#pragma once
// The external API's settings: the switches the core catalogue declares
// and those the gateway declares itself (Gateway::SetupSettings) and reads.
// Header-only (`externalapi_keys`), so the catalogue and other readers need
// nothing of the gateway.

#include <string_view>

#include "conf/key.hpp"

namespace externalapi {

// ---- declared by the core catalogue ----
inline constexpr conf::BoolKey kEnabledKey{"externalapi.enabled", true};
/// Bytes of a body buffered for signing; declared by the gateway too.
inline constexpr conf::IntKey kMaxBodyBytesKey{"externalapi.auth.maxBodyBytes", 4194304};
inline constexpr std::string_view kForwardedHeaders[] = {"CF-Connecting-IP", "X-Real-IP", "X-Forwarded-For"};
/// Headers that carry the client address behind a trusted proxy, in order.
inline constexpr conf::TextListKey kRemoteAddrHeadersKey{"remoteAddrHeaders", kForwardedHeaders};

// ---- declared by the gateway ----
/// Seconds a signed request's timestamp may lie from now.
inline constexpr conf::IntKey kTimestampWindowKey{"externalapi.auth.timestampWindow", 300};
inline constexpr conf::BoolKey kLogFailuresKey{"externalapi.auth.logFailures", true};

}  // namespace externalapi
