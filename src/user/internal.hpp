#pragma once
// Helpers shared by the sources of the user package.

#include <cstdint>
#include <string_view>

#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "web/ctx.hpp"

namespace user::internal {

/// The session value that counts wrong second-factor codes of a pending
/// sign-in.
inline constexpr std::string_view kTwoFAFailures = "2faFailures";
/// Wrong codes after which a pending sign-in is dropped.
inline constexpr std::int64_t kMaxTwoFAFailures = 5;

/// Builds the error record, logs it under `tag` (none when empty) and
/// answers with it.
void Reply(web::Ctx& c, int code, std::string_view sentence, global::Error cause, std::string_view tag = {});
/// Answers without logging.
void ReplyQuiet(web::Ctx& c, int code, std::string_view sentence, std::string_view cause);
/// Pushes "user-updated" without data to every browser of the user.
void PushUserUpdated(std::uint64_t user_id);

void RegisterProfileRoutes(web::RouteGroup& api);

}  // namespace user::internal
