// The per-server settings routes: the web client's and the member API's.
#include "apps/chat/chat.hpp"
#include "apps/chat/content_rules.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/push.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/member_api.hpp"
#include "apps/chat/members.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/server_settings.hpp"
#include "global/readjson.hpp"

namespace chat {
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

void Save(web::Ctx& c, const db::DB& h, ContentRuleCache& rules, Calls& calls, const std::string& server,
          const SaveSettingBody& body) {
  auto saved = SaveServerSettingCore(h, server, body.Key, body.Value, body.Type);
  // Whatever was saved, the next message is judged by the rules as stored.
  rules.Drop(server);
  if (!saved.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save setting", saved.error());
  if (saved->unknown) return internal::Refuse(c);
  if (!saved->refusal.empty()) return c.SendJSON(global::FailBody(0, saved->refusal));
  if (saved->calls_switched_off) calls.EndServerCalls(server);
  internal::Push(internal::HostMemberUserIDs(h, server), "chat-server-updated");
  // Here: the roster frame to the relay peers, which carries callsEnabled.
  global::ReplyOK(c, saved->rows);
}

const std::string kNeedsManageServer = "You need the Manage Server permission to change server settings.";

}  // namespace

void ChatApp::ListServerSettings(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if (!IsLiveMember(h, server, IdentityPubkeyFor(h, externalapi::CallerUserID(c)))) return internal::Refuse(c);
  global::ReplyOK(c, ServerSettingsRows(h, server));
}

void ChatApp::SaveServerSetting(web::Ctx& c) {
  StructureBroadcast broadcast(*this, c, StructureBroadcast::kRoster);
  SaveSettingBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if ((UserPermissionBits(h, externalapi::CallerUserID(c), server, "") & perm::kManageServer) == 0) {
    return c.SendJSON(global::FailBody(0, kNeedsManageServer));
  }
  Save(c, h, content_rules_, calls_->Core(), server, body);
}

void ChatApp::ExtMemberServerSettings(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::string caller = MemberPubkeyFromExtAPI(c, h);
  if (caller.empty() || !PubkeyHasPerm(h, caller, server, "", perm::kViewChannel)) return internal::Refuse(c);
  global::ReplyOK(c, ServerSettingsRows(h, server));
}

void ChatApp::ExtMemberSaveServerSetting(web::Ctx& c) {
  StructureBroadcast broadcast(*this, c, StructureBroadcast::kRoster);
  const db::DB h = store_.WithContext(c.Context());
  const std::string caller = MemberPubkeyFromExtAPI(c, h);
  if (caller.empty()) return internal::Refuse(c);
  SaveSettingBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::string server(c.Param("serverId"));
  if (!PubkeyHasPerm(h, caller, server, "", perm::kManageServer)) return c.SendJSON(global::FailBody(0, kNeedsManageServer));
  Save(c, h, content_rules_, calls_->Core(), server, body);
}

}  // namespace chat
