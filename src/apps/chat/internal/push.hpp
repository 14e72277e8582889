#pragma once
// Browser pushes of the chat app to the local members of a server.

#include <cstdint>
#include <string>
#include <vector>

#include "db/db.hpp"

namespace chat::internal {

/// The local users with a live membership of the server.
std::vector<std::uint64_t> HostMemberUserIDs(const db::DB& h, const std::string& server);
/// Sends `event` without data to each of `users`; nothing for none.
void Push(const std::vector<std::uint64_t>& users, const char* event);

}  // namespace chat::internal
