// Read positions of DM conversations: how far the owner read the peer's
// messages (moved from the browser, only forward) and how far the peer
// read the owner's (the receipt, learnt from "dm_read" frames or, between
// two users of one instance, directly). A move is told to the peer once;
// it is never queued or resent.
#include <algorithm>
#include <any>
#include <shared_mutex>

#include "apps/chat/chat.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/relay_frames.hpp"
#include "apps/chat/relay_host.hpp"
#include "externalapi/gateway.hpp"
#include "global/readjson.hpp"
#include "ws/ws.hpp"

namespace chat {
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

bool ChatApp::DeliverDMReadLocally(const std::string& peer, const std::string& reader, const std::string& handle,
                                   std::int64_t pos) {
  const std::uint64_t uid = UserIDForPubkey(store_, peer);
  if (uid == 0) return false;
  auto conv = store_.First<ChatDMConversation>("owner_user_id = ? AND peer_pubkey = ?", {uid, reader});
  if (!conv.ok()) return false;
  RaisePeerReadSeq(store_, conv->ID, pos);
  PushRead(uid, conv->ID, reader, handle, pos);
  return true;
}

void ChatApp::FanoutDMRead(std::uint64_t uid, const ChatDMConversation& conv, const std::string& reader,
                           const std::string& handle, std::int64_t pos) {
  (void)DeliverDMReadLocally(conv.PeerPubkey, reader, handle, pos);
  const json::Value f{{"type", "dm_read"}, {"dmId", conv.ID},  {"peerPubkey", conv.PeerPubkey},
                      {"pubkey", reader},  {"handle", handle}, {"pos", pos}};
  const std::string text = json::Dump(f);
  for (const auto& p : presence_.AllPeers(conv.PeerPubkey)) {
    if (p->HasConns()) (void)p->WriteAll(text);
  }
  if (RecipientHostedLocally(conv.PeerPubkey) || !relays_) return;
  // Only the reader's own clients: the host names the reader after the
  // connection's identity.
  for (const auto& p : presence_.AllPeers(conv.PeerPubkey)) {
    if (!p->server_id.empty() && relays_->SendToHostForUser(p->server_id, uid, f)) return;
  }
}

void ChatApp::AckDMRead(web::Ctx& c) {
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
  FanoutDMRead(uid, *conv, me->PublicKey, me->Handle, body.Seq);
  global::ReplyOK(c, json::Value{{"pos", body.Seq}});
}

void ChatApp::BulkAckDMs(web::Ctx& c) {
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
    FanoutDMRead(uid, conv, me->PublicKey, me->Handle, target);
  }
  global::ReplyOK(c, json::Value{{"count", moved}});
}

void ChatApp::DMReadState(web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto conv = store_.First<ChatDMConversation>("id = ? AND owner_user_id = ?", {std::string(c.Param("dmId")), uid});
  if (!conv.ok() || uid == 0) return internal::NotFound(c);
  global::ReplyOK(c, json::Value{{"pos", conv->PeerReadSeq}});
}

void ChatApp::HandlePeerDMReadFrame(externalapi::WSConnection& conn, const json::Value& f) {
  const std::string reader = RelayPubkey(conn);
  const std::string peer = frame::Str(f, "peerPubkey");
  const std::int64_t pos = frame::IntTrunc(f, "pos");
  if (reader.empty() || peer.empty() || pos <= 0) return;
  std::string handle;
  {
    std::shared_lock lock(conn.Mu);
    if (auto it = conn.Metadata.find("handle"); it != conn.Metadata.end()) {
      if (const auto* s = std::any_cast<std::string>(&it->second)) handle = *s;
    }
  }
  if (handle.empty()) handle = frame::Str(f, "handle");
  if (DeliverDMReadLocally(peer, reader, handle, pos)) return;
  const std::string text = json::Dump(json::Value{{"type", "dm_read"}, {"dmId", frame::Str(f, "dmId")},
                                                  {"peerPubkey", peer}, {"pubkey", reader}, {"handle", handle},
                                                  {"pos", pos}});
  for (const auto& p : presence_.AllPeers(peer)) {
    if (p->HasConns()) (void)p->WriteAll(text);
  }
}

void ChatApp::HandleHostDMRead(const RelayClient& c, const json::Value& f) {
  const RelayClientParams& p = c.Params();
  const std::string peer = frame::Str(f, "peerPubkey");
  if (!peer.empty() && peer != p.pubkey) return;
  const std::string reader = frame::Str(f, "pubkey");
  if (reader.empty()) return;
  auto conv = store_.First<ChatDMConversation>("owner_user_id = ? AND peer_pubkey = ?", {p.user_id, reader});
  if (!conv.ok()) return;
  const std::int64_t pos = frame::IntTrunc(f, "pos");
  RaisePeerReadSeq(store_, conv->ID, pos);
  PushRead(p.user_id, conv->ID, reader, frame::Str(f, "handle"), pos);
}

}  // namespace chat
