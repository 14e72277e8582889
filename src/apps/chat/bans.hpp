#pragma once
// The servers' blocklists. A ban names a pubkey and, when the pubkey was a
// local user's identity at ban time, that user too, so a user who makes a
// new identity stays banned.

#include <string>
#include <string_view>

#include "db/db.hpp"
#include "global/error.hpp"

namespace chat {

/// "ban_" and the first 16 bytes, in hex, of SHA-256 over the server ID,
/// one zero byte and the pubkey.
std::string BanIDFor(std::string_view server_id, std::string_view pubkey);

/// Whether `pubkey`, or the local user whose identity it is, is banned from
/// the server. A failed read is returned as an error, never as "not banned".
global::Result<bool> IsBanned(const db::DB& h, std::string_view server_id, std::string_view pubkey);

}  // namespace chat
