// Per-server switches of a member: whether members of that server may open
// DMs with it and send it friend requests. "null" follows the member's
// default. The host of the server keeps the deciding row; a member of a
// joined server sends its choice to the host, and the host's roster brings
// it back.
#include <optional>

#include "apps/chat/dm/room.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/relay/frames.hpp"
#include "apps/chat/relay/host.hpp"
#include "externalapi/caller.hpp"
#include "global/readjson.hpp"

namespace chat::dm {
namespace {

using internal::Log;

struct SetOverrideBody {
  json::Raw Override;
  static void Describe(rec::Record<SetOverrideBody>& r) {
    r.Name("chat.setOverrideRequest");
    r.Field("Override", &SetOverrideBody::Override).Json("override");
  }
};

struct OverrideAnswer {
  std::optional<bool> Override;
  static void Describe(rec::Record<OverrideAnswer>& r) {
    r.Name("chat.overrideAnswer");
    r.Field("Override", &OverrideAnswer::Override).Json("override");
  }
};

// The column of each switch: the only texts that reach the statement.
const char* OverrideColumn(MemberSwitch which) {
  return which == MemberSwitch::kDM ? "dm_override" : "friend_req_override";
}

const char* OverrideFrame(MemberSwitch which) {
  return which == MemberSwitch::kDM ? "dm_override_set" : "friend_req_override_set";
}

// true, false or null; anything else is no value at all.
std::optional<std::optional<bool>> ParseOverride(const json::Value& v) {
  if (v.is_null()) return std::optional<bool>{};
  if (v.is_boolean()) return std::optional<bool>{v.get<bool>()};
  return std::nullopt;
}

}  // namespace

global::Error Room::SetMemberOverrideCore(MemberSwitch which, const std::string& server, const std::string& pubkey,
                                          std::optional<bool> value) {
  auto n = store_.Exec(std::string("UPDATE chat_members SET ") + OverrideColumn(which) +
                           " = ? WHERE server_id = ? AND pubkey = ?",
                       {value, server, pubkey});
  if (!n.ok()) return n.error();
  env_.profile_changed(server);
  return {};
}

void Room::SetMemberOverride(web::Ctx& c, MemberSwitch which) {
  SetOverrideBody body;
  if (!global::ReadJSON(c, body)) return;
  auto parsed = json::Parse(body.Override.text.empty() ? "null" : body.Override.text);
  std::optional<std::optional<bool>> value;
  if (parsed.ok()) value = ParseOverride(*parsed);
  if (!value) return c.SendJSON(global::FailBody(global::kCodeInvalidInput, std::string("override must be true, false or null")));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  const std::string me = env_.identity_pubkey(store_, uid);
  if (me.empty()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity");
  const std::string server(c.Param("serverId"));
  auto live = store_.Count<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, me});
  if (!live.ok() || *live == 0) return internal::NotFound(c);
  if (env_.server_remote(server)) {
    const json::Value f{{"type", OverrideFrame(which)},
                        {"serverId", server},
                        {"override", *value ? json::Value(**value) : json::Value(nullptr)}};
    if (!env_.send_to_host(server, uid, f)) {
      return c.SendJSON(global::FailBody(global::kCodeInvalidInput, std::string("Not connected to the chat server.")));
    }
    return global::ReplyOK(c, OverrideAnswer{*value});
  }
  if (auto err = SetMemberOverrideCore(which, server, me, *value)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal,
                             which == MemberSwitch::kDM ? "Failed to save DM override"
                                                        : "Failed to save friend-request override",
                             err);
  }
  global::ReplyOK(c, OverrideAnswer{*value});
}

void Room::SetDMOverride(web::Ctx& c) { SetMemberOverride(c, MemberSwitch::kDM); }

void Room::SetFriendReqOverride(web::Ctx& c) { SetMemberOverride(c, MemberSwitch::kFriendRequests); }

void Room::HandleOverrideSet(externalapi::WSConnection& conn, MemberSwitch which, const json::Value& f) {
  // The member is the connection's own identity, on a server hosted here
  // where it is a live member; anything else is refused.
  const std::string pubkey = RelayPubkey(conn);
  const std::string server = frame::Str(f, "serverId");
  auto value = f.contains("override") ? ParseOverride(f["override"]) : std::nullopt;
  auto live = store_.Count<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, pubkey});
  if (pubkey.empty() || !value || env_.server_remote(server) || !live.ok() || *live == 0) {
    (void)frame::WriteRelayMessage(&conn, frame::Error("override_invalid"));
    return;
  }
  if (auto err = SetMemberOverrideCore(which, server, pubkey, *value)) {
    Log().Errorf("%s %s: %v", OverrideFrame(which), server, err);
    (void)frame::WriteRelayMessage(&conn, frame::Error("override_failed"));
  }
}

}  // namespace chat::dm
