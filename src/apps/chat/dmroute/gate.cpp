// The privacy gate of direct messages over the pair predicates of the DM
// library (blocks, friendships, the pair's requests, bots and the
// recipient's per-server DM switches) and the pair's history here, with a
// request it opens or answers handed to the DM room. A failed read counts
// as "no".
#include "apps/chat/dm/keys.hpp"
#include "apps/chat/dm/pairs.hpp"
#include "apps/chat/dm/requests.hpp"
#include "apps/chat/dmroute/room.hpp"
#include "apps/chat/internal/log.hpp"

namespace chat::dmroute {
namespace {

using internal::Log;

bool Positive(const global::Result<std::int64_t>& n) { return n.ok() && *n > 0; }

}  // namespace

bool Room::DMPairHasHistory(const std::string& sender, const std::string& recipient) const {
  if (dm::PairClosed(store_, sender, recipient)) return false;
  if (env_.copies_between(sender, recipient)) return true;
  // A conversation of a local user of either side holding a message the
  // other side wrote.
  for (const auto& [owner, peer] : {std::pair{sender, recipient}, std::pair{recipient, sender}}) {
    const std::uint64_t uid = env_.user_for_pubkey(store_, owner);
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

bool Room::DMGate(const DMEnvelope& env, externalapi::WSConnection* from, bool may_hold) {
  const std::string& s = env.SenderPubkey;
  const std::string& r = env.RecipientPubkey;
  if (s.empty() || r.empty() || s == r) return true;
  if (dm::BlockedBetween(store_, s, r)) return false;
  if (dm::Friends(store_, s, r) || dm::PairOpen(store_, s, r)) return true;
  if (auto reverse = dm::FindPendingRequest(store_, r, s)) {
    // Writing back to someone who asked answers their request.
    if (auto res = env_.resolve_request(reverse->ID, "accepted", s); !res.ok()) {
      Log().Errorf("DM gate: accept reverse request %s: %v", reverse->ID, res.error());
    }
    return true;
  }
  if (dm::RequestDeniedFor(store_, s, r)) {
    env_.notify_denied(env, from);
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
    dm::HoldEnvelope(store_, req->ID, env, held_at, env_.hold_expiry(held_at));
    env_.notify_request(*req);
    return false;
  }
  env_.notify_denied(env, from);
  return false;
}

}  // namespace chat::dmroute
