// The friends room in the chat app: what it needs of the rest of the app
// (the identities with their keys and handles, whether a server is a
// mirror, the presence of relay peers with the writes to them, the browser
// pushes, the background pool, the frames to a joined server's host over
// the user's own relay client, the invite links and the media views),
// given as functions over the app's own.
#include "apps/chat/chat.hpp"
#include "apps/chat/dm/room.hpp"
#include "apps/chat/friends/room.hpp"
#include "apps/chat/host_requests.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/servers/join.hpp"
#include "apps/chat/relay/client.hpp"

namespace chat {

void ChatApp::StartFriends() {
  friends::Env env{
      .user_for_pubkey = [](const db::DB& h, std::string_view pubkey) { return UserIDForPubkey(h, pubkey); },
      .identity_pubkey = [](const db::DB& h, std::uint64_t uid) { return IdentityPubkeyFor(h, uid); },
      .identity_keys = [](const db::DB& h, std::uint64_t uid) -> global::Result<KeySet> {
        auto loaded = LoadIdentityKeysForUser(h, uid);
        if (!loaded.ok()) return loaded.error();
        return loaded->keys;
      },
      .identity = [](const db::DB& h, std::uint64_t uid) -> global::Result<friends::OpenedIdentity> {
        auto loaded = LoadIdentityKeysForUser(h, uid);
        if (!loaded.ok()) return loaded.error();
        return friends::OpenedIdentity{.keys = std::move(loaded->keys), .row = std::move(loaded->row)};
      },
      .read_invite_link = [](std::string_view text) -> std::optional<friends::InviteLinkParts> {
        auto link = ParseInviteURL(text);
        if (!link.ok()) return std::nullopt;
        return friends::InviteLinkParts{.code = std::move(link->code), .base = std::move(link->base)};
      },
      .handle_for = [this](const std::string& pubkey) { return HandleForPubkey(pubkey); },
      .server_remote = [this](const std::string& server) { return ServerIsRemote(store_, server); },
      .relay_online = [this](const std::string& pubkey) { return !presence_.AllPeers(pubkey).empty(); },
      .write_to_peers = [this](const std::string& pubkey, const std::string& text) {
        for (const auto& p : presence_.AllPeers(pubkey)) (void)p->WriteAll(text);
      },
      .push = [this](const std::string& pubkey, const std::string& event, const json::Value& data) {
        dm_->NotifyDMRequestUser(pubkey, event, data);
      },
      .in_background = [this](std::function<void()> task) { InBackground(std::move(task)); },
      .send_to_host = [this](const std::string& server, std::uint64_t uid, const json::Value& frame) {
        return relays_ && relays_->SendToHostForUser(server, uid, frame);
      },
      .forget_media_views = [this] { ForgetMediaViews(); },
  };
  friends_ = std::make_unique<friends::Room>(store_, std::move(env));
}

}  // namespace chat
