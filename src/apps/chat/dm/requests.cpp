#include "apps/chat/dm/requests.hpp"

#include "apps/chat/dm/store.hpp"
#include "apps/chat/internal/log.hpp"

namespace chat::dm {

using internal::Log;

void HoldEnvelope(const db::DB& h, const std::string& request_id, const DMEnvelope& env, global::Time now,
                  global::Time expires_at) {
  ChatDMHeldEnvelope row{.RequestID = request_id, .Envelope = json::Dump(DMEnvelopeJSON(env)), .CreatedAt = now,
                         .ExpiresAt = expires_at};
  if (auto err = h.Insert(row)) {
    Log().Errorf("Failed to hold DM envelope: %v", err);
    return;
  }
  auto req = h.First<ChatDMRequest>("id = ?", {request_id});
  if (req.ok() && req->Status != "pending") {
    // Answered meanwhile: the envelope goes.
    (void)h.Exec("DELETE FROM chat_dm_held_envelopes WHERE id = ?", {row.ID});
    return;
  }
  // Keep the newest ones of a pending request.
  (void)h.Exec("DELETE FROM chat_dm_held_envelopes WHERE request_id = ? AND id NOT IN (SELECT id FROM "
               "chat_dm_held_envelopes WHERE request_id = ? ORDER BY id DESC LIMIT ?)",
               {request_id, request_id, kHeldDMEnvelopesPerRequest});
  (void)h.Exec("DELETE FROM chat_dm_held_envelopes WHERE request_id = ? AND expires_at <= ?", {request_id, now});
}

global::Result<ChatDMRequest> AnswerRequest(const db::DB& h, const std::string& request_id,
                                            const std::string& status, const std::string& responder) {
  if (status != "accepted" && status != "denied") return global::Errorf("invalid action %q", status);
  auto req = h.First<ChatDMRequest>("id = ?", {request_id});
  if (!req.ok()) return req.error();
  if (req->Status != "pending") return global::Errorf("request already %s", req->Status);
  if (req->RecipientPubkey != responder) return global::Error::New("only the recipient can respond");
  const global::Time now = global::Time::Now().UTC();
  // Only one answer wins: the update is conditional on the row still pending.
  auto n = h.Exec("UPDATE chat_dm_requests SET status = ?, responded_at = ?, updated_at = ? WHERE id = ? AND "
                  "status = ?",
                  {status, now, now, request_id, "pending"});
  if (!n.ok()) return n.error();
  if (*n == 0) return global::Errorf("request already %s", "answered");
  req->Status = status;
  req->RespondedAt = now;
  return *req;
}

}  // namespace chat::dm
