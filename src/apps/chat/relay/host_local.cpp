#include "apps/chat/relay/host_local.hpp"

#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/relay/frames.hpp"

namespace chat {

void HostLocalMembers::Note(const std::string& server, const json::Value& roster) {
  if (!roster.contains("members") || !roster["members"].is_array()) return;
  std::set<std::string> held;
  for (const json::Value& e : roster["members"]) {
    if (!e.is_object() || !e.contains("hostLocal") || !e["hostLocal"].is_boolean() || !e["hostLocal"].get<bool>()) {
      continue;
    }
    if (const std::string key = frame::Str(e, "pubkey"); IsCanonicalEd25519Pubkey(key)) held.insert(key);
  }
  std::lock_guard lock(mu_);
  if (held.empty()) {
    held_.erase(server);
  } else {
    held_[server] = std::move(held);
  }
}

std::vector<std::string> HostLocalMembers::Holding(const std::string& pubkey) const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& [server, keys] : held_) {
    if (keys.contains(pubkey)) out.push_back(server);
  }
  return out;
}

}  // namespace chat
