// The DM delivery room in the chat app: what it needs of the rest of the
// app (the identities with their keys and handles, the relay peers of this
// host and the members joined servers' hosts hold, the frames to a joined
// server's host over the user's own relay client, the hook scripts of
// system bots, the store-and-forward copies with their expiry, the outbox
// rows, the envelope ids, the numbering lock shared with the channels, the
// background pool, and the DM room's requests, denials and read
// positions), given as functions over the app's own.
#include "apps/chat/chat.hpp"
#include "apps/chat/dm/room.hpp"
#include "apps/chat/dmroute/room.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/offline.hpp"
#include "apps/chat/outbox.hpp"
#include "apps/chat/relay/client.hpp"
#include "apps/chat/sequence.hpp"

namespace chat {

void ChatApp::StartDMRoute() {
  dmroute::Env env{
      .user_for_pubkey = [](const db::DB& h, std::string_view pubkey) { return UserIDForPubkey(h, pubkey); },
      .identity = [](const db::DB& h, std::uint64_t uid) -> global::Result<dmroute::OpenedIdentity> {
        auto loaded = LoadIdentityKeysForUser(h, uid);
        if (!loaded.ok()) return loaded.error();
        return dmroute::OpenedIdentity{.keys = std::move(loaded->keys), .row = std::move(loaded->row)};
      },
      .handle_for = [this](const std::string& pubkey) { return HandleForPubkey(pubkey); },
      .peers = [this](const std::string& pubkey) { return presence_.AllPeers(pubkey); },
      .held_by_hosts = [this](const std::string& pubkey) { return host_local_.Holding(pubkey); },
      .send_to_host = [this](const std::string& server, std::uint64_t uid, const json::Value& frame) {
        return relays_ && relays_->SendToHostForUser(server, uid, frame);
      },
      .deliver_to_system_bot = [this](const DMEnvelope& e) { DeliverDMToSystemBot(e); },
      .keep_copy = [this](const DMEnvelope& e) -> std::uint64_t {
        ChatPendingBlob row{.RecipientPubkey = e.RecipientPubkey, .SenderPubkey = e.SenderPubkey,
                            .Payload = e.Payload, .IsDM = true, .WrappedKey = e.WrappedKey};
        if (!StorePendingBlob(store_, row, StoreForwardNow(), store_forward_forever_, cap_warnings_)) return 0;
        return row.ID;
      },
      .copies_between = [this](const std::string& a, const std::string& b) {
        auto n = store_.Count<ChatPendingBlob>(
            "is_dm = ? AND ((sender_pubkey = ? AND recipient_pubkey = ?) OR (sender_pubkey = ? AND recipient_pubkey = ?))",
            {true, a, b, b, a});
        return n.ok() && *n > 0;
      },
      .hold_expiry = [this](global::Time held_at) {
        return StoreForwardExpiry(StoreForwardNow(), held_at, store_forward_forever_);
      },
      .queue_outbox = [this](ChatOutboxEntry& e) { return QueueOutbox(store_, e); },
      .envelope_id = [](std::string_view payload, std::int64_t seq, std::string_view sent_at) {
        return EnvelopeID(payload, seq, sent_at);
      },
      .lock_numbering = [this] { return std::unique_lock(seq_mu_); },
      .in_background = [this](std::function<void()> task) { InBackground(std::move(task)); },
      .resolve_request = [this](const std::string& id, const std::string& status, const std::string& responder) {
        return dm_->ResolveDMRequest(id, status, responder);
      },
      .notify_request = [this](const ChatDMRequest& r) { dm_->NotifyDMRequest(r); },
      .notify_denied = [this](const DMEnvelope& e, externalapi::WSConnection* from) { dm_->NotifyDMDenied(e, from); },
      .deliver_read_locally = [this](const std::string& peer, const std::string& reader, const std::string& handle,
                                     std::int64_t pos) { return dm_->DeliverReadLocally(peer, reader, handle, pos); },
      .apply_peer_read = [this](std::uint64_t uid, const std::string& reader, const std::string& handle,
                                std::int64_t pos) { dm_->ApplyPeerRead(uid, reader, handle, pos); },
  };
  dmroute_ = std::make_unique<dmroute::Room>(store_, std::move(env));
}

}  // namespace chat
