// The DM room in the chat app: what it needs of the rest of the app (the
// local user of an identity, and the "dm_read" receipt that goes to the
// peer over this host's relay connections and the reader's own host
// connection), given as functions over the app's own.
#include "apps/chat/chat.hpp"
#include "apps/chat/dm/room.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/relay/client.hpp"

namespace chat {

void ChatApp::StartDirectMessages() {
  dm::Env env{
      .user_for_pubkey = [](const db::DB& h, std::string_view pubkey) { return UserIDForPubkey(h, pubkey); },
      .fanout_read = [this](std::uint64_t uid, const ChatDMConversation& conv, const std::string& reader,
                            const std::string& handle, std::int64_t pos) {
        (void)dm_->DeliverReadLocally(conv.PeerPubkey, reader, handle, pos);
        const json::Value f{{"type", "dm_read"}, {"dmId", conv.ID},  {"peerPubkey", conv.PeerPubkey},
                            {"pubkey", reader},  {"handle", handle}, {"pos", pos}};
        const std::string text = json::Dump(f);
        for (const auto& p : presence_.AllPeers(conv.PeerPubkey)) {
          if (p->HasConns()) (void)p->WriteAll(text);
        }
        if (RecipientHostedLocally(conv.PeerPubkey) || !relays_) return;
        // Only the reader's own clients: the host names the reader after the
        // connection's identity.
        for (const auto& p : presence_.AllPeers(conv.PeerPubkey)) {
          if (!p->server_id.empty() && relays_->SendToHostForUser(p->server_id, uid, f)) return;
        }
      },
  };
  dm_ = std::make_unique<dm::Room>(store_, std::move(env));
}

}  // namespace chat
