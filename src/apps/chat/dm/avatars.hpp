#pragma once
// The pictures of DM peers as the web client loads them: a local
// identity's own avatar, else the identity avatar a member profile of a
// server here carries.

#include <map>
#include <string>
#include <vector>

#include "db/db.hpp"

namespace chat::dm {

/// The avatar URL of each key that has one, read through `h`; a key
/// without a picture (or a failed read) has no entry. Safe from any thread.
std::map<std::string, std::string> PeerAvatarURLs(const db::DB& h, const std::vector<std::string>& pubkeys);

}  // namespace chat::dm
