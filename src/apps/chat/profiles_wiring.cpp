// The profiles room in the chat app: what it needs of the rest of the app
// (the roster broadcast around a change, the identities, the membership
// and permission checks, the system bot's row, the requests and picture
// fetches to a joined server's host, the pushes to a server's local
// members and the chat-wide avatar's copies on the hosts of joined
// servers), given as functions over the app's own.
#include "apps/chat/channels.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/emojis/room.hpp"
#include "apps/chat/host_requests.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/push.hpp"
#include "apps/chat/member_api.hpp"
#include "apps/chat/members.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/profiles/room.hpp"
#include "apps/chat/system_bot.hpp"
#include "global/ext_error.hpp"
#include "global/readjson.hpp"

namespace chat {
namespace {

using internal::Log;

}  // namespace

void ChatApp::StartProfiles() {
  profiles::Env env{
      .roster_change = [this](web::Ctx& c, const std::function<void()>& handler) {
        StructureBroadcast broadcast(*this, c, StructureBroadcast::kRoster);
        handler();
      },
      .identity_pubkey = [](const db::DB& h, std::uint64_t uid) { return IdentityPubkeyFor(h, uid); },
      .live_member = [](const db::DB& h, std::string_view server, std::string_view pubkey) {
        return IsLiveMember(h, server, pubkey);
      },
      .require_server_member = [](const db::DB& h, web::Ctx& c, std::string_view server) {
        return RequireServerMember(h, c, server);
      },
      .user_manages_server = [](const db::DB& h, std::uint64_t uid, const std::string& server) {
        return (UserPermissionBits(h, uid, server, "") & perm::kManageServer) != 0;
      },
      .user_manages_bots = [](const db::DB& h, std::uint64_t uid, const std::string& server) {
        return (UserPermissionBits(h, uid, server, "") & perm::kManageBots) != 0;
      },
      .caller_pubkey = [](web::Ctx& c, const db::DB& h) { return MemberPubkeyFromExtAPI(c, h); },
      .require_member = [](web::Ctx& c, const db::DB& h) { return RequireMember(c, h); },
      .system_bot = [this](const db::DB& h, ChatServer& server) { return EnsureSystemBot(system_bot_mu_, h, server); },
      .hosted_elsewhere = [](const db::DB& h, const std::string& server) { return ServerIsRemote(h, server); },
      // The request is parked while the host answers and given up after
      // kHostRequestBound.
      .post_to_host = [this](web::Ctx& c, const db::DB& h, const std::string& server, std::uint64_t uid,
                             const std::string& path, const std::string& body, const char* failure) {
        PostToHostAndReply(c, host_requests_, h, server, uid, path, body, failure);
      },
      .forward_body_to_host = [this](web::Ctx& c, const db::DB& h, const std::string& server, std::uint64_t uid,
                                     const std::string& path, std::int64_t limit, const char* failure) {
        auto creds = RelayCredsFor(h, server, uid);
        if (!creds.ok()) return false;
        if (static_cast<std::int64_t>(c.Body().size()) > limit) {
          c.Status(413);
          return true;
        }
        auto [ctx, cancel] = HostRequestContext(c.Context());
        auto r = HostRequestPost(host_requests_, ctx, *creds, path, c.Header("Content-Type"), c.Body());
        cancel();
        ReplyHostResult(c, r, failure);
        return true;
      },
      .get_from_host = [this](web::Ctx& c, const db::DB& h, const std::string& server, std::uint64_t uid,
                              const std::string& path, const char* failure) {
        auto r = HostRequestGet(host_requests_, h, server, uid, path);
        if (!r.ok() && !r.error().Is(kHostRequestsBusy)) return false;
        ReplyHostResult(c, r, failure);
        return true;
      },
      .serve_host_picture = [this](web::Ctx& c, const db::DB& h, const std::string& server, std::string_view dir,
                                   std::string_view sub, const std::string& name, const std::string& path) {
        return ServeHostPicture(c, host_fetches_, h, server, dir, sub, name, path);
      },
      .push_to_members = [](const db::DB& h, const std::string& server, const char* event) {
        internal::Push(internal::HostMemberUserIDs(h, server), event);
      },
      .push_avatar_to_hosts = [this](std::uint64_t uid, const std::string& pubkey, const std::string& path) {
        emojis_->PushAvatarSyncToForeignHosts(uid, pubkey, path);
      },
  };
  profiles_ = std::make_unique<profiles::Room>(store_, std::move(env));
}

}  // namespace chat
