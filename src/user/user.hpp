#pragma once
// Accounts: sign-up, sign-in (password, then the second factor when the
// user has one), sign-out, passwords and their recovery codes, the user's
// own profile and picture, and the administrators' user routes.
//
//   user::RegisterUserRoutes(app, api);        // after CSRF, token and access checks
//   ...role, rule and grant routes...
//   user::RegisterUserAdminRoutes(api);
//
// Registration happens once at start on one thread. The handlers keep no
// state besides the rate limiters; everything else is the users table.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "global/error.hpp"
#include "global/slot.hpp"
#include "types/types.hpp"
#include "user/twofa.hpp"
#include "web/app.hpp"
#include "web/ctx.hpp"

namespace user {

/// Sends one notification for a user through one of that user's
/// notification services: (user ID, service ID, title, message, recipient).
/// The notification registry installs it; until then sign-in notifications
/// are skipped.
using SignInNotifier = std::function<global::Error(std::uint64_t user_id, std::int64_t service_id,
                                                   const std::string& title, const std::string& message,
                                                   const std::string& recipient)>;
void SetSignInNotifier(SignInNotifier notifier);

struct UserRoutesOptions {
  /// The clock of the rate limiters; clk::Default() when null.
  const clk::Clock* clock = nullptr;
  /// Runs the limiters' idle purges; a private executor when null.
  concurrency::Executor* executor = nullptr;
  /// Runs in a sign-up once the password and recovery codes are hashed,
  /// before the account's row is written (tests).
  std::function<void()> after_signup_hash;
};

/// Registers the sign-up, sign-in, password, second-factor and profile
/// routes on the root and on `api`, subscribes the sign-in notification to
/// UserSignedIn and starts the limiters' purge tasks. Call once; a second
/// call replaces the limiters (tests).
global::Error RegisterUserRoutes(web::App& app, web::RouteGroup& api, UserRoutesOptions options = {});

/// GET /api/user/admin/list, POST /api/user/admin/save and /delete.
global::Error RegisterUserAdminRoutes(web::RouteGroup& api);

/// The session's user with Acl filled from the role's access rules.
global::Result<types::User> UserDocFromSession(web::Ctx& c);

/// The guard of picture uploads: a bare 413 for a request that declares a
/// body longer than the core's "avatar.maxSizeKB" x 1024, before the body
/// is read.
void AvatarSizeGuard(web::Ctx& c);
/// The user whose e-mail equals `email` exactly; nullopt when none (other
/// failures are logged).
std::optional<types::User> FindByEmail(std::string_view email);
/// The user whose user name equals `username` exactly.
std::optional<types::User> UserByUsername(std::string_view username);

/// The sign-in notification for one completed sign-in (the UserSignedIn
/// subscriber). Skips quietly unless the user asked for it and a notifier
/// is installed.
void SendSignInNotification(std::uint64_t user_id, const std::string& ip, const std::string& browser,
                            clk::TimePoint when);

/// Drops what the profile route and the access middleware keep of the
/// user, so the user's next request reads the row again. Whoever writes a
/// user's row calls it afterwards, also after a failed write (whether the
/// row changed is then unknown).
void ForgetUser(std::uint64_t user_id);

/// What the account routes keep: the limiters, their executor and the
/// sign-in notifier.
struct RouteState;
/// A fresh state (no limiters, no notifier), installed until the returned
/// owner ends (start-up's services; tests).
global::Installed<RouteState> InstallRouteState();

}  // namespace user
