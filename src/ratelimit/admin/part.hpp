#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace ratelimit::admin {

/// The stored rate-limit overrides, their AI tools and the admin routes.
server::Part ServerPart();
/// The outbound rate limiters, before the parts that take limiters from
/// them (the external API, the AI providers).
server::Part LimitersPart();

}  // namespace ratelimit::admin
