#pragma once
// The rows of the core catalogue (app ID "app") and where each stands. The
// core's own rows are declared here in conf; a part of the program declares
// the rows of its own settings through its part description
// (`server::Part::settings`), and the catalogue gathers them.
//
// The catalogue's order is what users see: the settings page shows its
// tabs in the order in which their categories first occur in the listing,
// the groups of a tab likewise, and rows of equal `Order` in listing order.
// So every row stands in a `Section`, and the gathered rows are ordered by
// section, then by `Rank` within it; rows of equal rank stand with the
// core's own first, then the parts' in the parts' order, each declarer's
// rows as it added them. Only a section in which the rows of several
// declarers alternate needs ranks.
//
//   void DeclareSettings(conf::Rows& rows) {
//     rows.In(conf::Section::kScheduler);
//     rows.Add(scheduler::kLogRetentionPeriod, "GA", "Log Retention (Hours)")
//         .ValidationRules = {conf::Rows::Min(1)};
//   }

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conf/key.hpp"
#include "conf/setting.hpp"
#include "edition/edition.hpp"

namespace conf {

/// The sections of the core catalogue in the order they are listed. Each
/// names its category and subcategory (see SectionHeading).
enum class Section : int {
  kClientState,  // the web client's own state, all hidden
  kGeneral,      // on the settings page without a category
  kSecurity,
  kSecurityTLS,
  kSecurityConnections,
  kSecuritySignInNotification,
  kProfilePicture,
  kRegistration,
  kStorage,
  kAI,
  kAIChatHistory,
  kAIDictation,
  kAppearanceTheme,
  kAppearanceBranding,
  kAppearanceDateTime,
  kAppearanceNumbers,
  kNotifications,
  kScheduler,
  kSystemMonitor,
  kSystemUpdates,
  kDeveloper,
  kOnlineServices,  // its category carries the product name
  kDDNS,
  kLoggingOutput,
  kLoggingDatabase,
  kLoggingRequest,
};

/// Places within a section whose rows come from several declarers that
/// alternate, in listed order; each names the run of rows it places. A
/// section's unranked rows stand at kFirst: after the runs of the ranks
/// listed before it, before those of the ranks listed after it.
enum class Rank : int {
  // Section::kClientState, before the rows the parts add unranked
  kClientPanels,      // the panels' and the charts' state
  kClientStartRoute,  // the web client's start route
  kClientAIChoices,   // the AI panel's last connection, model and scope
  kClientModelSync,   // the model catalogue's last sync
  kClientMenuOrder,   // the app menu's order; then the rest of the client's state, unranked
  // Section::kAI, before the rows the parts add unranked
  kAIModelSync,  // the model catalogue's forced and daily sync
  kAIToolURLs,   // the URLs the AI tools may fetch
  kFirst,  // a section's rows that need no rank
  // Section::kSecurity
  kSecurityGateway,       // the external API's switch and body cap
  kSecurityFilePicker,    // the file picker's root
  kSecurityProxyHeaders,  // the client address headers behind a proxy
  kSecurityOutbound,      // the hosts outbound requests may reach
  kSecurityCSRF,          // the form token and the trusted origins
  kSecurityCSP,           // the content security policy
  kSecurityJWT,           // the token signer's secret
  kSecuritySession,       // the session's lifetime
  kSecurityHCaptcha,      // the hCaptcha switch and site key
  kSecurityCookies,       // the session cookie's name and keys
  // Section::kRegistration, after the apps a new account gets
  kRegistrationSignUp,   // whether new users may sign up
  kRegistrationMarkets,  // a new account's markets
  // Section::kNotifications
  kNotificationsChannels,  // the user's own channels
  kNotificationsTelegram,  // the Bot API that Telegram channels reach
};

/// A value that an earlier version of a row started from, and what a stored
/// row still holding it becomes when it is upgraded to the current version.
struct EarlierDefault {
  std::string key;
  json::Value was;
  /// Null: the row's current initial value.
  json::Value now;
};

/// Category and subcategory of a section; the online services' category is
/// built from `product`.
struct SectionHeading {
  std::string category;
  std::string subcategory;
};
SectionHeading HeadingOf(Section section, std::string_view product);

/// Collects rows in sections. Flags of Add: G global, U per user,
/// I IncludeInUserSettings, A Advanced, H HideFromSettingsUI,
/// R RequiresRestart, C Confidential, E Encrypted.
class Rows {
 public:
  explicit Rows(edition::Edition edition);

