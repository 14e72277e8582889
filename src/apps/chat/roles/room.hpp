#pragma once
// The roles room of the chat app: a server's roles (listed, made, renamed,
// deleted, reordered, given to and taken from members), the permission bits
// of its roles with the category and channel overrides, and its per-server
// settings, for the web client and through the member API's rows. The
// checks go to the permission engine (permissions.hpp) and the writes to
// the role store steps (store.hpp); what else the routes need of the app
// (the identities, the membership check, the structure and roster
// broadcasts, the channel keys, the hook events, the settings catalogue,
// the calls and the pushes) comes through the Env. The chat app makes the
// room once its store is open and mounts the room's tables where the rows
// stand in its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/records.hpp"
#include "conf/setting.hpp"
#include "db/db.hpp"
#include "externalapi/endpoints.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "userscripts/value.hpp"
#include "web/ctx.hpp"
#include "web/routes.hpp"

namespace chat::roles {

/// What the server's members and relay peers hear of a change once its
/// handler answered with success: the structure frame, or for a server
/// hosted here a fresh roster (who holds which role, and the structure
/// with it).
enum class Broadcast { kStructure, kRoster };

/// What a settings save came to: the rows after it, or why it was refused.
struct SettingSave {
  std::vector<conf::Setting> rows;
  /// The key is not in the catalogue or the type is not the definition's.
  bool unknown = false;
  /// The validator's sentence for a value it refused.
  std::string refusal;
  /// The save switched calls off: the server's running calls are to end.
  bool calls_switched_off = false;
};

/// What the room needs of the rest of the chat app. Each function that
/// takes a handle reads through it (the request's).
struct Env {
  /// The public key of the local user's chat identity; empty without one.
  std::function<std::string(const db::DB& h, std::uint64_t user)> identity_pubkey;
  /// The member pubkey the request's external API key names; empty without
  /// one.
  std::function<std::string(web::Ctx& c, const db::DB& h)> caller_pubkey;
  /// Whether the request's user is a live member of the server; answers
  /// the request when not.
  std::function<bool(const db::DB& h, web::Ctx& c, std::string_view server)> require_server_member;
  /// Whether `pubkey` is a live member of the server.
  std::function<bool(const db::DB& h, std::string_view server, std::string_view pubkey)> is_live_member;
  /// Held for the length of a handler that changes the path's server: when
  /// it ends and the handler answered with success, the change is
  /// broadcast as `kind` says.
  std::function<std::shared_ptr<void>(web::Ctx& c, Broadcast kind)> broadcast_change;
  /// In the background: re-keys each channel of the server (only `channel`
  /// when given) that some live member may not view.
  std::function<void(const std::string& server, const std::string& channel)> reconcile_channel_keys;
  /// The hook events of a role given to (`assigned`) or taken from the
  /// member `pubkey`.
  std::function<void(const std::string& server, const std::string& pubkey, const ChatRole& role, bool assigned)>
      role_changed;
  /// Raises `event` for the server's hook scripts; returns at once.
  std::function<void(const std::string& server, const std::string& event, userscripts::Map payload)> dispatch_hook;
  /// The instance's daily media quota per member, in megabytes.
  std::function<std::int64_t()> instance_media_quota_mb;
  /// Every settings definition with the server's stored value, else its
  /// default.
  std::function<std::vector<conf::Setting>(const db::DB& h, std::string_view server)> settings_rows;
  /// Checks and stores one setting value; an error for a store failure
  /// only.
  std::function<global::Result<SettingSave>(const db::DB& h, std::string_view server, std::string_view key,
                                            const json::Value& value, std::string_view type)>
      save_setting;
  /// Forgets the server's content rules, so the next message is judged by
  /// the rules as stored.
  std::function<void(const std::string& server)> drop_content_rules;
  /// Ends the server's running calls.
  std::function<void(const std::string& server)> end_server_calls;
  /// Pushes `event` without data to the local users who are live members of
  /// the server.
  std::function<void(const db::DB& h, const std::string& server, const char* event)> push_to_members;
};

class Room {
 public:
  Room(db::DB store, Env env);

  /// The permission and role routes, in their order.
  static std::span<const web::Route<Room>> Routes();
  /// The settings routes, which stand among the app's server routes, in
  /// their order.
  static std::span<const web::Route<Room>> SettingsRoutes();
  /// The member API rows of the roles, in their order.
  static std::span<const externalapi::Endpoint<Room>> MemberEndpoints();
  /// The member API rows of the settings, which stand after the app's
  /// invite rows, in their order.
  static std::span<const externalapi::Endpoint<Room>> MemberSettingsEndpoints();

  // Roles and permissions (role_handlers.cpp).
  void ListPermissions(web::Ctx& c);
  void UpdateRolePermissions(web::Ctx& c);
  void SaveOverride(web::Ctx& c);
  void DeleteOverride(web::Ctx& c);
  void ListRoles(web::Ctx& c);
  void CreateRole(web::Ctx& c);
  void UpdateRole(web::Ctx& c);
  void DeleteRole(web::Ctx& c);
  void ReorderRoles(web::Ctx& c);
  void AssignRole(web::Ctx& c);
  void RevokeRole(web::Ctx& c);
  void ExtMemberRoles(web::Ctx& c);
  void ExtMemberAssignRole(web::Ctx& c);
  void ExtMemberRevokeRole(web::Ctx& c);
  // Per-server settings (setting_handlers.cpp).
  void ListServerSettings(web::Ctx& c);
  void SaveServerSetting(web::Ctx& c);
  void ExtMemberServerSettings(web::Ctx& c);
  void ExtMemberSaveServerSetting(web::Ctx& c);

 private:
  db::DB store_;
  Env env_;
  // Creating, reordering and deleting custom roles.
  std::mutex role_mu_;
};

}  // namespace chat::roles
