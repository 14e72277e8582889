// The hook scripts' room in the chat app: what it needs of the rest of the
// app (the system bot's actions, the permission checks, the outbound target
// rule, the member checks of the routes and the relay to a joined server's
// host), given as functions over the app's own.
#include "apps/chat/bots/webhooks.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/hooks/room.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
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
  actions.send_dm = [this](const std::string& server, const std::string& peer, const std::string& text,
                           std::int64_t reply_to) { return HookSendDM(server, peer, text, reply_to); };
  actions.react = [this](const std::string& server, const std::string& channel, std::int64_t target_seq,
                         const std::string& emoji, bool add) {
    return HookReact(server, channel, target_seq, emoji, add);
  };
  actions.role = [this](const std::string& server, const std::string& pubkey, const std::string& role_id,
                        bool assign) { return HookRole(server, pubkey, role_id, assign); };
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
  };
  hooks_ = std::make_unique<hooks::Room>(store_, *this, std::move(env));
}

hooks::HookRuntime* ChatApp::Hooks() { return hooks_ ? hooks_->Runtime() : nullptr; }

void ChatApp::DispatchHook(const std::string& server, const std::string& event, userscripts::Map payload) {
  if (hooks_) hooks_->Dispatch(server, event, std::move(payload));
}

global::Error ChatApp::DeleteServerHooks(const std::string& server) {
  if (!hooks_) return hooks::HookStore(db::DB(), store_, "").DeleteServer(server);
  return hooks_->DeleteServer(server);
}

}  // namespace chat
