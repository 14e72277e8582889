// The DM room in the chat app: what it needs of the rest of the app (the
// identities and their handles, the channel search language for a page of
// messages, the media of messages, the outbox and the signed envelopes to
// the peer, the frames to a joined server's host, the delivery of an
// envelope that passed the gate, the writes to relay peers, the background
// pool, whether a server is a mirror, the profile change told to a
// server's members, and the "dm_read" receipt that goes to the peer over
// this host's relay connections and the reader's own host connection),
// given as functions over the app's own.
#include "apps/chat/channels/room.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/dm/room.hpp"
#include "apps/chat/dmroute/room.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/media/store.hpp"
#include "apps/chat/outbox.hpp"
#include "apps/chat/relay/client.hpp"
#include "apps/chat/search.hpp"
#include "global/readjson.hpp"

namespace chat {
namespace {

using internal::Log;

}  // namespace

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
        if (dmroute_->RecipientHostedLocally(conv.PeerPubkey) || !relays_) return;
        // Only the reader's own clients: the host names the reader after the
        // connection's identity.
        for (const auto& p : presence_.AllPeers(conv.PeerPubkey)) {
          if (!p->server_id.empty() && relays_->SendToHostForUser(p->server_id, uid, f)) return;
        }
      },
      .identity = [](const db::DB& h, std::uint64_t uid) -> global::Result<ChatIdentity> {
        auto loaded = LoadIdentityKeysForUser(h, uid);
        if (!loaded.ok()) return loaded.error();
        return std::move(loaded->row);
      },
      .identity_pubkey = [](const db::DB& h, std::uint64_t uid) { return IdentityPubkeyFor(h, uid); },
      .handle_for = [this](const std::string& pubkey) { return HandleForPubkey(pubkey); },
      // A query narrows the page with the channel search language, under
      // the channel searches' limit; a DM has no mentions column and no
      // channels, so those filters are refused.
      .narrow_search = [this](web::Ctx& c, std::uint64_t uid, const std::string& q, std::string& where,
                              db::Args& args) {
        if (!channels_->AllowChannelSearch(c, uid)) return false;
        auto parsed = ParseSearchQuery(q);
        if (!parsed.ok()) {
          global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid search query", parsed.error());
          return false;
        }
        ResolveSearchMembers(store_, "", *parsed, IdentityPubkeyFor(store_, uid));
        SearchFilter f{.where = std::move(where), .args = std::move(args)};
        const global::Error err = ApplySearchFilters(f, "", "", *parsed);
        where = std::move(f.where);
        args = std::move(f.args);
        if (err) {
          global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid search query", err);
          return false;
        }
        return true;
      },
      .media_of = [](std::string_view kind, std::string_view body) { return ExtractMediaBlobIDs(kind, body); },
      .delete_media = [this](const std::vector<std::string>& ids, const std::string& conversation) {
        Media(store_).DeleteBlobs(ids, kDMMediaServer, conversation);
      },
      .drop_outbox_entries = [](const db::DB& h, std::uint64_t uid, std::uint64_t message_id) {
        return DeleteOutboxForMessage(h, uid, message_id, true);
      },
      .next_seq = [this](const std::string& conversation) { return dmroute_->NextDMMessageSeq(conversation); },
      .send_envelope = [this](std::uint64_t uid, const ChatDMConversation& conv, const std::string& kind,
                              const std::string& body, std::int64_t seq, std::uint64_t row_id, bool with_key) {
        return dmroute_->SendDMEnvelope(uid, conv, kind, body, seq, row_id, with_key);
      },
      .send_to_host = [this](const std::string& server, std::uint64_t uid, const json::Value& frame) {
        return relays_ && relays_->SendToHostForUser(server, uid, frame);
      },
      .deliver_envelope = [this](const DMEnvelope& e) { dmroute_->DeliverDMEnvelopeFromHost(e); },
      .write_to_peers = [this](const std::string& pubkey, const std::string& text) {
        for (const auto& p : presence_.AllPeers(pubkey)) (void)p->WriteAll(text);
      },
      .in_background = [this](std::function<void()> task) { InBackground(std::move(task)); },
      .server_remote = [this](const std::string& server) { return ServerIsRemote(store_, server); },
      .profile_changed = [this](const std::string& server) { BroadcastProfileChanged(server); },
  };
  dm_ = std::make_unique<dm::Room>(store_, std::move(env));
}

}  // namespace chat
