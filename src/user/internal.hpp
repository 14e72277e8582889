#pragma once
// Helpers shared by the sources of the user package.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "db/value.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "web/ctx.hpp"

namespace user::internal {

/// The session value that counts wrong second-factor codes of a pending
/// sign-in.
inline constexpr std::string_view kTwoFAFailures = "2faFailures";
/// Wrong codes after which a pending sign-in is dropped.
inline constexpr std::int64_t kMaxTwoFAFailures = 5;

/// Answers without logging.
void ReplyQuiet(web::Ctx& c, int code, std::string_view sentence, std::string_view cause);
/// Pushes "user-updated" without data to every browser of the user.
void PushUserUpdated(std::uint64_t user_id);

global::Error RegisterProfileRoutes(web::RouteGroup& api);

/// Spends one recovery code of the user's list in `column` (a JSON array of
/// encoded hashes): finds the first hash that `code` matches, then writes
/// the list without it, together with `extra_set` ("col = ?, ...") and the
/// values `on_match` returns, only if the column still holds the list that
/// was read. So two requests can never spend the same code. False when no
/// code matched or another request changed the list first; an error from
/// `on_match` or the database is returned as it is.
/// `checked`, when given, receives how many stored hashes were checked.
global::Result<bool> ConsumeRecoveryCode(std::uint64_t user_id, std::string_view column, std::string_view code,
                                         std::string_view extra_set = {},
                                         const std::function<global::Result<db::Args>()>& on_match = nullptr,
                                         std::size_t* checked = nullptr);

/// Checks `code` against a throw-away hash `times` times: the cost of
/// looking through recovery codes, spent where there are none to look
/// through.
void SpendDecoyRecoveryChecks(std::string_view code, std::size_t times);

/// Recovery-code hash checks made by this server so far, real and decoy
/// alike (tests observe the work of a refused reset through it); kept in
/// the routes' state, so a check outside a server counts nowhere.
std::uint64_t RecoveryHashChecks();
/// Adds one check to that count.
void CountRecoveryHashCheck();

}  // namespace user::internal
