#pragma once
// A member's per-server profile on the server's host: its display name and
// its picture, for the member's own routes and for the system bot's.

#include <string>
#include <string_view>

#include "db/db.hpp"
#include "web/ctx.hpp"

namespace chat {

/// The app data directory of the members' per-server pictures.
inline constexpr std::string_view kMemberAvatarDir = "member_avatars";

/// Stores the display name (creating the profile row), tells the server's
/// local members and replies {"displayName"}.
void SetMemberProfileCore(web::Ctx& c, const db::DB& h, const std::string& server, const std::string& pubkey,
                          const std::string& name);
/// Stores the request's picture as the member's, removes the one it
/// replaces, tells the server's local members and replies {"avatarUrl"}.
void UploadMemberAvatarCore(web::Ctx& c, const db::DB& h, const std::string& server, const std::string& pubkey);
/// Clears and removes the member's picture (success also without one).
void RemoveMemberAvatarCore(web::Ctx& c, const db::DB& h, const std::string& server, const std::string& pubkey);

}  // namespace chat
