// The core catalogue (app ID "app"): the core's own settings with their
// type, initial value, flags, rules and editor metadata, and the rows that
// the parts declare themselves (conf/rows.hpp), gathered in catalogue order.
// The core's keys are its own (conf/keys.hpp) and the program's
// (program/keys.hpp).

#include "conf/config.hpp"
#include "conf/defaults.hpp"
#include "conf/internal/log.hpp"
#include "conf/keys.hpp"
#include "conf/rows.hpp"
#include "edition/edition.hpp"
#include "global/logging.hpp"
#include "program/keys.hpp"

namespace conf {
namespace {

json::Value LogColumns() {
  struct Col {
    const char* name;
    const char* label;
    const char* width;
  };
  const Col cols[] = {{"id", "ID", "80px"},
                      {"app_id", "App ID", "150px"},
                      {"timestamp", "Time", "240px"},
                      {"level", "Level", "100px"},
                      {"message", "Message", "600px"}};
  json::Value list = json::Value::array();
  for (const auto& c : cols) {
    list.push_back({{"name", c.name}, {"label", c.label}, {"width", c.width}, {"visible", true}, {"sortable", false}});
  }
  return json::Value{{"columns", list}};
}

ValidationRule Min(std::int64_t v, std::string msg = "") { return Rows::Min(v, std::move(msg)); }
ValidationRule Max(std::int64_t v, std::string msg = "") { return Rows::Max(v, std::move(msg)); }
DependencyRule On(std::string_view key, std::string effect = "") { return Rows::On(key, std::move(effect)); }

json::Value Strings(std::vector<std::string> v) { return json::Value(std::move(v)); }
json::Value EmptyList() { return json::Value::array(); }
json::Value EmptyMap() { return json::Value::object(); }

// The core's own rows, then the parts'; the rows are taken in catalogue
// order by the caller.
void DeclareCatalogue(Rows& c) {
  const edition::Edition& ed = c.Edition();

  // State of the web client, all hidden.
  c.In(Section::kClientState, Rank::kClientPanels);
  c.Add("bottomPanel.height", kTypeString, "200px", "UH", "Bottom Panel Height");
  c.Add("bottomPanel.page", kTypeString, "backend-logs", "UH", "Bottom Panel Page");
  c.Add("bottomPanel.visible", kTypeBool, false, "UH", "Show Log Panel");
  c.Add("panels.tabLocations", kTypeKeyVal, EmptyMap(), "UH", "Panel Tab Locations");
  c.Add("chart.sync", kTypeKeyVal, EmptyMap(), "UH", "Chart Sync");
  c.Add("chart.general", kTypeKeyVal, EmptyMap(), "UH", "Chart Settings");
  c.Add("chart.hotkeys", kTypeKeyVal, EmptyMap(), "UH", "Chart Hotkeys");
  c.Add("chart.drawingTemplates", kTypeKeyVal, EmptyMap(), "UH", "Chart Drawing Templates");
  c.Add("chart.indicators", kTypeKeyVal, EmptyMap(), "UH", "Chart Indicators");
  c.Add("rightPanel.visible", kTypeBool, false, "UH", "Right Panel Visible");
  c.Add("rightPanel.width", kTypeString, "400px", "UH", "Right Panel Width");
  c.Add("rightPanel.page", kTypeString, "ai", "UH", "Right Panel Page");
  // Then the web client's start route (Rank::kClientStartRoute).
  c.In(Section::kClientState, Rank::kClientAIChoices);
  c.Add("ai.lastUsedConnectionId", kTypeInt, 0, "UH", "Last Used AI Connection ID");
  c.Add("ai.lastUsedModel", kTypeString, "", "UH", "Last Used AI Model");
  c.Add("ai.lastUsedScope", kTypeString, "", "UH", "Last Used AI Scope");
  // Then the model catalogue's last sync and the app menu's order; the
  // rest is unranked.
  c.In(Section::kClientState);
  c.Add("menu.apps.layer2", kTypeStrings, Strings(ed.DefaultLayer2Apps), "UH", "App Menu Layer 2").DefaultValue =
      nullptr;
  c.Add("hideWelcomeMessage", kTypeBool, false, "UH", "Welcome Message Hidden");
  c.Add("menu.collapsed", kTypeBool, false, "UH", "App Menu Collapsed").DefaultValue = nullptr;
  c.Add("logging.panelRightWidth", kTypeString, "200px", "UAH", "Log Panel Right Width");
  c.Add("logging.selectedAppIds", kTypeStrings, EmptyList(), "UAH", "Selected App IDs");
  c.Add("logging.tableConfig", kTypeKeyVal, LogColumns(), "UAH", "Log Panel Columns");
  c.Add("logging.streamingEnabled", kTypeBool, false, "UAH", "Log Streaming Enabled");
  c.Add("emoji.recents", kTypeStrings, EmptyList(), "UH", "Emoji Picker Recents");

  // Shown on the settings page without a category.
  c.In(Section::kGeneral);
  c.Add(keys::kAIEnabled, "U", "AI Features", 2, 1).Description =
      "Turn the AI features (assistant, tools and chat) on or off for your account.";
  c.Add("settings.showAdvanced", kTypeBool, false, "U", "Show Advanced Settings", 2, 2).Description =
      "Show the advanced settings on the settings pages.";

  // Between the session's lifetime and the session cookie, which the
  // session's part declares.
  c.In(Section::kSecurity, Rank::kSecurityHCaptcha);
  c.Add(keys::kHCaptchaEnabled, "GAH", "Enable hCaptcha").DefaultValue = nullptr;
  {
    auto& s = c.Add("hcaptcha.siteKey", kTypeString, "", "GAH", "hCaptcha Site Key");
    s.DefaultValue = nullptr;
    s.Dependencies = {On(keys::kHCaptchaEnabled.name)};
  }

  c.In(Section::kSecurityTLS);
  c.Add(server::kTLSEnabled, "GAR", "Enable TLS", 0, 1).Description = "Serve HTTPS.";
  c.Add(server::kTLSCertFile, "GAR", "TLS Certificate File", 0, 2).Dependencies = {
      On(server::kTLSEnabled.name)};
  c.Add(server::kTLSKeyFile, "GAR", "TLS Key File", 0, 3).Dependencies = {On(server::kTLSEnabled.name)};
  c.Add(server::kHSTSEnabled, "GA", "Send HSTS", 0, 4).Description =
      "Answers over HTTPS tell browsers to use only HTTPS for this host for a year (Strict-Transport-Security). "
      "Switch it off while HTTPS is only being tried out.";

  c.In(Section::kSecurityConnections);
  {
    auto& s = c.Add(server::kMaxConnectionsPerAddress, "GAR", "Connections per Client Address", 0, 1);
    s.Description =
        "Open connections the server keeps from one client address; further ones are closed at once. Behind a "
        "reverse proxy every connection comes from the proxy: raise it there. 0 means no cap.";
    s.ValidationRules = {Min(0, "The cap cannot be negative.")};
  }
  {
    auto& s = c.Add(server::kMaxConnections, "GAR", "Connections in All", 0, 2);
    s.Description =
        "Open connections the server keeps in all, at most three quarters of its descriptor limit. 0 means only "
        "that limit.";
    s.ValidationRules = {Min(0, "The cap cannot be negative.")};
  }

  c.In(Section::kStorage);
  c.AddComputed(server::kAppDataBaseDir, InitialAppDataPath(), "GAR", "Appdata Folder").Description =
      "The folder where apps keep their files. Existing files are not moved: move them by hand after a change.";

  // After the model catalogue's sync.
  c.In(Section::kAI, Rank::kAIToolURLs);
  c.Add(keys::kAIAllowedURLs, "U", "Allowed URLs for AI Tools", 3, 2).Dependencies = {On(keys::kAIEnabled.name)};
  c.In(Section::kAIChatHistory);
  c.Add(keys::kAIAutoPurgeEnabled, "U", "Auto-Purge Old AI Chats", 0, 2).Dependencies = {
      On(keys::kAIEnabled.name)};
  {
    auto& s = c.Add(keys::kAIAutoPurgeTTL, "U", "Purge Chats Older Than (Days)", 0, 3);
    s.Description = "Conversations older than this are deleted; favourite conversations are never purged.";
    s.Options = {{"unit", "days"}};
    s.ValidationRules = {Min(1, "The minimum age must be at least 1 day."),
                         Max(3650, "The maximum age must be at most 3650 days.")};
    s.Dependencies = {On(keys::kAIEnabled.name), On(keys::kAIAutoPurgeEnabled.name)};
  }
  c.In(Section::kAppearanceNumbers);
  c.Add("appearance.numberFormat", kTypeString, "en", "U", "Number Format", 0, 4).Options = {
      {"choices", json::Value::array({{{"value", "en"}, {"label", "1,234.56 — English"}},
                                      {{"value", "de"}, {"label", "1.234,56 — Continental European"}},
                                      {{"value", "fr"}, {"label", "1 234,56 — French"}}})}};

  c.In(Section::kDeveloper);
  c.Add(server::kDeveloperMode, "GAR", "Developer Mode", 0, 1);

  // The first row of the log store's own section, which it fills itself.
  c.In(Section::kLoggingDatabase);
  c.Add("logging.dateTimeFormat", kTypeString, "MM/dd/yyyy hh:mm:ss", "GIA", "Timestamp Format", 0, 2);
  // Then the parts' own rows, each in its section.
  for (const auto& declare : PartRows()) {
    if (!declare) continue;
    c.In(Section::kClientState);  // a part names its own sections
    declare(c);
  }
}

}  // namespace

std::vector<Setting> CoreSettings() {
  Rows c(edition::Current());
  DeclareCatalogue(c);
  return c.Take();
}

std::optional<Setting> MigrateLegacyDefaults(const Setting& stored, const Setting& candidate) {
  // The earlier defaults are the declarers' own: declare the catalogue to
  // learn them.
  Rows c(edition::Current());
  DeclareCatalogue(c);
  return UpgradeEarlierDefaults(kCoreAppID, c.EarlierDefaults())(stored, candidate);
}

void SetupSettings(const SetupOptions& options) {
  Rows c(edition::Current());
  DeclareCatalogue(c);
  const std::vector<std::string_view> follow(c.EditionFollowers().begin(), c.EditionFollowers().end());
  const std::vector<std::string> generated = c.GeneratedKeys();
  std::vector<Setting> defs = c.Take();
  Config& core = Instance(kCoreAppID);
  // Stored values that were the initial ones of earlier versions follow the
  // declarers' current ones.
  core.EnsureSettings(defs, UpgradeEarlierDefaults(kCoreAppID, c.EarlierDefaults()));
  // Values the build's edition gives: an instance started with another
  // edition follows it where nobody changed them.
  FollowDefaults(core, defs, follow);
  // A generated key sealed under a master secret that is gone no longer
  // opens, and the token signer cannot start without its key. Such a key is
  // replaced by the one just generated: what the old key signed (sessions,
  // form tokens) is lost with it anyway.
  for (std::string_view key : generated) {
    if (!core.GetString(0, key).empty()) continue;
    if (!options.replace_unreadable_keys) {
      Log().Warnf("Setting %s could not be read; left as stored", core.FullKey(key));
      continue;
    }
    for (const auto& d : defs) {
      if (d.Key != key) continue;
      if (auto err = core.SetString(0, key, d.Value.get<std::string>())) {
        Log().Errorf("Failed to replace unreadable setting %s: %v", core.FullKey(key), err);
      } else {
        Log().Warnf("Setting %s could not be read and was replaced by a new key", core.FullKey(key));
      }
    }
  }
}

}  // namespace conf
