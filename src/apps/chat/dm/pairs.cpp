#include "apps/chat/dm/pairs.hpp"

#include <algorithm>
#include <vector>

#include "apps/chat/dm/keys.hpp"
#include "apps/chat/records.hpp"

namespace chat::dm {
namespace {

bool Positive(const global::Result<std::int64_t>& n) { return n.ok() && *n > 0; }

}  // namespace

bool IsSystemBotPubkey(const db::DB& h, const std::string& pubkey) {
  if (pubkey.empty()) return false;
  return Positive(h.Count<ChatServer>("system_bot_pubkey = ?", {pubkey}));
}

bool SystemBotDMsEnabled(const db::DB& h, const std::string& pubkey) {
  auto m = h.First<ChatMember>("pubkey = ? AND is_bot = ? AND removed_at IS NULL", {pubkey, true});
  if (!m.ok()) return false;
  return m->DMOverride.value_or(m->DMDefault);
}

bool BlockedBetween(const db::DB& h, const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  return Positive(h.Count<ChatBlock>(
      "(blocker_pubkey = ? AND blocked_pubkey = ?) OR (blocker_pubkey = ? AND blocked_pubkey = ?)", {a, b, b, a}));
}

bool Friends(const db::DB& h, const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  return Positive(
      h.Count<ChatFriendship>("(a_pubkey = ? AND b_pubkey = ?) OR (a_pubkey = ? AND b_pubkey = ?)", {a, b, b, a}));
}

bool AllowedForPair(const db::DB& h, const std::string& sender, const std::string& recipient) {
  if (sender.empty() || recipient.empty()) return false;
  auto rows = h.Find<ChatMember>("pubkey = ? AND removed_at IS NULL", {recipient});
  if (!rows.ok() || rows->empty()) return false;
  auto shared =
      h.Query("SELECT DISTINCT server_id FROM chat_members WHERE pubkey = ? AND removed_at IS NULL", {sender});
  if (!shared.ok() || shared->rows.empty()) return false;
  std::vector<std::string> servers;
  for (const auto& row : shared->rows) servers.push_back(row[0].Text());
  return std::any_of(rows->begin(), rows->end(), [&](const ChatMember& m) {
    return std::find(servers.begin(), servers.end(), m.ServerID) != servers.end() &&
           m.DMOverride.value_or(m.DMDefault);
  });
}

bool RecipientIsBot(const db::DB& h, const std::string& pubkey) {
  return Positive(h.Count<ChatMember>("pubkey = ? AND is_bot = ? AND removed_at IS NULL", {pubkey, true}));
}

bool PairOpen(const db::DB& h, const std::string& a, const std::string& b) {
  return Positive(h.Count<ChatDMRequest>("status = ? AND ((initiator_pubkey = ? AND recipient_pubkey = ?) OR "
                                         "(initiator_pubkey = ? AND recipient_pubkey = ?))",
                                         {"accepted", a, b, b, a}));
}

bool PairClosed(const db::DB& h, const std::string& a, const std::string& b) {
  return Positive(h.Count<ChatDMRequest>("id = ? AND status = ?", {DMClosedMarkerID(a, b), "closed"}));
}

void ClosePair(const db::DB& h, const std::string& a, const std::string& b) {
  (void)h.Exec("DELETE FROM chat_dm_requests WHERE status = ? AND ((initiator_pubkey = ? AND recipient_pubkey = ?) "
               "OR (initiator_pubkey = ? AND recipient_pubkey = ?))",
               {"accepted", a, b, b, a});
  const std::string id = DMClosedMarkerID(a, b);
  if (Positive(h.Count<ChatDMRequest>("id = ?", {id}))) return;
  const global::Time now = global::Time::Now().UTC();
  ChatDMRequest marker{.ID = id, .InitiatorPubkey = std::min(a, b), .RecipientPubkey = std::max(a, b),
                       .Status = "closed", .CreatedAt = now, .UpdatedAt = now, .RespondedAt = now};
  (void)h.Insert(marker);
}

std::optional<ChatDMRequest> FindPendingRequest(const db::DB& h, const std::string& initiator,
                                                const std::string& recipient) {
  auto r = h.First<ChatDMRequest>("initiator_pubkey = ? AND recipient_pubkey = ? AND status = ?",
                                  {initiator, recipient, "pending"});
  if (!r.ok()) return std::nullopt;
  return *r;
}

bool RequestDeniedFor(const db::DB& h, const std::string& initiator, const std::string& recipient) {
  return Positive(h.Count<ChatDMRequest>("initiator_pubkey = ? AND recipient_pubkey = ? AND status = ?",
                                         {initiator, recipient, "denied"}));
}

void RecordAccepted(const db::DB& h, const std::string& initiator, const std::string& recipient) {
  const global::Time now = global::Time::Now().UTC();
  auto r = h.First<ChatDMRequest>("initiator_pubkey = ? AND recipient_pubkey = ?", {initiator, recipient});
  if (r.ok()) {
    if (r->Status != "accepted") {
      (void)h.Exec("UPDATE chat_dm_requests SET status = ?, responded_at = ?, updated_at = ? WHERE id = ?",
                   {"accepted", now, now, r->ID});
    }
    return;
  }
  if (!r.error().Is(global::errs::kNotFound)) return;
  ChatDMRequest row{.ID = DMRequestID(initiator, recipient), .InitiatorPubkey = initiator,
                    .RecipientPubkey = recipient, .Status = "accepted", .CreatedAt = now, .UpdatedAt = now,
                    .RespondedAt = now};
  (void)h.Insert(row);
}

}  // namespace chat::dm
