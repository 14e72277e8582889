#pragma once
// On a member instance, per joined server, the members its host holds as
// its own users, as the host's last roster named them ("hostLocal"). A
// direct message to such a member can go to that host whether the member
// is online or not: the host keeps it for its user.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "global/json.hpp"

namespace chat {

/// Thread-safe; nothing of it is stored.
class HostLocalMembers {
 public:
  /// Replaces what is known of `server` by the roster's members marked
  /// "hostLocal" with a canonical Ed25519 key; a roster without a
  /// "members" list changes nothing.
  void Note(const std::string& server, const json::Value& roster);
  /// The joined servers whose host holds `pubkey` as its own user, in
  /// server order.
  std::vector<std::string> Holding(const std::string& pubkey) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::set<std::string>> held_;
};

}  // namespace chat
