// Friend requests between identities of different instances travel through
// the host of a server both are members of. The host decides: it creates,
// answers and removes on its own rows, always on behalf of the identity the
// asking connection registered, and tells both sides' instances. A member
// instance keeps mirrors of what its host tells it: requests under the
// host's id, friendships under the server of the relay client that heard
// of them.
#include <set>

#include "apps/chat/dm/pairs.hpp"
#include "apps/chat/friends/cards.hpp"
#include "apps/chat/friends/friends.hpp"
#include "apps/chat/friends/room.hpp"
#include "apps/chat/friends/store.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/relay/client.hpp"
#include "apps/chat/relay/frames.hpp"
#include "apps/chat/relay/host.hpp"
#include "externalapi/gateway.hpp"
#include "ws/ws.hpp"

namespace chat::friends {
namespace {

using internal::Log;

constexpr std::string_view kPairOfRequest =
    "(initiator_pubkey = ? AND recipient_pubkey = ?) OR (initiator_pubkey = ? AND recipient_pubkey = ?)";
constexpr std::string_view kPairOfFriendship =
    "(a_pubkey = ? AND b_pubkey = ?) OR (a_pubkey = ? AND b_pubkey = ?)";

// Requests younger than this are never pruned by a sync: their frame may
// still be on its way.
constexpr auto kSyncGrace = std::chrono::seconds(30);

void Refuse(externalapi::WSConnection& conn, std::string_view code, const json::Value& extra = json::Value::object()) {
  (void)frame::WriteRelayMessage(&conn, frame::Error(code, extra));
}

// Whether the identity is a live member of some server hosted here.
bool OnHostedServer(const db::DB& h, const std::string& pubkey) {
  auto n = h.Count<ChatMember>("pubkey = ? AND removed_at IS NULL AND server_id IN (SELECT id FROM chat_servers WHERE "
                               "host_url IS NULL OR host_url = '')",
                               {pubkey});
  return n.ok() && *n > 0;
}

// Deletes every friendship of the pair, under every server id; the number
// of rows deleted.
std::int64_t DeleteFriendships(const db::DB& h, const std::string& a, const std::string& b) {
  auto n = h.Exec(std::string("DELETE FROM chat_friendships WHERE ").append(kPairOfFriendship), {a, b, b, a});
  return n.ok() ? *n : 0;
}

}  // namespace

bool Room::SendFriendRequestRespond(std::uint64_t user_id, const std::string& server, const std::string& request_id,
                                    const std::string& action) {
  if (user_id == 0) return false;
  const json::Value f{{"type", "friend_request_respond"}, {"requestId", request_id}, {"action", action}};
  if (!server.empty()) return env_.send_to_host(server, user_id, f);
  auto servers = store_.Query("SELECT server_id FROM chat_relay_creds WHERE user_id = ? ORDER BY server_id", {user_id});
  if (!servers.ok()) return false;
  for (const auto& row : servers->rows) {
    if (env_.send_to_host(row[0].Text(), user_id, f)) return true;
  }
  return false;
}

std::optional<FriendRequestOutcome> Room::ForwardFriendRequest(std::uint64_t user_id, const std::string& me,
                                                               const std::string& target) {
  const auto joined = SharedServerIDs(store_, me, target, SharedScope::kJoined);
  if (joined.empty()) return std::nullopt;
  if (!env_.send_to_host(joined.front(), user_id,
                         json::Value{{"type", "friend_request_create"}, {"peerPubkey", target}})) {
    return std::nullopt;
  }
  return FriendRequestOutcome{.Result = "forwarded", .Pubkey = target};
}

void Room::HandleFriendRequestCreate(externalapi::WSConnection& conn, const json::Value& f) {
  const std::string sender = RelayPubkey(conn);
  const std::string peer = frame::Str(f, "peerPubkey");
  if (sender.empty() || peer.empty() || peer == sender) return Refuse(conn, "friend_request_invalid");
  if (!OnHostedServer(store_, sender)) {
    return Refuse(conn, "friend_request_refused",
                  {{"peerPubkey", peer}, {"message", "You share no hosted servers on this instance."}});
  }
  auto out = CreateFriendRequestCore(sender, peer, "");
  if (!out.ok()) {
    const bool refusal = static_cast<bool>(out.error().As<FriendRefusal>());
    if (!refusal) Log().Errorf("failed to create a relayed friend request: %v", out.error());
    Refuse(conn, "friend_request_refused",
           {{"peerPubkey", peer}, {"message", refusal ? out.error().Text() : "Failed to send friend request."}});
  }
  // A new request and an accepted reverse one reach both sides through
  // their notices; a request already open sends nothing.
}

void Room::HandleFriendRequestRespond(externalapi::WSConnection& conn, const json::Value& f) {
  const std::string id = frame::Str(f, "requestId");
  if (id.empty()) return;
  const std::string action = frame::Str(f, "action");
  if (action != "accept" && action != "deny") return Refuse(conn, "friend_request_invalid");
  auto r = ResolveFriendRequest(id, action == "accept" ? "accepted" : "denied", RelayPubkey(conn));
  if (r.ok()) return;
  if (r.error().Is(kFriendRequestNotPending)) {
    return Refuse(conn, "friend_request_gone",
                  {{"requestId", id},
                   {"message",
                    "This friend request is no longer available \xe2\x80\x94 it was cancelled or already answered. "
                    "Ask them to send it again."}});
  }
  if (r.error().Is(kFriendRequestNotRecipient)) {
    return Refuse(conn, "friend_request_failed",
                  {{"requestId", id}, {"message", "Only the person who received a friend request can answer it."}});
  }
  Log().Errorf("friend_request_respond %s: %v", id, r.error());
  Refuse(conn, "friend_request_failed",
         {{"requestId", id}, {"message", "The server couldn't process your answer to the friend request."}});
}

void Room::HandleFriendRemove(externalapi::WSConnection& conn, const json::Value& f) {
  const std::string sender = RelayPubkey(conn);
  const std::string peer = frame::Str(f, "peerPubkey");
  if (sender.empty() || peer.empty() || peer == sender) return Refuse(conn, "friend_remove_invalid");
  if (!OnHostedServer(store_, sender)) return Refuse(conn, "friend_remove_refused");
  if (DeleteFriendships(store_, sender, peer) > 0) dm::ClosePair(store_, sender, peer);
  auto pending = store_.Find<ChatFriendRequest>(std::string(kPairOfRequest), {sender, peer, peer, sender});
  (void)store_.Exec(std::string("DELETE FROM chat_friend_requests WHERE ").append(kPairOfRequest),
                    {sender, peer, peer, sender});
  if (pending.ok()) {
    for (const ChatFriendRequest& r : *pending) friends::DismissFriendRequestCard(r.ID);
  }
  env_.in_background([this, sender, peer] { NotifyFriendRequestResult("", "", sender, peer, "removed"); });
}

void Room::DeliverPendingFriendRequests(const std::shared_ptr<externalapi::WSConnection>& conn) {
  if (!conn) return;
  const std::string pubkey = RelayPubkey(*conn);
  if (pubkey.empty()) return;
  auto incoming = store_.Find<ChatFriendRequest>("recipient_pubkey = ? AND status = ?", {pubkey, "pending"});
  if (!incoming.ok()) return;
  for (const ChatFriendRequest& r : *incoming) {
    (void)frame::WriteRelayMessage(conn.get(), json::Dump(FriendRequestFrame(r)));
  }
  auto open = store_.Find<ChatFriendRequest>("(recipient_pubkey = ? OR initiator_pubkey = ?) AND status IN (?, ?)",
                                             {pubkey, pubkey, "pending", "denied"});
  if (!open.ok()) return;
  json::Value ids = json::Value::array();
  for (const ChatFriendRequest& r : *open) ids.push_back(r.ID);
  (void)frame::WriteRelayMessage(conn.get(), json::Dump(json::Value{{"type", "friend_pending_sync"}, {"requestIds", ids}}));
}

bool Room::HandleHostFriendFrame(RelayClient& c, const json::Value& f) {
  const std::string type = frame::Str(f, "type");
  const RelayClientParams& p = c.Params();
  const std::string& me = p.pubkey;
  auto push = [&](const json::Value& data) {
    (void)ws::UserMsg{.UserIDs = {p.user_id}, .Event = "chat-friend-request-result", .Data = data}.Send();
  };
  if (type == "friend_request") {
    const std::string id = frame::Str(f, "requestId");
    const std::string initiator = frame::Str(f, "initiatorPubkey");
    const std::string recipient = frame::Str(f, "recipientPubkey");
    const std::string handle = frame::Str(f, "initiatorHandle");
    if (id.empty() || initiator.empty() || recipient.empty()) return true;
    if (recipient != me && initiator != me) return true;
    // The host sends its pending requests to a client that connects, from
    // a background task; such a copy can come after the result that
    // answered the request on another connection. The host asks nobody
    // to befriend a friend, so for friends it is stale.
    std::unique_lock mirror_lock(mirror_mu_);
    if (friends::LocalFriendRowBetween(store_, initiator, recipient)) return true;
    const global::Time now = global::Time::Now().UTC();
    ChatFriendRequest mirror{.ID = id, .ServerID = p.server_id, .InitiatorPubkey = initiator,
                             .RecipientPubkey = recipient, .Status = "pending", .CreatedAt = now, .UpdatedAt = now};
    auto row = store_.First<ChatFriendRequest>("id = ?", {id});
    if (!row.ok()) {
      if (!row.error().Is(global::errs::kNotFound)) return true;
      // A second client of the same host may have stored it meanwhile.
      if (store_.Insert(mirror)) {
        row = store_.First<ChatFriendRequest>("id = ?", {id});
        if (!row.ok()) return true;
      } else {
        row = mirror;
      }
    }
    if (row->Status != "pending" || row->InitiatorPubkey == me) return true;
    mirror_lock.unlock();
    (void)ws::UserMsg{.UserIDs = {p.user_id},
                      .Event = "chat-friend-request",
                      .Data = {{"requestId", row->ID},
                               {"pubkey", initiator},
                               {"handle", handle},
                               {"sharedServers", json::Value::array()}}}
        .Send();
    NotifyFriendRequestCard(handle, *row);
    // A result handled while the card was being shown has dismissed it
    // already or finds it only now: either way an answered request keeps
    // no card.
    if (auto still = store_.First<ChatFriendRequest>("id = ?", {id}); !still.ok() || still->Status != "pending") {
      friends::DismissFriendRequestCard(id);
    }
    return true;
  }
  if (type == "friend_request_result") {
    const std::string id = frame::Str(f, "requestId");
    const std::string status = frame::Str(f, "status");
    const std::string initiator = frame::Str(f, "initiatorPubkey");
    const std::string recipient = frame::Str(f, "recipientPubkey");
    if (initiator.empty() || recipient.empty() || (initiator != me && recipient != me)) return true;
    const global::Time now = global::Time::Now().UTC();
    std::unique_lock mirror_lock(mirror_mu_);
    if (status == "denied") {
      (void)store_.Exec("UPDATE chat_friend_requests SET status = ?, updated_at = ? WHERE id = ? AND status = ?",
                        {"denied", now, id, "pending"});
    } else if (status == "removed") {
      (void)DeleteFriendships(store_, initiator, recipient);
      (void)store_.Exec(std::string("DELETE FROM chat_friend_requests WHERE status = ? AND (")
                            .append(kPairOfRequest)
                            .append(")"),
                        {"pending", initiator, recipient, recipient, initiator});
    } else if (status == "accepted") {
      (void)store_.Exec(std::string("DELETE FROM chat_friend_requests WHERE status = ? AND (")
                            .append(kPairOfRequest)
                            .append(")"),
                        {"pending", initiator, recipient, recipient, initiator});
      const bool ordered = initiator < recipient;
      ChatFriendship row{.ServerID = p.server_id, .APubkey = ordered ? initiator : recipient,
                         .BPubkey = ordered ? recipient : initiator, .CreatedAt = now};
      // The unique pair index keeps one row per server when two clients of
      // this instance hear the same result.
      auto n = store_.Count<ChatFriendship>("server_id = ? AND a_pubkey = ? AND b_pubkey = ?",
                                            {row.ServerID, row.APubkey, row.BPubkey});
      if (n.ok() && *n == 0) (void)store_.Insert(row);
    } else {
      return true;
    }
    mirror_lock.unlock();
    if (!id.empty()) friends::DismissFriendRequestCard(id);
    push(f);
    return true;
  }
  if (type == "friend_pending_sync") {
    const json::Value* list = frame::List(f, "requestIds");
    if (list == nullptr) return true;
    std::set<std::string> listed;
    for (const auto& v : *list) {
      if (v.is_string()) listed.insert(v.get<std::string>());
    }
    const global::Time cutoff = global::Time::Now().UTC().Add(-kSyncGrace);
    auto rows = store_.Find<ChatFriendRequest>("server_id = ? AND (initiator_pubkey = ? OR recipient_pubkey = ?) AND "
                                               "created_at < ?",
                                               {p.server_id, me, me, cutoff});
    if (!rows.ok()) return true;
    bool dropped = false;
    for (const ChatFriendRequest& r : *rows) {
      if (listed.count(r.ID) != 0) continue;
      auto n = store_.Exec("DELETE FROM chat_friend_requests WHERE id = ?", {r.ID});
      if (!n.ok() || *n == 0) continue;
      friends::DismissFriendRequestCard(r.ID);
      dropped = true;
    }
    if (dropped) push({{"status", "synced"}});
    return true;
  }
  if (type != "error") return false;
  const std::string code = frame::Str(f, "error");
  if (code.rfind("friend_", 0) != 0) return false;
  if (code == "friend_request_refused") {
    push({{"status", "refused"},
          {"initiatorPubkey", me},
          {"recipientPubkey", frame::Str(f, "peerPubkey")},
          {"message", f.contains("message") ? f["message"] : json::Value(nullptr)}});
    return true;
  }
  const std::string id = frame::Str(f, "requestId");
  if (code == "friend_request_gone" && !id.empty()) {
    // The host no longer has it: the mirror and its card go too.
    auto n = store_.Exec("DELETE FROM chat_friend_requests WHERE id = ? AND server_id = ? AND recipient_pubkey = ? AND "
                         "status = ?",
                         {id, p.server_id, me, "pending"});
    if (n.ok() && *n > 0) friends::DismissFriendRequestCard(id);
  }
  std::string message = frame::Str(f, "message");
  if (message.empty()) message = "The server couldn't complete that friend action.";
  push({{"status", "unavailable"}, {"requestId", id}, {"message", message}});
  return true;
}

}  // namespace chat::friends
