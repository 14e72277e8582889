// The hook scripts' room in the chat app: what it needs of the rest of the
// app (the system bot's posts, moderation, row and keys, the permission
// checks, the outbound target rule, the member checks of the routes, the
// relay to a joined server's host, the DM payloads and their delivery, the
// system envelopes, the role links with what follows them, the mention
// patterns and the background pool), given as functions over the app's own.
#include "apps/chat/bots/webhooks.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/dmroute/room.hpp"
#include "apps/chat/hooks/room.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/message_crypto.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/roles/store.hpp"
#include "apps/chat/system_bot.hpp"
#include "db/store.hpp"

namespace chat {

using userscripts::Map;
using userscripts::Value;

hooks::HookChecks AppHookChecks() {
  return {
      .is_permission = [](std::string_view name) { return PermissionBitForName(name).has_value(); },
      .member_may = [](const db::DB& h, std::string_view pubkey, std::string_view server, std::string_view channel,
                       std::string_view name) {
        auto bit = PermissionBitForName(name);
        return bit && PubkeyHasPerm(h, pubkey, server, channel, *bit);
      },
      .target_denied = [](std::string_view url, bool admit_loopback) {
        return bots::WebhookTargetDenied(url, admit_loopback);
      },
  };
}

void ChatApp::StartHooks() {
  hooks::HookActions actions;
  actions.checks = AppHookChecks();
  actions.bot_info = [this](const std::string& server) -> Value {
    auto s = store_.First<ChatServer>("id = ?", {server});
    if (!s.ok() || s->SystemBotPubkey.empty()) return Value();
    auto m = store_.First<ChatMember>("server_id = ? AND pubkey = ?", {server, s->SystemBotPubkey});
    if (!m.ok()) return Value();
    std::string display = m->Handle;
    if (auto p = store_.First<ChatMemberProfile>("server_id = ? AND pubkey = ?", {server, m->Pubkey});
        p.ok() && !p->DisplayName.empty()) {
      display = p->DisplayName;
    }
    return Value(Map{{"pubkey", m->Pubkey}, {"handle", m->Handle}, {"displayName", display}});
  };
  actions.send_system_message = [this](const std::string& server, const std::string& channel,
                                       const std::string& text, std::int64_t reply_to,
                                       const std::string& whisper_to) -> global::Result<Value> {
    auto m = SendSystemMessage(server, channel, "", "", text, !whisper_to.empty(), reply_to, whisper_to);
    if (!m.ok()) return m.error();
    return Value(Map{{"seq", m->Seq}, {"hostSeq", m->HostSeq ? Value(*m->HostSeq) : Value()}});
  };
  actions.moderate = [this](const std::string& server, const std::string& action, const std::string& pubkey,
                            const std::string& reason, std::int64_t seconds) -> global::Result<Value> {
    auto out = BotModerate(server, action, pubkey, reason, seconds, "hook");
    if (!out.ok()) return out.error();
    return Value(true);
  };
  hooks::Env env{
      .log = &internal::Log(),
      .actions = std::move(actions),
      .fetch_admit_loopback = start_.hook_fetch_loopback,
      .user_may_view = [](const db::DB& h, std::uint64_t uid, std::string_view server) {
        return (UserPermissionBits(h, uid, server, "") & perm::kViewChannel) != 0;
      },
      .user_manages_hooks = [](const db::DB& h, std::uint64_t uid, std::string_view server) {
        return (UserPermissionBits(h, uid, server, "") & perm::kManageBots) != 0;
      },
      .identity_pubkey = [](const db::DB& h, std::uint64_t uid) { return IdentityPubkeyFor(h, uid); },
      // The relay clients are read at each call, as the app holds them.
      .send_to_host = [this](const std::string& server, std::uint64_t user, const json::Value& frame) {
        return relays_ && relays_->SendToHostForUser(server, user, frame);
      },
      .system_bot = [this](const db::DB& h, ChatServer& server) { return EnsureSystemBot(system_bot_mu_, h, server); },
      .owner_of = [](const db::DB& h, std::string_view server) { return OwnerUserIDOn(h, server); },
      .bot_keys = [](const ChatServer& server, std::uint64_t owner) { return SystemBotKeySet(server, owner); },
      .seal_payload = [](std::string_view kind, std::string_view body, std::string_view sender, std::int64_t seq,
                         std::string_view ed25519_private, std::string_view key) {
        return SignAndEncrypt(kind, body, sender, seq, ed25519_private, key);
      },
      .open_payload = [](std::string_view payload, std::string_view key,
                         std::string_view sender) -> global::Result<hooks::OpenedPayload> {
        auto p = DecryptAndVerify(payload, key, sender);
        if (!p.ok()) return p.error();
        return hooks::OpenedPayload{.kind = p->Kind, .body = p->Body.text};
      },
      .next_dm_seq = [this](const std::string& conversation) { return dmroute_->NextDMMessageSeq(conversation); },
      .route_dm = [this](std::uint64_t user_id, const DMEnvelope& env) {
        return dmroute_->RouteDMEnvelope(user_id, env);
      },
      .send_envelope = [this](const std::string& server, const std::string& channel, const std::string& kind,
                              const std::string& body, bool keep_row) {
        return SendSystemEnvelope(server, channel, kind, body, "", keep_row);
      },
      .set_role = [this](const std::string& server, std::uint64_t member_id, const ChatRole& role, bool assign) {
        return assign ? roles::AssignRoleCore(store_, server, member_id, role)
                      : roles::RevokeRoleCore(store_, member_id, role);
      },
      .roles_changed = [this](const std::string& server) {
        InBackground([this, server] { BroadcastMemberRoster(server); });
        InBackground([this, server] { ReconcileChannelKeys(server, ""); });
      },
      .mentions = [this](std::string_view text, const std::string& handle) { return mentions_.Names(text, handle); },
      .in_background = [this](std::function<void()> task) { InBackground(std::move(task)); },
  };
  hooks_ = std::make_unique<hooks::Room>(store_, *this, std::move(env));
}

hooks::HookRuntime* ChatApp::Hooks() { return hooks_ ? hooks_->Runtime() : nullptr; }

void ChatApp::DispatchHook(const std::string& server, const std::string& event, userscripts::Map payload) {
  if (hooks_) hooks_->Dispatch(server, event, std::move(payload));
}

void ChatApp::DeliverDMToSystemBot(const DMEnvelope& env) {
  if (hooks_) hooks_->DeliverDMToSystemBot(env);
}

global::Error ChatApp::DeleteServerHooks(const std::string& server) {
  if (!hooks_) return hooks::HookStore(db::DB(), store_, "").DeleteServer(server);
  return hooks_->DeleteServer(server);
}

}  // namespace chat
