#pragma once
// The AI job widget's routes: an "aiJob" widget of the session user is the
// handle of one AI job, whose ID its config keeps as {"jobId": ID}. The
// routes edit the job, start and cancel its runs, page through them, and
// list the connections, models and tools a job may use.
//
//   if (auto err = dashboard::ai_jobs::RegisterRoutes(api)) return err;  // under /api/dashboard

#include "global/error.hpp"
#include "web/app.hpp"

namespace dashboard::ai_jobs {

/// Mounts the nine "/ai-job" routes on the dashboard's API group.
global::Error RegisterRoutes(web::RouteGroup& api);

}  // namespace dashboard::ai_jobs
