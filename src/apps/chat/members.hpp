#pragma once
// Who belongs to a server: one summary per live member, built from the
// store that holds the server's rows (the host, or a joined instance's
// mirror), and the per-server display name of the member's profile.
//
// The plain list carries every live member by join time. The paged list
// filters and pages in the store: member ids are the keyset cursor, the
// text query matches the member's handle, account name, public key, profile
// name or local identity's handle without regard to case, so a page of a
// large roster reads only its own rows. Read-only, safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/relay/presence.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"

namespace chat {

struct MemberSummary {
  std::uint64_t ID = 0;
  std::string Pubkey, Handle, DisplayName, AccountName, AvatarURL;
  bool SystemBot = false, IsBot = false, HasAccount = false;
  std::string Source, Role;
  std::vector<std::string> RoleIDs;
  std::string TopRoleName, TopRoleColor;
  bool DMEnabled = false;
  std::optional<bool> DMOverride, FriendReqOverride;
  std::string JoinedAt, TimeoutUntil;
  bool Online = false;
  std::int64_t SlowModeSeconds = 0;
  static void Describe(rec::Record<MemberSummary>& r);
};

struct MemberListResponse {
  std::vector<MemberSummary> Members;
  int Total = 0;
  bool HasMore = false;
  static void Describe(rec::Record<MemberListResponse>& r);
};

struct MemberListFilter {
  std::string q;
  std::vector<std::string> roles, states;
  std::uint64_t after = 0;
  int limit = 50;
  bool paged = false;
};
inline constexpr int kMemberPageDefault = 50;
inline constexpr int kMemberPageMax = 200;

/// Reads the query parameters; bad values fall back (limit 50, cursor 0),
/// unknown states are dropped. Any non-empty parameter asks for a page.
MemberListFilter ParseMemberListFilter(std::string_view limit, std::string_view after, std::string_view q,
                                       std::string_view roles, std::string_view states);

/// Every live member, by join time. Only a failed member query fails. A
/// member is online when a browser of its local user is connected, or when
/// `presence` has an entry of its key on some server.
global::Result<std::vector<MemberSummary>> BuildMemberSummaries(const db::DB& h, std::string_view server_id,
                                                                const PresenceRegistry* presence = nullptr);
/// One page of the members passing the filter, by id.
global::Result<MemberListResponse> MemberListRows(const db::DB& h, std::string_view server_id,
                                                  const MemberListFilter& f,
                                                  const PresenceRegistry* presence = nullptr);

/// Whether `pubkey` (not empty) has a live member row on the server; a
/// failed read counts as no.
bool IsLiveMember(const db::DB& h, std::string_view server_id, std::string_view pubkey);

}  // namespace chat
