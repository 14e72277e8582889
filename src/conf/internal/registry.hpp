#pragma once
// Process-wide state of the settings store: declared scopes, the stores,
// the admin-write set and the encryptor source.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "conf/config.hpp"
#include "conf/rows.hpp"
#include "db/db.hpp"
#include "global/text_hash.hpp"

namespace conf::internal {

/// How one full key was declared.
struct SettingScopes {
  bool user = false;
  bool global = false;
  std::string user_type;
  std::string global_type;
  bool encrypted = false;  // some declaration seals its values
};

enum class Scope { kNone, kUser, kGlobal };

struct Registry {
  std::mutex declare_mu;  // one EnsureSettings at a time
  std::shared_mutex scope_mu;
  std::unordered_map<std::string, SettingScopes, global::TextHash, global::TextEqual> scopes;

  std::shared_mutex store_mu;
  std::unordered_map<std::string, std::unique_ptr<Config>, global::TextHash, global::TextEqual> stores;
  /// The core's store once made (stores are never dropped): most reads are
  /// the core's, and this one is found without the lock.
  std::atomic<Config*> core_store{nullptr};

  std::shared_mutex admin_mu;
  std::unordered_set<std::string> admin_write;

  std::shared_mutex enc_mu;
  EncryptorSource encryptors;

  std::atomic<bool> subscribed{false};

  /// The parts' declarers of core catalogue rows (SetPartRows).
  std::mutex part_rows_mu;
  std::vector<RowDeclarer> part_rows;

  /// Keys read before any store declared them (their reads answered the
  /// reader's default), at most kMaxUndeclaredReads; and those of them a
  /// declaration met later, in the order met.
  static constexpr std::size_t kMaxUndeclaredReads = 4096;
  std::shared_mutex undeclared_mu;
  std::unordered_set<std::string> read_undeclared;
  std::vector<std::string> read_before_declared;

  /// Moves with every change of any store's rows or listings and with every
  /// new store: the version the users' settings texts are built at.
  std::atomic<std::uint64_t> settings_version{0};
  /// Each user's settings array as AppendUserSettingsJSON writes it, with
  /// the version it was built at; at most Config::kMaxListings users.
  struct UserSettingsText {
    std::uint64_t version = 0;
    std::shared_ptr<const std::string> text;
  };
  std::shared_mutex user_text_mu;
  std::unordered_map<std::uint64_t, UserSettingsText> user_texts;
};

Registry& State();

/// Moves settings_version; every store calls it where its own generation
/// moves, after the change.
void SettingsChanged();

/// A read of `full_key` found no declaration: remembered, so that a later
/// declaration of the key can tell that the read missed its saved value.
void NoteUndeclaredRead(const std::string& full_key);
/// `full_key` is being declared; warns when it was read before.
void NoteDeclared(const std::string& full_key);

/// The scope a read or write of `full_key` by `user_id` reaches.
Scope ResolveUserScope(std::string_view full_key, std::uint64_t user_id);

/// Adds a declaration to the scope registry; the caller holds scope_mu for
/// writing. Conflicting types are fatal.
void RegisterScope(const std::string& full_key, bool per_user, const std::string& type, bool encrypted = false);

/// The encryptor of a per-user row's owner or the system encryptor; null
/// when none is available.
enc::EncryptorPtr EncryptorFor(bool per_user, std::uint64_t user_id);

/// The stored form of `value` of an encrypted setting of `type`: non-empty
/// text sealed with `e`; for a non-empty map, each non-empty text entry
/// sealed, where an entry equal to the secret mask keeps the entry of
/// `prior` (the stored map; may be null); every other value unchanged.
/// Fails with "failed to encrypt setting value %s[%s]: %w" (full key, entry)
/// or "failed to encrypt setting value: %w", also when `e` is null.
global::Result<json::Value> SealValue(const std::string& full_key, std::string_view type, const json::Value& value,
                                      const enc::EncryptorPtr& e, const json::Value* prior);

/// The database the settings live in (the main database).
db::DB Handle();

/// Every store, collected under the store lock.
std::vector<Config*> AllStores();

/// The "string" and "keyval" types whose values may be sealed.
struct EncryptableTypes {
  bool Has(std::string_view type) const { return type == kTypeString || type == kTypeKeyVal; }
  std::vector<std::string> Names() const { return {kTypeString, kTypeKeyVal}; }
};
inline constexpr EncryptableTypes kEncryptableTypes{};

/// SQL of the row lookups; column names quoted where they are reserved words.
inline constexpr const char* kWhereGlobalRow = "\"key\" = ? AND is_user_specific = ?";
inline constexpr const char* kWhereUserRow = "\"key\" = ? AND user_id = ? AND is_user_specific = ?";

}  // namespace conf::internal
