// The core catalogue (app ID "app"): the core's own settings with their
// type, initial value, flags, rules and editor metadata, and the rows that
// the parts declare themselves (conf/rows.hpp), gathered in catalogue order.
// Keys come from the header-only key libraries of the packages that own
// them.

#include "aiproviders/catalog/keys.hpp"
#include "appcore/keys.hpp"
#include "conf/config.hpp"
#include "conf/defaults.hpp"
#include "conf/internal/log.hpp"
#include "conf/keys.hpp"
#include "conf/rows.hpp"
#include "edition/edition.hpp"
#include "frontend/keys.hpp"
#include "global/logging.hpp"
#include "httpclient/keys.hpp"
#include "program/keys.hpp"
#include "session/keys.hpp"

namespace conf {
namespace {

// Web-font services that the default policy allows, and the chart-widget
// services that earlier default policies allowed in frames.
constexpr const char* kFontStyleOrigin = "https://fonts.googleapis.com";
constexpr const char* kFontFileOrigin = "https://fonts.gstatic.com";
constexpr const char* kChartFrameOrigins = "https://s.tradingview.com https://www.tradingview-widget.com";

std::string CurrentCSP() {
  return std::string("default-src 'self'; connect-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'unsafe-inline'; "
                     "worker-src 'self'; style-src 'self' 'unsafe-inline' ") +
         kFontStyleOrigin + "; font-src 'self' " + kFontFileOrigin +
         "; img-src 'self' data: blob:; media-src 'self' blob:; frame-src 'self' https:;";
}

// The three earlier default policies, oldest last.
std::vector<std::string> LegacyCSPs() {
  std::string style = std::string("style-src 'self' 'unsafe-inline' ") + kFontStyleOrigin + "; font-src 'self' " +
                      kFontFileOrigin + "; img-src 'self' data: blob:;";
  std::string frames = std::string("frame-src 'self' ") + kChartFrameOrigins + ";";
  std::string first = std::string("default-src 'self'; connect-src 'self'; script-src 'self' 'wasm-unsafe-eval' "
                                  "'unsafe-inline'; worker-src 'self'; ") +
                      style + " media-src 'self' blob:; " + frames;
  std::string second = "default-src 'self'; connect-src 'self'; script-src 'self' 'unsafe-inline'; " + style +
                       " media-src 'self' blob:; " + frames;
  std::string third = "default-src 'self'; connect-src 'self'; script-src 'self' 'unsafe-inline'; " + style + frames;
  return {first, second, third};
}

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

constexpr int kSealedSince = Rows::kSealedSince;

// The core's own rows, then the parts'; the rows are taken in catalogue
// order by the caller.
void DeclareCatalogue(Rows& c) {
  const edition::Edition& ed = c.Edition();

  // State of the web client, all hidden.
  c.In(Section::kClientState);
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
  c.AddComputed(frontend::kStartRoute, ed.StartRoute, "UH", "Start Route");
  c.Add("ai.lastUsedConnectionId", kTypeInt, 0, "UH", "Last Used AI Connection ID");
  c.Add("ai.lastUsedModel", kTypeString, "", "UH", "Last Used AI Model");
  c.Add("ai.lastUsedScope", kTypeString, "", "UH", "Last Used AI Scope");
  c.Add(aiproviders::catalog::kLastSyncAt, "GHC", "Last AI Model Sync");
  c.Add(apps::kMenuAppsOrder, "UH", "App Menu Order").DefaultValue = nullptr;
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

  // After the external API's switches and the file picker's root, which
  // their parts declare.
  c.In(Section::kSecurity, Rank::kSecurityOutbound);
  c.Add(httpclient::kOutboundAllowedHosts, "GA", "Outbound Allowed Hosts").Description =
      "Internal hosts, addresses and networks (CIDR, e.g. 192.168.1.0/24) that webhooks, ntfy servers, AI "
      "provider base URLs and the AI's web tools may reach. Loopback, private, link-local and multicast "
      "addresses are refused unless listed here.";
  // Between the form token's rows and the token signer's secret, which
  // the access tokens' part declares.
  c.In(Section::kSecurity, Rank::kSecurityCSP);
  c.AddComputed(frontend::kCSP, CurrentCSP(), "GAR", "Content Security Policy", 4).Description =
      "The Content-Security-Policy header sent with every page.";
  c.In(Section::kSecurity, Rank::kSecuritySession);
  {
    auto& s = c.Add(session::kSessionLifetime, "GAR", "Session Lifetime (Hours)", 0, 4);
    s.Description =
        "How long a sign-in stays valid. The session cookie lives twice as long, so a browser whose sign-in expired "
        "is told so instead of being treated as a stranger.";
    s.Options = {{"unit", "hours"}};
    s.ValidationRules = {Min(1, "The minimum lifetime must be at least 1 hour."),
                         Max(1752000, "The maximum lifetime must be at most 1752000 hours.")};
  }
  c.Add(keys::kHCaptchaEnabled, "GAH", "Enable hCaptcha").DefaultValue = nullptr;
  {
    auto& s = c.Add("hcaptcha.siteKey", kTypeString, "", "GAH", "hCaptcha Site Key");
    s.DefaultValue = nullptr;
    s.Dependencies = {On(keys::kHCaptchaEnabled.name)};
  }
  {
    auto& s = c.AddComputed(session::kCookieName, "brimel-local-" + ed.ID, "GAR", "User Session Cookie Name", 1);
    s.Description =
        "Name of the session cookie; the CSRF cookie is named after it with \"_csrf\" appended. Browsers scope "
        "cookies per host, not per port, so give each instance on one host its own name. Changing it signs everyone "
        "out.";
    s.ValidationRules = {{.Rule = "regex",
                          .Value = "^[A-Za-z0-9._-]{1,64}$",
                          .Message = "Use 1-64 characters: letters, digits, dots, underscores, or hyphens."}};
  }
  c.Add("auth.cookieHashKey", kTypeString, "", "GAHCE", "Cookie Hash Key", kSealedSince);
  c.Add("auth.cookieBlockKey", kTypeString, "", "GAHCE", "Cookie Block Key", kSealedSince);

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

  c.In(Section::kRegistration);
  c.Add(std::string(apps::kRegistrationDefaultApps.name), kTypeStrings, Strings(ed.DefaultApps), "GAH", "Default Apps", 1);
  c.FollowsEdition(apps::kRegistrationDefaultApps.name);
  c.In(Section::kStorage);
  c.AddComputed(server::kAppDataBaseDir, InitialAppDataPath(), "GAR", "Appdata Folder").Description =
      "The folder where apps keep their files. Existing files are not moved: move them by hand after a change.";

  c.In(Section::kAI);
  {
    auto& s = c.Add(aiproviders::catalog::kForceSync, "G", "Force Model Sync", 6, 1);
    s.GuiType = "button";
    s.Options = {{"label", "Force Sync"},
                 {"confirmation",
                  "Are you sure you want to force a sync of the AI model catalog? This will update the list of "
                  "available models immediately."},
                 {"confirmButtonLabel", "Yes, Force Sync"},
                 {"cancelButtonLabel", "Cancel"}};
    s.Dependencies = {On(keys::kAIEnabled.name)};
  }
  c.Add(aiproviders::catalog::kModelSyncEnabled, "GA", "Automatic Model Sync", 0, 2).Description =
      "Refresh the AI model catalog (context windows, prices) once a day from the public LiteLLM list. Force Sync "
      "still works while this is off.";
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
  Setting out = candidate;
  auto ends_with = [](std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
  };
  if (ends_with(stored.Key, apps::kRegistrationDefaultApps.name) &&
      stored.Value == json::Value::array({"brimel_dashboard"})) {
    out.Value = json::Value::array({"brimel_dashboard", "brimel_welcome"});
  } else if (ends_with(stored.Key, frontend::kCSP.name) && stored.Value.is_string()) {
    for (const auto& legacy : LegacyCSPs()) {
      if (stored.Value.get_ref<const std::string&>() == legacy) {
        out.Value = CurrentCSP();
        break;
      }
    }
  }
  return out;
}

void SetupSettings(const SetupOptions& options) {
  Rows c(edition::Current());
  DeclareCatalogue(c);
  const std::vector<std::string_view> follow(c.EditionFollowers().begin(), c.EditionFollowers().end());
  const std::vector<std::string> generated = c.GeneratedKeys();
  std::vector<Setting> defs = c.Take();
  Config& core = Instance(kCoreAppID);
  core.EnsureSettings(defs, MigrateLegacyDefaults);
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
