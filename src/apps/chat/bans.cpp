#include "apps/chat/bans.hpp"

#include "apps/chat/records.hpp"
#include "crypto/digest.hpp"
#include "crypto/hex.hpp"

namespace chat {

std::string BanIDFor(std::string_view server_id, std::string_view pubkey) {
  std::string input(server_id);
  input.push_back('\0');
  input.append(pubkey);
  const std::string digest = crypto::Sha256(input);
  return "ban_" + crypto::HexEncode(std::string_view(digest).substr(0, 16));
}

global::Result<bool> IsBanned(const db::DB& h, std::string_view server_id, std::string_view pubkey) {
  const std::string key(pubkey);
  auto n = h.Count<ChatBan>(
      "server_id = ? AND (pubkey = ? OR (user_id <> 0 AND user_id IN "
      "(SELECT user_id FROM chat_identities WHERE public_key = ?)))",
      {std::string(server_id), key, key});
  if (!n.ok()) return n.error();
  return *n > 0;
}

}  // namespace chat
