#pragma once
// The typed settings store.
//
// Every setting of the core (app ID "app") and of each app lives in table
// `settings` of the main database. A part declares its settings once at start
// (`EnsureSettings`) and then reads and writes them by user ID and short key:
//
//   conf::Config& cfg = conf::Instance("chat");
//   cfg.EnsureSettings(defs);
//   std::int64_t n = cfg.GetInt(0, "history.limit", 100);
//   if (auto err = cfg.SetInt(user_id, "history.limit", 50)) ...;
//
// User ID 0 means "global". Reads go through a per-store cache; values of
// settings flagged `Encrypted` are sealed at rest with the owner's encryptor
// (per-user rows) or the system encryptor (global rows). Writes are checked
// with `ValidateValue` and announced with `SettingChanged` after the row was
// updated and the cached value dropped; no lock is held during database work
// or while the event is published, so subscribers may use the store again.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "conf/key.hpp"
#include "conf/setting.hpp"
#include "enc/encryptor.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/slot.hpp"
#include "global/time.hpp"

namespace conf {

/// The failure every refused value wraps: "invalid setting value". Callers
/// recognise it with `err.Is(kInvalidValue)` (the settings routes answer it
/// with code 1009 and the failure's text).
extern const global::Error kInvalidValue;


/// Replaces a setting's candidate row during an upgrade; given (stored row,
/// candidate), returns the row to insert or nothing to keep the candidate.
using UpgradeHook = std::function<std::optional<Setting>(const Setting& stored, const Setting& candidate)>;

/// The settings of one app ID. Made by `Instance` and kept for the whole
/// run; every operation is safe for concurrent use.
class Config {
 public:
  explicit Config(std::string app_id) : app_id_(std::move(app_id)) {}
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  const std::string& AppID() const { return app_id_; }
  /// "<app ID>.<short key>".
  std::string FullKey(std::string_view key) const;

  /// Declares this store's settings: registers each key's scope, inserts the
  /// missing rows (one global row, or one row per existing user) and
  /// upgrades rows whose stored version is lower than the definition's,
  /// keeping the stored value while the type is unchanged. An upgrade deletes
  /// and re-inserts the row in one transaction, so a refused insert keeps the
  /// old row. Rows of an encrypted definition are written sealed: a new row's
  /// value, and on upgrade a clear value kept from an earlier, unencrypted
  /// version of the setting. `defs` is not changed. A definition that fails its annotations is fatal ("Invalid
  /// setting definition for key %s: %v"); database failures are logged.
  /// Declarations of all stores run one at a time; reads and writes do not
  /// wait for them.
  void EnsureSettings(const std::vector<Setting>& defs, UpgradeHook hook = nullptr);

  /// The settings of this store that `user_id` may see: global rows and the
  /// user's own rows, never confidential ones. Sealed values are blanked
  /// ("string" to empty text, "keyval" entries to empty text) and
  /// `HasEncryptedValue` tells whether one is stored. Served from the
  /// store's cache of listings (see Listing).
  std::vector<Setting> GetAll(std::uint64_t user_id) const;
  /// GetAll without the copy. The listing is read from the table once and
  /// kept until a write through this store touches one of its rows (a global
  /// row: every user's listing; a user's row: that user's), a setting is
  /// deleted or declared, or the cache is cleared; the returned list itself
  /// never changes. At most kMaxListings users' listings are kept per store.
  /// A failed read gives an empty list and is not kept.
  std::shared_ptr<const std::vector<Setting>> Listing(std::uint64_t user_id) const;
  /// The entries of Listing(user_id) that are per user or
  /// `IncludeInUserSettings`, each as rec::AppendJSON writes it, joined by
  /// commas (empty when there are none). Made with the listing and dropped
  /// with it, so it always shows the listing served beside it.
  std::shared_ptr<const std::string> UserSettingsJSON(std::uint64_t user_id) const;

  /// Users whose listings one store keeps; one more starts the cache afresh.
  static constexpr std::size_t kMaxListings = 64;

