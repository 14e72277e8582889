// Moderation: kick, batch kick, ban, unban, the ban list, timeouts and slow
// mode. On a server hosted here the web client's routes act on the store; on
// a joined server they check the moderator's bit and second factor here and
// hand the request to the host, whose answer comes back unchanged. The
// member API's twins run on the host with the caller named by its key.
#include <algorithm>
#include <charconv>
#include <map>

#include "apps/chat/audit_log.hpp"
#include "apps/chat/bans.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/host_requests.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/push.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/member_api.hpp"
#include "apps/chat/moderation.hpp"
#include "apps/chat/system_bot.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "global/readjson.hpp"
#include "user/user.hpp"
#include "ws/ws.hpp"

namespace chat {
namespace {

using internal::Log;

struct TargetBody {
  std::string Pubkey, Reason, Code;
  static void Describe(rec::Record<TargetBody>& r) {
    r.Field("Pubkey", &TargetBody::Pubkey).Json("pubkey").Rules("required");
    r.Field("Reason", &TargetBody::Reason).Json("reason").Rules("max=512");
    r.Field("Code", &TargetBody::Code).Json("code");
  }
};

struct BatchBody {
  std::vector<std::string> Pubkeys;
  std::string Reason, Code;
  static void Describe(rec::Record<BatchBody>& r) {
    r.Field("Pubkeys", &BatchBody::Pubkeys).Json("pubkeys").Rules("required,min=1");
    r.Field("Reason", &BatchBody::Reason).Json("reason").Rules("max=512");
    r.Field("Code", &BatchBody::Code).Json("code");
  }
};

struct UnbanBody {
  std::string Pubkey, Code;
  static void Describe(rec::Record<UnbanBody>& r) {
    r.Field("Pubkey", &UnbanBody::Pubkey).Json("pubkey").Rules("required");
    r.Field("Code", &UnbanBody::Code).Json("code");
  }
};

struct TimeoutBody {
  std::string Pubkey;
  std::int64_t DurationSeconds = 0;
  std::string Code;
  static void Describe(rec::Record<TimeoutBody>& r) {
    r.Field("Pubkey", &TimeoutBody::Pubkey).Json("pubkey").Rules("required");
    r.Field("DurationSeconds", &TimeoutBody::DurationSeconds).Json("durationSeconds");
    r.Field("Code", &TimeoutBody::Code).Json("code");
  }
};

struct SlowModeBody {
  std::string Pubkey;
  std::int64_t Seconds = 0;
  std::string Code;
  static void Describe(rec::Record<SlowModeBody>& r) {
    r.Field("Pubkey", &SlowModeBody::Pubkey).Json("pubkey").Rules("required");
    r.Field("Seconds", &SlowModeBody::Seconds).Json("seconds");
    r.Field("Code", &SlowModeBody::Code).Json("code");
  }
};

// What goes to the host: the body without the second-factor code.
struct ForwardTarget {
  std::string Pubkey, Reason;
  static void Describe(rec::Record<ForwardTarget>& r) {
    r.Field("Pubkey", &ForwardTarget::Pubkey).Json("pubkey");
    r.Field("Reason", &ForwardTarget::Reason).Json("reason");
  }
};
struct ForwardPubkey {
  std::string Pubkey;
  static void Describe(rec::Record<ForwardPubkey>& r) { r.Field("Pubkey", &ForwardPubkey::Pubkey).Json("pubkey"); }
};
struct ForwardTimeout {
  std::string Pubkey;
  std::int64_t DurationSeconds = 0;
  static void Describe(rec::Record<ForwardTimeout>& r) {
    r.Field("Pubkey", &ForwardTimeout::Pubkey).Json("pubkey");
    r.Field("DurationSeconds", &ForwardTimeout::DurationSeconds).Json("durationSeconds");
  }
};
struct ForwardSlowMode {
  std::string Pubkey;
  std::int64_t Seconds = 0;
  static void Describe(rec::Record<ForwardSlowMode>& r) {
    r.Field("Pubkey", &ForwardSlowMode::Pubkey).Json("pubkey");
    r.Field("Seconds", &ForwardSlowMode::Seconds).Json("seconds");
  }
};

struct KickedCount {
  std::int64_t Kicked = 0;
  static void Describe(rec::Record<KickedCount>& r) { r.Field("Kicked", &KickedCount::Kicked).Json("kicked"); }
};

const global::Error kSystemBotRemoved = global::Error::New("the built-in system bot cannot be removed");
const global::Error kSystemBotTimedOut = global::Error::New("the built-in system bot cannot be timed out");
const global::Error kSystemBotSlowed = global::Error::New("the built-in system bot cannot be put into slow mode");
const global::Error kBanNotFound = global::Error::New("ban not found");

bool IsSystemBot(const db::DB& h, const ChatMember& m) { return SystemBotProtected(h, m.ServerID, m); }

// The second factor of a user who signs in with one; false after the
// request was answered.
bool SecondFactorPasses(web::Ctx& c, std::uint64_t uid, const std::string& code) {
  if (!user::Is2FAEnabled(uid)) return true;
  user::CodeCheck check = user::VerifyCode(uid, code);
  if (check.err) {
    global::ReplyWith(*check.err, c);
    return false;
  }
  if (!check.valid) {
    internal::FailNull(c, global::kCodeWrongCredentials);
    return false;
  }
  return true;
}

// The moderator's MANAGE_MEMBERS bit (together with the range of the value
// the request sets) and then its second factor; false after answering.
bool ModeratorPasses(web::Ctx& c, const db::DB& h, const std::string& server, std::uint64_t uid,
                     const std::string& code, bool in_range = true) {
  if (!in_range || (UserPermissionBits(h, uid, server, "") & perm::kManageMembers) == 0) {
    internal::Refuse(c);
    return false;
  }
  return SecondFactorPasses(c, uid, code);
}

// A value set ("set" with the value) or cleared by 0 ("cleared", no details).
void AuditValue(const db::DB& h, const std::string& server, const char* set, const char* cleared, const char* key,
                std::int64_t value, std::uint64_t actor_user, const std::string& actor, const std::string& target) {
  if (value != 0) return RecordAudit(h, server, set, actor_user, actor, target, json::Value{{key, value}});
  RecordAudit(h, server, cleared, actor_user, actor, target, json::Value());
}

// One signed POST of a moderation body to the host of a joined server,
// the request parked meanwhile and given up after kHostRequestBound.
void ForwardToHost(web::Ctx& c, HostRequestGate& gate, const db::DB& h, const std::string& server,
                   std::uint64_t uid, const std::string& op, const std::string& body, const char* failure) {
  auto creds = RelayCredsFor(h, server, uid);
  if (!creds.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load relay credentials", creds.error());
  }
  auto [ctx, cancel] = HostRequestContext(c.Context());
  auto r = HostRequestPost(gate, ctx, *creds, "/extapi/chat/v1/member/servers/" + server + "/" + op,
                           "application/json", body);
  cancel();
  ReplyHostResult(c, r, failure);
}

// The state of a single-target request from the web client once its checks
// passed: the actor and the target's live row.
struct Checked {
  db::DB h;
  std::string server;
  std::uint64_t user = 0;
  std::string actor;
  ChatMember target;
};

// Steps from the actor's identity to the hierarchy: answers and gives
// nothing when one fails. `bot_sentence` refuses the system bot.
std::optional<Checked> CheckLocalTarget(web::Ctx& c, const db::DB& h, const std::string& server, std::uint64_t uid,
                                        const std::string& pubkey, const char* bot_sentence) {
  auto identity = LoadIdentityKeysForUser(h, uid);
  if (!identity.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity", identity.error());
    return std::nullopt;
  }
  const std::string actor = identity->row.PublicKey;
  if (pubkey == actor) {
    internal::Refuse(c);
    return std::nullopt;
  }
  auto target = h.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, pubkey});
  if (!target.ok()) {
    internal::NotFound(c);
    return std::nullopt;
  }
  if (IsSystemBot(h, *target)) {
    global::ReplyFail(c, Log(), 0, bot_sentence);
    return std::nullopt;
  }
  auto me = h.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, actor});
  if (!me.ok() || !ActorCanManageMemberRow(h, server, me->ID, target->ID)) {
    internal::Refuse(c);
    return std::nullopt;
  }
  return Checked{h, server, uid, actor, std::move(*target)};
}

