#pragma once
// Who calls the member API: the member public key of the API key the
// gateway checked.
//
// A key bound to a member public key (the key a redemption issues) names
// that member while a live member row with the key exists on any server.
// An ordinary key of a local user (not hidden, no subject) names the user's
// own chat identity. Nothing else names a caller: in particular a key's name
// never does, since any user may give a key any name.

#include <optional>
#include <string>

#include "apps/chat/records.hpp"

#include "db/db.hpp"
#include "web/ctx.hpp"

namespace chat {

/// The caller's member public key, or empty.
std::string MemberPubkeyFromExtAPI(web::Ctx& c, const db::DB& h);

/// The caller's live member row on the server of the path ("serverId"), or
/// nothing after the request was refused.
std::optional<ChatMember> RequireMember(web::Ctx& c, const db::DB& h);

}  // namespace chat
