#include "apps/chat/system_bot.hpp"

#include <openssl/crypto.h>

#include "apps/chat/internal/log.hpp"
#include "apps/chat/servers/invites.hpp"
#include "apps/chat/permissions.hpp"
#include "enc/enc.hpp"
#include "global/format.hpp"
#include "global/time.hpp"

namespace chat {
namespace {

using internal::Log;

const global::Error kJoinedServer = global::Error::New("the system bot lives on the hosting instance");

struct BotKeys {
  std::string pubkey;
  std::string x25519;
  std::string sealed;
};

global::Result<BotKeys> MakeBotKeys(std::uint64_t owner_user) {
  auto generated = GenerateIdentityKeys();
  if (!generated.ok()) return global::Errorf("generate system bot keys: %w", generated.error());
  auto bundle = SerializeBundle(generated->bundle);
  if (!bundle.ok()) return global::Errorf("serialize system bot keys: %w", bundle.error());
  auto sealed = enc::ForUser(owner_user)->Encrypt(*bundle);
  OPENSSL_cleanse(bundle->data(), bundle->size());
  if (!sealed.ok()) return global::Errorf("encrypt system bot keys: %w", sealed.error());
  return BotKeys{Ed25519PubkeyText(generated->keys.ed25519_public), X25519PubkeyText(generated->keys.x25519_public),
                 std::move(*sealed)};
}

ChatMember BotMember(std::string_view server_id, std::string pubkey, std::string x25519, global::Time now) {
  return ChatMember{.ServerID = std::string(server_id), .Pubkey = std::move(pubkey),
                    .X25519Pubkey = std::move(x25519), .IsBot = true, .Handle = std::string(kSystemBotHandle),
                    .AddedAt = now};
}

ChatRole SystemRole(std::string_view server_id, global::Time now) {
  return ChatRole{.ID = SystemRoleID(server_id), .ServerID = std::string(server_id),
                  .Name = std::string(kSystemRoleName), .Position = 1, .Permissions = 0, .IsSystem = true,
                  .CreatedAt = now, .UpdatedAt = now};
}

ChatMemberProfile BotProfile(const ChatMember& m, global::Time now) {
  return ChatMemberProfile{.ServerID = m.ServerID, .Pubkey = m.Pubkey,
                           .DisplayName = std::string(kSystemBotDisplayName), .CreatedAt = now, .UpdatedAt = now};
}

global::Error StampServer(const db::DB& tx, std::string_view server_id, const BotKeys& keys) {
  auto n = tx.Exec("UPDATE chat_servers SET system_bot_pubkey = ?, system_bot_keys_enc = ? WHERE id = ?",
                   {keys.pubkey, keys.sealed, std::string(server_id)});
  if (!n.ok()) return n.error();
  if (*n != 1) return global::errs::kNotFound;
  return {};
}

// The role and its link, made when missing. A concurrent insert of either
// (a duplicate key) counts as done.
void EnsureSystemRoleAndJunction(const db::DB& h, const ChatMember& m) {
  const std::string role_id = SystemRoleID(m.ServerID);
  auto role = h.First<ChatRole>("id = ?", {role_id});
  if (!role.ok()) {
    if (!role.error().Is(global::errs::kNotFound)) {
      Log().Errorf("ensure system role %s: %v", m.ServerID, role.error());
      return;
    }
    ChatRole r = SystemRole(m.ServerID, global::Time::Now());
    if (auto err = h.Insert(r); err && !err.Is(db::kUniqueViolation)) {
      Log().Errorf("seed system role %s: %v", m.ServerID, err);
      return;
    }
  }
  auto links = h.Count<ChatMemberRole>("member_id = ? AND role_id = ?", {m.ID, role_id});
  if (!links.ok()) {
    Log().Errorf("assign system role %s: %v", m.ServerID, links.error());
    return;
  }
  if (*links > 0) return;
  ChatMemberRole link{.MemberID = m.ID, .RoleID = role_id, .ServerID = m.ServerID, .CreatedAt = global::Time::Now()};
  if (auto err = h.Insert(link); err && !err.Is(db::kUniqueViolation)) {
    Log().Errorf("assign system role %s: %v", m.ServerID, err);
  }
}

void EnsureSystemProfile(const db::DB& h, const ChatMember& m) {
  auto n = h.Count<ChatMemberProfile>("server_id = ? AND pubkey = ?", {m.ServerID, m.Pubkey});
  if (n.ok() && *n > 0) return;
  global::Error err = n.ok() ? global::Error{} : n.error();
  if (!err) {
    ChatMemberProfile p = BotProfile(m, global::Time::Now());
    err = h.Insert(p);
  }
  if (err && !err.Is(db::kUniqueViolation)) Log().Errorf("seed system bot profile %s: %v", m.ServerID, err);
}

void EnsureSystemBotX25519(const db::DB& h, const ChatServer& server, std::uint64_t owner_user, ChatMember& m) {
  if (!m.X25519Pubkey.empty()) return;
  std::string x25519 = SystemBotX25519FromBundle(server, owner_user);
  if (x25519.empty()) return;
  auto n = h.Exec("UPDATE chat_members SET x25519_pubkey = ? WHERE id = ?", {x25519, m.ID});
  if (!n.ok()) {
    Log().Errorf("system bot x25519 backfill %s: %v", server.ID, n.error());
    return;
  }
  m.X25519Pubkey = std::move(x25519);
}

// A bot whose member row is gone (or was marked removed) gets its row back
// with the same pubkey; the keys are never made anew here.
global::Result<ChatMember> RecreateBotMember(const db::DB& h, const ChatServer& server, std::uint64_t owner_user) {
  std::string x25519 = SystemBotX25519FromBundle(server, owner_user);
  const global::Time now = global::Time::Now();
  auto old = h.First<ChatMember>("server_id = ? AND pubkey = ?", {server.ID, server.SystemBotPubkey});
  if (old.ok()) {
    ChatMember revived = BotMember(server.ID, server.SystemBotPubkey, x25519, now);
    revived.ID = old->ID;
    if (auto n = h.Update(revived); !n.ok()) return global::Errorf("recreate system bot member: %w", n.error());
    return revived;
  }
  if (!old.error().Is(global::errs::kNotFound)) return global::Errorf("recreate system bot member: %w", old.error());
  ChatMember m = BotMember(server.ID, server.SystemBotPubkey, x25519, now);
  if (auto err = h.Insert(m)) return global::Errorf("recreate system bot member: %w", err);
  return m;
}

}  // namespace

global::Result<std::string> ProvisionSystemBotTx(const db::DB& tx, std::string_view server_id,
                                                 std::uint64_t owner_user) {
  auto keys = MakeBotKeys(owner_user);
  if (!keys.ok()) return keys.error();
  const global::Time now = global::Time::Now();
  ChatMember member = BotMember(server_id, keys->pubkey, keys->x25519, now);
  if (auto err = tx.Insert(member)) return global::Errorf("create system bot member: %w", err);
  ChatRole role = SystemRole(server_id, now);
  if (auto err = tx.Insert(role)) return global::Errorf("create system role: %w", err);
  ChatMemberRole link{.MemberID = member.ID, .RoleID = role.ID, .ServerID = std::string(server_id), .CreatedAt = now};
  if (auto err = tx.Insert(link)) return global::Errorf("assign system role: %w", err);
  ChatMemberProfile profile = BotProfile(member, now);
  if (auto err = tx.Insert(profile)) return global::Errorf("create system bot profile: %w", err);
  if (auto err = StampServer(tx, server_id, *keys)) return global::Errorf("stamp system bot on server: %w", err);
  return keys->pubkey;
}

global::Result<KeySet> SystemBotKeySet(const ChatServer& server, std::uint64_t owner_user) {
  auto plain = enc::ForUser(owner_user)->Decrypt(server.SystemBotKeysEnc);
  if (!plain.ok()) return global::Errorf("decrypt system bot keys: %w", plain.error());
  auto bundle = ParseBundle(*plain);
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!bundle.ok()) return global::Errorf("parse system bot keys: %w", bundle.error());
  auto keys = LoadKeySet(*bundle);
  if (!keys.ok()) return global::Errorf("load system bot keys: %w", keys.error());
  return keys;
}

