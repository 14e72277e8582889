// The outside bots' room in the chat app: what it needs of the rest of the
// app (the permission checks, the server's owner, the key store, the
// member pushes and a bot's removal with its key rotation), given as
// functions over the app's own.
#include "apps/chat/bots/room.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/push.hpp"
#include "apps/chat/servers/invites.hpp"
#include "apps/chat/member_api.hpp"
#include "apps/chat/key_rotation.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"

namespace chat {

bots::WebhookEnv AppWebhookEnv() {
  return {
      .log = &internal::Log(),
      .may_view = [](const db::DB& h, std::string_view pubkey, std::string_view server, std::string_view channel) {
        return PubkeyHasPerm(h, pubkey, server, channel, perm::kViewChannel);
      },
      .owner_of = [](const db::DB& h, std::string_view server) { return OwnerUserIDOn(h, server); },
  };
}

void ChatApp::StartBots() {
  bots::Env env{
      .log = &internal::Log(),
      .webhooks = AppWebhookEnv(),
      .user_manages_bots = [](const db::DB& h, std::uint64_t uid, std::string_view server) {
        return (UserPermissionBits(h, uid, server, "") & perm::kManageBots) != 0;
      },
      .member_manages_bots = [](const db::DB& h, std::string_view pubkey, std::string_view server) {
        return PubkeyHasPerm(h, pubkey, server, "", perm::kManageBots);
      },
      .caller_pubkey = [](web::Ctx& c, const db::DB& h) { return MemberPubkeyFromExtAPI(c, h); },
      .identity_key_ok = [](std::string_view text) {
        return ParseEd25519Pubkey(text).ok() && IsCanonicalEd25519Pubkey(text);
      },
      .x25519_key_ok = [](std::string_view text) {
        return ParseX25519Pubkey(text).ok() && IsCanonicalX25519Pubkey(text);
      },
      // The key store is read at each call, as the app holds it.
      .create_key = [this](std::uint64_t owner, std::string_view name) -> global::Result<bots::IssuedBotKey> {
        if (!key_issuer_.create_bot) return global::Error::New("no key store");
        auto key = key_issuer_.create_bot(owner, name);
        if (!key.ok()) return key.error();
        return bots::IssuedBotKey{.id = key->ID, .key = key->Key, .secret = key->Secret};
      },
      .bind_key = [this](std::uint64_t id, std::string_view subject) { return key_issuer_.bind(id, subject); },
      .remove_key = [this](std::uint64_t id) { return key_issuer_.remove(id); },
      .announce_joined = [](const db::DB& h, const std::string& server) {
        internal::Push(internal::HostMemberUserIDs(h, server), "chat-member-joined");
      },
      .announce_left = [](std::uint64_t user) { internal::Push({user}, "chat-member-left"); },
      .remove_bot = [this](const std::string& server, const ChatMember& bot) { return RemoveBotCore(server, bot); },
  };
  bots_ = std::make_unique<bots::Room>(store_, std::move(env));
}

bots::BotWebhooks* ChatApp::Webhooks() const { return bots_ ? &bots_->Webhooks() : nullptr; }

void ChatApp::FireBotWebhooks(const std::string& server, const std::string& channel, const std::string& sender,
                              const ChatMessage& m) {
  if (bots_) bots_->Fire(server, channel, sender, m);
}

global::Error ChatApp::RemoveBotCore(const std::string& server, const ChatMember& bot) {
  std::vector<KeyRotationNotice> notices;
  auto err = store_.Transaction([&](const db::DB& tx) -> global::Error {
    if (auto d = tx.Exec("DELETE FROM chat_members WHERE id = ?", {bot.ID}); !d.ok()) {
      return global::Errorf("delete bot member: %w", d.error());
    }
    if (auto d = tx.Exec("DELETE FROM chat_member_roles WHERE member_id = ?", {bot.ID}); !d.ok()) {
      return global::Errorf("remove bot role assignments: %w", d.error());
    }
    if (auto e = RotateChannelKeys(tx, server, {}, {bot.Pubkey}, notices)) {
      return global::Errorf("rotate channel keys: %w", e);
    }
    return {};
  });
  if (err) return err;
  SendKeyRotations(server, notices);
  TeardownMemberAccess(server, bot.Pubkey, "kicked");
  BroadcastMemberLeft(server);
  return {};
}

}  // namespace chat
