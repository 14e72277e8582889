// Friend requests and friendships on this instance: the checks of a new
// request in their fixed order, the answer of the recipient, removal, the
// listings, and the notices to relay peers and browsers. A request is
// carried by the smallest shared server this instance hosts, or by no
// server for two identities of this instance.
#include <cctype>
#include <optional>
#include <set>
#include <vector>

#include "apps/chat/dm/pairs.hpp"
#include "apps/chat/dm/records.hpp"
#include "apps/chat/friends/cards.hpp"
#include "apps/chat/friends/friends.hpp"
#include "apps/chat/friends/room.hpp"
#include "apps/chat/friends/store.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/relay/frames.hpp"
#include "externalapi/caller.hpp"
#include "global/readjson.hpp"
#include "ws/ws.hpp"

namespace chat::friends {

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


struct FriendLookupMatch {
  std::string Pubkey, Handle, DisplayName, AvatarURL;
  static void Describe(rec::Record<FriendLookupMatch>& r) {
    r.Name("chat.friendLookupMatch");
    r.Field("Pubkey", &FriendLookupMatch::Pubkey).Json("pubkey");
    r.Field("Handle", &FriendLookupMatch::Handle).Json("handle");
    r.Field("DisplayName", &FriendLookupMatch::DisplayName).Json("displayName");
    r.Field("AvatarURL", &FriendLookupMatch::AvatarURL).Json("avatarUrl");
  }
};

// At most this many entries answer a handle lookup.
constexpr int kLookupLimit = 25;

// The first display name and server-scoped identity avatar among the key's
// member profiles (in id order); a local identity's own avatar wins.
struct ProfileNames {
  std::string DisplayName, AvatarURL;
};
ProfileNames NamesFor(const db::DB& h, const std::string& key, const std::optional<ChatIdentity>& local) {
  ProfileNames out;
  if (auto profiles = h.Find<ChatMemberProfile>("pubkey = ?", {key}, {.order = "id ASC"}); profiles.ok()) {
    for (const ChatMemberProfile& p : *profiles) {
      if (out.DisplayName.empty()) out.DisplayName = p.DisplayName;
      if (out.AvatarURL.empty() && !p.IdentityAvatar.empty()) {
        out.AvatarURL = global::Sprintf("/api/chat/servers/%s/members/%s/identity-avatar/%s", p.ServerID, key,
                                        p.IdentityAvatar);
      }
    }
  }
  if (local && !local->Avatar.empty()) out.AvatarURL = "/api/chat/identity/avatar/" + local->Avatar;
  return out;
}

std::optional<ChatIdentity> LocalIdentity(const db::DB& h, const std::string& key) {
  auto id = h.First<ChatIdentity>("public_key = ?", {key});
  if (!id.ok()) return std::nullopt;
  return std::move(*id);
}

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

constexpr std::string_view kNoSharedServer = "You share no servers with this member.";

constexpr std::string_view kPairOfRequest =
    "(initiator_pubkey = ? AND recipient_pubkey = ?) OR (initiator_pubkey = ? AND recipient_pubkey = ?)";

}  // namespace

