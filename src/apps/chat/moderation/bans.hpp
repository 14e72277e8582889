#pragma once
// The servers' blocklists. A ban names a pubkey and, when the pubkey was a
// local user's identity at ban time, that user too, so a user who makes a
// new identity stays banned. The list a moderator reads is newest first,
// paged by the time of its last row.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"

namespace chat::moderation {

/// "ban_" and the first 16 bytes, in hex, of SHA-256 over the server ID,
/// one zero byte and the pubkey.
std::string BanIDFor(std::string_view server_id, std::string_view pubkey);

/// Whether `pubkey`, or the local user whose identity it is, is banned from
/// the server. A failed read is returned as an error, never as "not banned".
global::Result<bool> IsBanned(const db::DB& h, std::string_view server_id, std::string_view pubkey);

struct BanSummary {
  std::string ID, Pubkey, Handle, Reason, ActorPubkey, ActorHandle, CreatedAt;
  static void Describe(rec::Record<BanSummary>& r);
};
struct BanListResponse {
  std::vector<BanSummary> Bans;
  bool HasMore = false;
  std::string NextCursor;
  static void Describe(rec::Record<BanListResponse>& r);
};
struct BanListFilter {
  std::optional<global::Time> before;
  int limit = 500;
};
/// "limit" 1 to 1000, else 500; "before" an RFC 3339 time, else no cursor.
BanListFilter ParseBanListFilter(std::string_view limit, std::string_view before);
/// The server's bans newest first; the cursor is the last row's time.
global::Result<BanListResponse> BansFor(const db::DB& h, const std::string& server, const BanListFilter& f);

}  // namespace chat::moderation