  /// The edition record whose values (product name, defaults) rows use.
  const edition::Edition& Edition() const { return edition_; }

  /// The section of the rows added next, and their rank in it.
  void In(Section section, Rank rank = Rank::kFirst);

  Setting& Add(std::string key, const char* type, json::Value value, std::string_view flags, std::string label,
               int version = 0, int order = 0);
  // From a declared key: type and initial value come from it.
  Setting& Add(const IntKey& k, std::string_view flags, std::string label, int version = 0, int order = 0);
  Setting& Add(const BoolKey& k, std::string_view flags, std::string label, int version = 0, int order = 0);
  Setting& Add(const TextKey& k, std::string_view flags, std::string label, int version = 0, int order = 0);
  Setting& Add(const TextListKey& k, std::string_view flags, std::string label, int version = 0, int order = 0);
  Setting& Add(const KeyValKey& k, std::string_view flags, std::string label, int version = 0, int order = 0);
  Setting& Add(const TimeKey& k, std::string_view flags, std::string label, int version = 0, int order = 0);
  /// A declared text key whose initial value is computed at start.
  Setting& AddComputed(const TextKey& k, json::Value value, std::string_view flags, std::string label,
                       int version = 0, int order = 0);

  /// Marks `key`, whose initial value comes from the edition record, to
  /// follow the running edition where nobody changed it (FollowDefaults).
  void FollowsEdition(std::string_view key);
  /// The keys marked so, in the order marked.
  const std::vector<std::string>& EditionFollowers() const { return followers_; }

  /// Marks `key`, whose initial value is generated at start, as one the
  /// server cannot run without: set-up replaces it when its stored value no
  /// longer opens (SetupOptions::replace_unreadable_keys).
  void Generated(std::string_view key);
  /// The keys marked so, in the order marked.
  const std::vector<std::string>& GeneratedKeys() const { return generated_; }

  /// Marks `earlier` as a value that an earlier version of `key` started
  /// from: the upgrade of a stored row of a lower version that still holds
  /// it gives `now`, or the row's current initial value when `now` is null,
  /// instead of keeping it. A value of the user's own is kept as ever.
  void WasDefault(std::string_view key, json::Value earlier, json::Value now = nullptr);
  /// The values marked so, in the order marked.
  const std::vector<EarlierDefault>& EarlierDefaults() const { return earlier_; }

  /// The version from which a secret row is sealed at rest; the upgrade to
  /// it seals the clear values of earlier versions.
  static constexpr int kSealedSince = 1;

  /// Rule and dependency helpers for the rows' editor metadata.
  static ValidationRule Min(std::int64_t v, std::string msg = "");
  static ValidationRule Max(std::int64_t v, std::string msg = "");
  /// Shown (or dimmed, with effect "dim") while the core bool `key` is on.
  static DependencyRule On(std::string_view key, std::string effect = "");

  /// The rows in catalogue order: by section, then by rank, then in the
  /// order added.
  std::vector<Setting> Take();

 private:
  struct Row {
    Section section;
    Rank rank;
    Setting setting;
  };
  edition::Edition edition_;
  Section section_ = Section::kClientState;
  Rank rank_ = Rank::kFirst;
  // Add's reference holds until the next Add.
  std::vector<Row> rows_;
  std::vector<std::string> followers_;
  std::vector<std::string> generated_;
  std::vector<EarlierDefault> earlier_;
};

/// The upgrade hook of a store's declaration (Config::EnsureSettings) that
/// brings the stored earlier defaults `earlier` (keys of the store
/// `app_id`) up to date; every other row keeps what the upgrade keeps.
std::function<std::optional<Setting>(const Setting& stored, const Setting& candidate)> UpgradeEarlierDefaults(
    std::string_view app_id, std::vector<EarlierDefault> earlier);

/// The appdata folder's initial value ("./appdata" made absolute), which
/// the rows of other folders below it start from too.
std::string InitialAppDataPath();

/// What a part gives to declare its rows of the core catalogue.
using RowDeclarer = std::function<void(Rows&)>;

/// The declarers of the parts, in the parts' order, that every later
/// CoreSettings and SetupSettings adds to the core's own rows (and the
/// re-declaration for a newly registered user). Start-up sets them before
/// the catalogue is first declared. Thread-safe.
void SetPartRows(std::vector<RowDeclarer> declarers);
/// The declarers SetPartRows set last.
std::vector<RowDeclarer> PartRows();

}  // namespace conf
