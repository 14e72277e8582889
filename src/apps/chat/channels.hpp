#pragma once
// The member check every server route uses. The channels and categories
// themselves are the channels room's (channels/room.hpp).

#include <string_view>

#include "db/db.hpp"
#include "web/ctx.hpp"

namespace chat {

/// True when the acting user has a live member row on the server; otherwise
/// the request is answered with a refusal.
bool RequireServerMember(const db::DB& h, web::Ctx& c, std::string_view server_id);

}  // namespace chat
