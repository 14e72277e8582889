#include "apps/chat/members.hpp"

#include <charconv>
#include <map>
#include <set>

#include "apps/chat/ids.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/push.hpp"
#include "apps/chat/internal/text.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "db/dialect.hpp"
#include "db/like.hpp"
#include "global/time.hpp"
#include "db/store.hpp"
#include "global/format.hpp"
#include "ws/ws.hpp"

namespace chat {

namespace internal {
std::vector<std::uint64_t> HostMemberUserIDs(const db::DB& h, const std::string& server) {
  std::vector<std::uint64_t> out;
  auto rows = h.Query(
      "SELECT DISTINCT chat_identities.user_id FROM chat_identities JOIN chat_members ON chat_members.pubkey = "
      "chat_identities.public_key WHERE chat_members.server_id = ? AND chat_members.removed_at IS NULL",
      {server});
  if (rows.ok()) {
    for (const auto& r : rows->rows) out.push_back(static_cast<std::uint64_t>(r[0].Int()));
  }
  return out;
}

void Push(const std::vector<std::uint64_t>& users, const char* event) {
  if (!users.empty()) (void)ws::UserMsg{.UserIDs = users, .Event = event}.Send();
}
}  // namespace internal

namespace {

using internal::Log;
using internal::Trim;

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  std::string_view rest = Trim(text);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = Trim(rest.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

template <class T>
std::optional<T> Number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct Link {
  std::string role_id, name, color;
  int position = 0;
};

// The summaries of `rows`, in their order, with the server's owner and
// system bot, the rows' role links, local identities and their users'
// names, and the rows' profiles read once each.
std::vector<MemberSummary> Summarize(const db::DB& h, std::string_view server_id,
                                     const std::vector<ChatMember>& rows, const PresenceRegistry* presence) {
  std::vector<MemberSummary> out;
  if (rows.empty()) return out;
  const std::string server(server_id);
  std::string owner_pubkey, bot_pubkey;
  if (auto s = h.First<ChatServer>("id = ?", {server}); s.ok()) {
    owner_pubkey = s->OwnerPubkey;
    bot_pubkey = s->SystemBotPubkey;
  }
  std::vector<std::uint64_t> ids;
  std::vector<std::string> pubkeys;
  for (const ChatMember& m : rows) {
    ids.push_back(m.ID);
    pubkeys.push_back(m.Pubkey);
  }
  std::map<std::uint64_t, std::vector<Link>> links;
  if (auto r = h.Query(
          "SELECT chat_member_roles.member_id, chat_member_roles.role_id, chat_roles.position, chat_roles.name, "
          "chat_roles.color FROM chat_member_roles LEFT JOIN chat_roles ON chat_roles.id = chat_member_roles.role_id "
          "WHERE chat_member_roles.server_id = ? AND chat_member_roles.member_id IN (?) ORDER BY chat_member_roles.id",
          {server, ids});
      r.ok()) {
    for (const auto& row : r->rows) {
      links[static_cast<std::uint64_t>(row[0].Int())].push_back(
          {row[1].Text(), row[3].IsNull() ? "" : row[3].Text(), row[4].IsNull() ? "" : row[4].Text(),
           row[2].IsNull() ? 0 : static_cast<int>(row[2].Int())});
    }
  }
  std::map<std::string, ChatIdentity> identities;
  std::vector<std::uint64_t> user_ids;
  if (auto r = h.Find<ChatIdentity>("public_key IN (?)", {pubkeys}); r.ok()) {
    for (ChatIdentity& i : *r) {
      if (identities.count(i.PublicKey)) continue;
      user_ids.push_back(i.UserID);
      identities.emplace(i.PublicKey, std::move(i));
    }
  }
  std::map<std::uint64_t, std::string> usernames;
  if (!user_ids.empty()) {
    if (auto r = db::MainDB().Query("SELECT id, username FROM users WHERE id IN (?)", {user_ids}); r.ok()) {
      for (const auto& row : r->rows) {
        usernames[static_cast<std::uint64_t>(row[0].Int())] = row[1].IsNull() ? "" : row[1].Text();
      }
    }
  }
  std::map<std::string, ChatMemberProfile> profiles;
  if (auto r = h.Find<ChatMemberProfile>("server_id = ? AND pubkey IN (?)", {server, pubkeys}); r.ok()) {
    for (ChatMemberProfile& p : *r) profiles.emplace(p.Pubkey, std::move(p));
  }
  const std::string owner_role = OwnerRoleID(server), guest_role = GuestRoleID(server);
  for (const ChatMember& m : rows) {
    MemberSummary s{.ID = m.ID, .Pubkey = m.Pubkey, .Handle = m.Handle, .IsBot = m.IsBot, .Source = m.Source,
                    .DMEnabled = m.DMOverride.value_or(m.DMDefault), .DMOverride = m.DMOverride,
                    .FriendReqOverride = m.FriendReqOverride, .JoinedAt = ReplyTime(m.AddedAt),
                    .SlowModeSeconds = m.SlowModeSeconds};
    const std::vector<Link>& mine = links[m.ID];
    bool owner = !owner_pubkey.empty() && owner_pubkey == m.Pubkey;
    bool custom = false;
    const Link* top = nullptr;
    for (const Link& l : mine) {
      s.RoleIDs.push_back(l.role_id);
      owner = owner || l.role_id == owner_role;
      custom = custom || l.role_id != guest_role;
      if (!top || top->name.empty() || l.position > top->position) top = &l;
    }
    if (owner) {
      s.Role = "owner";
      s.TopRoleName = "@owner";
    } else {
      s.Role = custom ? "custom" : "member";
      if (top) {
        s.TopRoleName = top->name;
        s.TopRoleColor = top->color;
      }
    }
    const auto profile = profiles.find(m.Pubkey);
    if (profile != profiles.end()) s.DisplayName = profile->second.DisplayName;
    const auto identity = identities.find(m.Pubkey);
    if (identity != identities.end()) {
      if (s.Handle.empty()) s.Handle = identity->second.Handle;
      if (s.DisplayName.empty()) s.DisplayName = identity->second.Handle;
      s.HasAccount = true;
      s.AccountName = usernames[identity->second.UserID];
    } else {
      s.AccountName = m.AccountName;
    }
    if (s.DisplayName.empty()) s.DisplayName = m.Handle;
    if (s.DisplayName.empty()) s.DisplayName = s.AccountName;
    s.SystemBot = !bot_pubkey.empty() && bot_pubkey == m.Pubkey;
    s.Online = (m.IsBot && s.SystemBot) || (presence && presence->FindPeer(m.Pubkey)) ||
               (identity != identities.end() && !ws::Connections().Get(identity->second.UserID)->empty());
    if (profile != profiles.end() && !profile->second.AvatarBlobID.empty()) {
      s.AvatarURL = global::Sprintf("/api/chat/servers/%s/members/%s/avatar/%s", server, m.Pubkey,
                                    profile->second.AvatarBlobID);
    } else if (identity != identities.end() && !identity->second.Avatar.empty()) {
      s.AvatarURL = global::Sprintf("/api/chat/identity/avatar/%s", identity->second.Avatar);
    } else if (profile != profiles.end() && !profile->second.IdentityAvatar.empty()) {
      s.AvatarURL = global::Sprintf("/api/chat/servers/%s/members/%s/identity-avatar/%s", server, m.Pubkey,
                                    profile->second.IdentityAvatar);
    }
    if (m.TimeoutUntil) s.TimeoutUntil = m.TimeoutUntil->UTC().Format(global::kRFC3339);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

void MemberSummary::Describe(rec::Record<MemberSummary>& r) {
  r.Name("chat.memberSummary");
  r.Field("ID", &MemberSummary::ID).Json("id");
  r.Field("Pubkey", &MemberSummary::Pubkey).Json("pubkey");
  r.Field("Handle", &MemberSummary::Handle).Json("handle");
  r.Field("DisplayName", &MemberSummary::DisplayName).Json("displayName");
  r.Field("AccountName", &MemberSummary::AccountName).Json("accountName");
  r.Field("AvatarURL", &MemberSummary::AvatarURL).Json("avatarUrl");
  r.Field("SystemBot", &MemberSummary::SystemBot).Json("systemBot");
  r.Field("IsBot", &MemberSummary::IsBot).Json("isBot");
  r.Field("HasAccount", &MemberSummary::HasAccount).Json("hasAccount");
  r.Field("Source", &MemberSummary::Source).Json("source");
  r.Field("Role", &MemberSummary::Role).Json("role");
  r.Field("RoleIDs", &MemberSummary::RoleIDs).Json("roleIds");
  r.Field("TopRoleName", &MemberSummary::TopRoleName).Json("topRoleName");
  r.Field("TopRoleColor", &MemberSummary::TopRoleColor).Json("topRoleColor");
  r.Field("DMEnabled", &MemberSummary::DMEnabled).Json("dmEnabled");
  r.Field("DMOverride", &MemberSummary::DMOverride).Json("dmOverride");
  r.Field("FriendReqOverride", &MemberSummary::FriendReqOverride).Json("friendReqOverride");
  r.Field("JoinedAt", &MemberSummary::JoinedAt).Json("joinedAt");
  r.Field("TimeoutUntil", &MemberSummary::TimeoutUntil).Json("timeoutUntil");
  r.Field("Online", &MemberSummary::Online).Json("online");
  r.Field("SlowModeSeconds", &MemberSummary::SlowModeSeconds).Json("slowModeSeconds");
}

void MemberListResponse::Describe(rec::Record<MemberListResponse>& r) {
  r.Name("chat.memberListResponse");
  r.Field("Members", &MemberListResponse::Members).Json("members");
  r.Field("Total", &MemberListResponse::Total).Json("total");
  r.Field("HasMore", &MemberListResponse::HasMore).Json("hasMore");
}

MemberListFilter ParseMemberListFilter(std::string_view limit, std::string_view after, std::string_view q,
                                       std::string_view roles, std::string_view states) {
  MemberListFilter f;
  f.q = std::string(Trim(q));
  f.roles = SplitList(roles);
  for (std::string& s : SplitList(states)) {
    if (s == "timed_out" || s == "slow_mode") f.states.push_back(std::move(s));
  }
  if (auto n = Number<int>(limit); n && *n >= 1 && *n <= kMemberPageMax) f.limit = *n;
  if (auto n = Number<std::uint64_t>(after)) f.after = *n;
  f.paged = !limit.empty() || !after.empty() || !f.q.empty() || !Trim(roles).empty() || !Trim(states).empty();
  return f;
}

global::Result<std::vector<MemberSummary>> BuildMemberSummaries(const db::DB& h, std::string_view server_id,
                                                                const PresenceRegistry* presence) {
  auto rows = h.Find<ChatMember>("server_id = ? AND removed_at IS NULL", {std::string(server_id)},
                                 {.order = "added_at ASC, id ASC"});
  if (!rows.ok()) return rows.error();
  return Summarize(h, server_id, *rows, presence);
}

global::Result<MemberListResponse> MemberListRows(const db::DB& h, std::string_view server_id,
                                                  const MemberListFilter& f, const PresenceRegistry* presence) {
  const db::Dialect d = h.GetDialect();
  std::string where = "server_id = ? AND removed_at IS NULL";
  db::Args args{std::string(server_id)};
  if (!f.q.empty()) {
    const std::string pattern = db::LikeContains(f.q);
    auto like = [&](const char* column) { return db::CaseInsensitiveLike(d, column) + std::string(db::kLikeEscape); };
    where += " AND (" + like("handle") + " OR " + like("account_name") + " OR " + like("pubkey") +
             " OR pubkey IN (SELECT pubkey FROM chat_member_profiles WHERE server_id = ? AND " + like("display_name") +
             ") OR pubkey IN (SELECT public_key FROM chat_identities WHERE " + like("handle") + "))";
    args.insert(args.end(), {pattern, pattern, pattern, std::string(server_id), pattern, pattern});
  }
  if (!f.roles.empty()) {
    where += " AND id IN (SELECT member_id FROM chat_member_roles WHERE role_id IN (?))";
    args.push_back(f.roles);
  }
  if (!f.states.empty()) {
    std::string any;
    for (const std::string& s : f.states) {
      if (!any.empty()) any += " OR ";
      if (s == "slow_mode") any += "slow_mode_seconds > 0";
      if (s == "timed_out") {
        any += "timeout_until > ?";
        args.push_back(global::Time::Now());
      }
    }
    where += " AND (" + any + ")";
  }
  auto total = h.Count<ChatMember>(where, args);
  if (!total.ok()) return total.error();
  if (f.after > 0) {
    where += " AND id > ?";
    args.push_back(f.after);
  }
  auto rows = h.Find<ChatMember>(where, args, {.order = "id ASC", .limit = f.limit + 1});
  if (!rows.ok()) return rows.error();
  MemberListResponse out;
  out.Total = static_cast<int>(*total);
  out.HasMore = static_cast<int>(rows->size()) > f.limit;
  if (out.HasMore) rows->resize(static_cast<std::size_t>(f.limit));
  out.Members = Summarize(h, server_id, *rows, presence);
  return out;
}

bool IsLiveMember(const db::DB& h, std::string_view server_id, std::string_view pubkey) {
  if (pubkey.empty()) return false;
  auto n = h.Count<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL",
                               {std::string(server_id), std::string(pubkey)});
  return n.ok() && *n > 0;
}

}  // namespace chat
