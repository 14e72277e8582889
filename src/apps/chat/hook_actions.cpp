// What hook scripts do through the system bot beyond posting and
// moderating: direct messages to members, reactions, and giving or taking
// roles. Each goes the way the matching route goes (the DM gate, the
// reaction rows of the channel, the role links with their hierarchy) and
// acts only on servers hosted here.
#include <openssl/crypto.h>

#include "apps/chat/chat.hpp"
#include "apps/chat/dm/envelope.hpp"
#include "apps/chat/dm/keys.hpp"
#include "apps/chat/dm/pairs.hpp"
#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/servers/invites.hpp"
#include "apps/chat/message_crypto.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/roles/store.hpp"
#include "apps/chat/system_bot.hpp"

namespace chat {
namespace {

using userscripts::Map;
using userscripts::Value;

// The server hosted here with its system bot's live member row.
struct BotOn {
  ChatServer server;
  ChatMember bot;
};

global::Result<BotOn> HostedBot(std::mutex& mu, const db::DB& h, const std::string& server) {
  auto s = h.First<ChatServer>("id = ?", {server});
  if (!s.ok()) return global::Errorf("load server: %w", s.error());
  if (!s->HostURL.empty()) return global::Error::New("this server is hosted elsewhere");
  auto bot = EnsureSystemBot(mu, h, *s);
  if (!bot.ok()) return global::Errorf("system bot unavailable: %w", bot.error());
  return BotOn{*std::move(s), *std::move(bot)};
}

// The reaction's target and emoji, as a reaction body names them.
bool ReactionMatches(std::string_view body, std::int64_t target_seq, const std::string& emoji) {
  auto v = json::Parse(body);
  if (!v.ok() || !v->is_object()) return false;
  auto t = v->find("targetSeq");
  auto e = v->find("emoji");
  return t != v->end() && t->is_number_integer() && t->get<std::int64_t>() == target_seq && e != v->end() &&
         e->is_string() && e->get<std::string>() == emoji;
}

}  // namespace

global::Result<Value> ChatApp::HookSendDM(const std::string& server, const std::string& peer, const std::string& text,
                                          std::int64_t reply_to) {
  auto on = HostedBot(system_bot_mu_, store_, server);
  if (!on.ok()) return on.error();
  const ChatServer& s = on->server;
  const ChatMember& bot = on->bot;
  auto owner = OwnerUserIDOn(store_, server);
  if (!owner.ok()) return global::Errorf("resolve owner: %w", owner.error());
  if (!dm::SystemBotDMsEnabled(store_, bot.Pubkey)) {
    return global::Error::New("the system bot is not sending direct messages (enable DMs on the Bot tab)");
  }
  if (dm::IsSystemBotPubkey(store_, peer)) return global::Error::New("sendDM refuses bot-to-bot recipients");
  // A script writes to the members of its own server only.
  auto member = store_.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, peer});
  if (!member.ok()) return global::Errorf("member %s not found", peer);
  if (dm::BlockedBetween(store_, bot.Pubkey, peer)) return global::Error::New("sendDM refused: the pair is blocked");
  std::string x25519 = member->X25519Pubkey;
  if (x25519.empty()) {
    if (auto id = store_.First<ChatIdentity>("public_key = ?", {peer}); id.ok()) x25519 = id->X25519PublicKey;
  }
  auto peer_x = ParseX25519Pubkey(x25519);
  if (x25519.empty() || !peer_x.ok()) {
    return global::Error::New(
        "sendDM refused: the recipient has no published X25519 key to wrap the conversation key for");
  }
  auto keys = SystemBotKeySet(s, *owner);
  if (!keys.ok()) return keys.error();
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe_signing{keys->ed25519_private}, wipe_agreement{keys->x25519_private};
  const std::int64_t seq = NextDMMessageSeq("botdm:" + bot.Pubkey + ":" + peer);
  if (seq <= 0) return global::Error::New("sendDM failed to allocate a sequence number");
  json::Value body{{"text", text}};
  if (reply_to > 0) body["replyTo"] = reply_to;
  auto key = GenerateDMKey();
  if (!key.ok()) return global::Errorf("generate DM key: %w", key.error());
  Wipe wipe_key{*key};
  auto payload = SignAndEncrypt("message", json::Dump(body), bot.Pubkey, seq, keys->ed25519_private, *key);
  if (!payload.ok()) return global::Errorf("encrypt DM: %w", payload.error());
  auto wrapped = WrapDMKeyForPeer(*key, *peer_x);
  if (!wrapped.ok()) return global::Errorf("wrap DM key: %w", wrapped.error());
  std::string handle = bot.Handle;
  if (auto p = store_.First<ChatMemberProfile>("server_id = ? AND pubkey = ?", {server, bot.Pubkey});
      p.ok() && !p->DisplayName.empty()) {
    handle = p->DisplayName;
  }
  DMEnvelope env{.RecipientPubkey = peer, .SenderPubkey = bot.Pubkey, .SenderHandle = handle,
                 .SenderX25519 = X25519PubkeyText(keys->x25519_public), .Payload = *payload,
                 .WrappedKey = *wrapped};
  // The bot has no relay client of its own: only recipients served here
  // are reachable, through the same gate as every DM.
  if (!RouteDMEnvelope(0, env)) {
    return global::Error::New("sendDM could not route to the recipient (offline and not hosted here)");
  }
  return Value(Map{{"seq", seq}});
}

