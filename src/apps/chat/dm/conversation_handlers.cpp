// A user's DM conversations and messages from the browser: opening,
// listing, reading and deleting conversations; sending, editing and
// deleting messages, each applied to the own copy at once and then sent to
// the peer as one signed, encrypted envelope (waiting in the outbox while
// no route is open). Every route takes the user from the session and finds
// the conversation among the user's own.
#include <openssl/crypto.h>

#include <charconv>
#include <map>
#include <optional>

#include "apps/chat/dm/avatars.hpp"
#include "apps/chat/dm/keys.hpp"
#include "apps/chat/dm/pairs.hpp"
#include "apps/chat/dm/room.hpp"
#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "externalapi/caller.hpp"
#include "global/readjson.hpp"
#include "ws/ws.hpp"

namespace chat::dm {
namespace {

using internal::Log;

struct DMSummary {
  std::string ID, PeerPubkey, PeerHandle, AvatarURL;
  std::optional<std::string> LastMessageAt;
  std::string CreatedAt;
  std::int64_t Unread = 0;
  static void Describe(rec::Record<DMSummary>& r) {
    r.Name("chat.dmSummary");
    r.Field("ID", &DMSummary::ID).Json("id");
    r.Field("PeerPubkey", &DMSummary::PeerPubkey).Json("peerPubkey");
    r.Field("PeerHandle", &DMSummary::PeerHandle).Json("peerHandle");
    r.Field("AvatarURL", &DMSummary::AvatarURL).Json("avatarUrl");
    r.Field("LastMessageAt", &DMSummary::LastMessageAt).Json("lastMessageAt").OmitEmpty();
    r.Field("CreatedAt", &DMSummary::CreatedAt).Json("createdAt");
    r.Field("Unread", &DMSummary::Unread).Json("unread");
  }
};

struct DMMessageSummary {
  std::uint64_t ID = 0;
  std::string ConversationID, SenderPubkey, Seq, Kind;
  json::Raw Body;
  std::string SentAt;
  std::optional<std::string> ReceivedAt;
  std::string Status;
  std::optional<std::string> EditedAt;
  static void Describe(rec::Record<DMMessageSummary>& r) {
    r.Name("chat.dmMessageSummary");
    r.Field("ID", &DMMessageSummary::ID).Json("id");
    r.Field("ConversationID", &DMMessageSummary::ConversationID).Json("conversationId");
    r.Field("SenderPubkey", &DMMessageSummary::SenderPubkey).Json("senderPubkey");
    r.Field("Seq", &DMMessageSummary::Seq).Json("seq");
    r.Field("Kind", &DMMessageSummary::Kind).Json("kind");
    r.Field("Body", &DMMessageSummary::Body).Json("body");
    r.Field("SentAt", &DMMessageSummary::SentAt).Json("sentAt");
    r.Field("ReceivedAt", &DMMessageSummary::ReceivedAt).Json("receivedAt").OmitEmpty();
    r.Field("Status", &DMMessageSummary::Status).Json("status");
    r.Field("EditedAt", &DMMessageSummary::EditedAt).Json("editedAt").OmitEmpty();
  }
};

struct ListDMMessagesResponse {
  std::vector<DMMessageSummary> Messages;
  bool HasMore = false;
  static void Describe(rec::Record<ListDMMessagesResponse>& r) {
    r.Name("chat.listDMMessagesResponse");
    r.Field("Messages", &ListDMMessagesResponse::Messages).Json("messages");
    r.Field("HasMore", &ListDMMessagesResponse::HasMore).Json("hasMore");
  }
};

struct CreateDMBody {
  std::string PeerPubkey;
  static void Describe(rec::Record<CreateDMBody>& r) {
    r.Name("chat.createDMRequest");
    r.Field("PeerPubkey", &CreateDMBody::PeerPubkey).Json("peerPubkey").Rules("required");
  }
};

struct SendDMBody {
  std::string Kind;
  json::Raw Body;
  static void Describe(rec::Record<SendDMBody>& r) {
    r.Name("chat.sendDMMessageRequest");
    r.Field("Kind", &SendDMBody::Kind).Json("kind").Rules("required,max=64");
    r.Field("Body", &SendDMBody::Body).Json("body");
  }
};

struct EditDMBody {
  std::string Seq;
  json::Raw Body;
  static void Describe(rec::Record<EditDMBody>& r) {
    r.Name("chat.editMessageRequest");
    r.Field("Seq", &EditDMBody::Seq).Json("seq").Rules("required");
    r.Field("Body", &EditDMBody::Body).Json("body");
  }
};

// The largest DM body taken, as JSON text.
constexpr std::size_t kMaxDMBodyBytes = 256 * 1024;

std::string Seconds(global::Time t) { return t.UTC().Format("2006-01-02T15:04:05Z"); }
std::string Rfc3339(global::Time t) { return t.UTC().Format(global::kRFC3339); }

std::optional<std::int64_t> ParseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

DMMessageSummary SummaryOf(const ChatDMMessage& m) {
  DMMessageSummary s{.ID = m.ID, .ConversationID = m.ConversationID, .SenderPubkey = m.SenderPubkey,
                     .Seq = std::to_string(m.Seq), .Kind = m.Kind, .Body = json::Raw{m.Body.empty() ? "null" : m.Body},
                     .SentAt = Seconds(m.SentAt), .Status = m.Status};
  if (m.ReceivedAt) s.ReceivedAt = Rfc3339(*m.ReceivedAt);
  if (m.EditedAt) s.EditedAt = Rfc3339(*m.EditedAt);
  return s;
}

void FixedNotFound(web::Ctx& c) { internal::NotFound(c); }

bool ValidBody(std::string_view body) {
  if (body.empty() || body == "null" || body.size() > kMaxDMBodyBytes) return false;
  return json::Parse(body).ok();
}

// The user's conversation, or the fixed not-found answer already written.
std::optional<ChatDMConversation> OwnConversation(web::Ctx& c, const db::DB& h, std::uint64_t uid) {
  auto conv = h.First<ChatDMConversation>("id = ? AND owner_user_id = ?", {std::string(c.Param("dmId")), uid});
  if (!conv.ok() || uid == 0) {
    FixedNotFound(c);
    return std::nullopt;
  }
  return *conv;
}

struct OwnDMTarget {
  ChatDMConversation conv;
  ChatDMMessage msg;
};

// The conversation of the route and the user's own live message in it with
// that number, or the answer already written.
std::optional<OwnDMTarget> FindOwnDMMessage(web::Ctx& c, const db::DB& h, const Env& env, std::uint64_t uid,
                                            const std::string& seq_text) {
  auto conv = OwnConversation(c, h, uid);
  if (!conv) return std::nullopt;
  const std::string me = env.identity_pubkey(h, uid);
  if (me.empty()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity");
    return std::nullopt;
  }
  auto seq = ParseInt(seq_text);
  if (!seq || *seq == 0) {
    internal::Refuse(c);
    return std::nullopt;
  }
  // Own messages are found among the user's own: a peer message with the
  // same number is never the target.
  auto own = h.First<ChatDMMessage>("conversation_id = ? AND seq = ? AND sender_pubkey = ? AND deleted_at IS NULL",
                                    {conv->ID, *seq, me});
  if (own.ok()) return OwnDMTarget{.conv = std::move(*conv), .msg = std::move(*own)};
  auto any = h.Count<ChatDMMessage>("conversation_id = ? AND seq = ? AND deleted_at IS NULL", {conv->ID, *seq});
  if (any.ok() && *any > 0) {
    internal::Refuse(c);
  } else {
    FixedNotFound(c);
  }
  return std::nullopt;
}

}  // namespace

void Room::ListDMs(web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto convs = store_.Find<ChatDMConversation>("owner_user_id = ? AND peer_pubkey <> ''", {uid},
                                               {.order = "COALESCE(last_message_at, created_at) DESC"});
  if (!convs.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list DMs", convs.error());
  std::map<std::string, std::int64_t> unread;
  if (auto r = store_.Query("SELECT m.conversation_id, COUNT(*) FROM chat_dm_messages m JOIN chat_dm_conversations c "
                            "ON c.id = m.conversation_id WHERE c.owner_user_id = ? AND m.sender_pubkey = c.peer_pubkey "
                            "AND m.deleted_at IS NULL AND m.seq > c.last_read_seq GROUP BY m.conversation_id",
                            {uid});
      r.ok()) {
    for (const auto& row : r->rows) unread[row[0].Text()] = row[1].Int();
  }
  std::vector<std::string> keys;
  for (const auto& cv : *convs) keys.push_back(cv.PeerPubkey);
  const auto avatars = PeerAvatarURLs(store_, keys);
  std::vector<DMSummary> out;
  for (const auto& cv : *convs) {
    auto a = avatars.find(cv.PeerPubkey);
    DMSummary s{.ID = cv.ID, .PeerPubkey = cv.PeerPubkey, .PeerHandle = cv.PeerHandle,
                .AvatarURL = a == avatars.end() ? "" : a->second, .CreatedAt = Rfc3339(cv.CreatedAt),
                .Unread = unread[cv.ID]};
    if (cv.LastMessageAt) s.LastMessageAt = Rfc3339(*cv.LastMessageAt);
    out.push_back(std::move(s));
  }
  global::ReplyOK(c, out);
}

void Room::CreateDM(web::Ctx& c) {
  CreateDMBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto identity = env_.identity(store_, uid);
  if (!identity.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity", identity.error());
  }
  const std::string me = identity->PublicKey;
  const std::string& peer = body.PeerPubkey;
  if (peer == me || !IsCanonicalEd25519Pubkey(peer)) return internal::Refuse(c);
  auto summary = [&](const ChatDMConversation& cv) {
    const auto avatars = PeerAvatarURLs(store_, {cv.PeerPubkey});
    auto a = avatars.find(cv.PeerPubkey);
    return DMSummary{.ID = cv.ID, .PeerPubkey = cv.PeerPubkey, .PeerHandle = cv.PeerHandle,
                     .AvatarURL = a == avatars.end() ? "" : a->second, .CreatedAt = Rfc3339(cv.CreatedAt)};
  };
  if (auto existing = store_.First<ChatDMConversation>("owner_user_id = ? AND peer_pubkey = ?", {uid, peer});
      existing.ok()) {
    return global::ReplyOK(c, summary(*existing));
  }
  if (dm::IsSystemBotPubkey(store_, peer) && !dm::SystemBotDMsEnabled(store_, peer)) {
    return c.SendJSON(global::FailBody(global::kCodeInvalidInput,
                                       std::string("The system bot is not accepting direct messages.")));
  }
  if (dm::BlockedBetween(store_, me, peer)) {
    return c.SendJSON(global::FailBody(global::kCodeInvalidInput, std::string("You can't message this member.")));
  }
  if (!dm::Friends(store_, me, peer) && !dm::AllowedForPair(store_, me, peer)) {
    return c.SendJSON(
        global::FailBody(global::kCodeInvalidInput, std::string("This user has disabled direct messages.")));
  }
  std::string handle, x25519;
  if (auto local = store_.First<ChatIdentity>("public_key = ?", {peer}); local.ok()) {
    handle = local->Handle;
    x25519 = local->X25519PublicKey;
  } else if (auto m = store_.First<ChatMember>("pubkey = ? AND removed_at IS NULL", {peer}); m.ok()) {
    handle = m->Handle;
    x25519 = m->X25519Pubkey;
  }
  if (handle.empty()) {
    if (auto m = store_.First<ChatMember>("pubkey = ? AND removed_at IS NULL AND handle <> ''", {peer}); m.ok()) {
      handle = m->Handle;
    }
  }
  auto key = GenerateDMKey();
  if (!key.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to generate DM key", key.error());
  auto sealed = EncryptDMKeyForUser(uid, *key);
  OPENSSL_cleanse(key->data(), key->size());
  if (!sealed.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to encrypt DM key", sealed.error());
  const global::Time made = global::Time::Now().UTC();
  ChatDMConversation row{.ID = std::string(kDMConversationPrefix) + GenerateDMID(), .PeerPubkey = peer,
                         .PeerHandle = handle, .PeerX25519Pubkey = x25519, .OwnerUserID = uid, .DMKeyEnc = *sealed,
                         .Initiator = true, .CreatedAt = made, .UpdatedAt = made};
  if (auto err = store_.Insert(row)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create DM conversation", err);
  }
  global::ReplyOK(c, summary(row));
}

void Room::ListDMMessages(web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto conv = OwnConversation(c, store_, uid);
  if (!conv) return;
  int limit = 50;
  if (auto l = ParseInt(c.Query("limit")); l && *l >= 1 && *l <= 200) limit = static_cast<int>(*l);
  std::string where = "conversation_id = ? AND deleted_at IS NULL";
  db::Args args = {conv->ID};
  if (auto b = ParseInt(c.Query("before"))) {
    where += " AND seq < ?";
    args.push_back(*b);
  }
  const auto after = ParseInt(c.Query("after"));
  if (after) {
    where += " AND seq > ?";
    args.push_back(*after);
  }
  if (const std::string q(c.Query("q")); !q.empty()) {
    if (!env_.narrow_search(c, uid, q, where, args)) return;
  }
  auto rows = store_.Find<ChatDMMessage>(where, args,
                                         {.order = after ? "seq ASC, id ASC" : "seq DESC, id DESC", .limit = limit + 1});
  if (!rows.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list DM messages", rows.error());
  ListDMMessagesResponse out;
  out.HasMore = rows->size() > static_cast<std::size_t>(limit);
  if (out.HasMore) rows->resize(limit);
  for (const auto& m : *rows) out.Messages.push_back(SummaryOf(m));
  global::ReplyOK(c, out);
}

void Room::DeleteDM(web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto conv = OwnConversation(c, store_, uid);
  if (!conv) return;
  // The media of the conversation's messages go with them.
  std::vector<std::string> media;
  if (auto rows = store_.Find<ChatDMMessage>("conversation_id = ?", {conv->ID}); rows.ok()) {
    for (const ChatDMMessage& m : *rows) {
      for (std::string& id : env_.media_of(m.Kind, m.Body)) media.push_back(std::move(id));
    }
  }
  if (auto n = store_.Exec("DELETE FROM chat_dm_messages WHERE conversation_id = ?", {conv->ID}); !n.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete DM messages", n.error());
  }
  env_.delete_media(media, conv->ID);
  // Envelopes still waiting for the peer were sealed under the key that
  // goes with the conversation.
  if (auto n = store_.Exec("DELETE FROM chat_outbox WHERE user_id = ? AND is_dm = ? AND recipient_pubkey = ?",
                           {uid, true, conv->PeerPubkey});
      !n.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete DM conversation", n.error());
  }
  if (auto n = store_.Exec("DELETE FROM chat_dm_conversations WHERE id = ?", {conv->ID}); !n.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete DM conversation", n.error());
  }
  global::ReplyOK(c);
}

void Room::SendDMMessage(web::Ctx& c) {
  SendDMBody body;
  if (!global::ReadJSON(c, body)) return;
  if (!ValidBody(body.Body.text)) return internal::Refuse(c);
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto conv = OwnConversation(c, store_, uid);
  if (!conv) return;
  auto identity = env_.identity(store_, uid);
  if (!identity.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity", identity.error());
  }
  const std::string me = identity->PublicKey;
  if (auto key = DecryptDMKeyForUser(uid, conv->DMKeyEnc); !key.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to decrypt DM key", key.error());
  } else {
    OPENSSL_cleanse(key->data(), key->size());
  }
  const std::int64_t seq = env_.next_seq(conv->ID);
  if (seq == 0) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to allocate DM sequence");
  const global::Time now = global::Time::Now().UTC();
  ChatDMMessage row{.ConversationID = conv->ID, .SenderPubkey = me, .Seq = seq, .Kind = body.Kind,
                    .Body = body.Body.text, .SentAt = now, .Status = "sending", .CreatedAt = now, .UpdatedAt = now};
  if (auto err = store_.Insert(row)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to store DM message", err);
  }
  const bool routed = env_.send_envelope(uid, *conv, body.Kind, body.Body.text, seq, row.ID, true);
  row.Status = routed ? "delivered" : "pending";
  const global::Time done = global::Time::Now().UTC();
  (void)store_.Exec("UPDATE chat_dm_messages SET status = ?, received_at = ? WHERE id = ?", {row.Status, done, row.ID});
  (void)store_.Exec("UPDATE chat_dm_conversations SET last_message_at = ? WHERE id = ?", {done, conv->ID});
  global::ReplyOK(c, SummaryOf(row));
}

void Room::EditDMMessage(web::Ctx& c) {
  EditDMBody body;
  if (!global::ReadJSON(c, body)) return;
  if (!ValidBody(body.Body.text)) return internal::Refuse(c);
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto target = FindOwnDMMessage(c, store_, env_, uid, body.Seq);
  if (!target) return;
  const ChatDMConversation& conv = target->conv;
  const ChatDMMessage& msg = target->msg;
  const global::Time now = global::Time::Now().UTC();
  if (auto n = store_.Exec("UPDATE chat_dm_messages SET body = ?, edited_at = ?, updated_at = ? WHERE id = ?",
                           {body.Body.text, now, now, msg.ID});
      !n.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save edited DM", n.error());
  }
  const std::string envelope_body = json::Dump(json::Value{{"targetSeq", msg.Seq}, {"text", body.Body.text}});
  (void)env_.send_envelope(uid, conv, "edit", envelope_body, env_.next_seq(conv.ID), 0, false);
  (void)ws::UserMsg{.UserIDs = {uid}, .Event = "chat-dm-received"}.Send();
  global::ReplyOK(c);
}

void Room::DeleteDMMessage(web::Ctx& c) {
  EditDMBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto target = FindOwnDMMessage(c, store_, env_, uid, body.Seq);
  if (!target) return;
  const ChatDMConversation& conv = target->conv;
  const ChatDMMessage& msg = target->msg;
  const std::vector<std::string> media = env_.media_of(msg.Kind, msg.Body);
  const global::Time now = global::Time::Now().UTC();
  if (auto n = store_.Exec("UPDATE chat_dm_messages SET body = '', deleted_at = ?, updated_at = ? WHERE id = ?",
                           {now, now, msg.ID});
      !n.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete DM", n.error());
  }
  env_.delete_media(media, conv.ID);
  const std::string envelope_body = json::Dump(json::Value{{"targetSeq", msg.Seq}});
  (void)env_.send_envelope(uid, conv, "delete", envelope_body, env_.next_seq(conv.ID), 0, false);
  global::ReplyOK(c);
}

// A message of the user's own that never reached the peer's side: sent
// again now (an entry still waiting goes, so one envelope leaves), or
// dropped with its waiting entries.
void Room::RetryDMMessage(web::Ctx& c) {
  EditDMBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto target = FindOwnDMMessage(c, store_, env_, uid, body.Seq);
  if (!target) return;
  const ChatDMMessage& msg = target->msg;
  if (msg.Status != "pending" && msg.Status != "failed") return internal::Refuse(c);
  if (auto err = env_.drop_outbox_entries(store_, uid, msg.ID)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to retry DM", err);
  }
  const bool routed = env_.send_envelope(uid, target->conv, msg.Kind, msg.Body, msg.Seq, msg.ID, true);
  ChatDMMessage out = msg;
  out.Status = routed ? "delivered" : "pending";
  (void)store_.Exec("UPDATE chat_dm_messages SET status = ?, updated_at = ? WHERE id = ?",
                    {out.Status, global::Time::Now().UTC(), msg.ID});
  global::ReplyOK(c, SummaryOf(out));
}

void Room::DiscardDMMessage(web::Ctx& c) {
  EditDMBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto target = FindOwnDMMessage(c, store_, env_, uid, body.Seq);
  if (!target) return;
  const ChatDMMessage& msg = target->msg;
  if (msg.Status != "pending" && msg.Status != "failed") return internal::Refuse(c);
  if (auto err = env_.drop_outbox_entries(store_, uid, msg.ID)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to discard DM", err);
  }
  if (auto n = store_.Exec("DELETE FROM chat_dm_messages WHERE id = ?", {msg.ID}); !n.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to discard DM", n.error());
  }
  env_.delete_media(env_.media_of(msg.Kind, msg.Body), target->conv.ID);
  (void)ws::UserMsg{.UserIDs = {uid}, .Event = "chat-dm-received"}.Send();
  global::ReplyOK(c);
}

}  // namespace chat::dm
