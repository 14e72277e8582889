// Friend requests and friendships on this instance: the checks of a new
// request in their fixed order, the answer of the recipient, removal, the
// listings, and the notices to relay peers and browsers. A request is
// carried by the smallest shared server this instance hosts, or by no
// server for two identities of this instance.
#include "apps/chat/friends.hpp"

#include <set>
#include <vector>

#include "apps/chat/chat.hpp"
#include "apps/chat/dm_records.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/records.hpp"
#include "global/readjson.hpp"
#include "ws/ws.hpp"

namespace chat {

const global::Error kFriendRequestNotPending = global::Error::New("friend request is no longer pending");
const global::Error kFriendRequestNotRecipient = global::Error::New("only the recipient can respond");

std::string FriendRequestID(const std::string& server, const std::string& initiator, const std::string& recipient) {
  return "fr_" + server + "_" + initiator + "_" + recipient;
}

namespace {

using internal::Log;

struct CreateFriendRequestBody {
  std::string Pubkey, Handle;
  static void Describe(rec::Record<CreateFriendRequestBody>& r) {
    r.Name("chat.createFriendRequestRequest");
    r.Field("Pubkey", &CreateFriendRequestBody::Pubkey).Json("pubkey");
    r.Field("Handle", &CreateFriendRequestBody::Handle).Json("handle");
  }
};

struct RespondFriendRequestBody {
  std::string Action;
  static void Describe(rec::Record<RespondFriendRequestBody>& r) {
    r.Name("chat.respondFriendRequestRequest");
    r.Field("Action", &RespondFriendRequestBody::Action).Json("action").Rules("required,oneof=accept deny");
  }
};

struct FriendSummary {
  std::string Pubkey, Handle, DisplayName, AvatarURL, RequestID;
  std::vector<std::string> SharedServers;
  bool Online = false;
  static void Describe(rec::Record<FriendSummary>& r) {
    r.Name("chat.friendSummary");
    r.Field("Pubkey", &FriendSummary::Pubkey).Json("pubkey");
    r.Field("Handle", &FriendSummary::Handle).Json("handle");
    r.Field("DisplayName", &FriendSummary::DisplayName).Json("displayName");
    r.Field("AvatarURL", &FriendSummary::AvatarURL).Json("avatarUrl");
    r.Field("SharedServers", &FriendSummary::SharedServers).Json("sharedServers");
    r.Field("Online", &FriendSummary::Online).Json("online");
    r.Field("RequestID", &FriendSummary::RequestID).Json("requestId").OmitEmpty();
  }
};

struct FriendRequestLists {
  std::vector<FriendSummary> Incoming, Outgoing;
  static void Describe(rec::Record<FriendRequestLists>& r) {
    r.Name("chat.friendRequestLists");
    r.Field("Incoming", &FriendRequestLists::Incoming).Json("incoming");
    r.Field("Outgoing", &FriendRequestLists::Outgoing).Json("outgoing");
  }
};

global::Error Refusal(std::string sentence) { return global::Error::WithPayload(std::move(sentence), FriendRefusal{}); }

void Sentence(web::Ctx& c, const std::string& s) { c.SendJSON(global::FailBody(global::kCodeInvalidInput, s)); }

constexpr std::string_view kPairOfRequest =
    "(initiator_pubkey = ? AND recipient_pubkey = ?) OR (initiator_pubkey = ? AND recipient_pubkey = ?)";

// The ids of the servers both keys are live members of, ascending; with
// `hosted_only`, only those this instance hosts.
std::vector<std::string> SharedServers(const db::DB& h, const std::string& a, const std::string& b, bool hosted_only) {
  std::string sql =
      "SELECT a.server_id FROM chat_members a JOIN chat_members b ON b.server_id = a.server_id "
      "LEFT JOIN chat_servers s ON s.id = a.server_id WHERE a.pubkey = ? AND b.pubkey = ? AND a.removed_at IS NULL "
      "AND b.removed_at IS NULL";
  if (hosted_only) sql += " AND s.id IS NOT NULL AND (s.host_url IS NULL OR s.host_url = '')";
  sql += " ORDER BY a.server_id";
  std::vector<std::string> out;
  auto r = h.Query(sql, {a, b});
  if (!r.ok()) return out;
  for (const auto& row : r->rows) out.push_back(row[0].Text());
  return out;
}

// A server id whose row names another instance as its host.
bool RemoteServer(const db::DB& h, const std::string& server) {
  if (server.empty()) return false;
  auto s = h.First<ChatServer>("id = ?", {server});
  return s.ok() && !s->HostURL.empty();
}

}  // namespace

bool ChatApp::LocalFriendRowBetween(const std::string& a, const std::string& b) const {
  auto rows = store_.Find<ChatFriendship>("(a_pubkey = ? AND b_pubkey = ?) OR (a_pubkey = ? AND b_pubkey = ?)",
                                          {a, b, b, a});
  if (!rows.ok()) return false;
  for (const ChatFriendship& f : *rows) {
    if (!RemoteServer(store_, f.ServerID)) return true;
  }
  return false;
}

global::Result<FriendRequestOutcome> ChatApp::CreateFriendRequestCore(const std::string& me, const std::string& key,
                                                                      const std::string& handle) {
  std::string target = key;
  if (target.empty()) {
    if (handle.empty()) return Refusal("Provide a pubkey or handle.");
    auto ids = store_.Find<ChatIdentity>("handle = ?", {handle}, {.limit = 2});
    if (!ids.ok()) return ids.error();
    if (ids->empty()) return Refusal("No member with that handle.");
    if (ids->size() > 1) return Refusal("handle is not unique");
    target = ids->front().PublicKey;
  }
  if (target == me) return Refusal("You can't add yourself.");
  if (DMBlockedBetween(me, target)) return Refusal("You can't add this member.");
  if (LocalFriendRowBetween(me, target)) return Refusal("You are already friends.");
  FriendRequestOutcome out{.Pubkey = target, .Handle = handle};
  // A request the other way is answered by this one.
  if (auto reverse = store_.First<ChatFriendRequest>("initiator_pubkey = ? AND recipient_pubkey = ? AND status = ?",
                                                     {target, me, "pending"});
      reverse.ok() && !RemoteServer(store_, reverse->ServerID)) {
    auto r = ResolveFriendRequest(reverse->ID, "accepted", me);
    if (!r.ok()) return r.error();
    out.Result = "accepted";
    out.RequestID = reverse->ID;
    return out;
  }
  if (auto open = store_.First<ChatFriendRequest>("initiator_pubkey = ? AND recipient_pubkey = ? AND status = ?",
                                                  {me, target, "pending"});
      open.ok()) {
    out.Result = "pending";
    out.RequestID = open->ID;
    return out;
  }
  auto denied = store_.Find<ChatFriendRequest>("initiator_pubkey = ? AND recipient_pubkey = ? AND status = ?",
                                               {me, target, "denied"});
  if (denied.ok()) {
    for (const ChatFriendRequest& d : *denied) {
      if (!RemoteServer(store_, d.ServerID)) {
        return Refusal("They declined your friend request. They can add you instead.");
      }
    }
  }
  const auto hosted = SharedServers(store_, me, target, true);
  const std::string server = hosted.empty() ? "" : hosted.front();
  if (!server.empty()) {
    auto m = store_.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, target});
    if (m.ok() && !m->IsBot && !m->FriendReqOverride.value_or(m->FriendReqDefault)) {
      return Refusal("This member isn't accepting friend requests.");
    }
  } else {
    auto id = store_.First<ChatIdentity>("public_key = ?", {target});
    if (!id.ok()) return Refusal("You share no servers with this member.");
    if (!id->FriendReqEnabled.value_or(true)) return Refusal("This member isn't accepting friend requests.");
  }
  const global::Time now = global::Time::Now().UTC();
  ChatFriendRequest row{.ID = FriendRequestID(server, me, target), .ServerID = server, .InitiatorPubkey = me,
                        .RecipientPubkey = target, .Status = "pending", .CreatedAt = now, .UpdatedAt = now};
  out.RequestID = row.ID;
  if (auto err = store_.Insert(row)) {
    // A concurrent create of the same request won: its row stands.
    auto existing = store_.First<ChatFriendRequest>("id = ?", {row.ID});
    if (!existing.ok()) return existing.error();
    out.Result = "pending";
    return out;
  }
  NotifyFriendRequest(row);
  out.Result = "created";
  return out;
}