global::Result<Value> ChatApp::HookReact(const std::string& server, const std::string& channel,
                                         std::int64_t target_seq, const std::string& emoji, bool add) {
  auto on = HostedBot(system_bot_mu_, store_, server);
  if (!on.ok()) return on.error();
  const std::string& bot = on->bot.Pubkey;
  auto ch = store_.First<ChatChannel>("id = ? AND server_id = ?", {channel, server});
  if (!ch.ok()) return global::Errorf("channel %s not found", channel);
  if (!PubkeyHasPerm(store_, bot, server, channel, perm::kViewChannel) ||
      !PubkeyHasPerm(store_, bot, server, channel, perm::kAddReactions)) {
    return global::Error::New("the system bot lacks the Add Reactions permission in this channel");
  }
  auto target = store_.First<ChatMessage>("channel_id = ? AND COALESCE(host_seq, seq) = ? AND deleted_at IS NULL",
                                          {channel, target_seq});
  if (!target.ok()) return global::Errorf("message %d not found", target_seq);
  if (add) {
    auto m = SendSystemEnvelope(server, channel, "reaction",
                                json::Dump(json::Value{{"targetSeq", target_seq}, {"emoji", emoji}}), "");
    if (!m.ok()) return m.error();
    return Value(Map{{"seq", m->Seq}, {"hostSeq", m->HostSeq ? Value(*m->HostSeq) : Value()}});
  }
  auto rows = store_.Find<ChatMessage>("channel_id = ? AND sender_pubkey = ? AND kind = ? AND deleted_at IS NULL",
                                       {channel, bot, "reaction"}, {.order = "id ASC"});
  if (!rows.ok()) return rows.error();
  for (const ChatMessage& r : *rows) {
    if (!ReactionMatches(r.Body, target_seq, emoji)) continue;
    const global::Time now = global::Time::Now().UTC();
    if (auto n = store_.Exec("UPDATE chat_messages SET deleted_at = ?, body = ?, updated_at = ? WHERE id = ?",
                             {now, "", now, r.ID});
        !n.ok()) {
      return n.error();
    }
    const std::int64_t pos = r.HostSeq.value_or(r.Seq);
    auto d = SendSystemEnvelope(server, channel, "delete", json::Dump(json::Value{{"targetSeq", pos}}), "", false);
    if (!d.ok()) return d.error();
  }
  return Value(Map{{"removed", true}});
}