// The member API's checks: the caller's key names a live member holding
// MANAGE_MEMBERS who outranks the target.
struct ExtChecked {
  db::DB h;
  std::string server, caller;
  ChatMember target;
};
std::optional<ExtChecked> CheckExtTarget(web::Ctx& c, const db::DB& h, const std::string& caller,
                                         const std::string& pubkey, bool in_range = true) {
  const std::string server(c.Param("serverId"));
  if (!in_range || !PubkeyHasPerm(h, caller, server, "", perm::kManageMembers) || pubkey == caller) {
    internal::Refuse(c);
    return std::nullopt;
  }
  auto target = h.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, pubkey});
  if (!target.ok()) {
    internal::NotFound(c);
    return std::nullopt;
  }
  auto me = h.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, caller});
  if (!me.ok() || !ActorCanManageMemberRow(h, server, me->ID, target->ID)) {
    internal::Refuse(c);
    return std::nullopt;
  }
  return ExtChecked{h, server, caller, std::move(*target)};
}

json::Value ReasonDetails(const std::string& reason, bool always) {
  if (reason.empty() && !always) return json::Value();
  return json::Value{{"reason", reason}};
}

}  // namespace

void BanSummary::Describe(rec::Record<BanSummary>& r) {
  r.Field("ID", &BanSummary::ID).Json("id");
  r.Field("Pubkey", &BanSummary::Pubkey).Json("pubkey");
  r.Field("Handle", &BanSummary::Handle).Json("handle");
  r.Field("Reason", &BanSummary::Reason).Json("reason");
  r.Field("ActorPubkey", &BanSummary::ActorPubkey).Json("actorPubkey");
  r.Field("ActorHandle", &BanSummary::ActorHandle).Json("actorHandle");
  r.Field("CreatedAt", &BanSummary::CreatedAt).Json("createdAt");
}

