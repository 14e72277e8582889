#include "externalapi/part.hpp"

#include "conf/rows.hpp"
#include "enc/enc.hpp"
#include "externalapi/manager.hpp"
#include "externalapi/settings.hpp"
#include "global/format.hpp"
#include "ratelimit/registry.hpp"
#include "services/services.hpp"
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

void DeclareSettings(conf::Rows& rows) {
  rows.In(conf::Section::kSecurity, conf::Rank::kSecurityGateway);
  rows.Add(kEnabledKey, "GIH", "External API");
  rows.Add(kMaxBodyBytesKey, "GIH", "External API Max Body Bytes");
  // After the file picker's root.
  rows.In(conf::Section::kSecurity, conf::Rank::kSecurityProxyHeaders);
  rows.Add(kRemoteAddrHeadersKey, "GAR", "Remote Address Headers", 0, 3).Description =
      "Headers that carry the client address, checked in order, when a request comes from a trusted proxy.";
}

server::Part ServerPart() {
  return {.name = "external API",
          .state = [](services::Services& services) { services.Keep(externalapi::InstallRegistry()); },
          .settings = &DeclareSettings,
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
