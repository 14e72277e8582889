#include "apps/chat/moderation/timeouts.hpp"

#include "apps/chat/records.hpp"

namespace chat::moderation {

bool MemberTimedOut(const db::DB& h, std::string_view server, std::string_view pubkey) {
  auto n = h.Count<ChatMember>(
      "server_id = ? AND pubkey = ? AND removed_at IS NULL AND timeout_until IS NOT NULL AND timeout_until > ?",
      {std::string(server), std::string(pubkey), global::Time::Now().UTC()});
  return n.ok() && *n > 0;
}

std::string TimeoutUntilString(const std::optional<global::Time>& t) {
  return t ? t->UTC().Format("2006-01-02T15:04:05Z") : std::string();
}

}  // namespace chat::moderation
