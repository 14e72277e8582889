// The edit and delete routes: the checks in their fixed order, the change
// of the local row, then the envelope that carries the change to the host
// and on to every member. The local change stays whatever happens to the
// envelope; a refusal by the host puts the saved state back.
#include <algorithm>

#include <openssl/crypto.h>

#include <charconv>

#include "apps/chat/channels.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/hooks/room.hpp"
#include "apps/chat/content_rules.hpp"
#include "apps/chat/edits.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/message_crypto.hpp"
#include "apps/chat/message_kinds.hpp"
#include "apps/chat/moderation/timeouts.hpp"
#include "apps/chat/outbox.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/sequence.hpp"
#include "apps/chat/send_rules.hpp"
#include "apps/chat/server_settings.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "ws/ws.hpp"

namespace chat {
namespace {

using internal::Log;

struct EditMessageRequest {
  std::string Seq;
  json::Raw Body;
  static void Describe(rec::Record<EditMessageRequest>& r) {
    r.Name("chat.editMessageRequest");
    r.Field("Seq", &EditMessageRequest::Seq).Json("seq");
    r.Field("Body", &EditMessageRequest::Body).Json("body");
  }
};

struct DeleteMessageRequest {
  std::string Seq;
  static void Describe(rec::Record<DeleteMessageRequest>& r) {
    r.Name("chat.deleteMessageRequest");
    r.Field("Seq", &DeleteMessageRequest::Seq).Json("seq");
  }
};

std::optional<std::int64_t> ParsePosition(const std::string& s) {
  std::int64_t n = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, n);
  if (s.empty() || ec != std::errc() || p != end || n < 1) return std::nullopt;
  return n;
}

std::string Rfc3339Seconds(global::Time t) { return t.UTC().Format("2006-01-02T15:04:05Z"); }

void Sentence(web::Ctx& c, int code, std::string_view sentence) {
  c.SendJSON(global::FailBody(code, std::string(sentence)));
}

void PushChanged(std::uint64_t uid, const std::string& server, const std::string& channel) {
  (void)ws::UserMsg{.UserIDs = {uid},
                    .Event = "chat-message-received",
                    .Data = json::Value{{"serverId", server}, {"channelId", channel}}}
      .Send();
}

constexpr std::string_view kLiveTarget =
    "server_id = ? AND channel_id = ? AND COALESCE(host_seq, seq) = ? AND deleted_at IS NULL";
constexpr std::string_view kEditBlocked = "Your edit was blocked by this server's content rules.";

struct Keys {
  LoadedIdentity identity;
  std::string channel_key;
  ~Keys() {
    OPENSSL_cleanse(channel_key.data(), channel_key.size());
    OPENSSL_cleanse(identity.keys.ed25519_private.data(), identity.keys.ed25519_private.size());
    OPENSSL_cleanse(identity.keys.x25519_private.data(), identity.keys.x25519_private.size());
  }
};

// The server's "tombstones.mode": a joined server's mirror holds the host's
// value, taken over from its roster frames.
std::string TombstonesMode(const db::DB& h, const std::string& server) {
  return ServerSettingString(h, server, "tombstones.mode");
}

// The live message a change names, with the caller's keys and identity, or
// the answer already written: the number parsed, the target found, the
// identity loaded, membership checked and a timed-out member turned away.
struct ChangeTarget {
  std::int64_t pos = 0;
  ChatMessage row;
  std::string sender;
};

std::optional<ChangeTarget> LoadChangeTarget(web::Ctx& c, const db::DB& h, std::uint64_t uid,
                                             const std::string& server, const std::string& channel,
                                             const std::string& seq, std::string_view verb, Keys& keys) {
  const auto pos = ParsePosition(seq);
  if (!pos) {
    internal::Refuse(c);
    return std::nullopt;
  }
  auto target = h.First<ChatMessage>(kLiveTarget, {server, channel, *pos});
  if (!target.ok()) {
    if (!target.error().Is(global::errs::kNotFound)) {
      Log().Errorf("%s %s/%s: load target: %v", verb, server, channel, target.error());
    }
    internal::NotFound(c);
    return std::nullopt;
  }
  if (auto id = LoadIdentityKeysForUser(h, uid); id.ok()) {
    keys.identity = std::move(*id);
  } else {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity", id.error());
    return std::nullopt;
  }
  if (!RequireServerMember(h, c, server)) return std::nullopt;
  ChangeTarget out{.pos = *pos, .row = std::move(*target), .sender = keys.identity.row.PublicKey};
  if (moderation::MemberTimedOut(h, server, out.sender)) {
    Sentence(c, 0, global::Sprintf("You are timed out and cannot %s messages in this server.", verb));
    return std::nullopt;
  }
  return out;
}

}  // namespace

