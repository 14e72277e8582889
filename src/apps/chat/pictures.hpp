#pragma once
// Uploaded pictures: the size guard in front of every picture upload, their
// limit, their directories and the removal of a stored one (the form upload
// that stores them is the profiles room's); the check of a stored name and
// the name of a new one come from picture_names.hpp.

#include <cstdint>
#include <string>
#include <string_view>

#include "apps/chat/picture_names.hpp"
#include "global/error.hpp"
#include "web/ctx.hpp"

namespace chat {

/// The app data directory of the servers' pictures.
inline constexpr std::string_view kServerPictureDir = "server_pictures";

/// The copies kept of joined servers' pictures, fetched from their hosts,
/// one directory per server: apart from this instance's own and from each
/// other, so a name a host's roster gives can never serve or remove a
/// picture of another server.
inline constexpr std::string_view kJoinedServerPictureDir = "server_pictures_joined";

/// The copies kept of members' per-server pictures on joined servers,
/// fetched from their hosts, one directory per server like the servers'
/// pictures above.
inline constexpr std::string_view kJoinedMemberAvatarDir = "member_avatars_joined";

/// Whether `server` may name a directory under kJoinedServerPictureDir or
/// kJoinedMemberAvatarDir.
bool SafeJoinedPictureServer(std::string_view server);

/// Removes the copy kept of joined server `server`'s picture `name`, or
/// every copy of the server when `name` is empty.
void RemoveJoinedPicture(std::string_view server, std::string_view name = {});

/// Removes the copy kept of a member's picture `name` of joined server
/// `server`, or every member's picture of the server when `name` is empty.
void RemoveJoinedMemberAvatar(std::string_view server, std::string_view name = {});

/// The ceiling of a picture route's body, above every size the core's
/// "avatar.maxSizeKB" may allow, with room for the form around the file.
inline constexpr std::size_t kPictureRouteBodyCap = 5 * 1024 * 1024 + 64 * 1024;

/// The core's "avatar.maxSizeKB" x 1024: the limit of the picture guard
/// (user::AvatarSizeGuard), and of a body that declared no length once read.
std::int64_t PictureLimitBytes();

/// Removes a stored picture of `dir`; an unsafe name or a missing file is
/// left alone.
void RemoveStoredPicture(std::string_view dir, std::string_view name);

}  // namespace chat
