#pragma once
// The instance's dynamic DNS name: registration at the online services,
// address reports every five minutes and on demand, and the instance-wide
// settings the web client shows (ddns.*).
//
//   ddns::RegisterRoutes(api, timers);   // right after the online-services routes
//
// Registration needs a user whose own online-services account is linked;
// that user's credentials serve every scheduled report. The area /api/ddns
// is for allow-all roles only (the access check answers others 403). The
// registration is cleared locally when its own user unlinks.

#include <cstdint>

#include "concurrency/executor.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "global/slot.hpp"
#include "online_services/client.hpp"
#include "web/app.hpp"

namespace ddns {

/// The scheduled task of the address reports.
inline constexpr std::string_view kTaskID = "ddns-auto-update";
inline constexpr std::string_view kTaskName = "DDNS Auto IP Update";
inline constexpr std::string_view kTaskPattern = "*/5 * * * *";

/// Sets up the task, subscribes to OnlineServicesUnlinked and
/// MainSchedulerReady and mounts /ddns in `api`.
global::Error RegisterRoutes(web::RouteGroup& api, concurrency::Executor& timers);

/// Reports the addresses with `user_id`'s credentials and records the
/// outcome in ddns.lastReportedIp, ddns.lastUpdateError and ddns.lastIpUpdate.
global::Result<online_services::DdnsUpdateResult> ReportAddresses(std::uint64_t user_id,
                                                                  const context::Context& ctx);

/// The scheduled callback: nothing while no hostname is active; otherwise a
/// report with the registration user's credentials.
global::Error AutoUpdate(const context::Context& ctx);

namespace internal {
struct State;
}
/// Fresh state (the routes' limiters), installed until the owner ends.
global::Installed<internal::State> InstallState();

}  // namespace ddns
