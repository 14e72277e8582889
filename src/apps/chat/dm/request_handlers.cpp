// The DM requests addressed to a user, from the browser: the pending ones
// with their initiators, and the user's answer to one. A request owned
// here is answered at once; one mirrored from a host (or unknown here)
// goes to the host that owns it over the user's own relay client.
#include <string>
#include <vector>

#include "apps/chat/dm/avatars.hpp"
#include "apps/chat/dm/room.hpp"
#include "apps/chat/internal/log.hpp"
#include "externalapi/caller.hpp"
#include "global/readjson.hpp"

namespace chat::dm {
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

void Room::ListDMRequests(web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  const std::string me = env_.identity_pubkey(store_, uid);
  std::vector<DMRequestSummary> out;
  if (me.empty()) return global::ReplyOK(c, out);
  auto rows = store_.Find<ChatDMRequest>("recipient_pubkey = ? AND status = ?", {me, "pending"},
                                         {.order = "created_at DESC"});
  if (!rows.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list DM requests", rows.error());
  std::vector<std::string> keys;
  for (const auto& r : *rows) keys.push_back(r.InitiatorPubkey);
  const auto avatars = PeerAvatarURLs(store_, keys);
  for (const auto& r : *rows) {
    auto a = avatars.find(r.InitiatorPubkey);
    out.push_back({r.ID, r.InitiatorPubkey, env_.handle_for(r.InitiatorPubkey), a == avatars.end() ? "" : a->second,
                   Rfc3339(r.CreatedAt)});
  }
  global::ReplyOK(c, out);
}

void Room::RespondDMRequest(web::Ctx& c) {
  RespondDMRequestBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::string status = body.Action == "accept" ? "accepted" : "denied";
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto identity = env_.identity(store_, uid);
  if (!identity.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity", identity.error());
  }
  const std::string me = identity->PublicKey;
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
  if (req.ok()) sent = env_.send_to_host(req->ServerID, uid, f);
  if (!sent) {
    auto servers = store_.Query("SELECT server_id FROM chat_relay_creds WHERE user_id = ? ORDER BY server_id", {uid});
    if (servers.ok()) {
      for (const auto& row : servers->rows) {
        if ((sent = env_.send_to_host(row[0].Text(), uid, f))) break;
      }
    }
  }
  if (!sent) return c.SendJSON(global::FailBody(global::kCodeInvalidInput, std::string("Not connected to the chat server.")));
  global::ReplyOK(c);
}

}  // namespace chat::dm