global::Result<ChatFriendRequest> ChatApp::ResolveFriendRequest(const std::string& id, const std::string& status,
                                                                const std::string& responder) {
  if (status != "accepted" && status != "denied") return global::Errorf("invalid action %q", status);
  auto req = store_.First<ChatFriendRequest>("id = ?", {id});
  if (!req.ok()) {
    if (req.error().Is(global::errs::kNotFound)) return kFriendRequestNotPending;
    return req.error();
  }
  if (req->Status != "pending") return global::Errorf("%w (already %s)", kFriendRequestNotPending, req->Status);
  if (req->RecipientPubkey != responder) return kFriendRequestNotRecipient;
  const global::Time now = global::Time::Now().UTC();
  if (status == "denied") {
    // Only one answer wins: the update is conditional on the row still pending.
    auto n = store_.Exec("UPDATE chat_friend_requests SET status = ?, updated_at = ? WHERE id = ? AND status = ?",
                         {status, now, id, "pending"});
    if (!n.ok()) return n.error();
    if (*n == 0) return kFriendRequestNotPending;
    req->Status = status;
    req->UpdatedAt = now;
  } else {
    auto servers = SharedServers(store_, req->InitiatorPubkey, req->RecipientPubkey, true);
    if (servers.empty()) servers.push_back(req->ServerID);
    const bool ordered = req->InitiatorPubkey < req->RecipientPubkey;
    const std::string& a = ordered ? req->InitiatorPubkey : req->RecipientPubkey;
    const std::string& b = ordered ? req->RecipientPubkey : req->InitiatorPubkey;
    for (const std::string& server : servers) {
      ChatFriendship f{.ServerID = server, .APubkey = a, .BPubkey = b, .CreatedAt = now};
      if (auto err = store_.Insert(f)) {
        auto n = store_.Count<ChatFriendship>("server_id = ? AND a_pubkey = ? AND b_pubkey = ?", {server, a, b});
        if (!n.ok() || *n == 0) return err;
      }
    }
    if (auto n = store_.Exec(std::string("DELETE FROM chat_friend_requests WHERE ").append(kPairOfRequest),
                             {a, b, b, a});
        !n.ok()) {
      return n.error();
    }
    req->Status = "accepted";
  }
  InBackground([this, r = *req] { NotifyFriendRequestResult(r.ID, r.ServerID, r.InitiatorPubkey, r.RecipientPubkey, r.Status); });
  return *req;
}

