// The privacy gate of direct messages over the pair predicates of the DM
// room (blocks, friendships, the pair's requests, bots and the recipient's
// per-server DM switches) and the pair's history here. A failed read
// counts as "no".
#include "apps/chat/chat.hpp"
#include "apps/chat/dm/keys.hpp"
#include "apps/chat/dm/pairs.hpp"
#include "apps/chat/dm/requests.hpp"
#include "apps/chat/dm/room.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/internal/log.hpp"

namespace chat {
namespace {

using internal::Log;

bool Positive(const global::Result<std::int64_t>& n) { return n.ok() && *n > 0; }

}  // namespace

bool ChatApp::DMPairHasHistory(const std::string& sender, const std::string& recipient) const {
  if (dm::PairClosed(store_, sender, recipient)) return false;
  if (Positive(store_.Count<ChatPendingBlob>(
          "is_dm = ? AND ((sender_pubkey = ? AND recipient_pubkey = ?) OR (sender_pubkey = ? AND recipient_pubkey = ?))",
          {true, sender, recipient, recipient, sender}))) {
    return true;
  }
  // A conversation of a local user of either side holding a message the
  // other side wrote.
  for (const auto& [owner, peer] : {std::pair{sender, recipient}, std::pair{recipient, sender}}) {
    const std::uint64_t uid = UserIDForPubkey(store_, owner);
    if (uid == 0) continue;
    auto convs = store_.Find<ChatDMConversation>("owner_user_id = ? AND peer_pubkey = ?", {uid, peer});
    if (!convs.ok()) continue;
    for (const ChatDMConversation& conv : *convs) {
      auto key = DecryptDMKeyForUser(uid, conv.DMKeyEnc);
      if (!key.ok()) continue;
      if (Positive(store_.Count<ChatDMMessage>("conversation_id = ? AND sender_pubkey = ?", {conv.ID, peer}))) {
        return true;
      }
    }
  }
  return false;
}

bool ChatApp::DMGate(const DMEnvelope& env, externalapi::WSConnection* from, bool may_hold) {
  const std::string& s = env.SenderPubkey;
  const std::string& r = env.RecipientPubkey;
  if (s.empty() || r.empty() || s == r) return true;
  if (dm::BlockedBetween(store_, s, r)) return false;
  if (dm::Friends(store_, s, r) || dm::PairOpen(store_, s, r)) return true;
  if (auto reverse = dm::FindPendingRequest(store_, r, s)) {
    // Writing back to someone who asked answers their request.
    if (auto res = dm_->ResolveDMRequest(reverse->ID, "accepted", s); !res.ok()) {
      Log().Errorf("DM gate: accept reverse request %s: %v", reverse->ID, res.error());
    }
    return true;
  }
  if (dm::RequestDeniedFor(store_, s, r)) {
    dm_->NotifyDMDenied(env, from);
    return false;
  }
  if (DMPairHasHistory(s, r)) {
    dm::RecordAccepted(store_, s, r);
    return true;
  }
  if (dm::IsSystemBotPubkey(store_, r) && !dm::SystemBotDMsEnabled(store_, r)) return false;
  if (dm::RecipientIsBot(store_, r)) {
    dm::RecordAccepted(store_, s, r);
    return true;
  }
  if (may_hold && dm::AllowedForPair(store_, s, r)) {
    std::optional<ChatDMRequest> req = dm::FindPendingRequest(store_, s, r);
    if (!req) {
      const global::Time now = global::Time::Now().UTC();
      ChatDMRequest row{.ID = DMRequestID(s, r), .InitiatorPubkey = s, .RecipientPubkey = r, .Status = "pending",
                        .CreatedAt = now, .UpdatedAt = now};
      if (store_.Insert(row)) {
        // Another gate made it first.
        auto back = store_.First<ChatDMRequest>("id = ?", {row.ID});
        if (back.ok()) row = *back;
      }
      req = row;
    }
    const global::Time held_at = global::Time::Now().UTC();
    dm::HoldEnvelope(store_, req->ID, env, held_at,
                     StoreForwardExpiry(StoreForwardNow(), held_at, store_forward_forever_));
    dm_->NotifyDMRequest(*req);
    return false;
  }
  dm_->NotifyDMDenied(env, from);
  return false;
}

}  // namespace chat
