// Leaving a server: on a server hosted here the membership ends at once
// with new channel keys for those who stay; on a joined server the host is
// asked to run the same leave, and when it cannot be reached the leave is
// kept sealed and retried every five minutes until the host settles it.
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/key_rotation_notice.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/servers/pending_leaves.hpp"
#include "apps/chat/servers/room.hpp"
#include "enc/enc.hpp"
#include "externalapi/caller.hpp"
#include "global/format.hpp"
#include "global/json_valid.hpp"
#include "global/readjson.hpp"
#include "ws/ws.hpp"

namespace chat {

PendingLeaveOutcome ClassifyPendingLeaveAnswer(int status, std::string_view body) {
  if (status == 429 || status >= 500) return PendingLeaveOutcome::kKeep;
  if (status < 300) {
    const json::Value env = json::Value::parse(std::string(body), nullptr, false);
    if (!env.is_object() || !env.contains("result") || !env["result"].is_boolean()) return PendingLeaveOutcome::kKeep;
  }
  return PendingLeaveOutcome::kDrop;
}

}  // namespace chat

namespace chat::servers {
namespace {

using internal::Log;

constexpr const char* kOwnerCannotLeave = "The server owner cannot leave their own server.";
// The system bot belongs to its server for as long as the server exists.
const global::Error kSystemBotStays = global::Error::New("the system bot cannot leave its server");

struct NotTold {
  bool HostNotified = false;
  bool WillRetry = false;
  static void Describe(rec::Record<NotTold>& r) {
    r.Field("HostNotified", &NotTold::HostNotified).Json("hostNotified");
    r.Field("WillRetry", &NotTold::WillRetry).Json("willRetry");
  }
};

std::string LeavePath(const std::string& server) { return "/extapi/chat/v1/member/servers/" + server + "/leave"; }

}  // namespace

global::Error Room::LeaveCore(const std::string& server, const std::string& pubkey) {
  auto m = store_.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, pubkey});
  if (!m.ok()) return global::Errorf("load member: %w", m.error());
  if (env_.system_bot_protected(store_, server, *m)) return kSystemBotStays;
  std::vector<KeyRotationNotice> notices;
  auto err = store_.Transaction([&](const db::DB& tx) -> global::Error {
    auto n = tx.Exec("UPDATE chat_members SET removed_at = ? WHERE id = ? AND removed_at IS NULL",
                     {global::Time::Now().UTC(), m->ID});
    if (!n.ok()) return global::Errorf("soft-delete member: %w", n.error());
    if (*n == 0) return global::Errorf("soft-delete member: %w", global::errs::kNotFound);
    if (auto r = tx.Exec("DELETE FROM chat_member_roles WHERE member_id = ?", {m->ID}); !r.ok()) {
      return global::Errorf("remove role assignments: %w", r.error());
    }
    if (auto r = tx.Exec("DELETE FROM chat_member_profiles WHERE server_id = ? AND pubkey = ?", {server, pubkey});
        !r.ok()) {
      return global::Errorf("remove member profile: %w", r.error());
    }
    if (auto e = env_.rotate_keys_without(tx, server, pubkey, notices)) {
      return global::Errorf("rotate channel keys: %w", e);
    }
    return {};
  });
  if (err) return err;
  env_.send_key_rotations(server, notices);
  env_.teardown_member_access(server, pubkey, "left");
  if (auto n = env_.purge_reads(store_, server, pubkey); !n.ok()) {
    Log().Errorf("purge read markers of %s on %s: %v", pubkey, server, n.error());
  }
  env_.broadcast_presence_to_server(server, pubkey, false);
  env_.broadcast_member_left(server);
  env_.dispatch_hook(server, "member.left", {{"memberPubkey", pubkey}});
  // The bot's leave row comes last.
  env_.in_background([this, server, pubkey] { env_.join_leave_row(server, pubkey, false); });
  return {};
}

