// The custom emojis' room in the chat app: what it needs of the rest of the
// app (the permission and membership checks, the identity of a user, the
// roster broadcast, the browser push, the hand-off of a personal emoji's
// frames to the hosts of joined servers and the images of servers hosted
// elsewhere), given as functions over the app's own.
#include "apps/chat/channels.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/emojis/room.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/push.hpp"
#include "apps/chat/member_api.hpp"
#include "apps/chat/members.hpp"
#include "apps/chat/permissions.hpp"

namespace chat {

void ChatApp::StartEmojis() {
  emojis::Env env{
      .log = &internal::Log(),
      // The settings are read at each call, as the app holds them.
      .settings = [this]() -> const conf::Config& {
        const conf::Config* cfg = cfg_.load();
        return cfg != nullptr ? *cfg : conf::Instance(kAppID);
      },
      .user_manages_emojis = [](const db::DB& h, std::uint64_t uid, std::string_view server) {
        return (UserPermissionBits(h, uid, server, "") & perm::kManageEmojis) != 0;
      },
      .identity_pubkey = [](const db::DB& h, std::uint64_t uid) { return IdentityPubkeyFor(h, uid); },
      .require_server_member = [](const db::DB& h, web::Ctx& c, std::string_view server) {
        return RequireServerMember(h, c, server);
      },
      .require_member = [](web::Ctx& c, const db::DB& h) { return RequireMember(c, h); },
      .is_live_member = [](const db::DB& h, std::string_view server, std::string_view pubkey) {
        return IsLiveMember(h, server, pubkey);
      },
      .broadcast_roster = [this](const std::string& server) { BroadcastMemberRoster(server); },
      .announce_server_updated = [](std::uint64_t user) { internal::Push({user}, "chat-server-updated"); },
      .send_to_hosts = [this](std::uint64_t user, const std::string& pubkey, const std::vector<json::Value>& frames) {
        SendEmojiSyncToForeignHosts(user, pubkey, frames);
      },
      .serve_mirrored_server_emoji = [this](web::Ctx& c, const db::DB& h, const std::string& server) {
        return ServeMirroredServerEmoji(c, h, server);
      },
      .serve_mirrored_member_emoji = [this](web::Ctx& c, const db::DB& h, const std::string& server) {
        return ServeMirroredMemberEmoji(c, h, server);
      },
  };
  emojis_ = std::make_unique<emojis::Room>(store_, std::move(env));
}

EmojiStore ChatApp::Emojis(const db::DB& h) const { return emojis_->Store(h); }

void ChatApp::SweepEmojiImportsOnce() const { emojis::Room::SweepImportsOnce(); }

}  // namespace chat
