#pragma once
// The moderation room of the chat app: kicking (one member or a batch),
// banning, unbanning and listing the bans, timeouts and slow mode, and the
// audit log, for the web client and through the member API's rows that a
// moderator's instance calls on the host. On a server hosted here the
// routes act on the store; on a joined server they check the moderator's
// bit and second factor here and hand the request to the host, whose answer
// comes back unchanged. The chat app makes the room once its store is open,
// gives it what it needs of the rest of the app in an Env and mounts the
// room's tables where the rows stand in its own; the system bot's
// moderation goes through the same cores (RemoveMemberCore and the rest).
//
// What travels to other instances (the relay frames that end a member's
// session, the new channel keys, the roster and profile broadcasts, the
// forwarded requests) stays with the app; the room reaches it through the
// Env.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/key_rotation_notice.hpp"
#include "apps/chat/records.hpp"
#include "db/db.hpp"
#include "externalapi/endpoints.hpp"
#include "global/error.hpp"
#include "userscripts/value.hpp"
#include "web/ctx.hpp"
#include "web/routes.hpp"

namespace chat::moderation {

/// What the room needs of the rest of the chat app. Each function that
/// takes a handle reads through it (the request's).
struct Env {
  /// Whether a local user may manage the server's members, and read its
  /// audit log (server-level rights).
  std::function<bool(const db::DB& h, std::uint64_t user_id, std::string_view server)> user_manages_members;
  std::function<bool(const db::DB& h, std::uint64_t user_id, std::string_view server)> user_reads_audit_log;
  /// The same rights of the member `pubkey`.
  std::function<bool(const db::DB& h, std::string_view pubkey, std::string_view server)> member_manages_members;
  std::function<bool(const db::DB& h, std::string_view pubkey, std::string_view server)> member_reads_audit_log;
  /// Whether the member row `actor` stands above the member row `target` in
  /// the server's role hierarchy.
  std::function<bool(const db::DB& h, const std::string& server, std::uint64_t actor, std::uint64_t target)>
      outranks;
  /// The role of the server's owners.
  std::function<std::string(std::string_view server)> owner_role_id;
  /// Whether the member is the server's built-in system bot, which no
  /// moderator acts on.
  std::function<bool(const db::DB& h, const ChatMember& m)> is_system_bot;
  /// The public key of the user's chat identity; an error when it cannot be
  /// loaded.
  std::function<global::Result<std::string>(const db::DB& h, std::uint64_t user_id)> identity_pubkey;
  /// The local user whose identity `pubkey` is; 0 for none.
  std::function<std::uint64_t(const db::DB& h, std::string_view pubkey)> user_for_pubkey;
  /// The member pubkey the request's external API key names; empty without
  /// one.
  std::function<std::string(web::Ctx& c, const db::DB& h)> caller_pubkey;
  /// Whether the server is a mirror of one hosted elsewhere.
  std::function<bool(const db::DB& h, const std::string& server)> hosted_elsewhere;
  /// One signed POST of `body` to `path` at the host of the joined server
  /// for the user, the request parked meanwhile; answers `c` with the host's
  /// answer or with `failure`.
  std::function<void(web::Ctx& c, const db::DB& h, const std::string& server, std::uint64_t user,
                     const std::string& path, const std::string& body, const char* failure)>
      post_to_host;
  /// The same for a signed GET of `path` (query included).
  std::function<void(web::Ctx& c, const db::DB& h, const std::string& server, std::uint64_t user,
                     const std::string& path, const char* failure)>
      get_from_host;
  /// One forwarded kick per target, under one bound for the batch; answers
  /// `c` with what the host said to each.
  std::function<void(web::Ctx& c, const db::DB& h, const std::string& server, std::uint64_t user,
                     const std::vector<std::string>& targets, const std::string& reason)>
      kick_batch_on_host;
  /// Gives each channel of the server a new key, on `tx` (the removal's
  /// transaction), sealed for the live members outside `excluded`, and adds
  /// what each of them is to hear to `notices`.
  std::function<global::Error(const db::DB& tx, const std::string& server, const std::vector<std::string>& excluded,
                              std::vector<KeyRotationNotice>& notices)>
      rotate_channel_keys;
  /// Sends the notices of a rotation that has committed.
  std::function<void(const std::string& server, const std::vector<KeyRotationNotice>& notices)> send_key_rotations;
  /// After a removal: ends the member's relay session, calls and keys for
  /// `reason` ("kicked", "banned"), forgets its read markers and tells the
  /// server it went offline.
  std::function<void(const std::string& server, const std::string& pubkey, const std::string& reason)>
      member_removed;
  /// Tells the server's members that its roster, or a member's profile,
  /// changed.
  std::function<void(const std::string& server)> announce_member_left;
  std::function<void(const std::string& server)> announce_profile_changed;
  /// Pushes `event` without data to the local users who are live members of
  /// the server.
  std::function<void(const std::string& server, const char* event)> push_to_members;
  /// Raises `event` for the server's hook scripts; returns at once.
  std::function<void(const std::string& server, const std::string& event, userscripts::Map payload)> dispatch_hook;
};

class Room {
 public:
  Room(db::DB store, Env env);