void Room::LeaveServer(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  const std::optional<std::string> keyed = env_.keyed_identity_pubkey(h, uid);
  if (!keyed) return internal::NotFound(c);
  const std::string pubkey = *keyed;
  auto row = h.First<ChatServer>("id = ?", {server});
  if (!row.ok()) return internal::NotFound(c);
  auto live = h.Count<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, pubkey});
  if (!live.ok() || *live == 0) return internal::NotFound(c);
  if (row->OwnerPubkey == pubkey) return global::ReplyFail(c, Log(), global::kCodeInvalidInput, kOwnerCannotLeave);
  if (!row->HostURL.empty()) return ForwardLeaveToHost(c, h, uid, pubkey, server);
  if (auto err = LeaveCore(server, pubkey)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to leave server", err);
  }
  (void)ws::UserMsg{.UserIDs = {uid}, .Event = "chat-member-left"}.Send();
  global::ReplyOK(c);
}

void Room::ExtMemberLeave(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string caller = env_.caller_pubkey(c, h);
  if (caller.empty()) return internal::Refuse(c);
  const std::string server(c.Param("serverId"));
  auto live = h.Count<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, caller});
  if (!live.ok() || *live == 0) return internal::Refuse(c);
  auto row = h.First<ChatServer>("id = ?", {server});
  if (!row.ok()) return internal::NotFound(c);
  if (row->OwnerPubkey == caller) return global::ReplyFail(c, Log(), global::kCodeInvalidInput, kOwnerCannotLeave);
  if (auto err = LeaveCore(server, caller)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to leave server", err);
  }
  global::ReplyOK(c);
}

void Room::ForwardLeaveToHost(web::Ctx& c, const db::DB& h, std::uint64_t uid, const std::string& pubkey,
                              const std::string& server) {
  auto creds = env_.host_login(h, server, uid);
  if (!creds.ok()) {
    Log().Warnf("Self-leave of %s for user %d: no usable relay credentials: %v", server, uid, creds.error());
    (void)env_.relays().StopAndWait(server, uid, std::chrono::seconds(5));
    LeavePeerCleanup(server, uid, pubkey);
    return global::ReplyOK(c, NotTold{false, false});
  }
  // Refused for a full share, the leave is kept and told later like one
  // the host did not take.
  auto r = env_.post_to_host_shared(uid, *creds, LeavePath(server));
  if (!r.ok()) {
    MarkLeavePending(server, uid, creds->key, creds->secret);
    (void)env_.relays().StopAndWait(server, uid, std::chrono::seconds(5));
    LeavePeerCleanup(server, uid, pubkey);
    return global::ReplyOK(c, NotTold{false, true});
  }
  const json::Value env = json::Value::parse(r->body, nullptr, false);
  if (env.is_object() && env.value("result", json::Value()) == json::Value(true)) LeavePeerCleanup(server, uid, pubkey);
  env_.pass_host_answer(c, *r, "Failed to leave server on host");
}

void Room::MarkLeavePending(const std::string& server, std::uint64_t uid, const std::string& key,
                            const std::string& secret) {
  auto sealed = enc::ForUser(uid)->Encrypt(key + "|" + secret);
  if (!sealed.ok()) return Log().Errorf("Pending leave %s/%d: encrypt credentials: %v", server, uid, sealed.error());
  const global::Time now = global::Time::Now();
  auto row = store_.First<ChatRelayCred>("server_id = ? AND user_id = ?", {server, uid});
  if (!row.ok()) {
    if (!row.error().Is(global::errs::kNotFound)) {
      return Log().Errorf("Pending leave %s/%d: load row: %v", server, uid, row.error());
    }
    ChatRelayCred fresh{.ServerID = server, .UserID = uid, .CredsEnc = *sealed, .LeavePending = true, .CreatedAt = now,
                        .UpdatedAt = now};
    if (auto err = store_.Insert(fresh)) Log().Errorf("Pending leave %s/%d: create row: %v", server, uid, err);
    return;
  }
  auto n = store_.Exec("UPDATE chat_relay_creds SET creds_enc = ?, leave_pending = ?, updated_at = ? WHERE id = ?",
                       {*sealed, true, now, row->ID});
  if (!n.ok()) Log().Errorf("Pending leave %s/%d: mark row: %v", server, uid, n.error());
}

