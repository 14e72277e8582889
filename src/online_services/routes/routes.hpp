#pragma once
// The account-link routes under /api/online-services, the verification
// wait that follows a link, and the loop that keeps every linked user's
// token fresh.
//
//   online_services::routes::RegisterRoutes(api, timers);   // protected-routes step
//
// Users link their own account: POST /link signs up with the e-mail address
// and waits in the background (every 3 s, at most 3 h) until the service
// reports the address verified; then "setting-changed" goes to the user and
// OnlineServicesLinked is published. GET /unlink removes the link and
// publishes OnlineServicesUnlinked. GET routes that change something
// (/unlink, /resend, /refresh) insist on the CSRF token as a POST does.
// The instance-wide installation ID is set or cleared only by allow-all
// roles; other users' requests to set it get a bare 403, and their unlink
// leaves it as it is.

#include <cstdint>
#include <string>
#include <string_view>

#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "global/error.hpp"
#include "global/slot.hpp"
#include "online_services/client.hpp"
#include "web/app.hpp"

namespace online_services::routes {

/// Mounts /online-services in `api` (the signed-in group), starts the token
/// refresh loop and the limiters' purges on `timers`.
global::Error RegisterRoutes(web::RouteGroup& api, concurrency::Executor& timers);

/// Makes the web command line's online-services commands use this client.
void UseForWebCommandLine();

/// Where a reachability probe goes.
struct ProbeTarget {
  std::string host;
  int port = 443;
};

/// Reads what a user typed as a probe target: a host name, an IP address
/// (IPv6 in brackets) or an https address, with an optional port (443 when
/// none). Refusals are code-1009 ExtErrors with the sentence to show.
global::Result<ProbeTarget> ParseReachabilityTarget(std::string_view text);

/// The pause before the next refresh cycle: the interval setting in minutes
/// (below 1 counts as 60) plus a whole number of minutes drawn from
/// [0, jitter) (a jitter below 1 draws 0).
clk::Duration NextRefreshDelay();

/// One refresh cycle over every user with both a uuid and a token.
void RunRefreshCycle(const context::Context& ctx);

/// Starts the background wait for `user_id`'s verification (replacing one
/// that runs for that user).
void StartVerificationWait(std::uint64_t user_id);

/// The poll of the verification waits started from now on, on the
/// installed state.
void SetPollOptions(PollOptions options);

/// Waits (bounded) until no verification wait runs; false when some still
/// runs after `limit`.
bool WaitVerificationsIdle(std::chrono::milliseconds limit);

namespace internal {
struct State;
}
/// Fresh state (no loop, no waits), installed until the owner ends; ending
/// it stops the loop and every wait.
global::Installed<internal::State> InstallState();

}  // namespace online_services::routes