global::Result<Value> ChatApp::HookRole(const std::string& server, const std::string& pubkey,
                                        const std::string& role_id, bool assign) {
  auto role = store_.First<ChatRole>("id = ? AND server_id = ?", {role_id, server});
  if (!role.ok()) return global::Errorf("role %s not found", role_id);
  if (role->IsSystem) return global::Error::New("the @system role is managed and cannot be assigned or revoked");
  auto member = store_.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, pubkey});
  if (!member.ok()) return global::Errorf("member %s not found", pubkey);
  auto on = HostedBot(system_bot_mu_, store_, server);
  if (!on.ok()) return on.error();
  const ChatMember& bot = on->bot;
  if (!PubkeyHasPerm(store_, bot.Pubkey, server, "", perm::kManageRoles)) {
    return global::Error::New("the system bot lacks the Manage Roles permission");
  }
  if (member->Pubkey == bot.Pubkey) return global::Error::New("the system bot cannot change its own roles");
  auto owner = MemberIsOwner(store_, server, member->ID);
  if (!owner.ok()) return global::Errorf("owner check: %w", owner.error());
  if (*owner || pubkey == on->server.OwnerPubkey) {
    return global::Error::New("owners cannot be targeted by moderation tools");
  }
  // The bot hands out and takes back only roles below its own, as a
  // member with Manage Roles would; @owner and @everyone never.
  if (role->IsOwner || role->IsEveryone || !ActorCanManageRoleRow(store_, server, bot.ID, role->Position, false)) {
    return global::Errorf("role %s is not below the system bot's own roles", role_id);
  }
  if (!assign && role->IsGuest && member->Source == "guest") {
    return global::Error::New("the @guest role of a guest cannot be revoked");
  }
  global::Error err = assign ? roles::AssignRoleCore(store_, server, member->ID, *role)
                             : roles::RevokeRoleCore(store_, member->ID, *role);
  if (err) return err;
  // As after the role routes: the members' mirrors hear the roster with the
  // new links and the channel keys follow who may now read.
  InBackground([this, server] { BroadcastMemberRoster(server); });
  InBackground([this, server] { ReconcileChannelKeys(server, ""); });
  RaiseRoleChange(server, member->Pubkey, *role, assign);
  return Value(Map{{"ok", true}});
}

void ChatApp::RaiseRoleChange(const std::string& server, const std::string& member, const ChatRole& role,
                              bool assigned) {
  DispatchHook(server, assigned ? "role.assigned" : "role.revoked",
               {{"memberPubkey", member}, {"roleId", role.ID}, {"roleName", role.Name}});
}

void ChatApp::RaiseReactionAdded(const std::string& server, const std::string& channel, const std::string& sender,
                                 std::string_view body) {
  auto v = json::Parse(body);
  if (!v.ok() || !v->is_object()) return;
  auto t = v->find("targetSeq");
  auto e = v->find("emoji");
  if (t == v->end() || !t->is_number_integer() || e == v->end() || !e->is_string()) return;
  const std::int64_t target_seq = t->get<std::int64_t>();
  Map payload{{"channelId", channel}, {"senderPubkey", sender}, {"emoji", e->get<std::string>()},
              {"targetSeq", target_seq}, {"targetIsBot", false}};
  auto target = store_.First<ChatMessage>("channel_id = ? AND COALESCE(host_seq, seq) = ? AND deleted_at IS NULL",
                                          {channel, target_seq});
  if (target.ok()) {
    payload["targetSenderPubkey"] = target->SenderPubkey;
    if (auto s = store_.First<ChatServer>("id = ?", {server}); s.ok()) {
      payload["targetIsBot"] = !s->SystemBotPubkey.empty() && s->SystemBotPubkey == target->SenderPubkey;
    }
  }
  DispatchHook(server, "reaction.added", std::move(payload));
}

void ChatApp::RaiseReactionRemoved(const std::string& server, const ChatMessage& reaction) {
  if (reaction.Kind != "reaction") return;
  auto v = json::Parse(reaction.Body);
  if (!v.ok() || !v->is_object()) return;
  auto t = v->find("targetSeq");
  auto e = v->find("emoji");
  DispatchHook(server, "reaction.removed",
               {{"channelId", reaction.ChannelID},
                {"senderPubkey", reaction.SenderPubkey},
                {"emoji", e != v->end() && e->is_string() ? e->get<std::string>() : std::string()},
                {"targetSeq", t != v->end() && t->is_number_integer() ? Value(t->get<std::int64_t>()) : Value()}});
}

}  // namespace chat