void BanListResponse::Describe(rec::Record<BanListResponse>& r) {
  r.Field("Bans", &BanListResponse::Bans).Json("bans");
  r.Field("HasMore", &BanListResponse::HasMore).Json("hasMore");
  r.Field("NextCursor", &BanListResponse::NextCursor).Json("nextCursor");
}

BanListFilter ParseBanListFilter(std::string_view limit, std::string_view before) {
  BanListFilter f;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), n);
  if (!limit.empty() && ec == std::errc() && end == limit.data() + limit.size() && n >= 1 && n <= 1000) {
    f.limit = static_cast<int>(n);
  }
  if (!before.empty()) {
    if (auto t = global::Parse(global::kRFC3339Nano, before); t.ok()) {
      f.before = *t;
    } else if (auto whole = global::Parse(global::kRFC3339, before); whole.ok()) {
      f.before = *whole;
    }
  }
  return f;
}

global::Result<BanListResponse> BansFor(const db::DB& h, const std::string& server, const BanListFilter& f) {
  const db::FindOptions o{.order = "created_at DESC", .limit = f.limit + 1};
  auto rows = f.before ? h.Find<ChatBan>("server_id = ? AND created_at < ?", {server, *f.before}, o)
                       : h.Find<ChatBan>("server_id = ?", {server}, o);
  if (!rows.ok()) return global::Errorf("load bans: %w", rows.error());
  BanListResponse out;
  out.HasMore = static_cast<int>(rows->size()) > f.limit;
  if (out.HasMore) rows->resize(f.limit);
  std::vector<std::string> actors;
  for (const ChatBan& b : *rows) {
    if (!b.ActorPubkey.empty()) actors.push_back(b.ActorPubkey);
  }
  std::map<std::string, std::string> handles;
  if (!actors.empty()) {
    auto ids = h.Find<ChatIdentity>("public_key IN (?)", {actors});
    if (ids.ok()) {
      for (const ChatIdentity& i : *ids) handles[i.PublicKey] = i.Handle;
    }
  }
  for (const ChatBan& b : *rows) {
    auto it = handles.find(b.ActorPubkey);
    out.Bans.push_back({b.ID, b.Pubkey, b.Handle, b.Reason, b.ActorPubkey, it == handles.end() ? "" : it->second,
                        b.CreatedAt.UTC().Format(global::kRFC3339)});
  }
  if (out.HasMore) out.NextCursor = rows->back().CreatedAt.UTC().Format(global::kRFC3339Nano);
  return out;
}

