// The roles room in the chat app: what it needs of the rest of the app (the
// identities, the membership check, the structure and roster broadcasts,
// the channel keys, the hook events, the media quota, the settings
// catalogue, the content rules, the calls and the pushes), given as
// functions over the app's own.
#include "apps/chat/channels.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/hooks/room.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/internal/push.hpp"
#include "apps/chat/member_api.hpp"
#include "apps/chat/members.hpp"
#include "apps/chat/roles/room.hpp"
#include "apps/chat/server_settings.hpp"
#include "apps/chat/settings.hpp"

namespace chat {

void ChatApp::StartRoles() {
  roles::Env env{
      .identity_pubkey = [](const db::DB& h, std::uint64_t uid) { return IdentityPubkeyFor(h, uid); },
      .caller_pubkey = [](web::Ctx& c, const db::DB& h) { return MemberPubkeyFromExtAPI(c, h); },
      .require_server_member = [](const db::DB& h, web::Ctx& c,
                                  std::string_view server) { return RequireServerMember(h, c, server); },
      .is_live_member = [](const db::DB& h, std::string_view server,
                           std::string_view pubkey) { return IsLiveMember(h, server, pubkey); },
      .broadcast_change = [this](web::Ctx& c, roles::Broadcast kind) -> std::shared_ptr<void> {
        return std::make_shared<StructureBroadcast>(
            *this, c, kind == roles::Broadcast::kRoster ? StructureBroadcast::kRoster : StructureBroadcast::kStructure);
      },
      .reconcile_channel_keys = [this](const std::string& server, const std::string& channel) {
        InBackground([this, server, channel] { ReconcileChannelKeys(server, channel); });
      },
      .role_changed = [this](const std::string& server, const std::string& pubkey, const ChatRole& role,
                             bool assigned) {
        if (hooks_) hooks_->RaiseRoleChange(server, pubkey, role, assigned);
      },
      .dispatch_hook = [this](const std::string& server, const std::string& event, userscripts::Map payload) {
        DispatchHook(server, event, std::move(payload));
      },
      .instance_media_quota_mb = [this] {
        conf::Config* cfg = cfg_.load();
        return cfg ? cfg->Get(0, kMediaQuotaPerDayMb) : kMediaQuotaPerDayMb.fallback;
      },
      .settings_rows = [](const db::DB& h, std::string_view server) { return ServerSettingsRows(h, server); },
      .save_setting = [](const db::DB& h, std::string_view server, std::string_view key, const json::Value& value,
                         std::string_view type) -> global::Result<roles::SettingSave> {
        auto saved = SaveServerSettingCore(h, server, key, value, type);
        if (!saved.ok()) return saved.error();
        return roles::SettingSave{.rows = std::move(saved->rows),
                                  .unknown = saved->unknown,
                                  .refusal = std::move(saved->refusal),
                                  .calls_switched_off = saved->calls_switched_off};
      },
      .drop_content_rules = [this](const std::string& server) { content_rules_.Drop(server); },
      .end_server_calls = [this](const std::string& server) { calls_->Core().EndServerCalls(server); },
      .push_to_members = [](const db::DB& h, const std::string& server, const char* event) {
        internal::Push(internal::HostMemberUserIDs(h, server), event);
      },
  };
  roles_ = std::make_unique<roles::Room>(store_, std::move(env));
}

}  // namespace chat
