// The moderation room in the chat app: what it needs of the rest of the app
// (the permission and hierarchy checks, the system bot's protection, the
// identities, the requests forwarded to a joined server's host, the channel
// key rotation, the end of a removed member's access and the broadcasts to
// the server), given as functions over the app's own.
#include "apps/chat/chat.hpp"
#include "apps/chat/host_requests.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/push.hpp"
#include "apps/chat/key_rotation.hpp"
#include "apps/chat/member_api.hpp"
#include "apps/chat/moderation/room.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/read_state.hpp"
#include "apps/chat/system_bot.hpp"
#include "global/ext_error.hpp"
#include "global/readjson.hpp"

namespace chat {
namespace {

using internal::Log;

// The batch kick on a joined server stays beside the app's host requests:
// one POST per target, each answered on its own.
void ForwardKicksBatchToHost(web::Ctx& c, HostRequestGate& gate, const db::DB& h, const std::string& server,
                             std::uint64_t uid, const std::vector<std::string>& targets, const std::string& reason) {
  auto creds = RelayCredsFor(h, server, uid);
  if (!creds.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load relay credentials", creds.error());
  }
  json::Value results = json::Value::array();
  std::int64_t kicked = 0;
  // One bound for the whole batch: a host that keeps refusing ends it.
  auto [ctx, cancel] = HostRequestContext(c.Context());
  for (const std::string& p : targets) {
    // Past the bound the rest are answered as not tried, beside what the
    // host said to those before.
    if (ctx.Err().Is(global::errs::kDeadline)) {
      results.push_back({{"pubkey", p}, {"kicked", false}, {"tried", false}});
      continue;
    }
    auto r = HostRequestPost(gate, ctx, *creds, "/extapi/chat/v1/member/servers/" + server + "/kick",
                             "application/json", moderation::Room::ForwardedKickBody(p, reason));
    if (!r.ok()) {
      cancel();
      return ReplyHostResult(c, r, "Failed to kick member on host");
    }
    const json::Value env = json::Value::parse(r->body, nullptr, false);
    const bool ok = r->status_code >= 200 && r->status_code < 300 && env.is_object() &&
                    env.value("result", json::Value()) == json::Value(true);
    if (ok) {
      ++kicked;
      results.push_back({{"pubkey", p}, {"kicked", true}});
    } else {
      results.push_back({{"pubkey", p}, {"kicked", false}, {"status", r->status_code}, {"hostMsg", r->body}});
    }
  }
  cancel();
  global::ReplyOK(c, json::Value{{"kicked", kicked}, {"results", results}});
}

}  // namespace

void ChatApp::StartModeration() {
  moderation::Env env{
      .user_manages_members = [](const db::DB& h, std::uint64_t uid, std::string_view server) {
        return (UserPermissionBits(h, uid, server, "") & perm::kManageMembers) != 0;
      },
      .user_reads_audit_log = [](const db::DB& h, std::uint64_t uid, std::string_view server) {
        return (UserPermissionBits(h, uid, server, "") & perm::kViewAuditLog) != 0;
      },
      .member_manages_members = [](const db::DB& h, std::string_view pubkey, std::string_view server) {
        return PubkeyHasPerm(h, pubkey, server, "", perm::kManageMembers);
      },
      .member_reads_audit_log = [](const db::DB& h, std::string_view pubkey, std::string_view server) {
        return PubkeyHasPerm(h, pubkey, server, "", perm::kViewAuditLog);
      },
      .outranks = [](const db::DB& h, const std::string& server, std::uint64_t actor, std::uint64_t target) {
        return ActorCanManageMemberRow(h, server, actor, target);
      },
      .owner_role_id = [](std::string_view server) { return OwnerRoleID(server); },
      .is_system_bot = [](const db::DB& h, const ChatMember& m) { return SystemBotProtected(h, m.ServerID, m); },
      .identity_pubkey = [](const db::DB& h, std::uint64_t uid) -> global::Result<std::string> {
        auto identity = LoadIdentityKeysForUser(h, uid);
        if (!identity.ok()) return identity.error();
        return identity->row.PublicKey;
      },
      .user_for_pubkey = [](const db::DB& h, std::string_view pubkey) { return UserIDForPubkey(h, pubkey); },
      .caller_pubkey = [](web::Ctx& c, const db::DB& h) { return MemberPubkeyFromExtAPI(c, h); },
      .hosted_elsewhere = [](const db::DB& h, const std::string& server) { return ServerIsRemote(h, server); },
      // The request is parked while the host answers and given up after
      // kHostRequestBound.
      .post_to_host = [this](web::Ctx& c, const db::DB& h, const std::string& server, std::uint64_t uid,
                             const std::string& path, const std::string& body, const char* failure) {
        PostToHostAndReply(c, host_requests_, h, server, uid, path, body, failure);
      },
      .get_from_host = [this](web::Ctx& c, const db::DB& h, const std::string& server, std::uint64_t uid,
                              const std::string& path, const char* failure) {
        auto r = HostRequestGet(host_requests_, h, server, uid, path);
        ReplyHostResult(c, r, failure);
      },
      .kick_batch_on_host = [this](web::Ctx& c, const db::DB& h, const std::string& server, std::uint64_t uid,
                                   const std::vector<std::string>& targets, const std::string& reason) {
        ForwardKicksBatchToHost(c, host_requests_, h, server, uid, targets, reason);
      },
      .rotate_channel_keys = [](const db::DB& tx, const std::string& server, const std::vector<std::string>& excluded,
                                std::vector<KeyRotationNotice>& notices) {
        return RotateChannelKeys(tx, server, {}, excluded, notices);
      },
      .send_key_rotations = [this](const std::string& server, const std::vector<KeyRotationNotice>& notices) {
        SendKeyRotations(server, notices);
      },
      .member_removed = [this](const std::string& server, const std::string& pubkey, const std::string& reason) {
        TeardownMemberAccess(server, pubkey, reason);
        if (auto n = PurgeServerReadsForPubkey(store_, server, pubkey); !n.ok()) {
          Log().Errorf("purge read markers of %s on %s: %v", pubkey, server, n.error());
        }
        BroadcastPresenceUpdateToServer(server, pubkey, false);
      },
      .announce_member_left = [this](const std::string& server) { BroadcastMemberLeft(server); },
      .announce_profile_changed = [this](const std::string& server) { BroadcastProfileChanged(server); },
      .push_to_members = [this](const std::string& server, const char* event) {
        internal::Push(internal::HostMemberUserIDs(store_, server), event);
      },
      .dispatch_hook = [this](const std::string& server, const std::string& event, userscripts::Map payload) {
        DispatchHook(server, event, std::move(payload));
      },
  };
  moderation_ = std::make_unique<moderation::Room>(store_, std::move(env));
}

}  // namespace chat
