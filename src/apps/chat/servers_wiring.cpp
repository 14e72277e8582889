// The servers room in the chat app: what it needs of the rest of the app
// (the identities, the system bot, the roster broadcasts, the local
// members, the emoji files, the hook scripts, the member key issuer, the
// greeting and join rows and the background pool), given as functions over
// the app's own.
#include "apps/chat/chat.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/internal/push.hpp"
#include "apps/chat/member_api.hpp"
#include "apps/chat/servers/room.hpp"
#include "apps/chat/system_bot.hpp"

namespace chat {

void ChatApp::StartServers() {
  servers::Env env{
      .create_identity = [](const db::DB& h, std::uint64_t uid,
                            std::string_view handle) { return CreateIdentityForUser(h, uid, handle); },
      .caller_pubkey = [](web::Ctx& c, const db::DB& h) { return MemberPubkeyFromExtAPI(c, h); },
      .require_member = [](web::Ctx& c, const db::DB& h) { return RequireMember(c, h); },
      .provision_system_bot = [](const db::DB& tx, std::string_view server,
                                 std::uint64_t owner) { return ProvisionSystemBotTx(tx, server, owner); },
      .roster_change = [this](web::Ctx& c, const std::string& server) -> std::shared_ptr<void> {
        return std::make_shared<StructureBroadcast>(*this, c, server, StructureBroadcast::kRoster);
      },
      .broadcast_roster = [this](const std::string& server) {
        InBackground([this, server] { BroadcastMemberRoster(server); });
      },
      .member_users = [](const db::DB& h, const std::string& server) { return internal::HostMemberUserIDs(h, server); },
      .emoji_store = [this](const db::DB& h) { return Emojis(h); },
      .delete_server_hooks = [this](const std::string& server) { return DeleteServerHooks(server); },
      .key_issuer = [this]() -> const MemberKeyIssuer& { return key_issuer_; },
      .in_background = [this](std::function<void()> task) { InBackground(std::move(task)); },
      .join_leave_row = [this](const std::string& server, const std::string& pubkey, bool joined) {
        SendJoinLeaveRow(server, pubkey, joined);
      },
      .join_greeting = [this](const std::string& server, const std::string& pubkey) {
        SendJoinGreeting(server, pubkey);
      },
      .dispatch_hook = [this](const std::string& server, const std::string& event, userscripts::Map payload) {
        DispatchHook(server, event, std::move(payload));
      },
  };
  servers_ = std::make_unique<servers::Room>(store_, std::move(env));
}

}  // namespace chat
