// The per-server settings routes: the web client's and the member API's.
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/roles/room.hpp"
#include "externalapi/caller.hpp"
#include "global/readjson.hpp"

namespace chat::roles {
namespace {

using internal::Log;

struct SaveSettingBody {
  std::string Key;
  json::Value Value;
  std::string Type;
  static void Describe(rec::Record<SaveSettingBody>& r) {
    r.Field("Key", &SaveSettingBody::Key).Json("key").Rules("required");
    r.Field("Value", &SaveSettingBody::Value).Json("value");
    r.Field("Type", &SaveSettingBody::Type).Json("type").Rules("required");
  }
};

void Save(web::Ctx& c, const db::DB& h, const Env& env, const std::string& server, const SaveSettingBody& body) {
  auto saved = env.save_setting(h, server, body.Key, body.Value, body.Type);
  // Whatever was saved, the next message is judged by the rules as stored.
  env.drop_content_rules(server);
  if (!saved.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save setting", saved.error());
  if (saved->unknown) return internal::Refuse(c);
  if (!saved->refusal.empty()) return c.SendJSON(global::FailBody(0, saved->refusal));
  if (saved->calls_switched_off) env.end_server_calls(server);
  env.push_to_members(h, server, "chat-server-updated");
  // Here: the roster frame to the relay peers, which carries callsEnabled.
  global::ReplyOK(c, saved->rows);
}

const std::string kNeedsManageServer = "You need the Manage Server permission to change server settings.";

}  // namespace

void Room::ListServerSettings(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::string pubkey = env_.identity_pubkey(h, externalapi::CallerUserID(c));
  if (!env_.is_live_member(h, server, pubkey)) return internal::Refuse(c);
  global::ReplyOK(c, env_.settings_rows(h, server));
}

void Room::SaveServerSetting(web::Ctx& c) {
  const auto broadcast = env_.broadcast_change(c, Broadcast::kRoster);
  SaveSettingBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if ((UserPermissionBits(h, externalapi::CallerUserID(c), server, "") & perm::kManageServer) == 0) {
    return c.SendJSON(global::FailBody(0, kNeedsManageServer));
  }
  Save(c, h, env_, server, body);
}

void Room::ExtMemberServerSettings(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::string caller = env_.caller_pubkey(c, h);
  if (caller.empty() || !PubkeyHasPerm(h, caller, server, "", perm::kViewChannel)) return internal::Refuse(c);
  global::ReplyOK(c, env_.settings_rows(h, server));
}

void Room::ExtMemberSaveServerSetting(web::Ctx& c) {
  const auto broadcast = env_.broadcast_change(c, Broadcast::kRoster);
  const db::DB h = store_.WithContext(c.Context());
  const std::string caller = env_.caller_pubkey(c, h);
  if (caller.empty()) return internal::Refuse(c);
  SaveSettingBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::string server(c.Param("serverId"));
  if (!PubkeyHasPerm(h, caller, server, "", perm::kManageServer)) return c.SendJSON(global::FailBody(0, kNeedsManageServer));
  Save(c, h, env_, server, body);
}

}  // namespace chat::roles
