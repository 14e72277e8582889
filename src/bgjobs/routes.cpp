// The routes of the web client's job list.

#include <string>

#include "accessctl/access.hpp"
#include "bgjobs/bgjobs.hpp"
#include "bgjobs/internal/log.hpp"
#include "global/ext_error.hpp"
#include "global/readjson.hpp"
#include "web/routes.hpp"

namespace bgjobs {
namespace {

struct ActionRequest {
  std::string ID;
  std::string Action;
  std::string Data;

  static void Describe(rec::Record<ActionRequest>& r) {
    r.Name("bgjobs.ActionRequest");
    r.Field("ID", &ActionRequest::ID).Json("id").Rules("required");
    r.Field("Action", &ActionRequest::Action).Json("action").Rules("required");
    r.Field("Data", &ActionRequest::Data).Json("data");
  }
};

struct IDRequest {
  std::string ID;

  static void Describe(rec::Record<IDRequest>& r) {
    r.Name("bgjobs.IDRequest");
    r.Field("ID", &IDRequest::ID).Json("id").Rules("required");
  }
};

// Job actions install plugin updates and the list shows every owner's work,
// so only roles that allow everything reach these routes; others get the
// access middleware's answer for administrative paths.
global::Error NotStarted() { return global::Errorf("background jobs are not initialised"); }

void ListRoute(web::Ctx& c) {
  auto m = GetManager();
  global::ReplyOK(c, m ? m->ListRunning() : std::vector<Job>{});
}

void PastRoute(web::Ctx& c) {
  auto m = GetManager();
  global::ReplyOK(c, m ? m->ListPast() : std::vector<Job>{});
}

void ActionRoute(web::Ctx& c) {
  ActionRequest req;
  if (!global::ReadJSON(c, req)) return;
  auto m = GetManager();
  global::Error err = m ? m->TriggerAction(req.ID, req.Action, req.Data) : NotStarted();
  if (err) {
    // A handler's own ExtError (and the missing handler's 1018) keeps its
    // code and sentence; anything else is 1000.
    global::ReplyError(c, Log(), err, "Failed to trigger action");
    return;
  }
  global::ReplyOK(c);
}

void RemoveRoute(web::Ctx& c) {
  IDRequest req;
  if (!global::ReadJSON(c, req)) return;
  auto m = GetManager();
  if (auto err = m ? m->Remove(req.ID) : NotStarted()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to remove job", err);
    return;
  }
  global::ReplyOK(c);
}

void ClearRoute(web::Ctx& c) {
  auto m = GetManager();
  if (auto err = m ? m->ClearArchived() : NotStarted()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to clear archived jobs", err);
    return;
  }
  global::ReplyOK(c);
}

void ViewedRoute(web::Ctx& c) {
  IDRequest req;
  if (auto err = rec::FromJSON(c.Body(), req)) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid request body", err);
    return;
  }
  if (req.ID.empty()) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Job ID is required", {});
    return;
  }
  auto m = GetManager();
  if (auto err = m ? m->NotifyViewed(req.ID) : NotStarted()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to notify viewed", err);
    return;
  }
  global::ReplyOK(c);
}

constexpr web::Guard kAdminOnly[] = {accessctl::AllowAllOnly};

constexpr web::Route<> kRoutes[] = {
    {"GET", "/bgjobs/list", &ListRoute, {}, kAdminOnly},
    {"GET", "/bgjobs/past", &PastRoute, {}, kAdminOnly},
    {"POST", "/bgjobs/action", &ActionRoute, {}, kAdminOnly},
    {"POST", "/bgjobs/remove", &RemoveRoute, {}, kAdminOnly},
    {"POST", "/bgjobs/clear", &ClearRoute, {}, kAdminOnly},
    {"POST", "/bgjobs/viewed", &ViewedRoute, {}, kAdminOnly},
};

}  // namespace

global::Error RegisterRoutes(web::RouteGroup& api) { return web::Mount(api, kRoutes); }

}  // namespace bgjobs
