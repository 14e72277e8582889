#pragma once
// The web client's door to the settings stores: the settings a user may
// see, the typed save of a batch of changed values with the caller's right
// to write global and admin-only settings checked per entry, and the
// administrator's upload and removal of the sign-in logo.
//
// Start-up calls `RegisterRoutes` on the signed-in /api group:
//
//   GET  /settings, /settings/{appId}         the visible settings
//   POST /settings, /settings/{appId}         save a list of entries
//   POST /settings/branding/logo              upload (allow-all roles)
//   POST /settings/branding/logo/remove       removal (allow-all roles)
//
// A save that stored at least one entry pushes "setting-changed" to every
// browser of the saving user. The logo file lives in
// <appdata.basedir>/app/branding/ under a random UUID name; the global
// setting "appearance.branding.logo" names it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "conf/setting.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "settings/keys.hpp"
#include "web/app.hpp"

namespace settings {

/// The failure every value of the wrong JSON kind wraps: "invalid setting
/// value type" (the save answers it with code 1009 "Invalid setting value
/// type").
extern const global::Error kInvalidValueType;

/// Mounts the six routes on `api` (see above).
global::Error RegisterRoutes(web::RouteGroup& api);

/// The settings `user_id` may see: those of the core ("app"), of the data
/// sources ("datasrc") and of the apps the registry has switched on for the
/// user; of those, every one for an allow-all caller, else only per-user
/// settings and those included in the user settings. With a non-empty
/// `app_id`, only that app ID's. Core settings come first.
std::vector<conf::Setting> VisibleSettings(std::uint64_t user_id, bool allow_all, std::string_view app_id = {});

/// Converts `value` by the declared `type` ("int": any JSON number, the
/// fraction cut off toward zero; "bool", "keyval" (an object), "string",
/// "strings" (an array of texts)) and stores it for `user_id` (0: the
/// global value) under `key` of the store of `app_id`. A value of another
/// kind, or a type outside these five, fails wrapping kInvalidValueType;
/// the store's own refusals (unknown key, type mismatch, a failed rule
/// wrapping conf::kInvalidValue) come back unchanged.
global::Error SaveSettingValue(std::uint64_t user_id, std::string_view key, const json::Value& value,
                               std::string_view type, std::string_view app_id);

}  // namespace settings
