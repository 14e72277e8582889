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
  using server::PartContext;
  return {.name = "external API",
          .init =
              [](PartContext&) -> global::Error {
                if (auto err = externalapi::Init(); err) {
                  return global::Errorf("failed to initialize external API: %w", err);
                }
                RegisterExtAPIInbound();
                return {};
              },
          .rotate_label = "externalapi keys",
          .rotate = [](const enc::Rotation& r) { return externalapi::RotateEncryption(r); }};
}

server::Part RoutesPart() {
  using server::PartContext;
  return {.name = "external API routes",
          .routes =
              [](PartContext& p) -> global::Error {
                // Administrators' routes (/api admits only allow-all roles to
                // /api/external_api), then each user's own keys, whose writes
                // ask for the second factor.
                if (auto err = externalapi::GetManager()->RegisterAdminRoutes(p.api)) return err;
                return externalapi::GetManager()->RegisterKeyRoutes(p.api, user::VerifyCodeInRequest());
              }};
}

}  // namespace externalapi