bool MemberTimedOut(const db::DB& h, std::string_view server, std::string_view pubkey) {
  auto n = h.Count<ChatMember>(
      "server_id = ? AND pubkey = ? AND removed_at IS NULL AND timeout_until IS NOT NULL AND timeout_until > ?",
      {std::string(server), std::string(pubkey), global::Time::Now().UTC()});
  return n.ok() && *n > 0;
}

bool UserTimedOut(const db::DB& h, std::uint64_t user_id, std::string_view server) {
  const std::string pubkey = IdentityPubkeyFor(h, user_id);
  return !pubkey.empty() && MemberTimedOut(h, server, pubkey);
}

std::string TimeoutUntilString(const std::optional<global::Time>& t) {
  return t ? t->UTC().Format("2006-01-02T15:04:05Z") : std::string();
}

// ---- The removal core.

global::Error ChatApp::RemoveMemberCore(const std::string& server, const std::optional<ChatBan>& ban,
                                        const ChatMember& m) {
  if (IsSystemBot(store_, m)) return kSystemBotRemoved;
  const std::uint64_t owner_user = UserIDForPubkey(store_, m.Pubkey);
  std::vector<KeyRotationNotice> notices;
  auto err = store_.Transaction([&](const db::DB& tx) -> global::Error {
    auto n = tx.Exec("UPDATE chat_members SET removed_at = ? WHERE id = ? AND removed_at IS NULL",
                     {global::Time::Now().UTC(), m.ID});
    if (!n.ok()) return global::Errorf("soft-delete member: %w", n.error());
    if (*n == 0) return global::Errorf("soft-delete member: %w", global::errs::kNotFound);
    if (auto r = tx.Exec("DELETE FROM chat_member_roles WHERE member_id = ?", {m.ID}); !r.ok()) {
      return global::Errorf("remove role assignments: %w", r.error());
    }
    if (auto e = RotateChannelKeys(tx, server, {}, {m.Pubkey}, notices)) return global::Errorf("rotate channel keys: %w", e);
    if (ban) {
      ChatBan row = *ban;
      if (auto e = tx.Insert(row)) return global::Errorf("create ban: %w", e);
    }
    return {};
  });
  if (err) return err;
  SendKeyRotations(server, notices);
  const std::string reason = ban ? "banned" : "kicked";
  TeardownMemberAccess(server, m.Pubkey, reason);
  if (auto n = PurgeServerReadsForPubkey(store_, server, m.Pubkey); !n.ok()) {
    Log().Errorf("purge read markers of %s on %s: %v", m.Pubkey, server, n.error());
  }
  BroadcastPresenceUpdateToServer(server, m.Pubkey, false);
  BroadcastMemberLeft(server);
  if (owner_user != 0) {
    (void)ws::UserMsg{.UserIDs = {owner_user},
                      .Event = "chat-server-updated",
                      .Data = json::Value{{"serverId", server}, {"removed", true}, {"reason", reason}}}
        .Send();
  }
  if (ban) PushBansUpdated(server);
  if (ban) {
    DispatchHook(server, "member.banned", {{"memberPubkey", m.Pubkey}, {"reason", ban->Reason}});
  } else {
    DispatchHook(server, "member.kicked", {{"memberPubkey", m.Pubkey}});
  }
  return {};
}

ChatBan ChatApp::NewBan(const std::string& server, std::uint64_t actor_user, const std::string& actor_pubkey,
                        const std::string& reason, const ChatMember& m) const {
  return ChatBan{.ID = BanIDFor(server, m.Pubkey), .ServerID = server, .Pubkey = m.Pubkey,
                 .UserID = UserIDForPubkey(store_, m.Pubkey), .Handle = m.Handle, .Reason = reason,
                 .ActorUserID = actor_user, .ActorPubkey = actor_pubkey, .CreatedAt = global::Time::Now().UTC()};
}

