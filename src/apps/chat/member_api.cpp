#include "apps/chat/member_api.hpp"

#include <memory>

#include "apps/chat/identity.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/records.hpp"
#include "externalapi/caller.hpp"
#include "externalapi/types.hpp"

namespace chat {

std::string MemberPubkeyFromExtAPI(web::Ctx& c, const db::DB& h) {
  const externalapi::APIKey* held = externalapi::RequestKey(c);
  if (held == nullptr) return {};
  const externalapi::APIKey& key = *held;
  if (!key.Subject.empty()) {
    auto n = h.Count<ChatMember>("pubkey = ? AND removed_at IS NULL", {key.Subject});
    return n.ok() && *n > 0 ? key.Subject : std::string();
  }
  if (key.Hidden) return {};
  return IdentityPubkeyFor(h, key.UserID);
}

std::optional<ChatMember> RequireMember(web::Ctx& c, const db::DB& h) {
  const std::string caller = MemberPubkeyFromExtAPI(c, h);
  if (!caller.empty()) {
    auto row = h.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL",
                                   {std::string(c.Param("serverId")), caller});
    if (row.ok()) return *row;
  }
  internal::Refuse(c);
  return std::nullopt;
}

}  // namespace chat
