#pragma once
// The routes with which signed-in users tune the assistant per scope.
//
//   auto aichat_group = api.Group("/aichat");
//   aichat::RegisterScopeRoutes(aichat_group);
//   aichat::MountCompatSurface(aichat_group);
//
// Routes (relative to the group; replies in the envelope; failures code
// 1000, logged under "aichat"):
//   GET  /scopes                the user's rows, by scope key
//   GET  /scopes/available      {"value","label"} of each scope offered to the user
//   PUT  /scopes/{scope}        upsert {"name","systemPrompt","enabledTools","connectionID","model"}
//   POST /scopes/{scope}/upsert the same
//   POST /scopes/{scope}/delete removes the user's rows of the scope (null)
//   GET  /scopes/{scope}/tools  {"available": [ToolInfo], "enabled": [names]}
//   POST /scopes/{scope}/tools  {"enabledTools"}: replaces only the enabled tools

#include <functional>

#include "global/slot.hpp"
#include "web/app.hpp"

namespace aichat {

/// Points inside the upsert where a test may order two writes of one scope.
struct ScopeRouteHooks {
  /// Runs after the user's row of the scope was looked up and found
  /// missing, right before the new row is inserted; on the request's task.
  std::function<void()> before_insert;
};
/// A fresh, empty set of hooks, read by the routes at each request until
/// the returned owner ends (tests).
global::Installed<ScopeRouteHooks> InstallScopeRouteHooks();

/// Registers the seven scope routes on `group` (a signed-in group: the user
/// comes from the session).
void RegisterScopeRoutes(web::RouteGroup& group);

}  // namespace aichat