void ChatApp::BroadcastMessageChange(std::uint64_t uid, const std::string& server, const std::string& channel,
                                     const std::string& kind, const std::string& change_body,
                                     const std::string& sender, std::string_view ed25519_private,
                                     std::string_view channel_key, TombstoneSnapshot snapshot) {
  const std::int64_t seq = NextMessageSeq(seq_mu_, store_, server, channel);
  auto payload = SignAndEncrypt(kind, change_body, sender, seq, ed25519_private, channel_key);
  if (!payload.ok()) {
    Log().Errorf(kind == "edit" ? "Failed to encrypt edit message: %v" : "deleteMessage: failed to encrypt tombstone: %v",
                 payload.error());
    return;
  }
  const global::Time now = global::Time::Now().UTC();
  const std::string sent_at = Rfc3339Seconds(now);
  const std::string envelope_id = EnvelopeID(*payload, seq, sent_at);
  tombstones_.Keep(envelope_id, std::move(snapshot));
  json::Value env{{"type", "route"}, {"serverId", server}, {"channelId", channel}, {"kind", kind},
                  {"payload", *payload}, {"id", envelope_id}, {"clientSeq", seq}};
  if (RouteChannelEnvelope(server, channel, 0, uid, sender, env)) return;
  ChatOutboxEntry entry{.UserID = uid, .ServerID = server, .ChannelID = channel, .MsgID = 0,
                        .EnvelopeID = envelope_id, .Kind = kind, .Payload = *payload, .ClientSeq = seq,
                        .SentAt = sent_at, .SenderPubkey = sender};
  if (auto err = QueueOutbox(store_, entry)) {
    Log().Errorf("%s %s/%s: queue for the host: %v", kind, server, channel, err);
  }
}