global::Error ChatApp::UnbanCore(const std::string& server, const std::string& pubkey, std::uint64_t actor_user,
                                 const std::string& actor_pubkey) {
  auto ban = store_.First<ChatBan>("server_id = ? AND pubkey = ?", {server, pubkey});
  if (!ban.ok()) return ban.error().Is(global::errs::kNotFound) ? kBanNotFound : global::Errorf("load ban: %w", ban.error());
  auto n = store_.Exec("DELETE FROM chat_bans WHERE id = ?", {ban->ID});
  if (!n.ok()) return global::Errorf("delete ban: %w", n.error());
  if (*n == 0) return kBanNotFound;
  RecordAudit(store_, server, "member.unban", actor_user, actor_pubkey, pubkey, json::Value());
  PushBansUpdated(server);
  return {};
}

void ChatApp::PushBansUpdated(const std::string& server) {
  internal::Push(internal::HostMemberUserIDs(store_, server), "chat-bans-updated");
}

global::Error ChatApp::SetTimeoutUntil(const std::string& server, std::uint64_t member_id, std::int64_t seconds) {
  auto m = store_.First<ChatMember>("id = ? AND server_id = ?", {member_id, server});
  if (!m.ok()) return m.error();
  if (IsSystemBot(store_, *m)) return kSystemBotTimedOut;
  std::optional<global::Time> until;
  if (seconds > 0) until = global::Time::Now().UTC().Add(std::chrono::seconds(seconds));
  auto n = until ? store_.Exec("UPDATE chat_members SET timeout_until = ? WHERE id = ?", {*until, member_id})
                 : store_.Exec("UPDATE chat_members SET timeout_until = NULL WHERE id = ?", {member_id});
  if (!n.ok()) return n.error();
  BroadcastProfileChanged(server);
  DispatchHook(server, seconds >= 1 ? "timeout.set" : "timeout.cleared",
               {{"memberPubkey", m->Pubkey}, {"durationSeconds", seconds}});
  return {};
}

global::Error ChatApp::SetSlowModeSeconds(const std::string& server, std::uint64_t member_id, std::int64_t seconds) {
  auto m = store_.First<ChatMember>("id = ? AND server_id = ?", {member_id, server});
  if (!m.ok()) return m.error();
  if (IsSystemBot(store_, *m)) return kSystemBotSlowed;
  // A new interval counts from the last accepted send; switching off
  // forgets it.
  auto n = seconds < 1
               ? store_.Exec("UPDATE chat_members SET slow_mode_seconds = ?, last_send_at = NULL WHERE id = ?",
                             {seconds, member_id})
               : store_.Exec("UPDATE chat_members SET slow_mode_seconds = ? WHERE id = ?", {seconds, member_id});
  if (!n.ok()) return n.error();
  BroadcastProfileChanged(server);
  DispatchHook(server, seconds >= 1 ? "slowmode.set" : "slowmode.cleared",
               {{"memberPubkey", m->Pubkey}, {"seconds", seconds}});
  return {};
}

// ---- The web client's routes.

void ChatApp::KickMember(web::Ctx& c) {
  TargetBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (!ModeratorPasses(c, h, server, uid, body.Code)) return;
  if (ServerIsRemote(h, server)) {
    return ForwardToHost(c, host_requests_, h, server, uid, "kick", rec::ToJSON(ForwardTarget{body.Pubkey, body.Reason}),
                         "Failed to kick member on host");
  }
  auto t = CheckLocalTarget(c, h, server, uid, body.Pubkey, "The built-in system bot cannot be kicked.");
  if (!t) return;
  if (auto err = RemoveMemberCore(server, std::nullopt, t->target)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to kick member", err);
  }
  RecordAudit(store_, server, "member.kick", uid, t->actor, body.Pubkey, ReasonDetails(body.Reason, false));
  (void)ws::UserMsg{.UserIDs = {uid}, .Event = "chat-member-left"}.Send();
  global::ReplyOK(c);
}

