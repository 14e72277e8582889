// The custom emojis' room in the chat app: what it needs of the rest of the
// app (the permission and membership checks, the identity of a user, the
// roster and profile broadcasts, the browser push, the users' relay clients
// with the dirty marks of an avatar still owed to a host, the hashes the
// relay peers announced, the avatar limit and the signed fetches from a
// joined server's host on the app's gate), given as functions over the
// app's own.
#include "apps/chat/channels.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/emojis/room.hpp"
#include "apps/chat/host_requests.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/push.hpp"
#include "apps/chat/media/store.hpp"
#include "apps/chat/member_api.hpp"
#include "apps/chat/members.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/pictures.hpp"
#include "apps/chat/relay/client.hpp"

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
      .broadcast_profiles = [this](const std::string& server) {
        InBackground([this, server] { BroadcastProfileChanged(server); });
      },
      .relays_running = [this] { return relays_ != nullptr; },
      .send_to_host = [this](const std::string& server, std::uint64_t user, const json::Value& frame) {
        return relays_ && relays_->SendToHostForUser(server, user, frame);
      },
      .avatar_owed = [this](const std::string& server) { return relay_dirty_.Has(server, kDirtyAvatarSync); },
      .mark_avatar_owed = [this](const std::string& server, bool owed) {
        if (owed) {
          relay_dirty_.Mark(server, kDirtyAvatarSync);
        } else {
          relay_dirty_.Clear(server, kDirtyAvatarSync);
        }
      },
      .adopt_peer_hash = [this](const std::string& server, const std::string& member, bool avatar,
                                const std::string& hash) {
        auto peer = presence_.GetPeer(server, member);
        if (!peer) return;
        if (avatar) {
          if (!peer->AvatarHash().empty()) peer->SetAvatarHash(hash);
        } else if (!peer->EmojiPackHash().empty()) {
          peer->SetEmojiPackHash(hash);
        }
      },
      .picture_limit_bytes = [] { return PictureLimitBytes(); },
      .host_link = [this](const db::DB& h, const std::string& server,
                          std::uint64_t user) -> std::optional<emojis::HostLink> {
        auto creds = RelayCredsFor(h, server, user);
        if (!creds.ok()) return std::nullopt;
        const std::string url = creds->host_url;
        return emojis::HostLink{
            .url = url,
            .get = [this, creds = std::move(*creds), user](const std::string& path, httpclient::HTTPRequest req)
                -> std::optional<global::Result<httpclient::HTTPResponse>> {
              global::Result<httpclient::HTTPResponse> r = global::Error::New("not fetched");
              // On the host fetch gate while the request's task is parked: a
              // slow host holds no worker of the web layer.
              auto ran = host_fetches_.Run(user, [&]() -> global::Error {
                r = HostSignedGet(creds, path, std::move(req), kHostGetTimeout);
                return {};
              });
              if (ran.Is(kErrTooManyProxyFetches)) return std::nullopt;
              return r;
            }};
      },
  };
  emojis_ = std::make_unique<emojis::Room>(store_, std::move(env));
}

EmojiStore ChatApp::Emojis(const db::DB& h) const { return emojis_->Store(h); }

void ChatApp::SweepEmojiImportsOnce() const { emojis::Room::SweepImportsOnce(); }

}  // namespace chat
