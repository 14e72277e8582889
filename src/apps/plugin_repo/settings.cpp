#include "apps/plugin_repo/settings.hpp"

#include <string>

namespace plugin_repo {
namespace {

conf::Setting Def(std::string_view key, const char* type, json::Value def, std::string label, bool per_user,
                  bool hidden) {
  conf::Setting s = conf::Define(std::string(key), type, std::move(def));
  s.Label = std::move(label);
  s.IsUserSpecific = per_user;
  s.HideFromSettingsUI = hidden;
  return s;
}

json::Value Column(const char* name, const char* label, const char* width, bool sortable = true) {
  return {{"name", name}, {"label", label}, {"width", width}, {"visible", true}, {"sortable", sortable}};
}

json::Value Columns(std::initializer_list<json::Value> cols) {
  return {{"columns", json::Value::array_t(cols.begin(), cols.end())}};
}

const json::Value kSupportedTypes = json::Value::array({"ntfy", "telegram", "email"});

conf::Setting Notification(std::string_view key, std::string label, json::Value placeholders, const char* title,
                           const char* message) {
  conf::Setting s = Def(key, conf::kTypeString, "{}", std::move(label), false, false);
  s.Category = "Notifications";
  s.GuiType = "notificationConfig";
  s.Options["supportedTypes"] = kSupportedTypes;
  s.Options["placeholders"] = std::move(placeholders);
  s.Options["notificationTemplates"] = {{"text", {{"title", title}, {"message", message}}}};
  return s;
}

json::Value Placeholder(const char* field, const char* description) {
  return {{"field", field}, {"description", description}};
}

}  // namespace

std::vector<conf::Setting> SettingDefinitions() {
  conf::Setting height = Def(kReleasesTopPanelHeight.name, conf::kTypeString, std::string(kReleasesTopPanelHeight.fallback),
                             "Plugins Top Panel Height", true, true);
  height.Description = "Height of the plugins panel in the plugins view.";

  conf::Setting submission = Notification(
      kSubmissionNotification.name, "Submission Notification",
      json::Value::array({Placeholder("{{.kind}}", "The submission kind (entry or release).")}),
      "New {{.kind}} submission pending review", "A new {{.kind}} submission has been created and is awaiting your review.");
  conf::Setting author = Notification(
      kAuthorKeyNotification.name, "Author Key Registration Notification",
      json::Value::array({Placeholder("{{.keyId}}", "The Ed25519 key ID of the registered signing key."),
                          Placeholder("{{.devName}}", "The name of the developer who registered the key."),
                          Placeholder("{{.repo}}", "The repository slug the key was registered to.")}),
      "New signing key registered by {{.devName}}", "Developer {{.devName}} registered signing key {{.keyId}} on repo {{.repo}}.");

  conf::Setting upload = Def(kUploadMaxFileSizeMB.name, conf::kTypeInt, kUploadMaxFileSizeMB.fallback,
                             "Max Upload Size (MB)", false, false);
  upload.Options["unit"] = "MB";
  upload.ValidationRules = {{.Rule = "min", .Value = 1, .Message = "The minimum is 1 MB."},
                            {.Rule = "max", .Value = 250, .Message = "The maximum is 250 MB."}};

  conf::Setting user_quota = Def(kStorageUserQuotaMB.name, conf::kTypeInt, kStorageUserQuotaMB.fallback,
                                 "Stored Files per User (MB)", false, false);
  user_quota.Options["unit"] = "MB";
  user_quota.ValidationRules = {{.Rule = "min", .Value = 1, .Message = "The minimum is 1 MB."}};
  conf::Setting total_quota = Def(kStorageTotalQuotaMB.name, conf::kTypeInt, kStorageTotalQuotaMB.fallback,
                                  "Stored Files in All (MB)", false, false);
  total_quota.Options["unit"] = "MB";
  total_quota.ValidationRules = {{.Rule = "min", .Value = 1, .Message = "The minimum is 1 MB."}};

  conf::Setting repos = Def(kReposTableConfig.name, conf::kTypeKeyVal,
                            Columns({Column("name", "Name", "200px"), Column("slug", "Slug", "200px"),
                                     Column("isPublic", "Visibility", "120px"),
                                     Column("description", "Description", "300px"),
                                     Column("createdAt", "Created", "170px")}),
                            "Repos Table Columns", true, true);
  conf::Setting plugins = Def(kPluginsTableConfig.name, conf::kTypeKeyVal,
                              Columns({Column("pluginId", "Plugin ID", "150px"), Column("name", "Name", "200px"),
                                       Column("author", "Author", "200px"), Column("appId", "App ID", "150px"),
                                       Column("category", "Category", "100px"), Column("version", "Version", "100px"),
                                       Column("repos", "Repos", "200px", false),
                                       Column("description", "Description", "250px")}),
                              "Plugins Table Columns", true, true);
  plugins.Version = 2;
  conf::Setting releases = Def(kReleasesTableConfig.name, conf::kTypeKeyVal,
                               Columns({Column("version", "Version", "120px"), Column("channel", "Channel", "100px"),
                                        Column("sha256", "SHA-256", "200px"), Column("fileSize", "Size", "100px"),
                                        Column("yanked", "Status", "100px"), Column("releaseDate", "Released", "170px"),
                                        Column("changelog", "Changelog", "300px")}),
                               "Releases Table Columns", true, true);
  conf::Setting developers = Def(kDevelopersTableConfig.name, conf::kTypeKeyVal,
                                 Columns({Column("name", "Name", "160px"), Column("email", "Email", "200px"),
                                          Column("repoName", "Repo", "150px"), Column("pluginCount", "Plugins", "80px"),
                                          Column("pendingCount", "Pending", "80px"),
                                          Column("authorKeyId", "Signing Key", "180px", false),
                                          Column("status", "Status", "100px"), Column("createdAt", "Created", "170px")}),
                                 "Developers Table Columns", true, true);
  conf::Setting keys = Def(kRepoKeys.name, conf::kTypeKeyVal, json::Value::object(), "Repo Signing Keys", false, true);
  keys.Encrypted = true;
  keys.Description = "Per-repository signing key pairs keyed by slug.";
  return {height, submission, author, upload, user_quota, total_quota, repos, plugins, releases, developers, keys};
}

}  // namespace plugin_repo