void ChatApp::BanMember(web::Ctx& c) {
  TargetBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (!ModeratorPasses(c, h, server, uid, body.Code)) return;
  if (ServerIsRemote(h, server)) {
    return ForwardToHost(c, host_requests_, h, server, uid, "ban", rec::ToJSON(ForwardTarget{body.Pubkey, body.Reason}),
                         "Failed to ban member on host");
  }
  auto t = CheckLocalTarget(c, h, server, uid, body.Pubkey, "The built-in system bot cannot be banned.");
  if (!t) return;
  if (auto err = RemoveMemberCore(server, NewBan(server, uid, t->actor, body.Reason, t->target), t->target)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to ban member", err);
  }
  RecordAudit(store_, server, "member.ban", uid, t->actor, body.Pubkey, ReasonDetails(body.Reason, true));
  (void)ws::UserMsg{.UserIDs = {uid}, .Event = "chat-member-left"}.Send();
  global::ReplyOK(c);
}

void ChatApp::KickMembersBatch(web::Ctx& c) {
  BatchBody body;
  if (!global::ReadJSON(c, body)) return;
  std::vector<std::string> targets;
  for (const std::string& p : body.Pubkeys) {
    if (!p.empty() && std::find(targets.begin(), targets.end(), p) == targets.end()) targets.push_back(p);
  }
  if (targets.empty()) return internal::Refuse(c);
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (!ModeratorPasses(c, h, server, uid, body.Code)) return;
  if (ServerIsRemote(h, server)) return ForwardKicksBatchToHost(c, h, server, uid, targets, body.Reason);
  auto identity = LoadIdentityKeysForUser(h, uid);
  if (!identity.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity", identity.error());
  }
  const std::string actor = identity->row.PublicKey;
  std::erase(targets, actor);
  if (targets.empty()) return internal::Refuse(c);
  auto rows = h.Find<ChatMember>("server_id = ? AND removed_at IS NULL AND pubkey IN (?)", {server, targets});
  if (!rows.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load target members", rows.error());
  if (rows->empty()) return internal::NotFound(c);
  // The list's order, not the store's.
  std::vector<ChatMember> members;
  for (const std::string& p : targets) {
    for (const ChatMember& m : *rows) {
      if (m.Pubkey == p) members.push_back(m);
    }
  }
  std::vector<std::uint64_t> ids;
  std::vector<std::string> keys;
  for (const ChatMember& m : members) {
    if (IsSystemBot(h, m)) return global::ReplyFail(c, Log(), 0, "The built-in system bot cannot be kicked.");
    ids.push_back(m.ID);
    keys.push_back(m.Pubkey);
  }
  auto owners = h.Count<ChatMemberRole>("member_id IN (?) AND role_id = ?", {ids, OwnerRoleID(server)});
  if (!owners.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to verify targets", owners.error());
  if (*owners > 0) return internal::Refuse(c);
  auto me = h.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, actor});
  if (!me.ok()) return internal::Refuse(c);
  for (const ChatMember& m : members) {
    if (!ActorCanManageMemberRow(h, server, me->ID, m.ID)) return internal::Refuse(c);
  }
  std::vector<KeyRotationNotice> notices;
  auto err = store_.Transaction([&](const db::DB& tx) -> global::Error {
    auto n = tx.Exec("UPDATE chat_members SET removed_at = ? WHERE id IN (?) AND removed_at IS NULL",
                     {global::Time::Now().UTC(), ids});
    if (!n.ok()) return global::Errorf("soft-delete members: %w", n.error());
    if (auto r = tx.Exec("DELETE FROM chat_member_roles WHERE member_id IN (?)", {ids}); !r.ok()) {
      return global::Errorf("remove role assignments: %w", r.error());
    }
    if (auto e = RotateChannelKeys(tx, server, {}, keys, notices)) return global::Errorf("rotate channel keys: %w", e);
    return {};
  });
  if (err) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to kick members", err);
  SendKeyRotations(server, notices);
  std::vector<std::uint64_t> removed_users;
  for (const ChatMember& m : members) {
    TeardownMemberAccess(server, m.Pubkey, "kicked");
      if (auto n = PurgeServerReadsForPubkey(store_, server, m.Pubkey); !n.ok()) {
      Log().Errorf("purge read markers of %s on %s: %v", m.Pubkey, server, n.error());
    }
    BroadcastPresenceUpdateToServer(server, m.Pubkey, false);
    RecordAudit(store_, server, "member.kick", uid, actor, m.Pubkey, ReasonDetails(body.Reason, false));
    if (const std::uint64_t u = UserIDForPubkey(store_, m.Pubkey); u != 0) removed_users.push_back(u);
  }
  (void)ws::UserMsg{.UserIDs = {uid}, .Event = "chat-member-left"}.Send();
  BroadcastMemberLeft(server);
  for (std::uint64_t u : removed_users) {
    (void)ws::UserMsg{.UserIDs = {u},
                      .Event = "chat-server-updated",
                      .Data = json::Value{{"serverId", server}, {"removed", true}, {"reason", "kicked"}}}
        .Send();
  }
  global::ReplyOK(c, KickedCount{static_cast<std::int64_t>(members.size())});
}

