// The knowledge base's room in the chat app: what it needs of the rest of
// the app (the channels, the membership and permission checks, the hand-off
// to a joined server's host and the structure broadcast), given as
// functions over the app's own.
#include "apps/chat/channels.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/host_requests.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/kb/room.hpp"
#include "apps/chat/member_api.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"

namespace chat {
namespace {

kb::Rights RightsOf(std::int64_t bits) {
  return {.view = (bits & perm::kViewChannel) != 0,
          .post = (bits & perm::kSendMessages) != 0,
          .manage = (bits & perm::kManageChannels) != 0};
}

}  // namespace

void ChatApp::StartKnowledgeBase() {
  kb::Env env{
      .log = &internal::Log(),
      .channel_type = [](const db::DB& h, std::string_view server, std::string_view channel)
          -> global::Result<std::string> {
        auto ch = h.First<ChatChannel>("id = ? AND server_id = ?", {std::string(channel), std::string(server)});
        if (!ch.ok()) return ch.error();
        return ch->Type;
      },
      .require_server_member = [](const db::DB& h, web::Ctx& c,
                                  std::string_view server) { return RequireServerMember(h, c, server); },
      .hosted_here = [](const db::DB& h, std::string_view server) {
        auto row = h.First<ChatServer>("id = ?", {std::string(server)});
        return row.ok() && row->HostURL.empty();
      },
      .user_rights = [](const db::DB& h, std::uint64_t uid, std::string_view server, std::string_view channel) {
        return RightsOf(UserPermissionBits(h, uid, server, channel));
      },
      .forward_to_host = [this](web::Ctx& c, const db::DB& h, const std::string& server, std::uint64_t uid,
                                const std::string& path, std::size_t max_body) {
        auto creds = RelayCredsFor(h, server, uid);
        if (!creds.ok()) return false;
        if (c.Body().size() > max_body) {
          internal::Refuse(c);
          return true;
        }
        auto [ctx, cancel] = HostRequestContext(c.Context());
        auto r = HostRequestPost(host_requests_, ctx, *creds, path, "application/json", c.Body());
        cancel();
        ReplyHostResult(c, r, "Failed to reach the host");
        return true;
      },
      .require_member = [](web::Ctx& c, const db::DB& h) -> std::optional<kb::Member> {
        auto m = RequireMember(c, h);
        if (!m) return std::nullopt;
        return kb::Member{.id = m->ID, .server_id = m->ServerID};
      },
      .member_rights = [](const db::DB& h, std::uint64_t member, std::string_view server,
                          std::string_view channel) {
        return RightsOf(MemberPermissionBits(h, member, server, channel));
      },
      .structure_change = [this](web::Ctx& c, const std::function<void()>& handler) {
        StructureBroadcast broadcast(*this, c);
        handler();
      },
  };
  kb_ = std::make_unique<kb::Room>(store_, std::move(env));
}

}  // namespace chat