void ChatApp::NotifyFriendRequest(const ChatFriendRequest& r) {
  const std::string handle = HandleForPubkey(r.InitiatorPubkey);
  const std::string text = json::Dump(json::Value{{"type", "friend_request"},
                                                  {"requestId", r.ID},
                                                  {"serverId", r.ServerID},
                                                  {"initiatorPubkey", r.InitiatorPubkey},
                                                  {"recipientPubkey", r.RecipientPubkey},
                                                  {"initiatorHandle", handle}});
  for (const std::string& who : {r.InitiatorPubkey, r.RecipientPubkey}) {
    for (const auto& p : presence_.AllPeers(who)) (void)p->WriteAll(text);
  }
  NotifyDMRequestUser(r.RecipientPubkey, "chat-friend-request",
                      {{"requestId", r.ID}, {"initiatorPubkey", r.InitiatorPubkey}, {"initiatorHandle", handle}});
}

void ChatApp::NotifyFriendRequestResult(const std::string& id, const std::string& server, const std::string& initiator,
                                        const std::string& recipient, const std::string& status) {
  json::Value data{{"requestId", id},
                   {"status", status},
                   {"initiatorPubkey", initiator},
                   {"initiatorHandle", HandleForPubkey(initiator)},
                   {"recipientPubkey", recipient},
                   {"recipientHandle", HandleForPubkey(recipient)}};
  json::Value f = data;
  f["type"] = "friend_request_result";
  f["serverId"] = server;
  const std::string text = json::Dump(f);
  for (const std::string& who : {initiator, recipient}) {
    for (const auto& p : presence_.AllPeers(who)) (void)p->WriteAll(text);
    NotifyDMRequestUser(who, "chat-friend-request-result", data);
  }
}