void ChatApp::ForwardKicksBatchToHost(web::Ctx& c, const db::DB& h, const std::string& server, std::uint64_t uid,
                                      const std::vector<std::string>& targets, const std::string& reason) {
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
    auto r = HostRequestPost(host_requests_, ctx, *creds, "/extapi/chat/v1/member/servers/" + server + "/kick",
                             "application/json", rec::ToJSON(ForwardTarget{p, reason}));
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

void ChatApp::UnbanMember(web::Ctx& c) {
  UnbanBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (!ModeratorPasses(c, h, server, uid, body.Code)) return;
  if (ServerIsRemote(h, server)) {
    return ForwardToHost(c, host_requests_, h, server, uid, "bans/unban", rec::ToJSON(ForwardPubkey{body.Pubkey}),
                         "Failed to unban member on host");
  }
  if (auto err = UnbanCore(server, body.Pubkey, uid, "")) {
    if (err.Is(kBanNotFound)) return internal::NotFound(c);
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to unban member", err);
  }
  global::ReplyOK(c);
}

void ChatApp::ListBans(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if ((UserPermissionBits(h, uid, server, "") & perm::kManageMembers) == 0) return internal::Refuse(c);
  if (ServerIsRemote(h, server)) {
    const std::string path = "/extapi/chat/v1/member/servers/" + server + "/bans";
    const std::string query(c.RawQuery());
    auto r = HostRequestGet(host_requests_, h, server, uid, query.empty() ? path : path + "?" + query);
    return ReplyHostResult(c, r, "Failed to list bans on host");
  }
  auto list = BansFor(h, server, ParseBanListFilter(c.Query("limit"), c.Query("before")));
  if (!list.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list bans", list.error());
  global::ReplyOK(c, *list);
}

void ChatApp::TimeoutMember(web::Ctx& c) {
  TimeoutBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  const bool in_range = body.DurationSeconds >= 0 && body.DurationSeconds <= kMaxTimeoutSeconds;
  if (!ModeratorPasses(c, h, server, uid, body.Code, in_range)) return;
  if (ServerIsRemote(h, server)) {
    return ForwardToHost(c, host_requests_, h, server, uid, "timeout", rec::ToJSON(ForwardTimeout{body.Pubkey, body.DurationSeconds}),
                         "Failed to set timeout on host");
  }
  auto t = CheckLocalTarget(c, h, server, uid, body.Pubkey, "The built-in system bot cannot be timed out.");
  if (!t) return;
  if (auto err = SetTimeoutUntil(server, t->target.ID, body.DurationSeconds)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to set timeout", err);
  }
  AuditValue(store_, server, "member.timeout_set", "member.timeout_cleared", "durationSeconds", body.DurationSeconds, uid,
             t->actor, body.Pubkey);
  global::ReplyOK(c);
}

void ChatApp::SetMemberSlowMode(web::Ctx& c) {
  SlowModeBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (!ModeratorPasses(c, h, server, uid, body.Code, body.Seconds >= 0 && body.Seconds <= kMaxSlowModeSeconds)) return;
  if (ServerIsRemote(h, server)) {
    return ForwardToHost(c, host_requests_, h, server, uid, "slowmode", rec::ToJSON(ForwardSlowMode{body.Pubkey, body.Seconds}),
                         "Failed to set slow mode on host");
  }
  auto t = CheckLocalTarget(c, h, server, uid, body.Pubkey, "The built-in system bot cannot be put into slow mode.");
  if (!t) return;
  if (auto err = SetSlowModeSeconds(server, t->target.ID, body.Seconds)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to set slow mode", err);
  }
  AuditValue(store_, server, "member.slowmode_set", "member.slowmode_cleared", "seconds", body.Seconds, uid, t->actor,
             body.Pubkey);
  global::ReplyOK(c);
}

// ---- The member API's twins on the host.

void ChatApp::ExtMemberKick(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string caller = MemberPubkeyFromExtAPI(c, h);
  if (caller.empty()) return internal::Refuse(c);
  TargetBody body;
  if (!global::ReadJSON(c, body)) return;
  auto t = CheckExtTarget(c, h, caller, body.Pubkey);
  if (!t) return;
  if (auto err = RemoveMemberCore(t->server, std::nullopt, t->target)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to kick member", err);
  }
  RecordAudit(store_, t->server, "member.kick", 0, caller, body.Pubkey, ReasonDetails(body.Reason, false));
  global::ReplyOK(c);
}

void ChatApp::ExtMemberBan(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string caller = MemberPubkeyFromExtAPI(c, h);
  if (caller.empty()) return internal::Refuse(c);
  TargetBody body;
  if (!global::ReadJSON(c, body)) return;
  // The body's rule counts characters; the host also bounds the bytes.
  if (body.Reason.size() > 512) return internal::Refuse(c);
  auto t = CheckExtTarget(c, h, caller, body.Pubkey);
  if (!t) return;
  if (auto err = RemoveMemberCore(t->server, NewBan(t->server, 0, caller, body.Reason, t->target), t->target)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to ban member", err);
  }
  RecordAudit(store_, t->server, "member.ban", 0, caller, body.Pubkey, ReasonDetails(body.Reason, true));
  global::ReplyOK(c);
}

void ChatApp::ExtMemberUnban(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string caller = MemberPubkeyFromExtAPI(c, h);
  if (caller.empty()) return internal::Refuse(c);
  UnbanBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::string server(c.Param("serverId"));
  if (!PubkeyHasPerm(h, caller, server, "", perm::kManageMembers)) return internal::Refuse(c);
  if (auto err = UnbanCore(server, body.Pubkey, 0, caller)) {
    if (err.Is(kBanNotFound)) return internal::NotFound(c);
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to unban member", err);
  }
  global::ReplyOK(c);
}

void ChatApp::ExtMemberBans(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string caller = MemberPubkeyFromExtAPI(c, h);
  const std::string server(c.Param("serverId"));
  if (caller.empty() || !PubkeyHasPerm(h, caller, server, "", perm::kManageMembers)) return internal::Refuse(c);
  auto list = BansFor(h, server, ParseBanListFilter(c.Query("limit"), c.Query("before")));
  if (!list.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list bans", list.error());
  global::ReplyOK(c, *list);
}

void ChatApp::ExtMemberTimeout(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string caller = MemberPubkeyFromExtAPI(c, h);
  if (caller.empty()) return internal::Refuse(c);
  TimeoutBody body;
  if (!global::ReadJSON(c, body)) return;
  auto t = CheckExtTarget(c, h, caller, body.Pubkey,
                          body.DurationSeconds >= 0 && body.DurationSeconds <= kMaxTimeoutSeconds);
  if (!t) return;
  if (auto err = SetTimeoutUntil(t->server, t->target.ID, body.DurationSeconds)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to set timeout", err);
  }
  AuditValue(store_, t->server, "member.timeout_set", "member.timeout_cleared", "durationSeconds", body.DurationSeconds,
             0, caller, body.Pubkey);
  global::ReplyOK(c);
}

void ChatApp::ExtMemberSlowMode(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string caller = MemberPubkeyFromExtAPI(c, h);
  if (caller.empty()) return internal::Refuse(c);
  SlowModeBody body;
  if (!global::ReadJSON(c, body)) return;
  auto t = CheckExtTarget(c, h, caller, body.Pubkey, body.Seconds >= 0 && body.Seconds <= kMaxSlowModeSeconds);
  if (!t) return;
  if (auto err = SetSlowModeSeconds(t->server, t->target.ID, body.Seconds)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to set slow mode", err);
  }
  AuditValue(store_, t->server, "member.slowmode_set", "member.slowmode_cleared", "seconds", body.Seconds, 0, caller,
             body.Pubkey);
  global::ReplyOK(c);
}

}  // namespace chat
