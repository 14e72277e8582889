#include "ws/part.hpp"

#include <optional>
#include <string_view>

#include "accessctl/access.hpp"
#include "auth/csrf.hpp"
#include "auth/jwt.hpp"
#include "auth/keys.hpp"
#include "cmd/flags.hpp"
#include "conf/config.hpp"
#include "services/services.hpp"
#include "web/app.hpp"
#include "ws/ws.hpp"

namespace ws {

namespace {

// The browser socket checks tokens as /api does and trusts the origins the
// CSRF check trusts.
ws::StartOptions SocketOptions(const cmd::Context& ctx) {
  return {.verify_token = [](std::string_view token) -> global::Error {
            auto signer = auth::DefaultSigner();
            if (!signer) return global::Error::New("token check is not set up");
            auto verified = signer->Verify(token);
            return verified.ok() ? global::Error{} : verified.error();
          },
          .trusted_origins =
              auth::TrustedOrigins(ctx.serve.address, ctx.serve.tls_address,
                                   conf::Instance(conf::kCoreAppID).Get(0, auth::kCSRFTrustedDomains)),
          .lookup_user = [](std::uint64_t user_id) -> std::optional<ws::UserStanding> {
            auto u = accessctl::LoadUserStanding(user_id);
            if (!u) return std::nullopt;
            return ws::UserStanding{.role_id = u->role_id, .active = u->active};
          }};
}

}  // namespace

server::Part RegistryPart() {
  return {.name = "browser socket registry",
          .state = [](services::Services& services) { services.Keep(ws::InstallRegistry()); }};
}

server::Part ServerPart() {
  return {.name = "browser socket", .routes = server::Hook([](server::PartContext& p) {
            ws::Start(p.app, accessctl::CheckAclAccess, SocketOptions(p.command_line));
          })};
}

}  // namespace ws