void ChatApp::EditMessage(web::Ctx& c) {
  const std::string server(c.Param("serverId"));
  const std::string channel(c.Param("channelId"));
  EditMessageRequest req;
  if (!global::ReadJSON(c, req)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  const db::DB h = store_.WithContext(c.Context());
  const std::string body = req.Body.text;
  if (body.empty() || body == "null") return internal::Refuse(c);
  Keys keys;
  auto found = LoadChangeTarget(c, h, uid, server, channel, req.Seq, "edit", keys);
  if (!found) return;
  const std::int64_t pos = found->pos;
  const ChatMessage& target = found->row;
  const std::string& sender = found->sender;
  auto server_row = h.First<ChatServer>("id = ?", {server});
  const bool hosted = server_row.ok() && server_row->HostURL.empty();
  const std::string& kind = target.Kind;
  const bool structured = kind == "kb-article" || kind == "chart" || kind == "whiteboard";
  const std::int64_t bits = UserPermissionBits(h, uid, server, channel);
  const bool moderator = (bits & perm::kManageMessages) != 0;
  if (!structured && hosted) {
    const std::string text = EditDisplayText(body);
    if (const std::int64_t limit = LengthOverLimit(h, server, text); limit > 0) {
      return Sentence(c, 0, TooLongSentence(limit));
    }
    if (!TextPolicyDeny(content_rules_, h, server, moderator, text).empty()) return Sentence(c, 0, kEditBlocked);
  }
  if ((bits & perm::kViewChannel) == 0) return internal::Refuse(c);
  if (body.size() > kMaxMessageBodyBytes) return Sentence(c, global::kCodeInvalidInput, kBodyTooLargeSentence);
  if (target.SenderPubkey != sender && !moderator) return internal::Refuse(c);

  std::string new_body = body;
  json::Value change{{"targetSeq", pos}};
  if (kind == "chart" || kind == "whiteboard") {
    const bool chart = kind == "chart";
    auto v = json::Parse(body);
    if (!v.ok() || !v->is_object()) {
      return Sentence(c, global::kCodeInvalidInput,
                      chart ? "chart body must be a JSON object" : "whiteboard body must be a JSON object");
    }
    const KindSpec* spec = LookupKind(kind);
    new_body = json::Dump(*v);
    if (spec && spec->validate) {
      if (auto err = spec->validate(new_body)) return Sentence(c, global::kCodeInvalidInput, err.Text());
    }
    if (chart) {
      auto old = json::Parse(target.Body);
      if (ChartCandleBlobID(*v) != (old.ok() ? ChartCandleBlobID(*old) : "")) {
        return Sentence(c, global::kCodeInvalidInput, "chart edits must keep the same candle blob id");
      }
    }
    if (hosted && !TextPolicyDeny(content_rules_, h, server, moderator, AllTextFields(kind, new_body)).empty()) {
      return Sentence(c, 0, kEditBlocked);
    }
    if (new_body.size() > KindMaxBodyBytes(kind)) return Sentence(c, global::kCodeInvalidInput, kBodyTooLargeSentence);
    change[kind] = std::move(*v);
  } else if (kind == "kb-article") {
    auto v = json::Parse(body);
    if (!v.ok() || !v->is_object()) return internal::Refuse(c);
    // The sources an article was built from stay with it whatever the
    // editor sends.
    v->erase("sources");
    if (auto old = json::Parse(target.Body); old.ok() && old->is_object() && old->contains("sources")) {
      (*v)["sources"] = (*old)["sources"];
    }
    new_body = json::Dump(*v);
    change["article"] = std::move(*v);
  } else {
    change["text"] = body;
  }

  TombstoneSnapshot snapshot{.ChannelID = channel, .TargetSeq = pos, .Kind = target.Kind, .Body = target.Body,
                             .EditedAt = target.EditedAt, .DeletedAt = target.DeletedAt, .Row = target};
  const global::Time now = global::Time::Now().UTC();
  if (auto n = h.Exec("UPDATE chat_messages SET body = ?, edited_at = ?, updated_at = ? WHERE id = ?",
                      {new_body, now, now, target.ID});
      !n.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save edited message", n.error());
  }
  // The media the old body named and the new one does not.
  {
    std::vector<std::string> gone = ExtractMediaBlobIDs(target.Kind, target.Body);
    const std::vector<std::string> kept = ExtractMediaBlobIDs(target.Kind, new_body);
    std::erase_if(gone, [&](const std::string& id) { return std::find(kept.begin(), kept.end(), id) != kept.end(); });
    Media(h).DeleteIfUnreferenced(gone, server, target.ID);
  }
  auto key = ChannelKeyForWrite(uid, server, channel);
  if (!key.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to access channel key", key.error());
  keys.channel_key = std::move(*key);
  BroadcastMessageChange(uid, server, channel, "edit", json::Dump(change), sender, keys.identity.keys.ed25519_private,
                         keys.channel_key, std::move(snapshot));
  PushChanged(uid, server, channel);
  global::ReplyOK(c);
}

void ChatApp::DeleteMessage(web::Ctx& c) {
  const std::string server(c.Param("serverId"));
  const std::string channel(c.Param("channelId"));
  DeleteMessageRequest req;
  if (!global::ReadJSON(c, req)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  const db::DB h = store_.WithContext(c.Context());
  Keys keys;
  auto found = LoadChangeTarget(c, h, uid, server, channel, req.Seq, "delete", keys);
  if (!found) return;
  const std::int64_t pos = found->pos;
  const ChatMessage& target = found->row;
  const std::string& sender = found->sender;
  const std::int64_t bits = UserPermissionBits(h, uid, server, channel);
  if ((bits & perm::kViewChannel) == 0) return internal::Refuse(c);
  if (target.SenderPubkey != sender && (bits & perm::kManageMessages) == 0) return internal::Refuse(c);

  bool hard = false;
  if (TombstonesMode(h, server) == "repliesOnly") {
    auto replies = ChannelReplyCount(h, channel, pos);
    // Unknown replies keep the tombstone: removing a replied-to row would
    // leave its replies pointing at nothing.
    if (!replies.ok()) Log().Errorf("delete %s/%s: count replies: %v", server, channel, replies.error());
    hard = replies.ok() && *replies == 0;
  }
  std::vector<ChatMessage> ops;
  if (target.Kind == "whiteboard") ops = LiveWhiteboardOpRowsFor(h, channel, pos);
  TombstoneSnapshot snapshot{.ChannelID = channel, .TargetSeq = pos, .Kind = target.Kind, .Body = target.Body,
                             .EditedAt = target.EditedAt, .DeletedAt = target.DeletedAt, .Row = target,
                             .OpRows = ops};
  const global::Time now = global::Time::Now().UTC();
  auto n = hard ? h.Exec("DELETE FROM chat_messages WHERE id = ?", {target.ID})
                : h.Exec("UPDATE chat_messages SET deleted_at = ?, body = ?, updated_at = ? WHERE id = ?",
                         {now, "", now, target.ID});
  if (!n.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete message", n.error());
  if (!ops.empty()) {
    std::vector<db::Value> ids;
    for (const ChatMessage& op : ops) ids.emplace_back(op.ID);
    auto m = hard ? h.Exec("DELETE FROM chat_messages WHERE id IN (?)", {db::Value(std::move(ids))})
                  : h.Exec("UPDATE chat_messages SET deleted_at = ?, body = ?, updated_at = ? WHERE id IN (?)",
                           {now, "", now, db::Value(std::move(ids))});
    if (!m.ok()) Log().Errorf("deleteMessage: failed to remove whiteboard op rows: %v", m.error());
  }
  // The media of the removed bodies, unless another live message names them.
  {
    std::vector<std::string> gone = ExtractMediaBlobIDs(target.Kind, target.Body);
    for (const ChatMessage& op : ops) {
      for (std::string& id : ExtractMediaBlobIDs(op.Kind, op.Body)) gone.push_back(std::move(id));
    }
    Media(h).DeleteIfUnreferenced(gone, server, target.ID);
  }
  if (hooks_) hooks_->RaiseReactionRemoved(server, target);
  json::Value change{{"targetSeq", pos}};
  if (hard) change["hard"] = true;
  if (auto key = ChannelKeyForWrite(uid, server, channel); key.ok()) {
    keys.channel_key = std::move(*key);
    BroadcastMessageChange(uid, server, channel, "delete", json::Dump(change), sender,
                           keys.identity.keys.ed25519_private, keys.channel_key, std::move(snapshot));
  } else {
    Log().Errorf("deleteMessage: failed to get channel key for tombstone broadcast: %v", key.error());
  }
  PushChanged(uid, server, channel);
  global::ReplyOK(c);
}

void ChatApp::ApplyReceivedChange(const std::string& server, const std::string& channel, const std::string& sender,
                                  const SignedPayload& p) {
  if (!store_.First<ChatChannel>("id = ? AND server_id = ?", {channel, server}).ok()) return;
  if (!MayTouchMessage(store_, server, channel, sender, p.Body.text)) {
    Log().Warnf("deliverToHostUsers: dropped unauthorized %s from %s", p.Kind, sender);
    return;
  }
  FreedMedia freed;
  if (p.Kind == "edit") {
    (void)ApplyEdit(store_, channel, p, &freed);
  } else {
    // A removed reaction is told to the hook scripts with the row as it was.
    std::optional<ChatMessage> target;
    if (auto v = json::Parse(p.Body.text); v.ok() && v->is_object()) {
      if (auto t = v->find("targetSeq"); t != v->end() && t->is_number_integer()) {
        auto row = store_.First<ChatMessage>("channel_id = ? AND COALESCE(host_seq, seq) = ? AND deleted_at IS NULL",
                                             {channel, t->get<std::int64_t>()});
        if (row.ok()) target = *std::move(row);
      }
    }
    if (ApplyDelete(store_, channel, p, &freed) && target && hooks_) hooks_->RaiseReactionRemoved(server, *target);
  }
  Media(store_).DeleteIfUnreferenced(freed.ids, server, freed.message_id);
}

}  // namespace chat
