#pragma once
// The gateway's API keys: the `KeyStore` creates, looks up, changes and
// deletes keys (secrets sealed per owner), checks a key against a scope,
// keeps the scopes only administrators may grant, and keeps paired mobile
// keys' scopes in line with the apps their owner has enabled.
//
//   auto& keys = externalapi::GetManager()->Keys();
//   auto k = keys.CreateAPIKey({.name = "bot", .scopes = {"chat.*"}, .user_id = uid});
//   // k->Secret is shown to the user once; afterwards only sealed.
//   if (auto err = keys.ValidateAPIKeyAccess(*k, "chat.read"); err) { ... }
//
// Every operation is safe for concurrent use.
//
// Signed requests look their key up by its text through an in-memory cache
// (LookupAPIKey) that holds the stored row with its secret already opened.
// Every write the store makes to a key (save, delete, new secret, subject,
// paired app, paired-mobile scope sync, re-sealing under a new master
// secret) drops the key's entry once the write has committed, so the next
// request reads the row afresh; expiry is still judged per request against
// the clock. A key changed in the database by other means (plain SQL,
// another process) is not seen until ForgetCachedKeys or a restart. The
// last-use stamp of a cached row is not kept current; no check reads it.

#include <chrono>
#include <functional>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "clk/clock.hpp"
#include "externalapi/types.hpp"
#include "global/error.hpp"
#include "global/text_hash.hpp"

namespace externalapi {

class Manager;

/// Filters for ListAPIKeys; an absent filter matches everything.
struct KeyFilter {
  std::optional<std::uint64_t> user_id;
  std::optional<std::string> source;
  std::optional<bool> hidden;
};

class KeyStore {
 public:
  /// The manager gives the database, the clock, the background pool, the
  /// endpoint registry and the socket registry; it must outlive the store.
  explicit KeyStore(Manager& manager) : manager_(manager) {}
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  /// What a new key is made of.
  struct NewKey {
    std::string name;
    std::string description;
    std::vector<std::string> scopes;
    std::vector<std::string> ip_whitelist;
    std::uint64_t user_id = 0;
    /// None: the key never expires.
    std::optional<std::chrono::nanoseconds> lifetime;
    /// "extapi" (also when empty) or "mcp"; MCP keys have no secret.
    std::string source = "extapi";
    /// Kept out of the owner's key list (keys minted by apps).
    bool hidden = false;
  };
  /// Makes and stores a key; the returned key carries its secret in the
  /// clear once, for the caller to show.
  global::Result<APIKey> CreateAPIKey(NewKey spec);
  global::Result<APIKey> GetAPIKey(std::string_view key) const;
  /// The key whose text is `key`, shared and read-only: from the cache, else
  /// read and opened, then cached. Unknown keys are not cached.
  global::Result<std::shared_ptr<const APIKey>> LookupAPIKey(std::string_view key) const;
  /// The key whose text is `key` when the cache holds it, else null; never
  /// reads the database (for callers that must not block).
  std::shared_ptr<const APIKey> CachedAPIKey(std::string_view key) const;
  /// Empties the key cache; for writes made around the store.
  void ForgetCachedKeys() const;
  /// Keys held by the cache.
  std::size_t CachedKeyCount() const;
  global::Result<APIKey> GetAPIKeyByID(std::uint64_t id) const;
  global::Error SaveAPIKey(APIKey& key);
  global::Error DeleteAPIKey(std::uint64_t id);
  global::Error DeleteAPIKeyForUser(std::uint64_t id, std::uint64_t user_id);
  global::Error SetAPIKeySubject(std::uint64_t id, std::string subject);
  global::Error SetAPIKeyPairedApp(std::uint64_t id, std::string paired_app);
  global::Result<std::string> RegenerateSecret(std::uint64_t id);
  global::Result<std::string> RegenerateSecretForUser(std::uint64_t id, std::uint64_t user_id);
  global::Result<std::vector<APIKey>> ListAPIKeys(const KeyFilter& filter) const;
  /// Nothing, or a code-1009 ExtError: "API key is disabled", "API key has
  /// expired", "Insufficient permissions".
  global::Error ValidateAPIKeyAccess(const APIKey& key, std::string_view scope) const;
  /// Closes the key's live WebSocket connections on every endpoint.
  void CloseAPIKeyConnections(std::uint64_t key_id);
  /// Stamps the key's last use on the background pool. Stamps that come
  /// while one batch is queued or being written join the next batch, one
  /// write per key, so a busy key costs one write per batch, not one per
  /// request. Batches begin at most once per kLastUsedInterval of the
  /// manager's clock: a stamp that comes sooner waits on a timer for the
  /// end of the interval (every commit moves the database's change stamp,
  /// and with it what the request path keeps in memory).
  void StartLastUsedUpdate(std::uint64_t key_id);
  static constexpr clk::Duration kLastUsedInterval = std::chrono::seconds(1);
  /// Last-use stamps waiting for their batch.
  std::size_t PendingLastUsed() const;

  // ---- scope rules ----
  void RegisterAdminOnlyScope(std::string scope);
  bool CoversAdminOnlyScope(std::string_view scope) const;
  bool CallerIsAdmin(std::uint64_t user_id) const;
  std::vector<std::string> RefusedNonAdminScopes(const std::vector<std::string>& scopes) const;
  std::vector<std::string> UnusableFamilyScopes(const std::vector<std::string>& scopes, std::uint64_t user_id) const;
  bool FamilyAppsUsable(std::string_view family, std::uint64_t user_id) const;

  // ---- paired mobile keys ----
  /// None when no enabled-apps lister is installed.
  std::optional<std::vector<std::string>> PairedMobileWantedScopes(std::uint64_t user_id) const;
  global::Error SyncPairedMobileKeys(std::uint64_t user_id);
  void SyncAllPairedMobileKeys();

 private:
  Manager& manager_;
  mutable std::shared_mutex mu_;  // admin_only_scopes_; never held while another lock is taken
  std::set<std::string> admin_only_scopes_;

  // Drops the cached entry of key `id` (after a write to it has committed).
  void ForgetCachedKey(std::uint64_t id) const;

  static constexpr std::size_t kMaxCachedKeys = 4096;
  mutable std::shared_mutex cache_mu_;  // cache_, cache_generation_; leaf lock, shared for look-ups
  mutable std::unordered_map<std::string, std::shared_ptr<const APIKey>, global::TextHash, global::TextEqual> cache_;
  // Bumped by every drop: a row read before a drop is not cached after it.
  mutable std::uint64_t cache_generation_ = 0;

  void WriteLastUsed();
  mutable std::mutex last_used_mu_;
  std::unordered_map<std::uint64_t, clk::TimePoint> last_used_;  // key ID -> latest use
  bool last_used_queued_ = false;
  std::optional<clk::TimePoint> last_used_batch_;  // when the latest batch was (or will be) handed to the pool
};

}  // namespace externalapi
