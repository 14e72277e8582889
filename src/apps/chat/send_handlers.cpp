// Sending a channel message and the one routing step that every writer of
// channel envelopes shares: on a joined server the envelope goes to the
// host over the user's relay client, or waits in the outbox; on a server
// hosted here it gets its host number (once per envelope id) and spreads
// to the relay peers and the local members in the background.
#include <openssl/crypto.h>

#include "apps/chat/channels.hpp"
#include "apps/chat/collab_gates.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/hooks/room.hpp"
#include "apps/chat/content_rules.hpp"
#include "apps/chat/throttles.hpp"
#include "apps/chat/host_requests.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/message_crypto.hpp"
#include "apps/chat/message_kinds.hpp"
#include "apps/chat/messages.hpp"
#include "apps/chat/moderation/timeouts.hpp"
#include "apps/chat/outbox.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/relay/frames.hpp"
#include "apps/chat/send_rules.hpp"
#include "apps/chat/sequence.hpp"
#include "apps/chat/server_settings.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "ws/ws.hpp"

namespace chat {
namespace {

using internal::Log;

struct SendMessageRequest {
  std::string Kind;
  json::Raw Body;
  static void Describe(rec::Record<SendMessageRequest>& r) {
    r.Name("chat.sendMessageRequest");
    r.Field("Kind", &SendMessageRequest::Kind).Json("kind");
    r.Field("Body", &SendMessageRequest::Body).Json("body");
  }
};

std::string Rfc3339Seconds(global::Time t) { return t.UTC().Format("2006-01-02T15:04:05Z"); }

// A refusal by the app's own rules (code 1009) or the server's (code 0),
// with its sentence.
void Refusal(web::Ctx& c, int code, std::string sentence) { c.SendJSON(global::FailBody(code, sentence)); }

}  // namespace

global::Result<std::string> ChatApp::ChannelKeyForWrite(std::uint64_t user_id, const std::string& server,
                                                       const std::string& channel) {
  auto key = ChannelKeyForUser(store_, user_id, server, channel);
  if (key.ok()) return key;
  auto client = relays_ ? relays_->ClientFor(server, user_id) : nullptr;
  if (!client) return key.error();
  if (auto err = FetchChannelKey(client->Params(), channel)) return global::Errorf("pull channel key from host: %w", err);
  return ChannelKeyForUser(store_, user_id, server, channel);
}

bool ChatApp::RouteChannelEnvelope(const std::string& server, const std::string& channel, std::uint64_t row_id,
                                   std::uint64_t user_id, const std::string& sender, json::Value& env) {
  // The generation of the key the sender holds: on a joined server each
  // local member's own.
  env["keyVersion"] = ChannelKeyVersionForUser(store_, user_id, server, channel);
  auto row = store_.First<ChatServer>("id = ?", {server});
  if (row.ok() && !row->HostURL.empty()) return relays_ && relays_->SendToHostForUser(server, user_id, env);

  const std::string kind = frame::Str(env, "kind");
  std::int64_t host_seq = 0;
  if (!IsEditOrDelete(kind)) {
    NumberedEnvelope n = DedupEnvelopeSeq(seq_mu_, store_, server, channel, sender, frame::Str(env, "id"), row_id);
    if (n.host_seq < 1) return false;
    host_seq = n.host_seq;
    env["hostSeq"] = host_seq;
    if (row_id != 0) {
      if (auto u = store_.Exec("UPDATE chat_messages SET host_seq = ? WHERE id = ?", {host_seq, row_id}); !u.ok()) {
        Log().Errorf("route %s/%s: store host number of row %d: %v", server, channel, row_id, u.error());
      }
    }
    if (n.duplicate) return true;
  }
  // Receivers check the signed sender against the one the host names.
  env["senderPubkey"] = sender;
  InBackground([this, server, channel, env] { RouteEnvelopeToPeers(server, channel, env); });
  if (row.ok()) {
    const std::vector<std::string> recipients = frame::Strings(env, "recipients");
    const std::string audience = recipients.empty() ? "" : recipients.front();
    const std::string payload = frame::Str(env, "payload");
    InBackground([this, server, channel, sender, payload, host_seq, audience] {
      (void)DeliverToHostUsers(server, channel, sender, payload, host_seq, audience);
    });
  }
  return true;
}

void ChatApp::RouteEnvelopeToPeers(const std::string& server, const std::string& channel, const json::Value& env) {
  // A local sender's own relay connections (none, usually) hear it too.
  FanOutRoutedEnvelope(server, channel, "", env);
}

OutboxFlushStats ChatApp::FlushUserOutbox(std::uint64_t user_id, const std::string& server, std::stop_token st,
                                          OutboxFlushScope scope, OutboxTurns turns) {
  return FlushOutbox(store_, outbox_pace_, clk::Default(), st, user_id, server, [&](const ChatOutboxEntry& e) {
    json::Value env{{"type", "route"},       {"serverId", e.ServerID}, {"channelId", e.ChannelID},
                    {"kind", e.Kind},        {"payload", e.Payload},   {"id", e.EnvelopeID},
                    {"clientSeq", e.ClientSeq}};
    return RouteChannelEnvelope(e.ServerID, e.ChannelID, e.MsgID, user_id, e.SenderPubkey, env);
  }, scope, turns);
}

namespace {
std::string OutboxFlushKey(std::uint64_t user_id, const std::string& server) {
  return server + ":" + std::to_string(user_id);
}
}  // namespace

bool ChatApp::OutboxFlushScheduled(std::uint64_t user_id, const std::string& server) {
  std::lock_guard lock(outbox_flush_mu_);
  return outbox_flush_asks_.contains(OutboxFlushKey(user_id, server));
}

void ChatApp::ScheduleOutboxFlush(std::uint64_t user_id, const std::string& server, OutboxFlushScope scope) {
  const std::string key = OutboxFlushKey(user_id, server);
  const bool all = scope == OutboxFlushScope::kAll;
  {
    std::lock_guard lock(outbox_flush_mu_);
    auto [it, fresh] = outbox_flush_asks_.try_emplace(key, OutboxFlushAsk{.all = all});
    if (!fresh) {
      it->second.again = true;
      it->second.all = it->second.all || all;
      return;
    }
  }
  auto flush = [this, user_id, server, key] {
    std::lock_guard order(outbox_order_.For(key));
    for (;;) {
      bool every = false;
      {
        std::lock_guard lock(outbox_flush_mu_);
        auto it = outbox_flush_asks_.find(key);
        if (it == outbox_flush_asks_.end()) return;
        every = it->second.all;
        it->second = OutboxFlushAsk{};
      }
      (void)FlushUserOutbox(user_id, server, background_stop_.get_token(),
                            every ? OutboxFlushScope::kAll : OutboxFlushScope::kNotHandedOver);
      std::lock_guard lock(outbox_flush_mu_);
      auto it = outbox_flush_asks_.find(key);
      if (it == outbox_flush_asks_.end()) return;
      if (!it->second.again || background_stop_.stop_requested()) {
        outbox_flush_asks_.erase(it);
        return;
      }
    }
  };
  if (!background_ || !background_->Submit(std::move(flush))) {
    // Nothing would clear the mark: the entries wait for the next send or
    // reconnect instead.
    Log().Warnf("Chat outbox: flush of server %s for user %d not scheduled: queue full", server, user_id);
    std::lock_guard lock(outbox_flush_mu_);
    outbox_flush_asks_.erase(key);
  }
}

void ChatApp::KeepUndeliveredFrame(const RelayClientParams& p, std::string_view text) {
  auto f = frame::Parse(text);
  const std::string type = f ? frame::Str(*f, "type") : std::string();
  ChatOutboxEntry e{.UserID = p.user_id, .ServerID = p.server_id};
  if (type == "route") {
    e.ChannelID = frame::Str(*f, "channelId");
    e.EnvelopeID = frame::Str(*f, "id");
    e.Kind = frame::Str(*f, "kind");
    e.Payload = frame::Str(*f, "payload");
    e.ClientSeq = frame::IntTrunc(*f, "clientSeq");
    e.SenderPubkey = p.pubkey;
    if (e.ChannelID.empty() || e.EnvelopeID.empty() || e.Payload.empty()) return;
    // A new message waits in the outbox from before its hand-over already.
    if (auto n = store_.Count<ChatOutboxEntry>("user_id = ? AND is_dm = ? AND envelope_id = ?",
                                               {p.user_id, false, e.EnvelopeID});
        n.ok() && *n > 0) {
      return;
    }
    if (!IsEditOrDelete(e.Kind)) {
      auto row = store_.First<ChatMessage>("server_id = ? AND channel_id = ? AND sender_pubkey = ? AND seq = ?",
                                           {p.server_id, e.ChannelID, p.pubkey, e.ClientSeq});
      if (row.ok()) e.MsgID = row->ID;
    }
    e.SentAt = Rfc3339Seconds(global::Time::Now());
  } else if (type == "dm_route") {
    e.ServerID.clear();
    e.IsDM = true;
    e.RecipientPubkey = frame::Str(*f, "recipientPubkey");
    e.SenderPubkey = p.pubkey;
    e.SenderHandle = frame::Str(*f, "senderHandle");
    e.SenderX25519 = frame::Str(*f, "senderX25519");
    e.WrappedKey = frame::Str(*f, "wrappedKey");
    e.Payload = frame::Str(*f, "payload");
    e.SentAt = Rfc3339Seconds(global::Time::Now());
    if (e.RecipientPubkey.empty() || e.Payload.empty()) return;
  } else {
    Log().Infof("Relay client for server %s: %s frame not written before its connection closed",
                p.server_id, type.empty() ? std::string("unreadable") : type);
    return;
  }
  if (auto err = QueueOutbox(store_, e)) {
    Log().Errorf("Relay client for server %s: keep unwritten %s envelope: %v", p.server_id, type, err);
  }
}

void ChatApp::SweepOutboxOnce() {
  auto n = SweepExpiredOutbox(store_, global::Time::Now(), [](std::uint64_t uid, const std::string& server,
                                                               const std::string& channel) {
    (void)ws::UserMsg{.UserIDs = {uid},
                      .Event = "chat-message-received",
                      .Data = json::Value{{"serverId", server}, {"channelId", channel}}}
        .Send();
  });
  (void)n;
}

// A channel message on its way through the send checks: what the request
// brought and what the checks have found out so far.
struct MessageDraft {
  web::Ctx& c;
  db::DB h;
  std::uint64_t uid = 0;
  std::string server;
  std::string channel;
  std::string kind;
  std::string body;
  const KindSpec* spec = nullptr;
  std::string sender;
  bool hosted = false;
  std::optional<LoadedIdentity> identity;
};

namespace {

// One check of a send: false when it has answered the request (a refusal
// or a failure), true to go on.
struct SendCheck {
  std::string_view name;
  bool (*pass)(ChatApp& app, MessageDraft& d);
};

}  // namespace

void ChatApp::SendMessage(web::Ctx& c) {
  SendMessageRequest req;
  if (!global::ReadJSON(c, req)) return;
  MessageDraft d{.c = c,
                 .h = store_.WithContext(c.Context()),
                 .uid = externalapi::CallerUserID(c),
                 .server = std::string(c.Param("serverId")),
                 .channel = std::string(c.Param("channelId")),
                 .kind = std::move(req.Kind),
                 .body = std::move(req.Body.text)};
  // In this order: the first that fails answers, and a caller without the
  // right to post learns nothing of the server's rules.
  static constexpr SendCheck kChecks[] = {
      {"kind", [](ChatApp&, MessageDraft& d) {
         d.spec = LookupKind(d.kind);
         if (d.spec && d.spec->sendable && !d.body.empty() && d.body != "null") return true;
         internal::Refuse(d.c);
         return false;
       }},
      {"membership", [](ChatApp&, MessageDraft& d) { return RequireServerMember(d.h, d.c, d.server); }},
      {"channel type", [](ChatApp&, MessageDraft& d) {
         auto ch = d.h.First<ChatChannel>("id = ? AND server_id = ?", {d.channel, d.server});
         if (!ch.ok() && !ch.error().Is(global::errs::kNotFound)) {
           global::ReplyFail(d.c, Log(), global::kCodeInternal, "Failed to load channel", ch.error());
           return false;
         }
         if (ChannelTakesKind(ch.ok() ? ch->Type : std::string(), d.kind)) return true;
         Refusal(d.c, global::kCodeInvalidInput, "This message type is not allowed in this channel type.");
         return false;
       }},
      {"permission", [](ChatApp&, MessageDraft& d) {
         if (!BitsPostKind(UserPermissionBits(d.h, d.uid, d.server, d.channel), d.kind)) {
           internal::Refuse(d.c);
           return false;
         }
         d.sender = IdentityPubkeyFor(d.h, d.uid);
         return true;
       }},
      {"post type", [](ChatApp&, MessageDraft& d) {
         const std::string deny = PostTypeDenyMessage(d.h, d.server, d.kind, d.sender);
         if (!deny.empty()) Refusal(d.c, 0, deny);
         return deny.empty();
       }},
      {"size", [](ChatApp&, MessageDraft& d) {
         if (d.body.size() <= KindMaxBodyBytes(d.kind)) return true;
         Refusal(d.c, global::kCodeInvalidInput, std::string(kBodyTooLargeSentence));
         return false;
       }},
      {"validator", [](ChatApp&, MessageDraft& d) {
         if (!d.spec->validate) return true;
         auto err = d.spec->validate(d.body);
         if (err) Refusal(d.c, global::kCodeInvalidInput, err.Text());
         return !err;
       }},
      {"collaboration gates", [](ChatApp&, MessageDraft& d) {
         const std::string deny = CollabOpDeny(d.h, d.server, d.channel, d.sender, d.kind, d.body, global::Time::Now());
         if (!deny.empty()) Refusal(d.c, global::kCodeInvalidInput, deny);
         return deny.empty();
       }},
      {"timeout", [](ChatApp&, MessageDraft& d) {
         if (!moderation::MemberTimedOut(d.h, d.server, d.sender)) return true;
         Refusal(d.c, 0, "You are timed out and cannot send messages in this server.");
         return false;
       }},
      // From here on the checks read the body's text and whether this
      // instance hosts the server; a joined server's host applies its own
      // length and content rules.
      {"length", [](ChatApp&, MessageDraft& d) {
         auto row = d.h.First<ChatServer>("id = ?", {d.server});
         d.hosted = row.ok() && row->HostURL.empty();
         if (!d.hosted) return true;
         const std::int64_t limit = LengthOverLimit(d.h, d.server, MessageBodyText(d.body));
         if (limit == 0) return true;
         Refusal(d.c, 0, TooLongSentence(limit));
         return false;
       }},
      // The words and links first, then the mentions of a plain message.
      {"content rules", [](ChatApp& app, MessageDraft& d) {
         if (!d.hosted) return true;
         const std::string deny =
             ContentDenyForSender(app.content_rules_, d.h, d.server, d.channel, d.sender, d.kind, d.body);
         if (deny == kMentionSpam) {
           Refusal(d.c, 0, "Too many mentions \xE2\x80\x94 this server limits mentions per message.");
           return false;
         }
         if (!deny.empty()) Refusal(d.c, 0, "Your message was blocked by this server's content rules.");
         return deny.empty();
       }},
      {"send throttle", [](ChatApp& app, MessageDraft& d) {
         const std::string deny = RestThrottleDeny(d.h, app.send_rates_, d.server, d.sender);
         if (!deny.empty()) Refusal(d.c, 0, deny);
         return deny.empty();
       }},
      {"identity keys", [](ChatApp&, MessageDraft& d) {
         auto identity = LoadIdentityKeysForUser(d.h, d.uid);
         if (!identity.ok()) {
           global::ReplyFail(d.c, Log(), global::kCodeInternal, "Failed to load identity keys", identity.error());
           return false;
         }
         d.identity = std::move(identity).value();
         return true;
       }},
      // The server's interceptors screen a plain message before it is stored.
      {"interceptors", [](ChatApp& app, MessageDraft& d) {
         if (!d.hosted) return true;
         hooks::InterceptVerdict v = ScreenPlainMessage(app, d.server, d.channel, d.sender, d.kind, d.body);
         if (v.blocked) d.c.SendJSON(global::FailBody(0, v.reason));
         return !v.blocked;
       }},
  };
  for (const SendCheck& check : kChecks) {
    if (!check.pass(*this, d)) {
      Log().Debugf("send to %s/%s by user %d stopped at its %s check", d.server, d.channel, d.uid, check.name);
      if (d.identity) {
        OPENSSL_cleanse(d.identity->keys.ed25519_private.data(), d.identity->keys.ed25519_private.size());
        OPENSSL_cleanse(d.identity->keys.x25519_private.data(), d.identity->keys.x25519_private.size());
      }
      return;
    }
  }
  StoreAndRouteMessage(d);
}

void ChatApp::StoreAndRouteMessage(MessageDraft& d) {
  web::Ctx& c = d.c;
  const db::DB& h = d.h;
  const std::uint64_t uid = d.uid;
  const std::string& server = d.server;
  const std::string& channel = d.channel;
  const std::string& body = d.body;
  const std::string& sender = d.sender;
  const bool hosted = d.hosted;
  auto& identity = d.identity;
  const std::string& kind = d.kind;
  auto key = ChannelKeyForWrite(uid, server, channel);
  if (!key.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to access channel key", key.error());
  const std::int64_t seq = NextMessageSeq(seq_mu_, h, server, channel);
  auto payload = SignAndEncrypt(kind, body, sender, seq, identity->keys.ed25519_private, *key);
  OPENSSL_cleanse(key->data(), key->size());
  OPENSSL_cleanse(identity->keys.ed25519_private.data(), identity->keys.ed25519_private.size());
  OPENSSL_cleanse(identity->keys.x25519_private.data(), identity->keys.x25519_private.size());
  if (!payload.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to encrypt message", payload.error());
  const global::Time now = global::Time::Now().UTC();
  ChatMessage row{.ServerID = server, .ChannelID = channel, .SenderPubkey = sender, .Seq = seq, .Kind = kind,
                  .Body = body, .SentAt = now, .Status = "sending", .CreatedAt = now, .UpdatedAt = now};
  row.MentionPubkeys = CaptureMentions(mentions_, h, server, channel, sender, body);
  if (auto err = h.Insert(row)) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to store message", err);
  const std::string sent_at = Rfc3339Seconds(now);
  const std::string envelope_id = EnvelopeID(*payload, seq, sent_at);
  json::Value env{{"type", "route"}, {"serverId", server}, {"channelId", channel}, {"kind", kind},
                  {"payload", *payload}, {"id", envelope_id}, {"clientSeq", seq}};
  // Older envelopes of this server that no connection took yet go out
  // ahead of this one, as far as the flush bucket has turns now (this
  // thread never waits for one); those handed over wait for the host's
  // answer, and a reconnect resends them. With older ones still waiting,
  // this one waits behind them in the outbox, and a flush of its own task
  // sends them all in order.
  std::unique_lock order(outbox_order_.For(OutboxFlushKey(uid, server)), std::try_to_lock);
  bool behind = !order.owns_lock() || OutboxFlushScheduled(uid, server);
  if (!behind) {
    const OutboxFlushStats ahead =
        FlushUserOutbox(uid, server, {}, OutboxFlushScope::kNotHandedOver, OutboxTurns::kNoWait);
    behind = ahead.deferred > 0 || ahead.kept > 0;
  }
  ChatOutboxEntry entry{.UserID = uid, .ServerID = server, .ChannelID = channel, .MsgID = row.ID,
                        .EnvelopeID = envelope_id, .Kind = kind, .Payload = *payload, .ClientSeq = seq,
                        .SentAt = sent_at, .SenderPubkey = sender};
  // An envelope handed to the relay client may still die with its
  // connection, so on a joined server it waits in the outbox from before
  // the hand-over until the host's acknowledgement ends it; later flushes
  // resend it and the host keeps one copy per envelope id.
  bool queued = false;
  if (!hosted || behind) queued = !QueueOutbox(h, entry);
  const bool accepted = !behind && RouteChannelEnvelope(server, channel, row.ID, uid, sender, env);
  if (!accepted && hosted && !behind) queued = !QueueOutbox(h, entry);
  if (order.owns_lock()) order.unlock();
  if (behind) ScheduleOutboxFlush(uid, server);
  // Without its entry nothing would ever send a waiting message again: it
  // fails at once, and retry or discard take it from there.
  const std::string status = accepted ? "delivered" : queued ? "pending" : "failed";
  if (accepted || queued) MarkSendAccepted(h, server, sender);
  const global::Time received = global::Time::Now().UTC();
  // The host's answer can come back before this update (the relay client
  // writes the envelope on its own thread): a refusal or an acknowledgement
  // already recorded stands.
  if (auto u = h.Exec("UPDATE chat_messages SET status = CASE WHEN status = ? THEN ? ELSE status END, received_at = ? "
                      "WHERE id = ?",
                      {"sending", status, received, row.ID});
      !u.ok()) {
    Log().Errorf("send %s/%s: update status of row %d: %v", server, channel, row.ID, u.error());
  }
  (void)ws::UserMsg{.UserIDs = {uid},
                    .Event = "chat-message-received",
                    .Data = json::Value{{"serverId", server}, {"channelId", channel}}}
      .Send();
  std::optional<std::int64_t> host_seq;
  std::string answered = status;
  if (auto back = h.First<ChatMessage>("id = ?", {row.ID}); back.ok()) {
    host_seq = back->HostSeq;
    answered = back->Status;
    // The outside bots of a hosted server hear what its own users post.
    if (hosted && accepted) FireBotWebhooks(server, channel, sender, *back);
  }
  if (hosted && accepted && hooks_) {
    hooks_->RaiseMessageCreated(server, channel, sender, kind, body, host_seq);
    if (kind == "reaction") hooks_->RaiseReactionAdded(server, channel, sender, body);
  }
  MessageSummary out{.ID = row.ID, .ChannelID = channel, .SenderPubkey = sender, .Seq = std::to_string(seq),
                     .HostSeq = host_seq, .Kind = kind, .Body = json::Raw{body}, .SentAt = sent_at,
                     .Status = answered, .MentionPubkeys = row.MentionPubkeys};
  global::ReplyOK(c, out);
}

}  // namespace chat
