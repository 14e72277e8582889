// The privacy gate of direct messages and the pair predicates it reads:
// blocks, friendships, the pair's requests and history, bots and the
// recipient's per-server DM switches. A failed read counts as "no".
#include <algorithm>

#include "apps/chat/chat.hpp"
#include "apps/chat/dm_keys.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/internal/log.hpp"

namespace chat {
namespace {

using internal::Log;

bool Positive(const global::Result<std::int64_t>& n) { return n.ok() && *n > 0; }

}  // namespace

bool ChatApp::IsSystemBotPubkey(const std::string& pubkey) const {
  if (pubkey.empty()) return false;
  return Positive(store_.Count<ChatServer>("system_bot_pubkey = ?", {pubkey}));
}

bool ChatApp::SystemBotDMsEnabled(const std::string& pubkey) const {
  auto m = store_.First<ChatMember>("pubkey = ? AND is_bot = ? AND removed_at IS NULL", {pubkey, true});
  if (!m.ok()) return false;
  return m->DMOverride.value_or(m->DMDefault);
}

bool ChatApp::DMBlockedBetween(const std::string& a, const std::string& b) const {
  if (a.empty() || b.empty()) return false;
  return Positive(store_.Count<ChatBlock>(
      "(blocker_pubkey = ? AND blocked_pubkey = ?) OR (blocker_pubkey = ? AND blocked_pubkey = ?)", {a, b, b, a}));
}

bool ChatApp::DMFriends(const std::string& a, const std::string& b) const {
  if (a.empty() || b.empty()) return false;
  return Positive(store_.Count<ChatFriendship>("(a_pubkey = ? AND b_pubkey = ?) OR (a_pubkey = ? AND b_pubkey = ?)",
                                               {a, b, b, a}));
}

bool ChatApp::DMAllowedForPair(const std::string& sender, const std::string& recipient) const {
  if (sender.empty() || recipient.empty()) return false;
  auto rows = store_.Find<ChatMember>("pubkey = ? AND removed_at IS NULL", {recipient});
  if (!rows.ok() || rows->empty()) return false;
  auto shared = store_.Query("SELECT DISTINCT server_id FROM chat_members WHERE pubkey = ? AND removed_at IS NULL",
                             {sender});
  if (!shared.ok() || shared->rows.empty()) return false;
  std::vector<std::string> servers;
  for (const auto& row : shared->rows) servers.push_back(row[0].Text());
  return std::any_of(rows->begin(), rows->end(), [&](const ChatMember& m) {
    return std::find(servers.begin(), servers.end(), m.ServerID) != servers.end() &&
           m.DMOverride.value_or(m.DMDefault);
  });
}

bool ChatApp::DMRecipientIsBot(const std::string& pubkey) const {
  return Positive(store_.Count<ChatMember>("pubkey = ? AND is_bot = ? AND removed_at IS NULL", {pubkey, true}));
}

bool ChatApp::DMPairHasHistory(const std::string& sender, const std::string& recipient) const {
  if (DMPairClosed(sender, recipient)) return false;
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

bool ChatApp::DMPairOpen(const std::string& a, const std::string& b) const {
  return Positive(store_.Count<ChatDMRequest>("status = ? AND ((initiator_pubkey = ? AND recipient_pubkey = ?) OR "
                                              "(initiator_pubkey = ? AND recipient_pubkey = ?))",
                                              {"accepted", a, b, b, a}));
}

bool ChatApp::DMPairClosed(const std::string& a, const std::string& b) const {
  return Positive(store_.Count<ChatDMRequest>("id = ? AND status = ?", {DMClosedMarkerID(a, b), "closed"}));
}

std::optional<ChatDMRequest> ChatApp::FindPendingDMRequest(const std::string& initiator,
                                                           const std::string& recipient) const {
  auto r = store_.First<ChatDMRequest>("initiator_pubkey = ? AND recipient_pubkey = ? AND status = ?",
                                       {initiator, recipient, "pending"});
  if (!r.ok()) return std::nullopt;
  return *r;
}

bool ChatApp::DMRequestDeniedFor(const std::string& initiator, const std::string& recipient) const {
  return Positive(store_.Count<ChatDMRequest>("initiator_pubkey = ? AND recipient_pubkey = ? AND status = ?",
                                              {initiator, recipient, "denied"}));
}

void ChatApp::RecordDMAccepted(const std::string& initiator, const std::string& recipient) {
  const global::Time now = global::Time::Now().UTC();
  auto r = store_.First<ChatDMRequest>("initiator_pubkey = ? AND recipient_pubkey = ?", {initiator, recipient});
  if (r.ok()) {
    if (r->Status != "accepted") {
      (void)store_.Exec("UPDATE chat_dm_requests SET status = ?, responded_at = ?, updated_at = ? WHERE id = ?",
                        {"accepted", now, now, r->ID});
    }
    return;
  }
  if (!r.error().Is(global::errs::kNotFound)) return;
  ChatDMRequest row{.ID = DMRequestID(initiator, recipient), .InitiatorPubkey = initiator,
                    .RecipientPubkey = recipient, .Status = "accepted", .CreatedAt = now, .UpdatedAt = now,
                    .RespondedAt = now};
  (void)store_.Insert(row);
}

void ChatApp::CloseDMPair(const std::string& a, const std::string& b) {
  (void)store_.Exec("DELETE FROM chat_dm_requests WHERE status = ? AND ((initiator_pubkey = ? AND recipient_pubkey = ?) "
                    "OR (initiator_pubkey = ? AND recipient_pubkey = ?))",
                    {"accepted", a, b, b, a});
  const std::string id = DMClosedMarkerID(a, b);
  if (Positive(store_.Count<ChatDMRequest>("id = ?", {id}))) return;
  const global::Time now = global::Time::Now().UTC();
  ChatDMRequest marker{.ID = id, .InitiatorPubkey = std::min(a, b), .RecipientPubkey = std::max(a, b),
                       .Status = "closed", .CreatedAt = now, .UpdatedAt = now, .RespondedAt = now};
  (void)store_.Insert(marker);
}

bool ChatApp::DMGate(const DMEnvelope& env, externalapi::WSConnection* from, bool may_hold) {
  const std::string& s = env.SenderPubkey;
  const std::string& r = env.RecipientPubkey;
  if (s.empty() || r.empty() || s == r) return true;
  if (DMBlockedBetween(s, r)) return false;
  if (DMFriends(s, r) || DMPairOpen(s, r)) return true;
  if (auto reverse = FindPendingDMRequest(r, s)) {
    // Writing back to someone who asked answers their request.
    if (auto res = ResolveDMRequest(reverse->ID, "accepted", s); !res.ok()) {
      Log().Errorf("DM gate: accept reverse request %s: %v", reverse->ID, res.error());
    }
    return true;
  }
  if (DMRequestDeniedFor(s, r)) {
    NotifyDMDenied(env, from);
    return false;
  }
  if (DMPairHasHistory(s, r)) {
    RecordDMAccepted(s, r);
    return true;
  }
  if (IsSystemBotPubkey(r) && !SystemBotDMsEnabled(r)) return false;
  if (DMRecipientIsBot(r)) {
    RecordDMAccepted(s, r);
    return true;
  }
  if (may_hold && DMAllowedForPair(s, r)) {
    std::optional<ChatDMRequest> req = FindPendingDMRequest(s, r);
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
    HoldDMEnvelope(req->ID, env);
    NotifyDMRequest(*req);
    return false;
  }
  NotifyDMDenied(env, from);
  return false;
}

void BackfillDMDefaults(const db::DB& h) {
  if (auto n = h.Exec("UPDATE chat_identities SET d_ms_enabled = ? WHERE d_ms_enabled IS NULL", {true}); !n.ok()) {
    Log().Errorf("backfillDMDefaults: normalize identities: %v", n.error());
  }
  if (auto n = h.Exec("UPDATE chat_members SET dm_default = COALESCE((SELECT i.d_ms_enabled FROM chat_identities i "
                      "WHERE i.public_key = chat_members.pubkey), ?) "
                      "WHERE pubkey IN (SELECT public_key FROM chat_identities)",
                      {true});
      !n.ok()) {
    Log().Errorf("backfillDMDefaults: seed member defaults: %v", n.error());
  }
}

}  // namespace chat