  /// Deletes every row of the key and every cached value of it. Failures are
  /// logged ("Failed to delete setting %s: %v").
  void DeleteSetting(std::string_view key);

  /// Whether a write of `key` by `user_id` goes to the global row.
  bool WriteTargetsGlobal(std::uint64_t user_id, std::string_view key, std::string_view scope) const;
  /// Whether only an allow-all role may write `key` (see MarkAdminWrite).
  bool RequiresAdminWrite(std::string_view key) const;

  // Getters: the stored value when usable, else the default. Never fail.
  std::string GetString(std::uint64_t user_id, std::string_view key, std::string_view def = "") const;
  std::vector<std::string> GetStrings(std::uint64_t user_id, std::string_view key,
                                      std::vector<std::string> def = {}) const;
  std::int64_t GetInt(std::uint64_t user_id, std::string_view key, std::int64_t def = 0) const;
  bool GetBool(std::uint64_t user_id, std::string_view key, bool def = false) const;
  /// A JSON object; the default when none is stored (an empty object).
  json::Value GetKeyVal(std::uint64_t user_id, std::string_view key,
                        json::Value def = json::Value::object()) const;
  global::Time GetTime(std::uint64_t user_id, std::string_view key, global::Time def = {}) const;

  // Getters by declared key (conf/key.hpp): the key's fallback is the default.
  std::int64_t Get(std::uint64_t user_id, const IntKey& key) const { return GetInt(user_id, key.name, key.fallback); }
  bool Get(std::uint64_t user_id, const BoolKey& key) const { return GetBool(user_id, key.name, key.fallback); }
  std::string Get(std::uint64_t user_id, const TextKey& key) const {
    return GetString(user_id, key.name, key.fallback);
  }
  std::vector<std::string> Get(std::uint64_t user_id, const TextListKey& key) const {
    return GetStrings(user_id, key.name, std::vector<std::string>(key.fallback.begin(), key.fallback.end()));
  }
  json::Value Get(std::uint64_t user_id, const KeyValKey& key) const { return GetKeyVal(user_id, key.name); }
  global::Time Get(std::uint64_t user_id, const TimeKey& key) const { return GetTime(user_id, key.name); }

  // Setters by declared key; see the setters below.
  global::Error Set(std::uint64_t user_id, const IntKey& key, std::int64_t value) {
    return SetInt(user_id, key.name, value);
  }
  global::Error Set(std::uint64_t user_id, const BoolKey& key, bool value) { return SetBool(user_id, key.name, value); }
  global::Error Set(std::uint64_t user_id, const TextKey& key, std::string value) {
    return SetString(user_id, key.name, std::move(value));
  }
  global::Error Set(std::uint64_t user_id, const TextListKey& key, std::vector<std::string> value) {
    return SetStrings(user_id, key.name, std::move(value));
  }
  global::Error Set(std::uint64_t user_id, const KeyValKey& key, json::Value value) {
    return SetKeyVal(user_id, key.name, std::move(value));
  }
  global::Error Set(std::uint64_t user_id, const TimeKey& key, const global::Time& value) {
    return SetTime(user_id, key.name, value);
  }

  // Required getters: a missing or unusable value is fatal ("Missing
  // required config key: %s" and friends); they then give the empty value.
  std::string MustString(std::uint64_t user_id, std::string_view key) const;
  std::vector<std::string> MustStrings(std::uint64_t user_id, std::string_view key) const;
  std::int64_t MustInt(std::uint64_t user_id, std::string_view key) const;
  bool MustBool(std::uint64_t user_id, std::string_view key) const;
  json::Value MustKeyVal(std::uint64_t user_id, std::string_view key) const;
  global::Time MustTime(std::uint64_t user_id, std::string_view key) const;

