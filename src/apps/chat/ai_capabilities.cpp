// What the chat AI tools do on this app: the hook operations of a server
// hosted here, the system bot's posts and its moderation.
#include "apps/chat/aitools/capabilities.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/hooks/runtime.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/moderation/audit_log.hpp"
#include "apps/chat/moderation/room.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/system_bot.hpp"
#include "db/store.hpp"

namespace chat {
namespace {

const global::Error kErrNoHooks = global::Error::New("hooks runtime unavailable");

json::Value ToJSON(const userscripts::Value& v) {
  auto parsed = json::Parse(userscripts::ToJSONText(v));
  return parsed.ok() ? std::move(parsed).value() : json::Value();
}

class ChatAICapabilities : public aitools::Capabilities {
 public:
  explicit ChatAICapabilities(ChatApp& app) : app_(app) {}

  bool CanManageBots(std::uint64_t user, const std::string& server) const override {
    return (UserPermissionBits(app_.Store(), user, server, "") & perm::kManageBots) != 0;
  }
  bool IsHost(const std::string& server) const override {
    auto s = app_.Store().First<ChatServer>("id = ?", {server});
    return s.ok() && s->HostURL.empty();
  }
  global::Result<json::Value> HookAnnounce(const std::string& server, const std::string& channel,
                                           const std::string& text, const std::string& whisper_to,
                                           std::int64_t reply_to) override {
    auto m = app_.SendSystemMessage(server, channel, "", "", text, !whisper_to.empty(), reply_to, whisper_to);
    if (!m.ok()) return m.error();
    json::Value out{{"seq", m->Seq}};
    if (m->HostSeq) out["hostSeq"] = *m->HostSeq;
    return out;
  }
  void HookAudit(const std::string& server, std::string_view action, std::uint64_t user,
                 const json::Value& details) override {
    moderation::RecordAudit(app_.Store(), server, action, user, IdentityPubkey(user), "", details);
  }
  global::Error HookDelete(const std::string& server, std::uint64_t id) override {
    hooks::HookRuntime* rt = app_.Hooks();
    if (!rt) return kErrNoHooks;
    return rt->Store().Delete(server, id);
  }
  global::Result<std::vector<userscripts::Script>> HookList(const std::string& server) override {
    hooks::HookRuntime* rt = app_.Hooks();
    if (!rt) return kErrNoHooks;
    return rt->Store().List(server);
  }
  global::Result<json::Value> HookModerate(const std::string& server, const std::string& action,
                                           const std::string& member, const std::string& reason,
                                           std::int64_t seconds) override {
    return app_.BotModerate(server, action, member, reason, seconds, "ai");
  }
  global::Result<userscripts::Script> HookSave(const std::string& server, std::uint64_t id,
                                               hooks::HookSaveArgs args) override {
    hooks::HookRuntime* rt = app_.Hooks();
    if (!rt) return kErrNoHooks;
    return rt->Save(server, id, std::move(args));
  }
  json::Value HookTest(const context::Context& c, const std::string& server, std::uint64_t id,
                       const std::string& event) override {
    hooks::HookRuntime* rt = app_.Hooks();
    if (!rt) return json::Value{{"ok", false}, {"error", kErrNoHooks.Text()}};
    return ToJSON(userscripts::Value(rt->Test(c, server, id, event, false)));
  }
  global::Result<userscripts::Script> HookToggle(const std::string& server, std::uint64_t id, bool enabled) override {
    hooks::HookRuntime* rt = app_.Hooks();
    if (!rt) return kErrNoHooks;
    return rt->Store().SetEnabled(server, id, enabled);
  }

 private:
  std::string IdentityPubkey(std::uint64_t user) const { return IdentityPubkeyFor(app_.Store(), user); }
  ChatApp& app_;
};

}  // namespace

global::Result<json::Value> ChatApp::BotModerate(const std::string& server, const std::string& action,
                                                 const std::string& member, const std::string& reason,
                                                 std::int64_t seconds, std::string_view via) {
  const db::DB h = store_;
  auto s = h.First<ChatServer>("id = ?", {server});
  if (!s.ok()) return s.error();
  if (!s->HostURL.empty()) return global::Error::New("this server is hosted elsewhere");
  if (s->SystemBotPubkey.empty()) return global::Error::New("this server has no system bot");
  if (member == s->SystemBotPubkey) return global::Error::New("the system bot cannot moderate itself");
  auto m = h.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, member});
  if (!m.ok()) return global::Errorf("member %s not found", member);
  if (member == s->OwnerPubkey || MemberPermissionBits(h, m->ID, server, "") == perm::kAll) {
    return global::Error::New("the server's owners cannot be moderated by the bot");
  }
  if (!PubkeyHasPerm(h, s->SystemBotPubkey, server, "", perm::kManageMembers)) {
    return global::Error::New("the system bot lacks the Manage Members permission");
  }
  if (action == "kick" || action == "ban") {
    std::optional<ChatBan> ban;
    if (action == "ban") ban = moderation_->NewBan(server, 0, s->SystemBotPubkey, reason, *m);
    if (auto err = moderation_->RemoveMemberCore(server, ban, *m)) return err;
    TeardownMemberAccess(server, member, action == "ban" ? "banned" : "kicked");
  } else if (action == "timeout") {
    if (seconds <= 0) return global::Error::New("timeout needs seconds > 0");
    if (auto err = moderation_->SetTimeoutUntil(server, m->ID, seconds)) return err;
  } else if (action == "slowmode") {
    if (seconds < 0) return global::Error::New("slowmode needs seconds >= 0");
    if (auto err = moderation_->SetSlowModeSeconds(server, m->ID, seconds)) return err;
  } else {
    return global::Errorf("unknown moderation action %q", action);
  }
  json::Value details{{"via", std::string(via)}, {"action", action}};
  if (!reason.empty()) details["reason"] = reason;
  if (seconds > 0) details["seconds"] = seconds;
  moderation::RecordAudit(h, server, "member." + action, 0, s->SystemBotPubkey, member, details);
  return json::Value{{"ok", true}};
}

void ChatApp::WireAICapabilities() {
  ai_caps_ = std::make_unique<ChatAICapabilities>(*this);
  ai_caps_ptr_.store(ai_caps_.get(), std::memory_order_release);
}

}  // namespace chat
