// DM requests on the owning instance: the answer of the recipient (from
// the room's route, from the gate when the recipient writes back, or
// forwarded from a member instance over the relay) recorded through the
// requests' store side, the delivery of the held envelopes oldest first,
// and the notices to both sides over the relay and to the browsers.
#include "apps/chat/dm/requests.hpp"
#include "apps/chat/dm/room.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/relay/frames.hpp"
#include "apps/chat/relay/host.hpp"
#include "crypto/digest.hpp"
#include "externalapi/gateway.hpp"
#include "ws/ws.hpp"

namespace chat::dm {
namespace {

std::string Rfc3339(global::Time t) { return t.UTC().Format(global::kRFC3339); }

}  // namespace

void Room::NotifyDMRequestUser(const std::string& pubkey, const std::string& event, const json::Value& data) {
  auto id = store_.First<ChatIdentity>("public_key = ?", {pubkey});
  if (!id.ok()) return;
  (void)ws::UserMsg{.UserIDs = {id->UserID}, .Event = event, .Data = data}.Send();
}

global::Result<ChatDMRequest> Room::ResolveDMRequest(const std::string& request_id, const std::string& status,
                                                     const std::string& responder) {
  auto req = AnswerRequest(store_, request_id, status, responder);
  if (!req.ok()) return req.error();
  if (status == "accepted") {
    DeliverHeldDMEnvelopes(*req);
  } else {
    (void)store_.Exec("DELETE FROM chat_dm_held_envelopes WHERE request_id = ?", {request_id});
  }
  env_.in_background([this, copy = *req] { NotifyDMRequestResult(copy); });
  return *req;
}

void Room::DeliverHeldDMEnvelopes(const ChatDMRequest& r) {
  auto rows = store_.Find<ChatDMHeldEnvelope>("request_id = ?", {r.ID}, {.order = "id ASC"});
  if (!rows.ok()) return;
  (void)store_.Exec("DELETE FROM chat_dm_held_envelopes WHERE request_id = ?", {r.ID});
  const global::Time now = global::Time::Now().UTC();
  for (const ChatDMHeldEnvelope& row : *rows) {
    if (!row.ExpiresAt.After(now)) continue;
    auto v = json::Parse(row.Envelope);
    if (!v.ok() || !v->is_object()) continue;
    env_.deliver_envelope(DMEnvelopeFrom(*v));
  }
}

json::Value Room::DMRequestFrame(const ChatDMRequest& r) const {
  return {{"type", "dm_request"},
          {"requestId", r.ID},
          {"initiatorPubkey", r.InitiatorPubkey},
          {"recipientPubkey", r.RecipientPubkey},
          {"initiatorHandle", env_.handle_for(r.InitiatorPubkey)},
          {"createdAt", r.CreatedAt.UTC().Format("2006-01-02T15:04:05Z07:00")}};
}

void Room::NotifyDMRequest(const ChatDMRequest& r) {
  const std::string text = json::Dump(DMRequestFrame(r));
  env_.write_to_peers(r.RecipientPubkey, text);
  NotifyDMRequestUser(r.RecipientPubkey, "chat-dm-request",
                      {{"id", r.ID},
                       {"initiatorPubkey", r.InitiatorPubkey},
                       {"initiatorHandle", env_.handle_for(r.InitiatorPubkey)},
                       {"avatarUrl", ""},
                       {"createdAt", Rfc3339(r.CreatedAt)}});
}

void Room::NotifyDMDenied(const DMEnvelope& env, externalapi::WSConnection* from) {
  if (from) {
    (void)frame::WriteRelayMessage(
        from, frame::Error("dm_denied", {{"recipientPubkey", env.RecipientPubkey},
                                         {"payloadHash", crypto::Sha256Hex(env.Payload)}}));
    return;
  }
  NotifyDMRequestUser(env.SenderPubkey, "chat-dm-request-result",
                      {{"status", "denied"},
                       {"peerPubkey", env.RecipientPubkey},
                       {"peerHandle", env_.handle_for(env.RecipientPubkey)}});
}

void Room::NotifyDMRequestResult(const ChatDMRequest& r) {
  json::Value data{{"requestId", r.ID},
                   {"status", r.Status},
                   {"initiatorPubkey", r.InitiatorPubkey},
                   {"initiatorHandle", env_.handle_for(r.InitiatorPubkey)},
                   {"recipientPubkey", r.RecipientPubkey}};
  json::Value f = data;
  f["type"] = "dm_request_result";
  const std::string text = json::Dump(f);
  for (const std::string& who : {r.InitiatorPubkey, r.RecipientPubkey}) {
    env_.write_to_peers(who, text);
    NotifyDMRequestUser(who, "chat-dm-request-result", data);
  }
}

void Room::DeliverPendingDMRequests(const std::shared_ptr<externalapi::WSConnection>& conn) {
  if (!conn) return;
  const std::string pubkey = RelayPubkey(*conn);
  if (pubkey.empty()) return;
  auto rows = store_.Find<ChatDMRequest>("recipient_pubkey = ? AND status = ? AND (server_id IS NULL OR server_id = '')",
                                         {pubkey, "pending"});
  if (!rows.ok()) return;
  for (const ChatDMRequest& r : *rows) (void)frame::WriteRelayMessage(conn.get(), json::Dump(DMRequestFrame(r)));
}

void Room::HandleDMRequestRespond(externalapi::WSConnection& conn, const json::Value& f) {
  if (!f.contains("requestId") || !f["requestId"].is_string()) return;
  const std::string action = frame::Str(f, "action");
  if (action != "accept" && action != "deny") {
    (void)frame::WriteRelayMessage(&conn, frame::Error("dm_request_invalid"));
    return;
  }
  auto r = ResolveDMRequest(frame::Str(f, "requestId"), action == "accept" ? "accepted" : "denied", RelayPubkey(conn));
  if (!r.ok()) (void)frame::WriteRelayMessage(&conn, frame::Error("dm_request_failed"));
}

}  // namespace chat::dm