void Room::SweepPendingLeaves() {
  auto rows = store_.Find<ChatRelayCred>("leave_pending = ?", {true});
  if (!rows.ok()) return Log().Errorf("Pending leave sweep: load rows: %v", rows.error());
  for (const ChatRelayCred& r : *rows) {
    if (env_.sweepers_stopped()) return;
    DeliverPendingLeave(r);
  }
}

void Room::DeliverPendingLeave(const ChatRelayCred& row) {
  const std::string& sid = row.ServerID;
  const std::uint64_t uid = row.UserID;
  // Only the row as this sweep read it: a join in the meantime rewrote it.
  auto settle = [&](bool drop) {
    auto n = drop ? store_.Exec("DELETE FROM chat_relay_creds WHERE id = ? AND leave_pending = ? AND creds_enc = ?",
                                {row.ID, true, row.CredsEnc})
                  : store_.Exec("UPDATE chat_relay_creds SET leave_pending = ? WHERE id = ? AND leave_pending = ? AND "
                                "creds_enc = ?",
                                {false, row.ID, true, row.CredsEnc});
    if (n.ok()) return;
    if (drop) return Log().Errorf("Pending leave %s/%d: drop row: %v", sid, uid, n.error());
    Log().Errorf("Pending leave %s/%d: clear marker: %v", sid, uid, n.error());
  };
  auto server = store_.First<ChatServer>("id = ?", {sid});
  if (!server.ok()) {
    if (server.error().Is(global::errs::kNotFound)) return settle(true);
    return Log().Errorf("Pending leave %s/%d: load server: %v", sid, uid, server.error());
  }
  if (server->HostURL.empty()) return settle(true);
  auto identity = store_.First<ChatIdentity>("user_id = ?", {uid});
  if (!identity.ok()) {
    if (identity.error().Is(global::errs::kNotFound)) return settle(false);
    return Log().Errorf("Pending leave %s/%d: load identity: %v", sid, uid, identity.error());
  }
  auto live = store_.Count<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL",
                                       {sid, identity->PublicKey});
  if (!live.ok()) return Log().Errorf("Pending leave %s/%d: count memberships: %v", sid, uid, live.error());
  if (*live > 0) return settle(false);
  auto creds = enc::ForUser(uid)->Decrypt(row.CredsEnc);
  if (!creds.ok()) {
    Log().Errorf("Pending leave %s/%d: decrypt credentials: %v", sid, uid, creds.error());
    return settle(true);
  }
  const std::size_t bar = creds->find('|');
  if (bar == std::string::npos || creds->find('|', bar + 1) != std::string::npos) {
    Log().Errorf("Pending leave %s/%d: malformed credentials", sid, uid);
    return settle(true);
  }
  const HostLogin login{server->HostURL, creds->substr(0, bar), creds->substr(bar + 1)};
  auto r = env_.post_to_host(login, LeavePath(sid));
  if (!r.ok()) return Log().Infof("Pending leave %s/%d: host still unreachable: %v", sid, uid, r.error());
  if (ClassifyPendingLeaveAnswer(r->status_code, r->body) == PendingLeaveOutcome::kKeep) {
    if (r->status_code == 429 || r->status_code >= 500) {
      return Log().Warnf("Pending leave %s/%d: host answered HTTP %d; retrying later", sid, uid, r->status_code);
    }
    return Log().Warnf("Pending leave %s/%d: non-envelope answer HTTP %d; retrying later", sid, uid, r->status_code);
  }
  Log().Infof("Pending leave %s/%d settled by host: HTTP %d", sid, uid, r->status_code);
  settle(true);
}

}  // namespace chat::servers
