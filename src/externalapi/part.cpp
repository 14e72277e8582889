#include "externalapi/part.hpp"

#include "enc/enc.hpp"
#include "externalapi/manager.hpp"
#include "global/format.hpp"
#include "ratelimit/registry.hpp"
#include "user/twofa.hpp"
#include "web/app.hpp"

namespace externalapi {

namespace {

// The gateway's per-endpoint inbound limits join the outbound limiter's
// view as source "extapi".
void RegisterExtAPIInbound() {
  ratelimit::RegisterInbound("extapi", [] { return externalapi::GetManager()->Limits().InboundStats(); });
}

}  // namespace

server::Part ServerPart() {
  return {.name = "external API",
          .init = server::Hook([](server::PartContext& ctx) -> global::Error {
            if (auto err = externalapi::Init({.executor = &ctx.timers}); err) {
              return global::Errorf("failed to initialize external API: %w", err);
            }
            RegisterExtAPIInbound();
            return {};
          }),
          .rotate_label = "externalapi keys",
          .rotate = externalapi::RotateEncryption};
}

server::Part RoutesPart() {
  return {.name = "external API routes", .routes = server::Hook([](web::RouteGroup& api) -> global::Error {
            // Administrators' routes (/api admits only allow-all roles to
            // /api/external_api), then each user's own keys, whose writes
            // ask for the second factor.
            if (auto err = externalapi::GetManager()->RegisterAdminRoutes(api)) return err;
            return externalapi::GetManager()->RegisterKeyRoutes(api, user::VerifyCodeInRequest());
          })};
}

}  // namespace externalapi