std::string SystemBotX25519FromBundle(const ChatServer& server, std::uint64_t owner_user) {
  auto keys = SystemBotKeySet(server, owner_user);
  if (!keys.ok()) {
    Log().Errorf("system bot x25519 derive %s: %v", server.ID, keys.error());
    return "";
  }
  return X25519PubkeyText(keys->x25519_public);
}

bool SystemBotProtected(const db::DB& h, std::string_view server_id, const ChatMember& m) {
  if (!m.IsBot) return false;
  auto rows = h.Query("SELECT system_bot_pubkey FROM chat_servers WHERE id = ?", {std::string(server_id)});
  if (!rows.ok() || rows->empty()) return false;
  const std::string bot = rows->rows[0][0].Text();
  return !bot.empty() && bot == m.Pubkey;
}

global::Result<ChatMember> EnsureSystemBot(std::mutex& mu, const db::DB& h, ChatServer& server) {
  if (!server.HostURL.empty()) return kJoinedServer;
  auto owner = OwnerUserIDOn(h, server.ID);
  if (!owner.ok()) return global::Errorf("resolve owner: %w", owner.error());
  std::lock_guard lock(mu);
  auto fresh = h.First<ChatServer>("id = ?", {server.ID});
  if (!fresh.ok()) return global::Errorf("load server: %w", fresh.error());
  server = std::move(*fresh);
  if (!server.HostURL.empty()) return kJoinedServer;
  if (!server.SystemBotPubkey.empty()) {
    auto m = h.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL",
                                 {server.ID, server.SystemBotPubkey});
    if (m.ok()) {
      EnsureSystemRoleAndJunction(h, *m);
      EnsureSystemProfile(h, *m);
      EnsureSystemBotX25519(h, server, *owner, *m);
      return m;
    }
    if (!m.error().Is(global::errs::kNotFound)) return global::Errorf("load system bot member: %w", m.error());
    auto made = RecreateBotMember(h, server, *owner);
    if (!made.ok()) return made.error();
    EnsureSystemRoleAndJunction(h, *made);
    EnsureSystemProfile(h, *made);
    return made;
  }
  auto keys = MakeBotKeys(*owner);
  if (!keys.ok()) return keys.error();
  ChatMember member = BotMember(server.ID, keys->pubkey, keys->x25519, global::Time::Now());
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    if (auto e = tx.Insert(member)) return e;
    // A server that lost its bot may still hold the @system role.
    auto roles = tx.Count<ChatRole>("id = ?", {SystemRoleID(server.ID)});
    if (!roles.ok()) return roles.error();
    if (*roles == 0) {
      ChatRole role = SystemRole(server.ID, member.AddedAt);
      if (auto e = tx.Insert(role)) return e;
    }
    ChatMemberRole link{.MemberID = member.ID, .RoleID = SystemRoleID(server.ID), .ServerID = server.ID,
                        .CreatedAt = member.AddedAt};
    if (auto e = tx.Insert(link)) return e;
    return StampServer(tx, server.ID, *keys);
  });
  if (err) return global::Errorf("provision system bot: %w", err);
  server.SystemBotPubkey = keys->pubkey;
  server.SystemBotKeysEnc = keys->sealed;
  EnsureSystemProfile(h, member);
  return member;
}

void BackfillSystemBots(std::mutex& mu, const db::DB& h) {
  auto servers = h.Find<ChatServer>("host_url = '' OR host_url IS NULL");
  if (!servers.ok()) {
    Log().Errorf("system bot backfill: load servers: %v", servers.error());
    return;
  }
  for (ChatServer& s : *servers) {
    if (auto m = EnsureSystemBot(mu, h, s); !m.ok()) Log().Errorf("system bot backfill %s: %v", s.ID, m.error());
  }
}

}  // namespace chat
