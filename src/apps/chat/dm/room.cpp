// The DM room's tables (with the per-server switches, whose session rows
// stand after the friends room's), and the read positions of DM
// conversations: the owner's marker, moved from the browser and through
// the caller's API key (only forward, one or every conversation), the
// peer's position that seeds the "Seen" marker, and the receipts that
// reach a local user. A move is told to the peer once; it is never queued
// or resent.
#include "apps/chat/dm/room.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/records.hpp"
#include "externalapi/caller.hpp"
#include "global/readjson.hpp"
#include "ws/ws.hpp"

namespace chat::dm {
namespace {

using internal::Log;

struct AckDMReadBody {
  std::int64_t Seq = 0;
  static void Describe(rec::Record<AckDMReadBody>& r) {
    r.Name("chat.ackDMReadRequest");
    r.Field("Seq", &AckDMReadBody::Seq).Json("seq");
  }
};

struct BulkAckDMBody {
  std::vector<std::string> DMIDs;
  static void Describe(rec::Record<BulkAckDMBody>& r) {
    r.Name("chat.bulkAckDMReadRequest");
    r.Field("DMIDs", &BulkAckDMBody::DMIDs).Json("dmIds");
  }
};

// The most conversations one bulk move names.
constexpr std::size_t kMaxBulkDMIDs = 500;

void RaisePeerReadSeq(const db::DB& h, const std::string& conversation, std::int64_t pos) {
  if (conversation.empty() || pos <= 0) return;
  (void)h.Exec("UPDATE chat_dm_conversations SET peer_read_seq = ? WHERE id = ? AND peer_read_seq < ?",
               {pos, conversation, pos});
}

void PushRead(std::uint64_t uid, const std::string& dm, const std::string& reader, const std::string& handle,
              std::int64_t pos) {
  (void)ws::UserMsg{.UserIDs = {uid},
                    .Event = "chat-dm-read",
                    .Data = {{"dmId", dm}, {"readerPubkey", reader}, {"readerHandle", handle}, {"pos", pos}}}
      .Send();
}

}  // namespace

Room::Room(db::DB store, Env env) : store_(std::move(store)), env_(std::move(env)) {}

std::span<const web::Route<Room>> Room::Routes() {
  static constexpr web::Route<Room> kRoutes[] = {
      {"GET", "/dms", &Room::ListDMs},
      {"POST", "/dms/create", &Room::CreateDM},
      {"GET", "/dms/requests", &Room::ListDMRequests},
      {"POST", "/dms/requests/{requestId:string}/respond", &Room::RespondDMRequest},
      {"POST", "/dms/read", &Room::BulkAckRead},
      {"POST", "/dms/{dmId:string}/read", &Room::AckRead},
      {"GET", "/dms/{dmId:string}/read-state", &Room::ReadState},
      {"GET", "/dms/{dmId:string}/messages", &Room::ListDMMessages},
      {"POST", "/dms/{dmId:string}/delete", &Room::DeleteDM},
      {"POST", "/dms/{dmId:string}/messages/send", &Room::SendDMMessage},
      {"POST", "/dms/{dmId:string}/messages/edit", &Room::EditDMMessage},
      {"POST", "/dms/{dmId:string}/messages/delete", &Room::DeleteDMMessage},
      {"POST", "/dms/{dmId:string}/messages/retry", &Room::RetryDMMessage},
      {"POST", "/dms/{dmId:string}/messages/discard", &Room::DiscardDMMessage},
  };
  return kRoutes;
}

std::span<const web::Route<Room>> Room::OverrideRoutes() {
  static constexpr web::Route<Room> kRoutes[] = {
      {"POST", "/servers/{serverId:string}/members/me/dm-override", &Room::SetDMOverride},
      {"POST", "/servers/{serverId:string}/members/me/friend-req-override", &Room::SetFriendReqOverride},
  };
  return kRoutes;
}

std::span<const externalapi::Endpoint<Room>> Room::AccountEndpoints() {
  static constexpr externalapi::Endpoint<Room> kAccount[] = {
      {.method = "POST",
       .path = "/servers/{serverId:string}/members/me/dm-override",
       .scope = "chat.identity",
       .description = "Set the caller's per-server DM override (true|false|null; null inherits the account default)",
       .handler = &Room::SetDMOverride},
      {.method = "POST",
       .path = "/servers/{serverId:string}/members/me/friend-req-override",
       .scope = "chat.identity",
       .description =
           "Set the caller's per-server friend-request override (true|false|null; null inherits the account default)",
       .handler = &Room::SetFriendReqOverride},
      {.method = "GET",
       .path = "/dms",
       .scope = "chat.read",
       .description = "List DM conversations",
       .handler = &Room::ListDMs},
      {.method = "POST",
       .path = "/dms/create",
       .scope = "chat.write",
       .description = "Create a DM conversation",
       .handler = &Room::CreateDM},
      {.method = "GET",
       .path = "/dms/{dmId:string}/messages",
       .scope = "chat.read",
       .description = "List DM messages (paginated)",
       .handler = &Room::ListDMMessages},
      {.method = "POST",
       .path = "/dms/{dmId:string}/messages/send",
       .scope = "chat.write",
       .description = "Send a DM message",
       .handler = &Room::SendDMMessage},
      {.method = "POST",
       .path = "/dms/{dmId:string}/messages/edit",
       .scope = "chat.write",
       .description = "Edit a DM message",
       .handler = &Room::EditDMMessage},
      {.method = "POST",
       .path = "/dms/{dmId:string}/read",
       .scope = "chat.write",
       .description = "Advance the caller's DM read marker (forward-only)",
       .handler = &Room::AckRead},
      {.method = "POST",
       .path = "/dms/read",
       .scope = "chat.write",
       .description = "Bulk-advance the caller's DM read markers (every conversation, or {dmIds} subset)",
       .handler = &Room::BulkAckRead},
      {.method = "GET",
       .path = "/dms/{dmId:string}/read-state",
       .scope = "chat.read",
       .description = "The DM counterpart's read position (the Seen marker's seed)",
       .handler = &Room::ReadState},
  };
  return kAccount;
}

bool Room::DeliverReadLocally(const std::string& peer, const std::string& reader, const std::string& handle,
                              std::int64_t pos) {
  const std::uint64_t uid = env_.user_for_pubkey(store_, peer);
  if (uid == 0) return false;
  auto conv = store_.First<ChatDMConversation>("owner_user_id = ? AND peer_pubkey = ?", {uid, reader});
  if (!conv.ok()) return false;
  RaisePeerReadSeq(store_, conv->ID, pos);
  PushRead(uid, conv->ID, reader, handle, pos);
  return true;
}

void Room::ApplyPeerRead(std::uint64_t user_id, const std::string& reader, const std::string& handle,
                         std::int64_t pos) {
  auto conv = store_.First<ChatDMConversation>("owner_user_id = ? AND peer_pubkey = ?", {user_id, reader});
  if (!conv.ok()) return;
  RaisePeerReadSeq(store_, conv->ID, pos);
  PushRead(user_id, conv->ID, reader, handle, pos);
}

void Room::AckRead(web::Ctx& c) {
  AckDMReadBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto conv = store_.First<ChatDMConversation>("id = ? AND owner_user_id = ?", {std::string(c.Param("dmId")), uid});
  if (!conv.ok() || uid == 0) return internal::NotFound(c);
  if (body.Seq <= 0) {
    return c.SendJSON(global::FailBody(global::kCodeInvalidInput, std::string("seq must be a positive integer")));
  }
  if (body.Seq < conv->LastReadSeq) {
    return c.SendJSON(global::FailBody(global::kCodeInvalidInput, std::string("read marker cannot move backwards")));
  }
  if (body.Seq == conv->LastReadSeq) return global::ReplyOK(c, json::Value{{"pos", conv->LastReadSeq}});
  if (auto n = store_.Exec("UPDATE chat_dm_conversations SET last_read_seq = ? WHERE id = ? AND owner_user_id = ? AND "
                           "last_read_seq < ?",
                           {body.Seq, conv->ID, uid, body.Seq});
      !n.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to store read marker", n.error());
  }
  auto me = store_.First<ChatIdentity>("user_id = ?", {uid});
  if (!me.ok()) return internal::Refuse(c);
  env_.fanout_read(uid, *conv, me->PublicKey, me->Handle, body.Seq);
  global::ReplyOK(c, json::Value{{"pos", body.Seq}});
}

void Room::BulkAckRead(web::Ctx& c) {
  BulkAckDMBody body;
  (void)rec::FromJSON(c.Body(), body);
  if (body.DMIDs.size() > kMaxBulkDMIDs) body.DMIDs.resize(kMaxBulkDMIDs);
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto me = store_.First<ChatIdentity>("user_id = ?", {uid});
  if (!me.ok() || me->PublicKey.empty()) return internal::Refuse(c);
  auto convs = store_.Find<ChatDMConversation>("owner_user_id = ? AND peer_pubkey <> ''", {uid});
  if (!convs.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load DM conversations", convs.error());
  }
  int moved = 0;
  for (const ChatDMConversation& conv : *convs) {
    if (!body.DMIDs.empty() && std::find(body.DMIDs.begin(), body.DMIDs.end(), conv.ID) == body.DMIDs.end()) continue;
    auto top = store_.Query("SELECT COALESCE(MAX(seq), 0) FROM chat_dm_messages WHERE conversation_id = ? AND "
                            "sender_pubkey = ? AND deleted_at IS NULL",
                            {conv.ID, conv.PeerPubkey});
    if (!top.ok() || top->rows.empty()) continue;
    const std::int64_t target = top->rows[0][0].Int();
    if (target <= 0 || conv.LastReadSeq >= target) continue;
    auto n = store_.Exec("UPDATE chat_dm_conversations SET last_read_seq = ? WHERE id = ? AND last_read_seq < ?",
                         {target, conv.ID, target});
    if (!n.ok()) {
      Log().Errorf("Bulk DM read: advance %s: %v", conv.ID, n.error());
      continue;
    }
    if (*n == 0) continue;
    ++moved;
    env_.fanout_read(uid, conv, me->PublicKey, me->Handle, target);
  }
  global::ReplyOK(c, json::Value{{"count", moved}});
}

void Room::ReadState(web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto conv = store_.First<ChatDMConversation>("id = ? AND owner_user_id = ?", {std::string(c.Param("dmId")), uid});
  if (!conv.ok() || uid == 0) return internal::NotFound(c);
  global::ReplyOK(c, json::Value{{"pos", conv->PeerReadSeq}});
}

}  // namespace chat::dm
