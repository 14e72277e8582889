// DM requests in the app: the answer of the recipient (on the owning
// instance, from the DM room's route or forwarded to it from a member
// instance) recorded through the DM room's store side, the delivery of the
// held envelopes oldest first, and the notices to both sides over the
// relay and to the browsers.
#include "apps/chat/chat.hpp"
#include "apps/chat/dm/requests.hpp"
#include "apps/chat/relay/frames.hpp"
#include "apps/chat/relay/host.hpp"
#include "crypto/digest.hpp"
#include "externalapi/gateway.hpp"
#include "ws/ws.hpp"

namespace chat {
namespace {

std::string Rfc3339(global::Time t) { return t.UTC().Format(global::kRFC3339); }

}  // namespace

std::string ChatApp::HandleForPubkey(const std::string& pubkey) const {
  if (auto id = store_.First<ChatIdentity>("public_key = ?", {pubkey}); id.ok() && !id->Handle.empty()) {
    return id->Handle;
  }
  if (auto m = store_.First<ChatMember>("pubkey = ? AND removed_at IS NULL AND handle <> ''", {pubkey}); m.ok()) {
    return m->Handle;
  }
  return pubkey.substr(0, 12);
}

void ChatApp::NotifyDMRequestUser(const std::string& pubkey, const std::string& event, const json::Value& data) {
  auto id = store_.First<ChatIdentity>("public_key = ?", {pubkey});
  if (!id.ok()) return;
  (void)ws::UserMsg{.UserIDs = {id->UserID}, .Event = event, .Data = data}.Send();
}

global::Result<ChatDMRequest> ChatApp::ResolveDMRequest(const std::string& request_id, const std::string& status,
                                                        const std::string& responder) {
  auto req = dm::AnswerRequest(store_, request_id, status, responder);
  if (!req.ok()) return req.error();
  if (status == "accepted") {
    DeliverHeldDMEnvelopes(*req);
  } else {
    (void)store_.Exec("DELETE FROM chat_dm_held_envelopes WHERE request_id = ?", {request_id});
  }
  InBackground([this, copy = *req] { NotifyDMRequestResult(copy); });
  return *req;
}

void ChatApp::DeliverHeldDMEnvelopes(const ChatDMRequest& r) {
  auto rows = store_.Find<ChatDMHeldEnvelope>("request_id = ?", {r.ID}, {.order = "id ASC"});
  if (!rows.ok()) return;
  (void)store_.Exec("DELETE FROM chat_dm_held_envelopes WHERE request_id = ?", {r.ID});
  const global::Time now = global::Time::Now().UTC();
  for (const ChatDMHeldEnvelope& row : *rows) {
    if (!row.ExpiresAt.After(now)) continue;
    auto v = json::Parse(row.Envelope);
    if (!v.ok() || !v->is_object()) continue;
    DeliverDMEnvelopeFromHost(DMEnvelopeFrom(*v));
  }
}

json::Value ChatApp::DMRequestFrame(const ChatDMRequest& r) const {
  return {{"type", "dm_request"},
          {"requestId", r.ID},
          {"initiatorPubkey", r.InitiatorPubkey},
          {"recipientPubkey", r.RecipientPubkey},
          {"initiatorHandle", HandleForPubkey(r.InitiatorPubkey)},
          {"createdAt", r.CreatedAt.UTC().Format("2006-01-02T15:04:05Z07:00")}};
}

void ChatApp::NotifyDMRequest(const ChatDMRequest& r) {
  const std::string text = json::Dump(DMRequestFrame(r));
  for (const auto& p : presence_.AllPeers(r.RecipientPubkey)) (void)p->WriteAll(text);
  NotifyDMRequestUser(r.RecipientPubkey, "chat-dm-request",
                      {{"id", r.ID},
                       {"initiatorPubkey", r.InitiatorPubkey},
                       {"initiatorHandle", HandleForPubkey(r.InitiatorPubkey)},
                       {"avatarUrl", ""},
                       {"createdAt", Rfc3339(r.CreatedAt)}});
}

void ChatApp::NotifyDMDenied(const DMEnvelope& env, externalapi::WSConnection* from) {
  if (from) {
    (void)frame::WriteRelayMessage(
        from, frame::Error("dm_denied", {{"recipientPubkey", env.RecipientPubkey},
                                         {"payloadHash", crypto::Sha256Hex(env.Payload)}}));
    return;
  }
  NotifyDMRequestUser(env.SenderPubkey, "chat-dm-request-result",
                      {{"status", "denied"},
                       {"peerPubkey", env.RecipientPubkey},
                       {"peerHandle", HandleForPubkey(env.RecipientPubkey)}});
}

void ChatApp::NotifyDMRequestResult(const ChatDMRequest& r) {
  json::Value data{{"requestId", r.ID},
                   {"status", r.Status},
                   {"initiatorPubkey", r.InitiatorPubkey},
                   {"initiatorHandle", HandleForPubkey(r.InitiatorPubkey)},
                   {"recipientPubkey", r.RecipientPubkey}};
  json::Value f = data;
  f["type"] = "dm_request_result";
  const std::string text = json::Dump(f);
  for (const std::string& who : {r.InitiatorPubkey, r.RecipientPubkey}) {
    for (const auto& p : presence_.AllPeers(who)) (void)p->WriteAll(text);
    NotifyDMRequestUser(who, "chat-dm-request-result", data);
  }
}

void ChatApp::DeliverPendingDMRequests(const RelayConn& conn) {
  if (!conn) return;
  const std::string pubkey = RelayPubkey(*conn);
  if (pubkey.empty()) return;
  auto rows = store_.Find<ChatDMRequest>("recipient_pubkey = ? AND status = ? AND (server_id IS NULL OR server_id = '')",
                                         {pubkey, "pending"});
  if (!rows.ok()) return;
  for (const ChatDMRequest& r : *rows) (void)frame::WriteRelayMessage(conn.get(), json::Dump(DMRequestFrame(r)));
}

void ChatApp::HandleDMRequestRespond(externalapi::WSConnection& conn, const json::Value& f) {
  if (!f.contains("requestId") || !f["requestId"].is_string()) return;
  const std::string action = frame::Str(f, "action");
  if (action != "accept" && action != "deny") {
    (void)frame::WriteRelayMessage(&conn, frame::Error("dm_request_invalid"));
    return;
  }
  auto r = ResolveDMRequest(frame::Str(f, "requestId"), action == "accept" ? "accepted" : "denied", RelayPubkey(conn));
  if (!r.ok()) (void)frame::WriteRelayMessage(&conn, frame::Error("dm_request_failed"));
}

}  // namespace chat
