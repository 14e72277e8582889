#pragma once
// Process-wide state of the gateway shared by its source files: the hooks
// the app registry installs, the key encryptors and helpers that tests reach.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "enc/encryptor.hpp"
#include "externalapi/manager.hpp"

namespace externalapi::internal {

/// The three hooks; each getter returns a copy (empty while unset).
/// Thread-safe.
class HookSet {
 public:
  AppGate app() const {
    std::lock_guard lock(mu_);
    return app_;
  }
  AdminGate admin() const {
    std::lock_guard lock(mu_);
    return admin_;
  }
  EnabledAppsLister lister() const {
    std::lock_guard lock(mu_);
    return lister_;
  }
  void SetApp(AppGate g) {
    std::lock_guard lock(mu_);
    app_ = std::move(g);
  }
  void SetAdmin(AdminGate g) {
    std::lock_guard lock(mu_);
    admin_ = std::move(g);
  }
  void SetLister(EnabledAppsLister l) {
    std::lock_guard lock(mu_);
    lister_ = std::move(l);
  }

 private:
  mutable std::mutex mu_;
  AppGate app_;
  AdminGate admin_;
  EnabledAppsLister lister_;
};

HookSet& Hooks();

/// The encryptor that seals the secrets of `user_id`'s keys.
enc::EncryptorPtr KeyEncryptor(std::uint64_t user_id);

/// Scope families a user without allow-all may put on a key, in order.
const std::vector<std::string>& SelfServiceFamilies();
/// `scope` equals `family` or starts with `family` and a ".".
bool InFamily(std::string_view scope, std::string_view family);

/// Seals a plaintext `Secret` into `SecretEncrypted` and clears it (nothing
/// to do when empty); keeps the plaintext as the decrypted secret.
global::Error SealSecret(APIKey& k);
/// Opens `SecretEncrypted` into the decrypted secret.
global::Error OpenSecret(APIKey& k);

/// Same members, duplicates counted, order ignored.
bool ScopeSetsEqual(std::vector<std::string> a, std::vector<std::string> b);
/// Members of `old_scopes`, in order, that `new_scopes` does not cover.
std::vector<std::string> DroppedScopes(const std::vector<std::string>& old_scopes,
                                       const std::vector<std::string>& new_scopes);

}  // namespace externalapi::internal
