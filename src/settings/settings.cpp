#include "settings/settings.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>

#include "accessctl/access.hpp"
#include "appcore/keys.hpp"
#include "appcore/registry.hpp"
#include "conf/config.hpp"
#include "db/storage_full.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "global/rec.hpp"
#include "global/validate.hpp"
#include "session/session.hpp"
#include "settings/internal/handlers.hpp"
#include "settings/internal/log.hpp"
#include "web/routes.hpp"
#include "ws/ws.hpp"

namespace settings {

const global::Error kInvalidValueType = global::Error::New("invalid setting value type");

namespace {

using global::Errorf;

// One entry of a save request.
struct SettingData {
  std::string Key;
  json::Value Value;
  std::string Type;
  std::string AppID;
  std::string Scope;

  static void Describe(rec::Record<SettingData>& r) {
    r.Name("settings.settingData");
    r.Field("Key", &SettingData::Key).Json("key").Rules("required");
    r.Field("Value", &SettingData::Value).Json("value");
    r.Field("Type", &SettingData::Type).Json("type").Rules("required");
    r.Field("AppID", &SettingData::AppID).Json("appId").Rules("required");
    r.Field("Scope", &SettingData::Scope).Json("scope").Rules("omitempty,oneof=user global");
  }
};

// What the browsers of the saving user are told per stored entry.
struct ChangedSetting {
  std::string AppID;
  std::string Type;
  std::string Key;

  static void Describe(rec::Record<ChangedSetting>& r) {
    r.Name("settings.changedSetting");
    r.Field("AppID", &ChangedSetting::AppID).Json("appId");
    r.Field("Type", &ChangedSetting::Type).Json("type");
    r.Field("Key", &ChangedSetting::Key).Json("key");
  }
};

// The app IDs whose settings everybody sees, enabled or not.
bool AlwaysShown(std::string_view app_id) { return app_id == conf::kCoreAppID || app_id == "datasrc"; }

// A JSON number as an integer, the fraction cut off toward zero; nothing
// for a number no 64-bit integer holds.
std::optional<std::int64_t> TruncatedInt(const json::Value& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (!v.is_number_float()) return std::nullopt;
  const double t = std::trunc(v.get<double>());
  // 2^63 itself is out of range; every double below it converts exactly.
  if (!std::isfinite(t) || t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

void Save(web::Ctx& c) {
  const std::string path_app(c.Param("appId"));
  std::vector<SettingData> entries;
  if (auto err = rec::FromJSON(c.Body(), entries); err) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Failed to parse request data", err);
    return;
  }
  for (const auto& e : entries) {
    if (auto failures = global::Validator::Shared().Struct(e); !failures.empty()) {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Validation failed", global::FailuresError(failures));
      return;
    }
  }
  const std::uint64_t user_id = session::GetUserID(c);
  const bool allow_all = internal::CallerIsAllowAll(c);

  std::vector<ChangedSetting> changed;
  for (const auto& e : entries) {
    std::string_view key = e.Key;
    if (key.size() > e.AppID.size() && key.starts_with(e.AppID) && key[e.AppID.size()] == '.') {
      key.remove_prefix(e.AppID.size() + 1);
    }
    const std::uint64_t target = e.Scope == "global" ? 0 : user_id;
    // An app ID that has no store has no settings; looking it up makes none.
    conf::Config* found = conf::Find(e.AppID);
    if (found == nullptr) {
      global::ReplyFail(c, Log(), global::kCodeInternal, global::Sprintf("Failed to set setting %s", key),
                        Errorf("unknown setting: %s", key));
      return;
    }
    conf::Config& store = *found;
    if (store.WriteTargetsGlobal(user_id, key, e.Scope) && !allow_all) {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Admin role required to modify global settings.",
                        Errorf("non-admin role attempted to write global setting %s", key));
      return;
    }
    if (store.RequiresAdminWrite(key) && !allow_all) {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Admin role required to modify this setting.",
                        Errorf("non-admin role attempted to write admin-gated setting %s", key));
      return;
    }
    if (auto err = SaveSettingValue(target, key, e.Value, e.Type, e.AppID); err) {
      if (err.Is(kInvalidValueType)) {
        // Names the setting: a batch of many must say which one was refused.
        std::string said = err.Text();
        if (!said.empty()) said[0] = 'I';
        global::ReplyFail(c, Log(), global::kCodeInvalidInput, said, err);
      } else if (err.Is(conf::kInvalidValue)) {
        global::ReplyFail(c, Log(), global::kCodeInvalidInput, err.Text(), err);
      } else if (err.Is(db::kStorageFull)) {
        global::ReplyFail(c, Log(), global::kCodeInternal,
                          global::Sprintf("Failed to set setting %s: the server's storage is full, nothing was saved",
                                          key),
                          err);
      } else {
        global::ReplyFail(c, Log(), global::kCodeInternal, global::Sprintf("Failed to set setting %s", key), err);
      }
      return;
    }
    changed.push_back({.AppID = e.AppID, .Type = e.Type, .Key = std::string(key)});
  }
  if (!changed.empty()) {
    // The data keeps its declared key order: appId, type, key.
    auto sent = ws::UserMsg{.UserIDs = {user_id}, .Event = "setting-changed", .RawData = json::Raw{rec::ToJSON(changed)}}
                    .Send();
    if (sent) global::NewExtError(global::kCodeInternal, sent).LogTo(Log());
  }
  internal::ReplyVisible(c, path_app);
}

void List(web::Ctx& c) { internal::ReplyVisible(c, c.Param("appId")); }

}  // namespace