  /// The session routes, below the app's group, in their order.
  static std::span<const web::Route<Room>> Routes();
  /// The member API rows of the moderator's acts on a member (timeout, slow
  /// mode, ban, kick), in their order.
  static std::span<const externalapi::Endpoint<Room>> MemberEndpoints();
  /// The member API rows of the ban list, the unban and the audit log, which
  /// stand further down the app's table, in their order.
  static std::span<const externalapi::Endpoint<Room>> MemberListEndpoints();

  /// The body a kick is forwarded to the host with.
  static std::string ForwardedKickBody(const std::string& pubkey, const std::string& reason);

  /// Ends a live membership as a kick (no ban) or a ban, with new channel
  /// keys and the ban row in one transaction; the session ends after it.
  /// The system bot is refused.
  global::Error RemoveMemberCore(const std::string& server, const std::optional<ChatBan>& ban, const ChatMember& m);
  /// The ban row of `m` by the actor (user 0 for a member key or a bot).
  ChatBan NewBan(const std::string& server, std::uint64_t actor_user, const std::string& actor_pubkey,
                 const std::string& reason, const ChatMember& m) const;
  /// Sets the member's timeout to end `seconds` from now (0 clears it), or
  /// its slow-mode interval; the system bot is refused.
  global::Error SetTimeoutUntil(const std::string& server, std::uint64_t member_id, std::int64_t seconds);
  global::Error SetSlowModeSeconds(const std::string& server, std::uint64_t member_id, std::int64_t seconds);

  void KickMember(web::Ctx& c);
  void KickMembersBatch(web::Ctx& c);
  void BanMember(web::Ctx& c);
  void TimeoutMember(web::Ctx& c);
  void SetMemberSlowMode(web::Ctx& c);
  void ListBans(web::Ctx& c);
  void UnbanMember(web::Ctx& c);
  void GetAuditLog(web::Ctx& c);
  void ExtMemberTimeout(web::Ctx& c);
  void ExtMemberSlowMode(web::Ctx& c);
  void ExtMemberBan(web::Ctx& c);
  void ExtMemberKick(web::Ctx& c);
  void ExtMemberBans(web::Ctx& c);
  void ExtMemberUnban(web::Ctx& c);
  void ExtMemberAuditLog(web::Ctx& c);

 private:
  global::Error UnbanCore(const std::string& server, const std::string& pubkey, std::uint64_t actor_user,
                          const std::string& actor_pubkey);
  void PushBansUpdated(const std::string& server);
  // One forwarded POST of a moderation body to the host of a joined server.
  void ForwardToHost(web::Ctx& c, const db::DB& h, const std::string& server, std::uint64_t uid,
                     const std::string& op, const std::string& body, const char* failure);

  db::DB store_;
  Env env_;
};

}  // namespace chat::moderation
