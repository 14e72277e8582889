// The member API's views of the servers a caller belongs to: the servers
// with the caller's role and bits, the channels it may view with their key
// versions, and the categories.
#include <optional>

#include "apps/chat/channels/summaries.hpp"
#include "apps/chat/ids.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/servers/room.hpp"
#include "apps/chat/servers/summaries.hpp"
#include "global/readjson.hpp"

namespace chat::servers {
namespace {

using internal::Log;

// The server list's summary and the owner's pubkey.
struct MemberServerSummary {
  ServerSummary S;
  std::string OwnerPubkey;
  static void Describe(rec::Record<MemberServerSummary>& r) {
    r.Name("chat.memberServerSummary");
    r.Field("S", &MemberServerSummary::S).Embedded();
    r.Field("OwnerPubkey", &MemberServerSummary::OwnerPubkey).Json("ownerPubkey");
  }
};

// The channel list's summary and the channel's current key version.
struct MemberChannelSummary {
  ChannelSummary C;
  std::int64_t KeyVersion = 0;
  static void Describe(rec::Record<MemberChannelSummary>& r) {
    r.Name("chat.memberChannelSummary");
    r.Field("C", &MemberChannelSummary::C).Embedded();
    r.Field("KeyVersion", &MemberChannelSummary::KeyVersion).Json("keyVersion");
  }
};

// "owner" with a link to the owner role, "member" with no role link at
// all, "custom" otherwise (a guest's lone @guest link included).
std::string MemberRoleLabel(const db::DB& h, const std::string& server, std::uint64_t member_id) {
  auto roles = MemberRoleIDs(h, member_id);
  if (!roles.ok() || roles->empty()) return "member";
  for (const std::string& id : *roles) {
    if (id == OwnerRoleID(server)) return "owner";
  }
  return "custom";
}

}  // namespace

void Room::ExtMemberServers(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string caller = env_.caller_pubkey(c, h);
  if (caller.empty()) return internal::Refuse(c);
  auto rows = h.Find<ChatMember>("pubkey = ? AND removed_at IS NULL", {caller});
  if (!rows.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load memberships", rows.error());
  std::vector<MemberServerSummary> out;
  if (rows->empty()) return global::ReplyOK(c, out);
  std::vector<std::string> ids;
  for (const ChatMember& m : *rows) ids.push_back(m.ServerID);
  auto servers = h.Find<ChatServer>("id IN (?)", {ids}, {.order = "created_at ASC"});
  if (!servers.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load servers", servers.error());
  for (const ChatServer& s : *servers) {
    const ChatMember* m = nullptr;
    for (const ChatMember& row : *rows) {
      if (row.ServerID == s.ID) m = &row;
    }
    if (!m) continue;
    MemberServerSummary v{.S = {.ID = s.ID, .Name = s.Name, .Picture = s.Picture, .IsHost = s.HostURL.empty(),
                                .HostURL = s.HostURL, .WelcomeChannelID = s.WelcomeChannelID,
                                .GreetingChannelID = s.GreetingChannelID, .CreatedAt = ReplyTime(s.CreatedAt)},
                          .OwnerPubkey = s.OwnerPubkey};
    v.S.Role = v.S.IsHost && s.OwnerPubkey == caller ? "owner" : MemberRoleLabel(h, s.ID, m->ID);
    auto n = h.Count<ChatMember>("server_id = ? AND removed_at IS NULL", {s.ID});
    if (n.ok()) v.S.MemberCount = *n;
    else Log().Errorf("Failed to count members for server %s: %v", s.ID, n.error());
    v.S.MyPermissions = MemberPermissionBits(h, m->ID, s.ID, "");
    out.push_back(std::move(v));
  }
  global::ReplyOK(c, out);
}

void Room::ExtMemberChannels(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  auto m = env_.require_member(c, h);
  if (!m) return;
  auto channels = h.Find<ChatChannel>("server_id = ?", {m->ServerID}, {.order = "position ASC, created_at ASC"});
  if (!channels.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load channels", channels.error());
  }
  std::vector<MemberChannelSummary> out;
  for (const ChatChannel& ch : *channels) {
    const std::int64_t bits = MemberPermissionBits(h, m->ID, m->ServerID, ch.ID);
    if ((bits & perm::kViewChannel) == 0) continue;
    const std::string type = ch.Type == "kb" || ch.Type == "voice" ? ch.Type : "chat";
    out.push_back({.C = {.ID = ch.ID, .Name = ch.Name, .CategoryID = ch.CategoryID, .Position = ch.Position,
                         .Type = type, .Perms = bits},
                   .KeyVersion = ch.KeyVersion});
  }
  global::ReplyOK(c, out);
}

void Room::ExtMemberCategories(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  auto m = env_.require_member(c, h);
  if (!m) return;
  auto cats = h.Find<ChatCategory>("server_id = ?", {m->ServerID}, {.order = "position ASC, created_at ASC"});
  if (!cats.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load categories", cats.error());
  std::vector<CategorySummary> out;
  for (const ChatCategory& cat : *cats) out.push_back({cat.ID, cat.Name, cat.Position});
  global::ReplyOK(c, out);
}

}  // namespace chat::servers
