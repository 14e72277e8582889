#pragma once
// The data-source package's share of start-up: the AI chat's tables and the
// /api/aichat route group. (Connections and their plugins join here later.)

#include "global/error.hpp"
#include "web/app.hpp"

namespace datasrc {

/// Creates or updates ai_conversations and ai_scopes on the main database
/// (a failure is logged as "AutoMigrate failed for %s: %v" and start-up goes
/// on), keeps only the highest ID of each (user_id, scope) in ai_scopes and
/// creates the unique index idx_ai_scopes_user_scope when missing; those two
/// statements report no failure. Does not create ai_messages. Returns no
/// error today; the signature leaves room for the data directory.
global::Error Init();

/// Under the signed-in `api` group: makes "/aichat", registers the AI scope
/// routes on it and keeps it as the chat compatibility surface. Runs while
/// the signed-in routes are registered, before any app is set up.
void RegisterRoutes(web::RouteGroup& api);

}  // namespace datasrc