global::Result<FriendRequestOutcome> Room::CreateFriendRequestCore(const std::string& me, const std::string& key,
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
  if (dm::BlockedBetween(store_, me, target)) return Refusal("You can't add this member.");
  if (friends::LocalFriendRowBetween(store_, me, target)) return Refusal("You are already friends.");
  FriendRequestOutcome out{.Pubkey = target, .Handle = handle};
  // A request the other way is answered by this one: here, or by its host.
  if (auto reverse = store_.First<ChatFriendRequest>("initiator_pubkey = ? AND recipient_pubkey = ? AND status = ?",
                                                     {target, me, "pending"});
      reverse.ok()) {
    if (RemoteServer(reverse->ServerID)) {
      if (!SendFriendRequestRespond(env_.user_for_pubkey(store_, me), reverse->ServerID, reverse->ID, "accept")) {
        return Refusal("Not connected to the chat server.");
      }
      out.Result = "forwarded";
      out.RequestID = reverse->ID;
      return out;
    }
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
      if (!RemoteServer(d.ServerID)) {
        return Refusal("They declined your friend request. They can add you instead.");
      }
    }
  }
  const auto hosted = SharedServerIDs(store_, me, target, SharedScope::kHosted);
  const std::string server = hosted.empty() ? "" : hosted.front();
  if (!server.empty()) {
    auto m = store_.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, target});
    if (m.ok() && !m->IsBot && !m->FriendReqOverride.value_or(m->FriendReqDefault)) {
      return Refusal("This member isn't accepting friend requests.");
    }
  } else {
    auto id = store_.First<ChatIdentity>("public_key = ?", {target});
    if (!id.ok()) return Refusal(std::string(kNoSharedServer));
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

global::Result<ChatFriendRequest> Room::ResolveFriendRequest(const std::string& id, const std::string& status,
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
    auto servers = SharedServerIDs(store_, req->InitiatorPubkey, req->RecipientPubkey, SharedScope::kHosted);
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
  friends::DismissFriendRequestCard(req->ID);
  env_.in_background([this, r = *req] {
    NotifyFriendRequestResult(r.ID, r.ServerID, r.InitiatorPubkey, r.RecipientPubkey, r.Status);
  });
  return *req;
}

json::Value Room::FriendRequestFrame(const ChatFriendRequest& r) const {
  return {{"type", "friend_request"},
          {"requestId", r.ID},
          {"serverId", r.ServerID},
          {"initiatorPubkey", r.InitiatorPubkey},
          {"recipientPubkey", r.RecipientPubkey},
          {"initiatorHandle", env_.handle_for(r.InitiatorPubkey)},
          {"createdAt", r.CreatedAt.UTC().Format(global::kRFC3339)}};
}

void Room::NotifyFriendRequest(const ChatFriendRequest& r) {
  const json::Value f = FriendRequestFrame(r);
  const std::string text = json::Dump(f);
  for (const std::string& who : {r.InitiatorPubkey, r.RecipientPubkey}) {
    env_.write_to_peers(who, text);
  }
  const std::string handle = frame::Str(f, "initiatorHandle");
  env_.push(r.RecipientPubkey, "chat-friend-request",
                      {{"requestId", r.ID}, {"initiatorPubkey", r.InitiatorPubkey}, {"initiatorHandle", handle}});
  NotifyFriendRequestCard(handle, r);
}

void Room::NotifyFriendRequestResult(const std::string& id, const std::string& server, const std::string& initiator,
                                     const std::string& recipient, const std::string& status) {
  json::Value data{{"requestId", id},
                   {"status", status},
                   {"initiatorPubkey", initiator},
                   {"initiatorHandle", env_.handle_for(initiator)},
                   {"recipientPubkey", recipient},
                   {"recipientHandle", env_.handle_for(recipient)}};
  json::Value f = data;
  f["type"] = "friend_request_result";
  f["serverId"] = server;
  const std::string text = json::Dump(f);
  for (const std::string& who : {initiator, recipient}) {
    env_.write_to_peers(who, text);
    env_.push(who, "chat-friend-request-result", data);
  }
}

void Room::CreateFriendRequest(web::Ctx& c) {
  CreateFriendRequestBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::string me = env_.identity_pubkey(store_, externalapi::CallerUserID(c));
  if (me.empty()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity");
  auto out = CreateFriendRequestCore(me, body.Pubkey, body.Handle);
  if (!out.ok()) {
    if (out.error().As<FriendRefusal>()) {
      // Another instance's identity: the host of a server both are on decides.
      if (!body.Pubkey.empty() && out.error().Text() == kNoSharedServer) {
        if (auto fwd = ForwardFriendRequest(externalapi::CallerUserID(c), me, body.Pubkey)) return global::ReplyOK(c, *fwd);
      }
      return Sentence(c, out.error().Text());
    }
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to send friend request", out.error());
  }
  global::ReplyOK(c, *out);
}

void Room::RespondFriendRequest(web::Ctx& c) {
  RespondFriendRequestBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  const std::string me = env_.identity_pubkey(store_, uid);
  if (me.empty()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity");
  const std::string id(c.Param("requestId"));
  auto req = store_.First<ChatFriendRequest>("id = ?", {id});
  if (!req.ok() && !req.error().Is(global::errs::kNotFound)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to resolve friend request", req.error());
  }
  if (!req.ok() || RemoteServer(req->ServerID)) {
    // A mirror, or a request this instance never saw: its host decides and
    // tells both sides.
    if (!SendFriendRequestRespond(uid, req.ok() ? req->ServerID : "", id, body.Action)) {
      return Sentence(c, "Not connected to the chat server.");
    }
    return global::ReplyOK(c, std::string("forwarded"));
  }
  if (req->ServerID == "contact") {
    // The inviter's instance decides on a contact request.
    if (req->Status != "pending") return Sentence(c, "This request was already " + req->Status + ".");
    if (req->RecipientPubkey != me) return Sentence(c, "Only the recipient can respond to a friend request.");
    auto keys = env_.identity_keys(store_, uid);
    if (!keys.ok()) {
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity", keys.error());
    }
    if (auto err = ForwardContactRespond(*keys, me, body.Action == "accept" ? "accepted" : "denied", *req)) {
      return Sentence(c, err.Text());
    }
    return global::ReplyOK(c);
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

void Room::RemoveFriend(web::Ctx& c) {
  const std::string me = env_.identity_pubkey(store_, externalapi::CallerUserID(c));
  if (me.empty()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity");
  const std::string peer(c.Param("pubkey"));
  auto n = store_.Exec("DELETE FROM chat_friendships WHERE (a_pubkey = ? AND b_pubkey = ?) OR (a_pubkey = ? AND "
                       "b_pubkey = ?)",
                       {me, peer, peer, me});
  if (!n.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to remove friend", n.error());
  if (*n > 0) dm::ClosePair(store_, me, peer);
  // Pending requests of the pair go with their cards; a denial stays.
  if (auto open = store_.Find<ChatFriendRequest>(std::string("status = ? AND (").append(kPairOfRequest).append(")"),
                                                 {"pending", me, peer, peer, me});
      open.ok()) {
    for (const ChatFriendRequest& r : *open) friends::DismissFriendRequestCard(r.ID);
  }
  if (auto d = store_.Exec(std::string("DELETE FROM chat_friend_requests WHERE status = ? AND (")
                               .append(kPairOfRequest)
                               .append(")"),
                           {"pending", me, peer, peer, me});
      !d.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to remove friend", d.error());
  }
  env_.in_background([this, me, peer] { NotifyFriendRequestResult("", "", me, peer, "removed"); });
  const std::uint64_t uid = externalapi::CallerUserID(c);
  // The hosts of the servers both are on hold their own rows of the pair.
  for (const std::string& server : SharedServerIDs(store_, me, peer, SharedScope::kJoined)) {
    (void)env_.send_to_host(server, uid, json::Value{{"type", "friend_remove"}, {"peerPubkey", peer}});
  }
  // A contact's instance is told by a signed call.
  if (auto keys = env_.identity_keys(store_, uid); keys.ok()) ForwardContactRemove(*keys, me, peer);
  global::ReplyOK(c);
}

FriendSummary Room::FriendSummaryFor(const std::string& key, const std::string& viewer) const {
  FriendSummary out{.Pubkey = key, .SharedServers = SharedServerIDs(store_, key, viewer, SharedScope::kAny)};
  const std::optional<ChatIdentity> local = LocalIdentity(store_, key);
  if (local) out.Handle = local->Handle;
  if (out.Handle.empty()) {
    // The oldest live membership names it.
    if (auto m = store_.Find<ChatMember>("pubkey = ? AND removed_at IS NULL AND handle <> ''", {key},
                                         {.order = "added_at ASC, id ASC", .limit = 1});
        m.ok() && !m->empty()) {
      out.Handle = m->front().Handle;
    }
  }
  ProfileNames names = NamesFor(store_, key, local);
  out.DisplayName = names.DisplayName;
  out.AvatarURL = names.AvatarURL;
  if (local && out.DisplayName.empty()) out.DisplayName = local->Handle;
  if (out.Handle.empty() || out.DisplayName.empty()) {
    // A contact shares no server: its anchor holds the handle it reported.
    if (auto anchor = store_.First<ChatContactAnchor>("peer_pubkey = ?", {key}); anchor.ok()) {
      if (out.Handle.empty()) out.Handle = anchor->Handle;
      if (out.DisplayName.empty()) out.DisplayName = anchor->Handle;
    }
  }
  if (out.Handle.empty()) out.Handle = env_.handle_for(key);
  if (out.DisplayName.empty()) out.DisplayName = out.Handle;
  out.Online = env_.relay_online(key) || (local && !ws::Connections().Get(local->UserID)->empty());
  return out;
}

void Room::LookupFriendHandle(web::Ctx& c) {
  const std::string me = env_.identity_pubkey(store_, externalapi::CallerUserID(c));
  std::string_view raw = c.Query("handle");
  while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
  while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
  const std::string handle(raw);
  std::vector<FriendLookupMatch> out;
  if (handle.empty()) return global::ReplyOK(c, out);
  auto ids = store_.Find<ChatIdentity>("handle = ?", {handle}, {.order = "user_id ASC", .limit = kLookupLimit});
  if (!ids.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to look up handle", ids.error());
  std::set<std::string> seen;
  for (const ChatIdentity& id : *ids) {
    if (!seen.insert(id.PublicKey).second) continue;
    ProfileNames n = NamesFor(store_, id.PublicKey, id);
    out.push_back({id.PublicKey, id.Handle, n.DisplayName.empty() ? id.Handle : n.DisplayName, n.AvatarURL});
  }
  auto rows = me.empty() ? store_.Find<ChatMember>("handle = ? AND removed_at IS NULL", {handle},
                                                   {.order = "server_id ASC, id ASC", .limit = kLookupLimit})
                         : store_.Find<ChatMember>("handle = ? AND removed_at IS NULL AND pubkey <> ?", {handle, me},
                                                   {.order = "server_id ASC, id ASC", .limit = kLookupLimit});
  if (!rows.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to look up handle", rows.error());
  for (const ChatMember& m : *rows) {
    if (out.size() >= static_cast<std::size_t>(kLookupLimit)) break;
    if (!seen.insert(m.Pubkey).second) continue;
    ProfileNames n = NamesFor(store_, m.Pubkey, std::nullopt);
    out.push_back({m.Pubkey, m.Handle, n.DisplayName.empty() ? m.Handle : n.DisplayName, n.AvatarURL});
  }
  global::ReplyOK(c, out);
}

void Room::ListFriends(web::Ctx& c) {
  const std::string me = env_.identity_pubkey(store_, externalapi::CallerUserID(c));
  std::vector<FriendSummary> out;
  if (me.empty()) return global::ReplyOK(c, out);
  auto rows = store_.Find<ChatFriendship>("a_pubkey = ? OR b_pubkey = ?", {me, me}, {.order = "created_at ASC, id ASC"});
  if (!rows.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list friends", rows.error());
  std::set<std::string> seen;
  for (const ChatFriendship& f : *rows) {
    const std::string other = f.APubkey == me ? f.BPubkey : f.APubkey;
    if (!seen.insert(other).second) continue;
    out.push_back(FriendSummaryFor(other, me));
  }
  global::ReplyOK(c, out);
}

void Room::ListFriendRequests(web::Ctx& c) {
  const std::string me = env_.identity_pubkey(store_, externalapi::CallerUserID(c));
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
      FriendSummary entry = FriendSummaryFor(other, me);
      entry.RequestID = r.ID;
      (incoming ? out.Incoming : out.Outgoing).push_back(std::move(entry));
    }
  }
  global::ReplyOK(c, out);
}

}  // namespace chat::friends
