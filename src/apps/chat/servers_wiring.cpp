// The servers room in the chat app: what it needs of the rest of the app
// (the identities, the system bot, the roster broadcasts, the local
// members, the emoji files, the hook scripts, the member key issuer, the
// greeting and join rows, the background pool, the relay clients and
// presence with its announcements, the channel keys and read markers of a
// leave, and the requests to a joined server's host), given as functions
// over the app's own.
#include "apps/chat/channels.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/host_requests.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/internal/push.hpp"
#include "apps/chat/key_rotation.hpp"
#include "apps/chat/member_api.hpp"
#include "apps/chat/read_state.hpp"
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
      .account_name = [](std::uint64_t uid) { return AccountName(uid); },
      .identity_pubkey = [](const db::DB& h, std::uint64_t uid) { return IdentityPubkeyFor(h, uid); },
      .keyed_identity_pubkey = [](const db::DB& h, std::uint64_t uid) -> std::optional<std::string> {
        auto identity = LoadIdentityKeysForUser(h, uid);
        if (!identity.ok()) return std::nullopt;
        return identity->row.PublicKey;
      },
      .require_server_member = [](const db::DB& h, web::Ctx& c,
                                  std::string_view server) { return RequireServerMember(h, c, server); },
      .ensure_relay_client = [this](std::uint64_t uid, const std::string& server) { EnsureRelayClient(uid, server); },
      .relays = [this]() -> RelayClientManager& { return *relays_; },
      .presence = [this]() -> PresenceRegistry& { return presence_; },
      .broadcast_presence = [this](const std::string& server, const std::string& pubkey, bool online) {
        BroadcastPresenceUpdate(server, pubkey, online);
      },
      .broadcast_presence_to_server = [this](const std::string& server, const std::string& pubkey, bool online) {
        BroadcastPresenceUpdateToServer(server, pubkey, online);
      },
      .broadcast_member_left = [this](const std::string& server) { BroadcastMemberLeft(server); },
      .system_bot_protected = [](const db::DB& h, std::string_view server,
                                 const ChatMember& m) { return SystemBotProtected(h, server, m); },
      .rotate_keys_without = [](const db::DB& tx, const std::string& server, const std::string& pubkey,
                                std::vector<KeyRotationNotice>& notices) {
        return RotateChannelKeys(tx, server, {}, {pubkey}, notices);
      },
      .send_key_rotations = [this](const std::string& server, const std::vector<KeyRotationNotice>& notices) {
        SendKeyRotations(server, notices);
      },
      .teardown_member_access = [this](const std::string& server, const std::string& pubkey,
                                       const std::string& reason) { TeardownMemberAccess(server, pubkey, reason); },
      .purge_reads = [](const db::DB& h, const std::string& server,
                        const std::string& pubkey) { return PurgeServerReadsForPubkey(h, server, pubkey); },
      .host_login = [](const db::DB& h, const std::string& server,
                       std::uint64_t uid) -> global::Result<servers::HostLogin> {
        auto creds = RelayCredsFor(h, server, uid);
        if (!creds.ok()) return creds.error();
        return servers::HostLogin{creds->host_url, creds->key, creds->secret, creds->user};
      },
      .post_to_host = [](const servers::HostLogin& login, const std::string& path) {
        return HostPostWithTimeout(HostCreds{login.host_url, login.key, login.secret, login.user}, path,
                                   "application/json", "{}", std::chrono::seconds(10));
      },
      .post_to_host_shared = [this](std::uint64_t uid, const servers::HostLogin& login, const std::string& path) {
        return host_requests_.Run(uid, [&] {
          return HostPostWithTimeout(HostCreds{login.host_url, login.key, login.secret, login.user}, path,
                                     "application/json", "{}", std::chrono::seconds(10));
        });
      },
      .get_from_host = [](const db::DB& h, const std::string& server, std::uint64_t uid,
                          const std::string& path) { return HostExtapiGet(h, server, uid, path); },
      .pass_host_answer = [](web::Ctx& c, httpclient::HTTPResponse& r, const char* failure) {
        PassHostAnswer(c, r, failure);
      },
      .sweepers_stopped = [this] { return SweepersStopped(); },
  };
  servers_ = std::make_unique<servers::Room>(store_, std::move(env));
}

}  // namespace chat
