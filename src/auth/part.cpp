#include "auth/part.hpp"

#include "auth/csrf.hpp"
#include "auth/jwt.hpp"
#include "auth/internal/log.hpp"
#include "auth/keys.hpp"
#include "conf/rows.hpp"
#include "global/random.hpp"
#include "services/services.hpp"
#include "web/app.hpp"
#include "web/routes.hpp"

namespace auth {
namespace {

// The same answer at the root and under /api; quick, it reads only the
// request's token.
constexpr web::Route<> kRootRoutes[] = {
    {"GET", "/crumb", &Crumb, web::kQuick},
};
constexpr web::Route<> kAPIRoutes[] = {
    {"GET", "/user/crumb", &Crumb, web::kQuick},
};

std::string GenerateCSRFKey() {
  auto key = global::GenerateRandomString(32);
  if (!key.ok()) Log().Fatalf("failed to generate random bytes: %v", key.error());
  return key.ok() ? *key : std::string();
}

}  // namespace

void DeclareSettings(conf::Rows& rows) {
  using conf::Rows;
  using conf::Section;
  // Both keys are generated at first start; the server cannot run without
  // them.
  rows.In(Section::kSecurity, conf::Rank::kSecurityCSRF);
  rows.AddComputed(kCSRFToken, GenerateCSRFKey(), "GAHRCE", "CSRF Token", Rows::kSealedSince).DefaultValue = nullptr;
  rows.Add(kCSRFTrustedDomains, "GAR", "CSRF Trusted Domains", 1).Description =
      "Additional origins allowed to send requests. The server's own addresses (localhost, 127.0.0.1, ::1 and the "
      "bind host, on the current port) are always trusted.";
  // After the content security policy.
  rows.In(Section::kSecurity, conf::Rank::kSecurityJWT);
  rows.AddComputed(kJWTSecret, global::GenerateRandomHex(64), "GAHCE", "JWT Secret", Rows::kSealedSince)
      .DefaultValue = nullptr;
  rows.Generated(kJWTSecret.name);
  rows.Generated(kCSRFToken.name);
}

server::Part ServerPart() {
  return {.name = "crumb",
          // The access tokens' signer, block list and purge task.
          .state = [](services::Services& services) { services.Keep(InstallJWTState()); },
          .settings = &DeclareSettings,
          .routes = server::Hook([](web::App& app, web::RouteGroup& api) -> global::Error {
            if (auto err = web::Mount(app.Root(), kRootRoutes)) return err;
            return web::Mount(api, kAPIRoutes);
          })};
}

}  // namespace auth
