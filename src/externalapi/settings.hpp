#pragma once
// The settings the gateway declares itself (Gateway::SetupSettings) and
// reads; the core catalogue's own external API switches are in conf/keys.hpp.

#include "conf/key.hpp"
#include "conf/keys.hpp"

namespace externalapi {

/// Seconds a signed request's timestamp may lie from now.
inline constexpr conf::IntKey kTimestampWindowKey{"externalapi.auth.timestampWindow", 300};
/// Bytes of a body buffered for signing; declared by the core catalogue too.
inline constexpr const conf::IntKey& kMaxBodyBytesKey = conf::keys::kExternalAPIMaxBodyBytes;
inline constexpr conf::BoolKey kLogFailuresKey{"externalapi.auth.logFailures", true};

}  // namespace externalapi