std::vector<conf::Setting> VisibleSettings(std::uint64_t user_id, bool allow_all, std::string_view app_id) {
  apps::Registry* registry = apps::Get();
  std::unordered_map<std::string, bool> enabled;
  auto app_enabled = [&](const std::string& id) {
    auto it = enabled.find(id);
    if (it != enabled.end()) return it->second;
    // An app ID the registry does not know counts as switched off.
    const bool on = registry != nullptr && registry->GetEnabled(id, user_id) != nullptr;
    enabled.emplace(id, on);
    return on;
  };
  std::vector<conf::Setting> out;
  for (auto& s : conf::GetAll(user_id)) {
    if (!app_id.empty() && s.AppID != app_id) continue;
    if (!AlwaysShown(s.AppID) && !app_enabled(s.AppID)) continue;
    if (!allow_all && !s.IsUserSpecific && !s.IncludeInUserSettings) continue;
    out.push_back(std::move(s));
  }
  return out;
}

global::Error SaveSettingValue(std::uint64_t user_id, std::string_view key, const json::Value& value,
                               std::string_view type, std::string_view app_id) {
  conf::Config* found = conf::Find(app_id);
  if (found == nullptr) return Errorf("unknown setting: %s", key);
  conf::Config& store = *found;
  if (type == conf::kTypeInt) {
    auto n = TruncatedInt(value);
    if (!n) return Errorf("%w for int setting %s", kInvalidValueType, key);
    return store.SetInt(user_id, key, *n);
  }
  if (type == conf::kTypeBool) {
    if (!value.is_boolean()) return Errorf("%w for bool setting %s", kInvalidValueType, key);
    return store.SetBool(user_id, key, value.get<bool>());
  }
  if (type == conf::kTypeKeyVal) {
    if (!value.is_object()) return Errorf("%w for keyval setting %s", kInvalidValueType, key);
    return store.SetKeyVal(user_id, key, value);
  }
  if (type == conf::kTypeString) {
    if (!value.is_string()) return Errorf("%w for string setting %s", kInvalidValueType, key);
    return store.SetString(user_id, key, value.get<std::string>());
  }
  if (type == conf::kTypeStrings) {
    if (!value.is_array()) return Errorf("%w for strings setting %s", kInvalidValueType, key);
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (const auto& v : value) {
      if (!v.is_string()) return Errorf("%w: non-string entry in strings setting %s", kInvalidValueType, key);
      texts.push_back(v.get<std::string>());
    }
    // New accounts get these apps: an ID no registered app has would be
    // skipped at every sign-up without a word.
    if (app_id == conf::kCoreAppID && key == apps::kRegistrationDefaultApps.name) {
      apps::Registry* registry = apps::Get();
      for (const auto& id : texts) {
        if (registry == nullptr || registry->Find(id) == nullptr) {
          return Errorf("%w for %q: %q is not an app of this server", conf::kInvalidValue, store.FullKey(key), id);
        }
      }
    }
    return store.SetStrings(user_id, key, std::move(texts));
  }
  return Errorf("%w: setting type %s is unsupported for setting %s", kInvalidValueType, type, key);
}

namespace {

constexpr web::Guard kLogoGuards[] = {internal::LogoSizeGuard};

constexpr web::Route<> kRoutes[] = {
    {"GET", "/settings", &List},
    {"GET", "/settings/{appId}", &List},
    {"POST", "/settings", &Save},
    {"POST", "/settings/{appId}", &Save},
    // The guard decides by the configured limit; the route's own cap only
    // bounds what a body without a declared length may bring.
    {"POST", "/settings/branding/logo", &internal::UploadLogo, {.max_body = web::kUploadBodyBytes}, kLogoGuards},
    {"POST", "/settings/branding/logo/remove", &internal::RemoveLogo},
};

}  // namespace

global::Error RegisterRoutes(web::RouteGroup& api) { return web::Mount(api, kRoutes); }

namespace internal {

bool CallerIsAllowAll(web::Ctx& c) { return accessctl::IsAllowAll(accessctl::CurrentRoleID(c)); }

void ReplyVisible(web::Ctx& c, std::string_view app_id) {
  global::ReplyOK(c, VisibleSettings(session::GetUserID(c), CallerIsAllowAll(c), app_id));
}

}  // namespace internal

}  // namespace settings
