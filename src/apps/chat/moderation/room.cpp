// Moderation: kick, batch kick, ban, unban, the ban list, timeouts, slow
// mode and the audit log. On a server hosted here the web client's routes
// act on the store; on a joined server they check the moderator's bit and
// second factor here and hand the request to the host, whose answer comes
// back unchanged. The member API's twins run on the host with the caller
// named by its key.
#include "apps/chat/moderation/room.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/moderation/audit_log.hpp"
#include "apps/chat/moderation/bans.hpp"
#include "apps/chat/moderation/timeouts.hpp"
#include "externalapi/caller.hpp"
#include "global/readjson.hpp"
#include "user/twofa.hpp"
#include "ws/ws.hpp"

namespace chat::moderation {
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
bool ModeratorPasses(const Env& env, web::Ctx& c, const db::DB& h, const std::string& server, std::uint64_t uid,
                     const std::string& code, bool in_range = true) {
  if (!in_range || !env.user_manages_members(h, uid, server)) {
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

std::string HostPath(const std::string& server, const std::string& op) {
  return "/extapi/chat/v1/member/servers/" + server + "/" + op;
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
std::optional<Checked> CheckLocalTarget(const Env& env, web::Ctx& c, const db::DB& h, const std::string& server,
                                        std::uint64_t uid, const std::string& pubkey, const char* bot_sentence) {
  auto identity = env.identity_pubkey(h, uid);
  if (!identity.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity", identity.error());
    return std::nullopt;
  }
  const std::string actor = *identity;
  if (pubkey == actor) {
    internal::Refuse(c);
    return std::nullopt;
  }
  auto target = h.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, pubkey});
  if (!target.ok()) {
    internal::NotFound(c);
    return std::nullopt;
  }
  if (env.is_system_bot(h, *target)) {
    global::ReplyFail(c, Log(), 0, bot_sentence);
    return std::nullopt;
  }
  auto me = h.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, actor});
  if (!me.ok() || !env.outranks(h, server, me->ID, target->ID)) {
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
std::optional<ExtChecked> CheckExtTarget(const Env& env, web::Ctx& c, const db::DB& h, const std::string& caller,
                                         const std::string& pubkey, bool in_range = true) {
  const std::string server(c.Param("serverId"));
  if (!in_range || !env.member_manages_members(h, caller, server) || pubkey == caller) {
    internal::Refuse(c);
    return std::nullopt;
  }
  auto target = h.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, pubkey});
  if (!target.ok()) {
    internal::NotFound(c);
    return std::nullopt;
  }
  auto me = h.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, caller});
  if (!me.ok() || !env.outranks(h, server, me->ID, target->ID)) {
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

Room::Room(db::DB store, Env env) : store_(std::move(store)), env_(std::move(env)) {}

std::string Room::ForwardedKickBody(const std::string& pubkey, const std::string& reason) {
  return rec::ToJSON(ForwardTarget{pubkey, reason});
}

// One signed POST of a moderation body to the host of a joined server,
// the request parked meanwhile and given up after the host request bound.
void Room::ForwardToHost(web::Ctx& c, const db::DB& h, const std::string& server, std::uint64_t uid,
                         const std::string& op, const std::string& body, const char* failure) {
  env_.post_to_host(c, h, server, uid, HostPath(server, op), body, failure);
}

// ---- The removal core.

global::Error Room::RemoveMemberCore(const std::string& server, const std::optional<ChatBan>& ban,
                                     const ChatMember& m) {
  if (env_.is_system_bot(store_, m)) return kSystemBotRemoved;
  const std::uint64_t owner_user = env_.user_for_pubkey(store_, m.Pubkey);
  std::vector<KeyRotationNotice> notices;
  auto err = store_.Transaction([&](const db::DB& tx) -> global::Error {
    auto n = tx.Exec("UPDATE chat_members SET removed_at = ? WHERE id = ? AND removed_at IS NULL",
                     {global::Time::Now().UTC(), m.ID});
    if (!n.ok()) return global::Errorf("soft-delete member: %w", n.error());
    if (*n == 0) return global::Errorf("soft-delete member: %w", global::errs::kNotFound);
    if (auto r = tx.Exec("DELETE FROM chat_member_roles WHERE member_id = ?", {m.ID}); !r.ok()) {
      return global::Errorf("remove role assignments: %w", r.error());
    }
    if (auto e = env_.rotate_channel_keys(tx, server, {m.Pubkey}, notices)) {
      return global::Errorf("rotate channel keys: %w", e);
    }
    if (ban) {
      ChatBan row = *ban;
      if (auto e = tx.Insert(row)) return global::Errorf("create ban: %w", e);
    }
    return {};
  });
  if (err) return err;
  env_.send_key_rotations(server, notices);
  const std::string reason = ban ? "banned" : "kicked";
  env_.member_removed(server, m.Pubkey, reason);
  env_.announce_member_left(server);
  if (owner_user != 0) {
    (void)ws::UserMsg{.UserIDs = {owner_user},
                      .Event = "chat-server-updated",
                      .Data = json::Value{{"serverId", server}, {"removed", true}, {"reason", reason}}}
        .Send();
  }
  if (ban) PushBansUpdated(server);
  if (ban) {
    env_.dispatch_hook(server, "member.banned", {{"memberPubkey", m.Pubkey}, {"reason", ban->Reason}});
  } else {
    env_.dispatch_hook(server, "member.kicked", {{"memberPubkey", m.Pubkey}});
  }
  return {};
}

ChatBan Room::NewBan(const std::string& server, std::uint64_t actor_user, const std::string& actor_pubkey,
                     const std::string& reason, const ChatMember& m) const {
  return ChatBan{.ID = BanIDFor(server, m.Pubkey), .ServerID = server, .Pubkey = m.Pubkey,
                 .UserID = env_.user_for_pubkey(store_, m.Pubkey), .Handle = m.Handle, .Reason = reason,
                 .ActorUserID = actor_user, .ActorPubkey = actor_pubkey, .CreatedAt = global::Time::Now().UTC()};
}

global::Error Room::UnbanCore(const std::string& server, const std::string& pubkey, std::uint64_t actor_user,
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

void Room::PushBansUpdated(const std::string& server) {
  env_.push_to_members(server, "chat-bans-updated");
}

global::Error Room::SetTimeoutUntil(const std::string& server, std::uint64_t member_id, std::int64_t seconds) {
  auto m = store_.First<ChatMember>("id = ? AND server_id = ?", {member_id, server});
  if (!m.ok()) return m.error();
  if (env_.is_system_bot(store_, *m)) return kSystemBotTimedOut;
  std::optional<global::Time> until;
  if (seconds > 0) until = global::Time::Now().UTC().Add(std::chrono::seconds(seconds));
  auto n = until ? store_.Exec("UPDATE chat_members SET timeout_until = ? WHERE id = ?", {*until, member_id})
                 : store_.Exec("UPDATE chat_members SET timeout_until = NULL WHERE id = ?", {member_id});
  if (!n.ok()) return n.error();
  env_.announce_profile_changed(server);
  env_.dispatch_hook(server, seconds >= 1 ? "timeout.set" : "timeout.cleared",
                     {{"memberPubkey", m->Pubkey}, {"durationSeconds", seconds}});
  return {};
}

global::Error Room::SetSlowModeSeconds(const std::string& server, std::uint64_t member_id, std::int64_t seconds) {
  auto m = store_.First<ChatMember>("id = ? AND server_id = ?", {member_id, server});
  if (!m.ok()) return m.error();
  if (env_.is_system_bot(store_, *m)) return kSystemBotSlowed;
  // A new interval counts from the last accepted send; switching off
  // forgets it.
  auto n = seconds < 1
               ? store_.Exec("UPDATE chat_members SET slow_mode_seconds = ?, last_send_at = NULL WHERE id = ?",
                             {seconds, member_id})
               : store_.Exec("UPDATE chat_members SET slow_mode_seconds = ? WHERE id = ?", {seconds, member_id});
  if (!n.ok()) return n.error();
  env_.announce_profile_changed(server);
  env_.dispatch_hook(server, seconds >= 1 ? "slowmode.set" : "slowmode.cleared",
                     {{"memberPubkey", m->Pubkey}, {"seconds", seconds}});
  return {};
}

// ---- The web client's routes.

void Room::KickMember(web::Ctx& c) {
  TargetBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (!ModeratorPasses(env_, c, h, server, uid, body.Code)) return;
  if (env_.hosted_elsewhere(h, server)) {
    return ForwardToHost(c, h, server, uid, "kick", rec::ToJSON(ForwardTarget{body.Pubkey, body.Reason}),
                         "Failed to kick member on host");
  }
  auto t = CheckLocalTarget(env_, c, h, server, uid, body.Pubkey, "The built-in system bot cannot be kicked.");
  if (!t) return;
  if (auto err = RemoveMemberCore(server, std::nullopt, t->target)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to kick member", err);
  }
  RecordAudit(store_, server, "member.kick", uid, t->actor, body.Pubkey, ReasonDetails(body.Reason, false));
  (void)ws::UserMsg{.UserIDs = {uid}, .Event = "chat-member-left"}.Send();
  global::ReplyOK(c);
}

void Room::BanMember(web::Ctx& c) {
  TargetBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (!ModeratorPasses(env_, c, h, server, uid, body.Code)) return;
  if (env_.hosted_elsewhere(h, server)) {
    return ForwardToHost(c, h, server, uid, "ban", rec::ToJSON(ForwardTarget{body.Pubkey, body.Reason}),
                         "Failed to ban member on host");
  }
  auto t = CheckLocalTarget(env_, c, h, server, uid, body.Pubkey, "The built-in system bot cannot be banned.");
  if (!t) return;
  if (auto err = RemoveMemberCore(server, NewBan(server, uid, t->actor, body.Reason, t->target), t->target)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to ban member", err);
  }
  RecordAudit(store_, server, "member.ban", uid, t->actor, body.Pubkey, ReasonDetails(body.Reason, true));
  (void)ws::UserMsg{.UserIDs = {uid}, .Event = "chat-member-left"}.Send();
  global::ReplyOK(c);
}

void Room::KickMembersBatch(web::Ctx& c) {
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
  if (!ModeratorPasses(env_, c, h, server, uid, body.Code)) return;
  if (env_.hosted_elsewhere(h, server)) return env_.kick_batch_on_host(c, h, server, uid, targets, body.Reason);
  auto identity = env_.identity_pubkey(h, uid);
  if (!identity.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity", identity.error());
  }
  const std::string actor = *identity;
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
    if (env_.is_system_bot(h, m)) return global::ReplyFail(c, Log(), 0, "The built-in system bot cannot be kicked.");
    ids.push_back(m.ID);
    keys.push_back(m.Pubkey);
  }
  auto owners = h.Count<ChatMemberRole>("member_id IN (?) AND role_id = ?", {ids, env_.owner_role_id(server)});
  if (!owners.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to verify targets", owners.error());
  if (*owners > 0) return internal::Refuse(c);
  auto me = h.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, actor});
  if (!me.ok()) return internal::Refuse(c);
  for (const ChatMember& m : members) {
    if (!env_.outranks(h, server, me->ID, m.ID)) return internal::Refuse(c);
  }
  std::vector<KeyRotationNotice> notices;
  auto err = store_.Transaction([&](const db::DB& tx) -> global::Error {
    auto n = tx.Exec("UPDATE chat_members SET removed_at = ? WHERE id IN (?) AND removed_at IS NULL",
                     {global::Time::Now().UTC(), ids});
    if (!n.ok()) return global::Errorf("soft-delete members: %w", n.error());
    if (auto r = tx.Exec("DELETE FROM chat_member_roles WHERE member_id IN (?)", {ids}); !r.ok()) {
      return global::Errorf("remove role assignments: %w", r.error());
    }
    if (auto e = env_.rotate_channel_keys(tx, server, keys, notices)) {
      return global::Errorf("rotate channel keys: %w", e);
    }
    return {};
  });
  if (err) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to kick members", err);
  env_.send_key_rotations(server, notices);
  std::vector<std::uint64_t> removed_users;
  for (const ChatMember& m : members) {
    env_.member_removed(server, m.Pubkey, "kicked");
    RecordAudit(store_, server, "member.kick", uid, actor, m.Pubkey, ReasonDetails(body.Reason, false));
    if (const std::uint64_t u = env_.user_for_pubkey(store_, m.Pubkey); u != 0) removed_users.push_back(u);
  }
  (void)ws::UserMsg{.UserIDs = {uid}, .Event = "chat-member-left"}.Send();
  env_.announce_member_left(server);
  for (std::uint64_t u : removed_users) {
    (void)ws::UserMsg{.UserIDs = {u},
                      .Event = "chat-server-updated",
                      .Data = json::Value{{"serverId", server}, {"removed", true}, {"reason", "kicked"}}}
        .Send();
  }
  global::ReplyOK(c, KickedCount{static_cast<std::int64_t>(members.size())});
}

