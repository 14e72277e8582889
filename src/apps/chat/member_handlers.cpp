// The member list of a server: the web client's route and the member API's.
#include "apps/chat/chat.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/member_api.hpp"
#include "apps/chat/members.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "global/readjson.hpp"

namespace chat {
namespace {

using internal::Log;

void ReplyMembers(web::Ctx& c, const db::DB& h, const std::string& server, const PresenceRegistry& presence) {
  const MemberListFilter f = ParseMemberListFilter(c.Query("limit"), c.Query("after"), c.Query("q"),
                                                   c.Query("roles"), c.Query("states"));
  if (!f.paged) {
    auto all = BuildMemberSummaries(h, server, &presence);
    if (!all.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list members", all.error());
    return global::ReplyOK(c, *all);
  }
  auto page = MemberListRows(h, server, f, &presence);
  if (!page.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list members", page.error());
  global::ReplyOK(c, *page);
}

}  // namespace

void ChatApp::ListMembers(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if ((UserPermissionBits(h, externalapi::CallerUserID(c), server, "") & perm::kViewChannel) == 0) return internal::Refuse(c);
  ReplyMembers(c, h, server, presence_);
}

void ChatApp::ExtMemberMembers(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::string caller = MemberPubkeyFromExtAPI(c, h);
  auto n = h.Count<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, caller});
  if (caller.empty() || !n.ok() || *n == 0) return internal::Refuse(c);
  ReplyMembers(c, h, server, presence_);
}

}  // namespace chat
