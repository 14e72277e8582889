#include "datasrc/datasrc.hpp"

#include "datasrc/aichat/compat.hpp"
#include "datasrc/aichat/scope_routes.hpp"
#include "datasrc/aichat/scopes.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "global/logging.hpp"

namespace datasrc {
namespace {

template <class T>
void Ensure(const db::DB& h) {
  if (auto err = db::Migrate(h, rec::Info<T>())) logging::Errorf("AutoMigrate failed for %s: %v", rec::Info<T>().name, err);
}

}  // namespace

global::Error Init() {
  const db::DB h = db::MainDB();
  Ensure<aichat::Conversation>(h);
  Ensure<aichat::Scope>(h);
  // Rows from before the index existed: the newest of each pair stays. Both
  // statements may fail harmlessly (the table missing after a failed
  // migration); the routes then report their own failures.
  (void)h.Exec(
      "DELETE FROM ai_scopes WHERE id NOT IN (SELECT MAX(id) FROM ai_scopes GROUP BY user_id, scope)");
  (void)h.Exec("CREATE UNIQUE INDEX IF NOT EXISTS idx_ai_scopes_user_scope ON ai_scopes (user_id, scope)");
  return {};
}

void RegisterRoutes(web::RouteGroup& api) {
  web::RouteGroup group = api.Group("/aichat");
  aichat::RegisterScopeRoutes(group);
  aichat::MountCompatSurface(group);
}

}  // namespace datasrc
