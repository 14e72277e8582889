// The avatar URLs of DM peers: the local identity's picture route first,
// then the member route of the server whose profile holds the picture.
#include "apps/chat/dm/avatars.hpp"

#include "apps/chat/records.hpp"
#include "global/format.hpp"

namespace chat::dm {

std::map<std::string, std::string> PeerAvatarURLs(const db::DB& h, const std::vector<std::string>& pubkeys) {
  std::map<std::string, std::string> out;
  for (const std::string& k : pubkeys) {
    if (out.contains(k)) continue;
    if (auto id = h.First<ChatIdentity>("public_key = ? AND avatar <> ''", {k}); id.ok()) {
      out[k] = "/api/chat/identity/avatar/" + id->Avatar;
      continue;
    }
    if (auto p = h.First<ChatMemberProfile>("pubkey = ? AND identity_avatar <> ''", {k}); p.ok()) {
      out[k] = global::Sprintf("/api/chat/servers/%s/members/%s/identity-avatar/%s", p->ServerID, k, p->IdentityAvatar);
    }
  }
  return out;
}

}  // namespace chat::dm
