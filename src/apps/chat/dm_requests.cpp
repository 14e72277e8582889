// DM requests in the app: the answer of the recipient (on the owning
// instance, or forwarded to it from a member instance) recorded through
// the DM room's store side, the delivery of the held envelopes oldest
// first, and the notices to both sides over the relay and to the browsers.
#include "apps/chat/chat.hpp"
#include "apps/chat/dm/keys.hpp"
#include "apps/chat/dm/requests.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/relay/frames.hpp"
#include "apps/chat/relay/host.hpp"
#include "crypto/digest.hpp"
#include "externalapi/gateway.hpp"
#include "global/readjson.hpp"
#include "ws/ws.hpp"

namespace chat {
namespace {

using internal::Log;

std::string Rfc3339(global::Time t) { return t.UTC().Format(global::kRFC3339); }

struct DMRequestSummary {
  std::string ID, InitiatorPubkey, InitiatorHandle, AvatarURL, CreatedAt;
  static void Describe(rec::Record<DMRequestSummary>& r) {
    r.Name("chat.dmRequestSummary");
    r.Field("ID", &DMRequestSummary::ID).Json("id");
    r.Field("InitiatorPubkey", &DMRequestSummary::InitiatorPubkey).Json("initiatorPubkey");
    r.Field("InitiatorHandle", &DMRequestSummary::InitiatorHandle).Json("initiatorHandle");
    r.Field("AvatarURL", &DMRequestSummary::AvatarURL).Json("avatarUrl");
    r.Field("CreatedAt", &DMRequestSummary::CreatedAt).Json("createdAt");
  }
};

struct RespondDMRequestBody {
  std::string Action;
  static void Describe(rec::Record<RespondDMRequestBody>& r) {
    r.Name("chat.respondDMRequestRequest");
    r.Field("Action", &RespondDMRequestBody::Action).Json("action").Rules("required,oneof=accept deny");
  }
};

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

void ChatApp::ListDMRequests(web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  const std::string me = IdentityPubkeyFor(store_, uid);
  std::vector<DMRequestSummary> out;
  if (me.empty()) return global::ReplyOK(c, out);
  auto rows = store_.Find<ChatDMRequest>("recipient_pubkey = ? AND status = ?", {me, "pending"},
                                         {.order = "created_at DESC"});
  if (!rows.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list DM requests", rows.error());
  std::vector<std::string> keys;
  for (const auto& r : *rows) keys.push_back(r.InitiatorPubkey);
  const auto avatars = PeerAvatarURLs(keys);
  for (const auto& r : *rows) {
    auto a = avatars.find(r.InitiatorPubkey);
    out.push_back({r.ID, r.InitiatorPubkey, HandleForPubkey(r.InitiatorPubkey), a == avatars.end() ? "" : a->second,
                   Rfc3339(r.CreatedAt)});
  }
  global::ReplyOK(c, out);
}

void ChatApp::RespondDMRequest(web::Ctx& c) {
  RespondDMRequestBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::string status = body.Action == "accept" ? "accepted" : "denied";
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto identity = LoadIdentityKeysForUser(store_, uid);
  if (!identity.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity", identity.error());
  }
  const std::string me = identity->row.PublicKey;
  const std::string id(c.Param("requestId"));
  auto req = store_.First<ChatDMRequest>("id = ?", {id});
  if (req.ok() && req->ServerID.empty()) {
    if (req->Status != "pending") {
      return c.SendJSON(global::FailBody(global::kCodeInvalidInput, "This request was already " + req->Status + "."));
    }
    if (req->RecipientPubkey != me) {
      return c.SendJSON(
          global::FailBody(global::kCodeInvalidInput, std::string("Only the recipient can respond to a DM request.")));
    }
    if (auto r = ResolveDMRequest(id, status, me); !r.ok()) {
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to resolve DM request", r.error());
    }
    return global::ReplyOK(c);
  }
  if (!req.ok() && !req.error().Is(global::errs::kNotFound)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to resolve DM request", req.error());
  }
  // A mirror (or no row): the host that owns the request decides. Only the
  // user's own relay clients carry the answer, so the host sees the
  // user's identity as the responder.
  const json::Value f{{"type", "dm_request_respond"}, {"requestId", id}, {"action", body.Action}};
  bool sent = false;
  if (req.ok() && relays_) sent = relays_->SendToHostForUser(req->ServerID, uid, f);
  if (!sent && relays_) {
    auto servers = store_.Query("SELECT server_id FROM chat_relay_creds WHERE user_id = ? ORDER BY server_id", {uid});
    if (servers.ok()) {
      for (const auto& row : servers->rows) {
        if ((sent = relays_->SendToHostForUser(row[0].Text(), uid, f))) break;
      }
    }
  }
  if (!sent) return c.SendJSON(global::FailBody(global::kCodeInvalidInput, std::string("Not connected to the chat server.")));
  global::ReplyOK(c);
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
