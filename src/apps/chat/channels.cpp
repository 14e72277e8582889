// The member check every server route uses.
#include "apps/chat/channels.hpp"

#include "apps/chat/identity.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/records.hpp"
#include "externalapi/caller.hpp"

namespace chat {

bool RequireServerMember(const db::DB& h, web::Ctx& c, std::string_view server_id) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (uid != 0) {
    const std::string pubkey = IdentityPubkeyFor(h, uid);
    if (!pubkey.empty()) {
      auto n = h.Count<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL",
                                   {std::string(server_id), pubkey});
      if (n.ok() && *n > 0) return true;
    }
  }
  internal::Refuse(c);
  return false;
}

}  // namespace chat
