#pragma once
// The request shape of every write that needs one permission bit at server
// level (channels, categories, roles, overrides): the JSON body read, the
// store's handle on the request's context, the path's server and the
// caller, or the request answered (a bad body by ReadJSON, a missing bit by
// a refusal).

#include <cstdint>
#include <optional>
#include <string>

#include "apps/chat/internal/reply.hpp"
#include "apps/chat/permissions.hpp"
#include "db/db.hpp"
#include "externalapi/caller.hpp"
#include "global/readjson.hpp"
#include "web/ctx.hpp"

namespace chat::internal {

struct Managed {
  db::DB h;
  std::string server;
  std::uint64_t user = 0;
};

template <class Body>
std::optional<Managed> ReadManaged(web::Ctx& c, const db::DB& store, Body& body, std::int64_t bit) {
  if (!global::ReadJSON(c, body)) return std::nullopt;
  Managed m{store.WithContext(c.Context()), std::string(c.Param("serverId")), externalapi::CallerUserID(c)};
  if ((UserPermissionBits(m.h, m.user, m.server, "") & bit) == 0) {
    Refuse(c);
    return std::nullopt;
  }
  return m;
}

}  // namespace chat::internal
