#include "mcp/part.hpp"

#include <string_view>

#include "appcore/registry.hpp"
#include "global/format.hpp"
#include "mcp/manager.hpp"
#include "services/services.hpp"
#include "user/twofa.hpp"
#include "web/app.hpp"

namespace mcp {

server::Part ServerPart() {
  return {.name = "MCP",
          .state = [](services::Services& services) { services.Keep(mcp::InstallRegistry()); },
          .init = server::Hook([]() -> global::Error {
            if (auto err = mcp::Init(); err) return global::Errorf("failed to initialize MCP: %w", err);
            // Declarations of apps the user has not switched on are not
            // offered; IDs that name no app pass. The role is not asked.
            mcp::RegisterAppGate([](std::string_view app_id, std::uint64_t user_id) {
              apps::Registry* r = apps::Get();
              if (r == nullptr || !r->Find(app_id)) return true;
              return r->IsEnabled(app_id, user_id);
            });
            return {};
          }),
          .routes = server::Hook([](web::RouteGroup& api) {
            // After the gateway's key routes; /api/mcp admits only
            // allow-all roles, and the switch and key writes ask for the
            // second factor.
            return mcp::GetManager()->RegisterAdminRoutes(api, user::VerifyCodeInRequest());
          })};
}

}  // namespace mcp