  // Setters: check the value against the row's type and rules, seal it when
  // the setting is encrypted, update the row, drop the cached value (the
  // next read takes it from the row), then publish SettingChanged. A failed
  // write changes nothing and publishes nothing. A text value equal to the
  // secret mask "********" sent for a confidential or encrypted setting (or
  // as an entry of an encrypted map) keeps the stored secret.
  global::Error SetString(std::uint64_t user_id, std::string_view key, std::string value);
  global::Error SetStrings(std::uint64_t user_id, std::string_view key, std::vector<std::string> value);
  global::Error SetInt(std::uint64_t user_id, std::string_view key, std::int64_t value);
  global::Error SetBool(std::uint64_t user_id, std::string_view key, bool value);
  /// `value` should be a JSON object; anything else is refused.
  global::Error SetKeyVal(std::uint64_t user_id, std::string_view key, json::Value value);
  global::Error SetTime(std::uint64_t user_id, std::string_view key, const global::Time& value);

  /// Empties this store's caches of values and listings (the rotation of
  /// the master secret).
  void ClearCache();

 private:
  struct Found {
    json::Value value;
    bool found = false;
  };
  Found GetValueCached(std::uint64_t user_id, std::string_view full_key) const;
  /// Gives `take` the value of `key` for `user_id` (null when there is
  /// none) and returns what it returns; a cached value is read in place,
  /// under the cache's lock, so `take` must not use this store.
  template <class Take>
  auto Read(std::uint64_t user_id, std::string_view key, Take take) const;
  global::Error SetValue(std::uint64_t user_id, const std::string& full_key, json::Value value,
                         std::string_view type);
  void HandleSettingUpgrade(const Setting& stored, const Setting& def, const UpgradeHook& hook);
  /// Drops the cached value of one row and the listings that show the row.
  void DropCached(std::uint64_t owner, const std::string& full_key);
  /// Drops every listing (rows were added or removed).
  void DropListings();
  friend void ForgetUserSettings(std::uint64_t user_id);
  /// Drops the listing of one user.
  void DropListing(std::uint64_t user_id);
  std::string MustFail(std::string_view key) const;

  /// A listing and what is written from it, kept together.
  struct CachedListing {
    std::vector<Setting> rows;
    std::string user_json;  // see UserSettingsJSON
  };
  std::shared_ptr<const CachedListing> CachedListingOf(std::uint64_t user_id) const;

  /// A cached value's key: the row's owner (0 for a global row) and its
  /// full key; looked up by a CachedAt over a borrowed full key.
  struct CachedAt {
    std::uint64_t owner = 0;
    std::string_view full_key;
  };
  struct CacheKey {
    std::uint64_t owner = 0;
    std::string full_key;
    operator CachedAt() const { return {owner, full_key}; }  // NOLINT(google-explicit-constructor)
  };
  struct CacheHash {
    using is_transparent = void;
    std::size_t operator()(CachedAt k) const;
  };
  struct CacheEqual {
    using is_transparent = void;
    bool operator()(CachedAt a, CachedAt b) const { return a.owner == b.owner && a.full_key == b.full_key; }
  };
  using Cache = std::unordered_map<CacheKey, json::Value, CacheHash, CacheEqual>;

