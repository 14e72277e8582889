// The identity room in the chat app: what it needs of the rest of the app
// (the presence signal to a hosted server and a fresh registration with a
// joined server's host), given as functions over the app's own; and the
// handle the app shows for a key.
#include "apps/chat/chat.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/identity/room.hpp"

namespace chat {

void ChatApp::StartIdentity() {
  identity::Env env{
      .announce_presence = [this](const std::string& server, const std::string& pubkey) {
        BroadcastPresenceUpdateToServer(server, pubkey, true);
      },
      .register_again = [this](std::uint64_t user_id, const std::string& server) {
        // The old connection is gone before the new one registers.
        InBackground([this, user_id, server] {
          (void)relays_->StopAndWait(server, user_id, std::chrono::seconds(5));
          EnsureRelayClient(user_id, server);
        });
      },
  };
  identity_ = std::make_unique<identity::Room>(store_, std::move(env));
}

std::string ChatApp::HandleForPubkey(const std::string& pubkey) const { return chat::HandleForPubkey(store_, pubkey); }

}  // namespace chat
