#pragma once
// The handlers behind settings::RegisterRoutes, shared by its two sources.

#include <string_view>

#include "web/ctx.hpp"

namespace settings::internal {

/// Whether the request's role allows everything.
bool CallerIsAllowAll(web::Ctx& c);
/// Answers with the caller's visible settings, only `app_id`'s when set.
void ReplyVisible(web::Ctx& c, std::string_view app_id = {});

/// Refuses an upload above "avatar.maxSizeKB" with a bare 413.
void LogoSizeGuard(web::Ctx& c);
void UploadLogo(web::Ctx& c);
void RemoveLogo(web::Ctx& c);

}  // namespace settings::internal