  std::string app_id_;
  mutable std::shared_mutex cache_lock_;
  mutable Cache cache_;
  // GetAll's results per user ID; guarded by cache_lock_.
  mutable std::unordered_map<std::uint64_t, std::shared_ptr<const CachedListing>> listings_;
  // Bumped under cache_lock_ by every write and drop; a read caches the row
  // or listing it fetched only when no write or drop happened in between.
  std::uint64_t generation_ = 0;
};

// ---- package operations ----

/// The store of `app_id`, made on first use and kept for the whole run. An
/// empty app ID is fatal ("conf: appID cannot be empty"). Thread-safe; the
/// reference stays valid while the installed settings state lives (the
/// whole run in the server).
Config& Instance(std::string_view app_id);

/// The store of that app ID when one has been made; null otherwise. For app
/// IDs that come from outside: looking one up never makes a store.
Config* Find(std::string_view app_id);

/// The full keys ("<app ID>.<key>") that were read before any store
/// declared them and declared afterwards, in the order declared: each such
/// read answered its default whatever was saved (start-up reading a setting
/// too early). Each is logged as a warning when its declaration meets it.
std::vector<std::string> ReadsBeforeDeclaration();

/// Prepares table `settings` on the main database and, once per state,
/// subscribes to UserRegistered so that a new user at once gets the
/// per-user rows of the core catalogue.
void Init();

struct SetupOptions {
  /// Replace a generated key that no longer opens. The maintenance commands
  /// turn this off: a key they cannot open may be sealed under a secret they
  /// were not given (a rotation that stopped halfway), and replacing it would
  /// lose it for good.
  bool replace_unreadable_keys = true;
};

/// Declares the core catalogue (app ID "app") on the core store. Needs the
/// encryptors: the catalogue's secrets are sealed at rest. A generated key
/// (Rows::Generated: "auth.jwt.secret", "csrf.token") that no longer opens
/// (a lost master secret) is replaced by a new one, with a warning, unless
/// the options say otherwise.
void SetupSettings(const SetupOptions& options = {});

/// The core catalogue as `SetupSettings` declares it, with freshly computed
/// values (paths, generated keys, edition values): the core's own rows and
/// those of the parts' declarers (SetPartRows, conf/rows.hpp), ordered by
/// section.
std::vector<Setting> CoreSettings();

/// The upgrade hook of the core catalogue: brings earlier defaults of
/// "registration.defaultApps" and "csp.content" up to the current ones.
std::optional<Setting> MigrateLegacyDefaults(const Setting& stored, const Setting& candidate);

/// True when some declaration of the full key `<app ID>.<key>` seals its
/// values at rest; false for an unknown key. Thread-safe.
bool IsEncrypted(std::string_view full_key);

/// Marks `<app ID>.<key>` as writable only by an allow-all role.
void MarkAdminWrite(std::string_view app_id, std::string_view key);

/// Shortcuts on the core store.
std::string GetString(std::uint64_t user_id, std::string_view key, std::string_view def = "");
std::int64_t GetInt(std::uint64_t user_id, std::string_view key, std::int64_t def = 0);

/// The settings of every store that `user_id` may see: the core store's
/// first, then the other stores in no fixed order.
std::vector<Setting> GetAll(std::uint64_t user_id);
/// The entries of GetAll that are per user or `IncludeInUserSettings`.
std::vector<Setting> GetAllUserSettings(std::uint64_t user_id);
/// GetAllUserSettings(user_id) as a JSON array, byte for byte as
/// rec::AppendJSON writes that list, joined from the text the stores keep
/// with their listings once per user and settings version: any change of
/// any store's rows or listings, and any new store, makes the next call
/// build it again. At most Config::kMaxListings users' texts are kept; one
/// more starts afresh. Thread-safe.
std::shared_ptr<const std::string> UserSettingsJSON(std::uint64_t user_id);
/// Appends UserSettingsJSON(user_id).
void AppendUserSettingsJSON(std::string& out, std::uint64_t user_id);
/// Drops what every store and UserSettingsJSON keep of `user_id` (a
/// deleted user).
void ForgetUserSettings(std::uint64_t user_id);

/// Where sealing keys come from: the owner's encryptor for per-user rows,
/// the system encryptor for global rows. By default the master-secret
/// encryptors of package enc.
struct EncryptorSource {
  std::function<enc::EncryptorPtr(std::uint64_t user_id)> ForUser;
  std::function<enc::EncryptorPtr()> ForSystem;
};
/// Replaces the encryptor source; an empty source restores the default.
void SetEncryptorSource(EncryptorSource source);

namespace internal {
struct Registry;
}
/// A fresh settings state (no stores, scopes, admin-write marks or
/// subscription), installed until the returned owner ends (start-up's
/// services; tests). The references Instance gave before stay with the
/// state they came from.
global::Installed<internal::Registry> InstallState();

}  // namespace conf