void ChatApp::CreateFriendRequest(web::Ctx& c) {
  CreateFriendRequestBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::string me = IdentityPubkeyFor(store_, ResolveUserID(c));
  if (me.empty()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity");
  auto out = CreateFriendRequestCore(me, body.Pubkey, body.Handle);
  if (!out.ok()) {
    if (out.error().As<FriendRefusal>()) return Sentence(c, out.error().Text());
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to send friend request", out.error());
  }
  global::ReplyOK(c, *out);
}

void ChatApp::RespondFriendRequest(web::Ctx& c) {
  RespondFriendRequestBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::string me = IdentityPubkeyFor(store_, ResolveUserID(c));
  if (me.empty()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity");
  const std::string id(c.Param("requestId"));
  auto req = store_.First<ChatFriendRequest>("id = ?", {id});
  if (!req.ok()) {
    if (req.error().Is(global::errs::kNotFound)) return Sentence(c, "This request is no longer pending.");
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to resolve friend request", req.error());
  }
  if (RemoteServer(store_, req->ServerID) || req->ServerID == "contact") {
    return Sentence(c, "Not connected to the chat server.");
  }
  if (req->Status != "pending") return Sentence(c, "This request was already " + req->Status + ".");
  if (req->RecipientPubkey != me) return Sentence(c, "Only the recipient can respond to a friend request.");
  auto r = ResolveFriendRequest(id, body.Action == "accept" ? "accepted" : "denied", me);
  if (!r.ok()) {
    // Answered meanwhile by another call.
    if (r.error().Is(kFriendRequestNotPending)) return Sentence(c, "This request is no longer pending.");
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to resolve friend request", r.error());
  }
  global::ReplyOK(c);
}

void ChatApp::RemoveFriend(web::Ctx& c) {
  const std::string me = IdentityPubkeyFor(store_, ResolveUserID(c));
  if (me.empty()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity");
  const std::string peer(c.Param("pubkey"));
  auto n = store_.Exec("DELETE FROM chat_friendships WHERE (a_pubkey = ? AND b_pubkey = ?) OR (a_pubkey = ? AND "
                       "b_pubkey = ?)",
                       {me, peer, peer, me});
  if (!n.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to remove friend", n.error());
  if (*n > 0) CloseDMPair(me, peer);
  // Pending requests of the pair go; a denial stays.
  if (auto d = store_.Exec(std::string("DELETE FROM chat_friend_requests WHERE status = ? AND (")
                               .append(kPairOfRequest)
                               .append(")"),
                           {"pending", me, peer, peer, me});
      !d.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to remove friend", d.error());
  }
  InBackground([this, me, peer] { NotifyFriendRequestResult("", "", me, peer, "removed"); });
  global::ReplyOK(c);
}

void ChatApp::ListFriends(web::Ctx& c) {
  const std::string me = IdentityPubkeyFor(store_, ResolveUserID(c));
  std::vector<FriendSummary> out;
  if (me.empty()) return global::ReplyOK(c, out);
  auto rows = store_.Find<ChatFriendship>("a_pubkey = ? OR b_pubkey = ?", {me, me}, {.order = "created_at ASC, id ASC"});
  if (!rows.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list friends", rows.error());
  std::set<std::string> seen;
  for (const ChatFriendship& f : *rows) {
    const std::string other = f.APubkey == me ? f.BPubkey : f.APubkey;
    if (!seen.insert(other).second) continue;
    const std::string handle = HandleForPubkey(other);
    out.push_back({.Pubkey = other, .Handle = handle, .DisplayName = handle,
                   .SharedServers = SharedServers(store_, other, me, false),
                   .Online = !presence_.AllPeers(other).empty()});
  }
  global::ReplyOK(c, out);
}

void ChatApp::ListFriendRequests(web::Ctx& c) {
  const std::string me = IdentityPubkeyFor(store_, ResolveUserID(c));
  FriendRequestLists out;
  if (me.empty()) return global::ReplyOK(c, out);
  for (const bool incoming : {true, false}) {
    auto rows = store_.Find<ChatFriendRequest>(incoming ? "recipient_pubkey = ? AND status = ?"
                                                        : "initiator_pubkey = ? AND status = ?",
                                               {me, "pending"}, {.order = "created_at DESC"});
    if (!rows.ok()) {
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list friend requests", rows.error());
    }
    for (const ChatFriendRequest& r : *rows) {
      const std::string other = incoming ? r.InitiatorPubkey : r.RecipientPubkey;
      const std::string handle = HandleForPubkey(other);
      (incoming ? out.Incoming : out.Outgoing)
          .push_back({.Pubkey = other, .Handle = handle, .DisplayName = handle, .RequestID = r.ID,
                      .SharedServers = SharedServers(store_, other, me, false),
                      .Online = !presence_.AllPeers(other).empty()});
    }
  }
  global::ReplyOK(c, out);
}

}  // namespace chat
