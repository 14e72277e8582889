// What the system bot posts: signed and encrypted system rows, reactions,
// the greeting of a new member and the rows saying that a member joined or
// left. Everything here runs on the hosting instance only.
#include <openssl/crypto.h>

#include "apps/chat/chat.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/servers/invites.hpp"
#include "apps/chat/message_crypto.hpp"
#include "apps/chat/message_kinds.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/sequence.hpp"
#include "apps/chat/server_settings.hpp"
#include "apps/chat/system_bot.hpp"
#include "enc/enc.hpp"
#include "global/format.hpp"

namespace chat {
namespace {

using internal::Log;

constexpr std::string_view kDefaultGreeting = "Welcome {user} to the server!";

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

std::string GreetingChannelID(const db::DB& h, const ChatServer& s) {
  for (const std::string* id : {&s.GreetingChannelID, &s.WelcomeChannelID}) {
    if (id->empty()) continue;
    auto n = h.Count<ChatChannel>("id = ? AND server_id = ?", {*id, s.ID});
    if (n.ok() && *n > 0) return *id;
  }
  auto first = h.Find<ChatChannel>("server_id = ?", {s.ID}, {.order = "position ASC, created_at ASC", .limit = 1});
  if (!first.ok() || first->empty()) return "";
  return first->front().ID;
}

std::string MemberSystemHandle(const db::DB& h, const std::string& server, const std::string& pubkey) {
  auto m = h.First<ChatMember>("server_id = ? AND pubkey = ?", {server, pubkey});
  if (!m.ok()) return pubkey;
  if (!m->Handle.empty()) return m->Handle;
  if (!m->AccountName.empty()) return m->AccountName;
  return pubkey;
}

global::Result<ChatMessage> ChatApp::SendSystemEnvelope(const std::string& server_id, const std::string& channel_id,
                                                        const std::string& kind, const std::string& body,
                                                        const std::string& whisper_to, bool keep_row) {
  auto server = store_.First<ChatServer>("id = ?", {server_id});
  if (!server.ok()) return global::Errorf("load server: %w", server.error());
  if (!server->HostURL.empty()) return global::Errorf("system messages are host-only; %s is a joined server", server_id);
  auto bot = EnsureSystemBot(system_bot_mu_, store_, *server);
  if (!bot.ok()) return bot.error();
  auto owner = OwnerUserIDOn(store_, server_id);
  if (!owner.ok()) return global::Errorf("resolve owner: %w", owner.error());
  auto ch = store_.First<ChatChannel>("id = ? AND server_id = ?", {channel_id, server_id});
  if (!ch.ok()) return global::Errorf("load channel: %w", ch.error());
  auto hex = enc::ForUser(*owner)->Decrypt(ch->ChannelKeyEnc);
  if (!hex.ok()) return global::Errorf("decrypt channel key: %w", hex.error());
  auto key = HexDecodeChannelKey(*hex);
  OPENSSL_cleanse(hex->data(), hex->size());
  if (!key.ok()) return global::Errorf("decrypt channel key: %w", key.error());
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe_key{*key};
  if (body.size() > kMaxMessageBodyBytes) return global::Errorf("body exceeds %d bytes", kMaxMessageBodyBytes);
  auto keys = SystemBotKeySet(*server, *owner);
  if (!keys.ok()) return keys.error();
  Wipe wipe_signing{keys->ed25519_private}, wipe_agreement{keys->x25519_private};
  const std::string& pubkey = server->SystemBotPubkey;
  const std::int64_t seq = NextMessageSeq(seq_mu_, store_, server_id, channel_id);
  const global::Time now = global::Time::Now().UTC();
  auto payload = SignAndEncrypt(kind, body, pubkey, seq, keys->ed25519_private, *key);
  if (!payload.ok()) return global::Errorf("sign/encrypt message: %w", payload.error());
  ChatMessage row{.ServerID = server_id, .ChannelID = channel_id, .SenderPubkey = pubkey, .Seq = seq, .Kind = kind,
                  .Body = body, .SentAt = now, .Status = "sending", .AudiencePubkey = whisper_to, .CreatedAt = now,
                  .UpdatedAt = now};
  if (keep_row) {
    if (auto err = store_.Insert(row)) return global::Errorf("store system message: %w", err);
  }
  const std::string id = EnvelopeID(*payload, seq, now.Format("2006-01-02T15:04:05Z"));
  json::Value env{{"type", "route"}, {"serverId", server_id}, {"channelId", channel_id}, {"kind", kind},
                  {"payload", *payload}, {"id", id}, {"clientSeq", seq}};
  if (!whisper_to.empty()) env["recipients"] = json::Value::array({whisper_to});
  const bool accepted = RouteChannelEnvelope(server_id, channel_id, row.ID, 0, pubkey, env);
  row.Status = accepted ? "delivered" : "failed";
  row.ReceivedAt = global::Time::Now().UTC();
  if (!keep_row) return row;
  (void)store_.Exec("UPDATE chat_messages SET status = ?, received_at = ? WHERE id = ?",
                    {row.Status, *row.ReceivedAt, row.ID});
  if (auto back = store_.First<ChatMessage>("id = ?", {row.ID}); back.ok()) row.HostSeq = back->HostSeq;
  // The outside bots hear a delivered system row (the fan-out runs on the
  // webhooks' own tasks).
  if (accepted) FireBotWebhooks(server_id, channel_id, pubkey, row);
  return row;
}

global::Result<ChatMessage> ChatApp::SendSystemMessage(const std::string& server, const std::string& channel,
                                                       const std::string& event, const std::string& member,
                                                       const std::string& text, bool whisper, std::int64_t reply_to,
                                                       const std::string& whisper_to) {
  json::Value body = json::Value::object();
  if (!event.empty()) body["event"] = event;
  if (!member.empty()) body["memberPubkey"] = member;
  body["text"] = text;
  if (whisper) body["audience"] = true;
  if (reply_to != 0) body["replyTo"] = reply_to;
  return SendSystemEnvelope(server, channel, "system", json::Dump(body), whisper_to);
}

void ChatApp::SendJoinGreeting(const std::string& server_id, const std::string& member) {
  auto server = store_.First<ChatServer>("id = ?", {server_id});
  if (!server.ok() || !server->HostURL.empty() || !ServerSettingBool(store_, server_id, "greetingEnabled")) return;
  const std::string channel = GreetingChannelID(store_, *server);
  if (channel.empty()) return;
  auto bot = EnsureSystemBot(system_bot_mu_, store_, *server);
  if (!bot.ok()) {
    Log().Errorf("join greeting %s/%s: provision bot: %v", server_id, member, bot.error());
    return;
  }
  if (!PubkeyHasPerm(store_, bot->Pubkey, server_id, channel, perm::kViewChannel)) return;
  const std::string name = MemberSystemHandle(store_, server_id, member);
  std::string text = ServerSettingString(store_, server_id, "greetingText");
  if (text.empty()) text = std::string(kDefaultGreeting);
  text = ReplaceAll(std::move(text), "{user}", "@" + name);
  if (auto m = SendSystemMessage(server_id, channel, "member-join", member, text, false, 0, ""); !m.ok()) {
    Log().Errorf("join greeting %s/%s: %v", server_id, member, m.error());
  }
}

void ChatApp::SendJoinLeaveRow(const std::string& server_id, const std::string& member, bool joined) {
  auto server = store_.First<ChatServer>("id = ?", {server_id});
  if (!server.ok() || !server->HostURL.empty() || !ServerSettingBool(store_, server_id, "systemMessages.joinLeave")) {
    return;
  }
  const std::string channel = GreetingChannelID(store_, *server);
  if (channel.empty()) return;
  auto bot = EnsureSystemBot(system_bot_mu_, store_, *server);
  if (!bot.ok()) {
    Log().Errorf("join/leave row %s/%s: provision bot: %v", server_id, member, bot.error());
    return;
  }
  if (!PubkeyHasPerm(store_, bot->Pubkey, server_id, channel, perm::kViewChannel)) return;
  const std::string name = MemberSystemHandle(store_, server_id, member);
  const std::string text = "@" + name + (joined ? " joined" : " left") + " the server";
  if (auto m = SendSystemMessage(server_id, channel, joined ? "member-join" : "member-left", member, text, false, 0, "");
      !m.ok()) {
    Log().Errorf("join/leave row %s/%s: %v", server_id, member, m.error());
  }
}

}  // namespace chat