void Room::UnbanMember(web::Ctx& c) {
  UnbanBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (!ModeratorPasses(env_, c, h, server, uid, body.Code)) return;
  if (env_.hosted_elsewhere(h, server)) {
    return ForwardToHost(c, h, server, uid, "bans/unban", rec::ToJSON(ForwardPubkey{body.Pubkey}),
                         "Failed to unban member on host");
  }
  if (auto err = UnbanCore(server, body.Pubkey, uid, "")) {
    if (err.Is(kBanNotFound)) return internal::NotFound(c);
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to unban member", err);
  }
  global::ReplyOK(c);
}

void Room::ListBans(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (!env_.user_manages_members(h, uid, server)) return internal::Refuse(c);
  if (env_.hosted_elsewhere(h, server)) {
    const std::string path = HostPath(server, "bans");
    const std::string query(c.RawQuery());
    return env_.get_from_host(c, h, server, uid, query.empty() ? path : path + "?" + query,
                              "Failed to list bans on host");
  }
  auto list = BansFor(h, server, ParseBanListFilter(c.Query("limit"), c.Query("before")));
  if (!list.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list bans", list.error());
  global::ReplyOK(c, *list);
}

void Room::GetAuditLog(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server_id(c.Param("serverId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (!env_.user_reads_audit_log(h, uid, server_id)) return internal::Refuse(c);
  // The trail of a joined server is kept by its host alone: the host is
  // asked, the request parked meanwhile, and its answer passed on.
  if (env_.hosted_elsewhere(h, server_id)) {
    const std::string path = HostPath(server_id, "audit-log");
    const std::string query(c.RawQuery());
    return env_.get_from_host(c, h, server_id, uid, query.empty() ? path : path + "?" + query,
                              "Failed to list audit log on host");
  }
  auto page = AuditLogRows(h, server_id,
                           ParseAuditFilter(c.Query("limit"), c.Query("q"), c.Query("actions"), c.Query("before")));
  if (!page.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list audit log", page.error());
  global::ReplyOK(c, *page);
}

void Room::TimeoutMember(web::Ctx& c) {
  TimeoutBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  const bool in_range = body.DurationSeconds >= 0 && body.DurationSeconds <= kMaxTimeoutSeconds;
  if (!ModeratorPasses(env_, c, h, server, uid, body.Code, in_range)) return;
  if (env_.hosted_elsewhere(h, server)) {
    return ForwardToHost(c, h, server, uid, "timeout", rec::ToJSON(ForwardTimeout{body.Pubkey, body.DurationSeconds}),
                         "Failed to set timeout on host");
  }
  auto t = CheckLocalTarget(env_, c, h, server, uid, body.Pubkey, "The built-in system bot cannot be timed out.");
  if (!t) return;
  if (auto err = SetTimeoutUntil(server, t->target.ID, body.DurationSeconds)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to set timeout", err);
  }
  AuditValue(store_, server, "member.timeout_set", "member.timeout_cleared", "durationSeconds", body.DurationSeconds, uid,
             t->actor, body.Pubkey);
  global::ReplyOK(c);
}

void Room::SetMemberSlowMode(web::Ctx& c) {
  SlowModeBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (!ModeratorPasses(env_, c, h, server, uid, body.Code, body.Seconds >= 0 && body.Seconds <= kMaxSlowModeSeconds)) return;
  if (env_.hosted_elsewhere(h, server)) {
    return ForwardToHost(c, h, server, uid, "slowmode", rec::ToJSON(ForwardSlowMode{body.Pubkey, body.Seconds}),
                         "Failed to set slow mode on host");
  }
  auto t = CheckLocalTarget(env_, c, h, server, uid, body.Pubkey, "The built-in system bot cannot be put into slow mode.");
  if (!t) return;
  if (auto err = SetSlowModeSeconds(server, t->target.ID, body.Seconds)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to set slow mode", err);
  }
  AuditValue(store_, server, "member.slowmode_set", "member.slowmode_cleared", "seconds", body.Seconds, uid, t->actor,
             body.Pubkey);
  global::ReplyOK(c);
}

// ---- The member API's twins on the host.

void Room::ExtMemberKick(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string caller = env_.caller_pubkey(c, h);
  if (caller.empty()) return internal::Refuse(c);
  TargetBody body;
  if (!global::ReadJSON(c, body)) return;
  auto t = CheckExtTarget(env_, c, h, caller, body.Pubkey);
  if (!t) return;
  if (auto err = RemoveMemberCore(t->server, std::nullopt, t->target)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to kick member", err);
  }
  RecordAudit(store_, t->server, "member.kick", 0, caller, body.Pubkey, ReasonDetails(body.Reason, false));
  global::ReplyOK(c);
}

void Room::ExtMemberBan(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string caller = env_.caller_pubkey(c, h);
  if (caller.empty()) return internal::Refuse(c);
  TargetBody body;
  if (!global::ReadJSON(c, body)) return;
  // The body's rule counts characters; the host also bounds the bytes.
  if (body.Reason.size() > 512) return internal::Refuse(c);
  auto t = CheckExtTarget(env_, c, h, caller, body.Pubkey);
  if (!t) return;
  if (auto err = RemoveMemberCore(t->server, NewBan(t->server, 0, caller, body.Reason, t->target), t->target)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to ban member", err);
  }
  RecordAudit(store_, t->server, "member.ban", 0, caller, body.Pubkey, ReasonDetails(body.Reason, true));
  global::ReplyOK(c);
}

void Room::ExtMemberUnban(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string caller = env_.caller_pubkey(c, h);
  if (caller.empty()) return internal::Refuse(c);
  UnbanBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::string server(c.Param("serverId"));
  if (!env_.member_manages_members(h, caller, server)) return internal::Refuse(c);
  if (auto err = UnbanCore(server, body.Pubkey, 0, caller)) {
    if (err.Is(kBanNotFound)) return internal::NotFound(c);
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to unban member", err);
  }
  global::ReplyOK(c);
}

void Room::ExtMemberBans(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string caller = env_.caller_pubkey(c, h);
  const std::string server(c.Param("serverId"));
  if (caller.empty() || !env_.member_manages_members(h, caller, server)) return internal::Refuse(c);
  auto list = BansFor(h, server, ParseBanListFilter(c.Query("limit"), c.Query("before")));
  if (!list.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list bans", list.error());
  global::ReplyOK(c, *list);
}

void Room::ExtMemberTimeout(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string caller = env_.caller_pubkey(c, h);
  if (caller.empty()) return internal::Refuse(c);
  TimeoutBody body;
  if (!global::ReadJSON(c, body)) return;
  auto t = CheckExtTarget(env_, c, h, caller, body.Pubkey,
                          body.DurationSeconds >= 0 && body.DurationSeconds <= kMaxTimeoutSeconds);
  if (!t) return;
  if (auto err = SetTimeoutUntil(t->server, t->target.ID, body.DurationSeconds)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to set timeout", err);
  }
  AuditValue(store_, t->server, "member.timeout_set", "member.timeout_cleared", "durationSeconds", body.DurationSeconds,
             0, caller, body.Pubkey);
  global::ReplyOK(c);
}

void Room::ExtMemberSlowMode(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string caller = env_.caller_pubkey(c, h);
  if (caller.empty()) return internal::Refuse(c);
  SlowModeBody body;
  if (!global::ReadJSON(c, body)) return;
  auto t = CheckExtTarget(env_, c, h, caller, body.Pubkey, body.Seconds >= 0 && body.Seconds <= kMaxSlowModeSeconds);
  if (!t) return;
  if (auto err = SetSlowModeSeconds(t->server, t->target.ID, body.Seconds)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to set slow mode", err);
  }
  AuditValue(store_, t->server, "member.slowmode_set", "member.slowmode_cleared", "seconds", body.Seconds, 0, caller,
             body.Pubkey);
  global::ReplyOK(c);
}

void Room::ExtMemberAuditLog(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server_id(c.Param("serverId"));
  const std::string caller = env_.caller_pubkey(c, h);
  if (caller.empty() || !env_.member_reads_audit_log(h, caller, server_id)) return internal::Refuse(c);
  auto page = AuditLogRows(h, server_id,
                           ParseAuditFilter(c.Query("limit"), c.Query("q"), c.Query("actions"), c.Query("before")));
  if (!page.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list audit log", page.error());
  global::ReplyOK(c, *page);
}

// ---- The tables.

std::span<const web::Route<Room>> Room::Routes() {
  static constexpr web::Route<Room> kRoutes[] = {
      {"POST", "/servers/{serverId:string}/members/kick", &Room::KickMember},
      {"POST", "/servers/{serverId:string}/members/kick-batch", &Room::KickMembersBatch},
      {"POST", "/servers/{serverId:string}/members/ban", &Room::BanMember},
      {"POST", "/servers/{serverId:string}/members/timeout", &Room::TimeoutMember},
      {"POST", "/servers/{serverId:string}/members/slowmode", &Room::SetMemberSlowMode},
      {"GET", "/servers/{serverId:string}/bans", &Room::ListBans},
      {"POST", "/servers/{serverId:string}/bans/unban", &Room::UnbanMember},
      {"GET", "/servers/{serverId:string}/audit-log", &Room::GetAuditLog},
  };
  return kRoutes;
}

std::span<const externalapi::Endpoint<Room>> Room::MemberEndpoints() {
  static constexpr externalapi::Endpoint<Room> kMember[] = {
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/timeout",
       .scope = "chat.member.write",
       .description = "Set or clear a moderation timeout on a member (moderator action, runs on this host)",
       .handler = &Room::ExtMemberTimeout},
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/slowmode",
       .scope = "chat.member.write",
       .description = "Set or clear member slow mode (moderator action, runs on this host)",
       .handler = &Room::ExtMemberSlowMode},
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/ban",
       .scope = "chat.member.write",
       .description = "Ban a member (kick + server blocklist; moderator action, runs on this host)",
       .handler = &Room::ExtMemberBan},
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/kick",
       .scope = "chat.member.write",
       .description = "Kick a member (moderator action, runs on this host)",
       .handler = &Room::ExtMemberKick},
  };
  return kMember;
}

std::span<const externalapi::Endpoint<Room>> Room::MemberListEndpoints() {
  static constexpr externalapi::Endpoint<Room> kMember[] = {
      {.method = "GET",
       .path = "/member/servers/{serverId:string}/bans",
       .scope = "chat.member.read",
       .description = "List the server's banned pubkeys (moderator view)",
       .handler = &Room::ExtMemberBans},
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/bans/unban",
       .scope = "chat.member.write",
       .description = "Lift a ban so the pubkey can join again (moderator action, runs on this host)",
       .handler = &Room::ExtMemberUnban},
      {.method = "GET",
       .path = "/member/servers/{serverId:string}/audit-log",
       .scope = "chat.member.read",
       .description = "Moderation audit trail (keyset-paginated; q/actions/limit/before filters)",
       .handler = &Room::ExtMemberAuditLog},
  };
  return kMember;
}

}  // namespace chat::moderation
