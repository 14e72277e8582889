#include "enc/enc.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

#include "enc/age.hpp"
#include "enc/internal/base64.hpp"
#include "enc/internal/secret_bytes.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "enc/internal/log.hpp"

namespace enc {
namespace {

using global::Error;
using global::Errorf;

// A concurrent map from user ID to encryptor with insert-if-absent.
class UserCache {
 public:
  EncryptorPtr Find(std::uint64_t user_id) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(user_id);
    return it == map_.end() ? nullptr : it->second;
  }
  // Stores `e` unless another thread got there first; returns what the
  // cache holds afterwards.
  EncryptorPtr InsertIfAbsent(std::uint64_t user_id, EncryptorPtr e) {
    std::unique_lock lock(mu_);
    return map_.try_emplace(user_id, std::move(e)).first->second;
  }
  void Clear() {
    std::unique_lock lock(mu_);
    map_.clear();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint64_t, EncryptorPtr> map_;
};

// Logs the cause at fatal level (ending the process outside tests) and
// returns the same failure for callers that are still running.
Error Fatal(std::string_view user_text, Error cause) {
  const global::ExtError e = global::NewExtError(global::kCodeInternal, std::move(cause), user_text);
  e.Fatal();
  return e.ToError();
}

// Key derivation has no degraded mode: a failure ends the process.
EncryptorPtr MustDerive(std::string_view secret_text, std::uint64_t user_id, std::string_view label) {
  auto e = DeriveEncryptor(secret_text, user_id, label);
  if (!e.ok()) {
    Fatal("Failed to initialize encryption.", e.error());
    std::abort();  // even when a test keeps fatal lines from exiting, never go on without a key
  }
  return std::move(e).value();
}

}  // namespace

struct Master {
  std::shared_mutex mu;  // written only by Init
  internal::SecretString text;
  std::optional<age::X25519Identity> identity;
  UserCache users;
  std::mutex system_mu;
  std::atomic<std::shared_ptr<const Encryptor>> system;
  std::atomic<bool> fresh{false};
};

namespace {

Master& State() { return global::SlotOf<Master>().Get(); }

EncryptorPtr DeriveFromMaster(std::uint64_t user_id, std::string_view label) {
  Master& m = State();
  std::shared_lock lock(m.mu);
  if (m.text.empty()) {
    Fatal("Failed to initialize encryption.", Error::New("encryption secret not loaded"));
    std::abort();
  }
  return MustDerive(m.text.view(), user_id, label);
}

// One side (old or new) of a rotation: its secret and its own user cache.
struct RotationSide {
  internal::SecretString text;
  UserCache users;

  EncryptorPtr ForUser(std::uint64_t user_id) {
    if (EncryptorPtr e = users.Find(user_id)) return e;
    return users.InsertIfAbsent(user_id, MustDerive(text.view(), user_id, kUserKeyLabel));
  }
};

}  // namespace

global::Installed<Master> InstallMaster() { return global::Install<Master>(); }

Error Init(const InitOptions& options) {
  Master& m = State();
  m.fresh.store(false);

  internal::SecretString secret;
  bool generated = false;
  if (!options.encryption_secret.empty()) {
    secret = internal::SecretString(options.encryption_secret);
    Log().Infof("Using encryption secret from CLI flag");
  } else {
    if (options.credential_store == nullptr) {
      return Fatal("Failed to get encryption key.",
                   Errorf("failed to get encryption key from keyring: %v", Error::New("no credential store")));
    }
    auto stored = options.credential_store->Get(kCredentialService, kCredentialAccount);
    if (stored.ok()) {
      secret = internal::SecretString(*stored);
      OPENSSL_cleanse(stored->data(), stored->size());
      Log().Infof("Using encryption secret from OS credential store.");
    } else if (stored.error().Is(kCredentialNotFound)) {
      Log().Infof("No encryption secret found in the OS credential store. Generating one.");
      auto id = age::X25519Identity::Generate();
      if (!id.ok()) {
        return Fatal("Failed to generate encryption key pair.", Errorf("failed to generate key pair: %v", id.error()));
      }
      secret = internal::SecretString(id->String());
      if (Error err = options.credential_store->Set(kCredentialService, kCredentialAccount, secret.view())) {
        return Fatal("Failed to store encryption key.", Errorf("failed to store encryption key: %v", err));
      }
      generated = true;
    } else {
      return Fatal("Failed to get encryption key.",
                   Errorf("failed to get encryption key from keyring: %v", stored.error()));
    }
  }

  auto identity = age::X25519Identity::Parse(secret.view());
  if (!identity.ok()) {
    return Fatal("Failed to parse encryption key.", Errorf("failed to parse private key: %v", identity.error()));
  }

  {
    // Same order as ForSystem: the system mutex first, then the secret.
    std::lock_guard system_lock(m.system_mu);
    std::unique_lock lock(m.mu);
    m.text = std::move(secret);
    m.identity = std::move(*identity);
    m.users.Clear();
    m.system.store(nullptr);
  }
  m.fresh.store(generated);
  return {};
}

bool FreshSecretGenerated() { return State().fresh.load(); }

global::Result<std::string> GenerateEncryptionSecret() {
  auto id = age::X25519Identity::Generate();
  if (!id.ok()) return Errorf("failed to generate key pair: %v", id.error());
  return id->String();
}

EncryptorPtr ForUser(std::uint64_t user_id) {
  Master& m = State();
  if (EncryptorPtr e = m.users.Find(user_id)) return e;
  return m.users.InsertIfAbsent(user_id, DeriveFromMaster(user_id, kUserKeyLabel));
}

EncryptorPtr ForSystem() {
  Master& m = State();
  if (EncryptorPtr e = m.system.load()) return e;
  std::lock_guard lock(m.system_mu);
  if (EncryptorPtr e = m.system.load()) return e;
  EncryptorPtr e = DeriveFromMaster(0, kSystemKeyLabel);
  m.system.store(e);
  return e;
}

global::Result<std::string> LegacyDecrypt(std::string_view text) {
  auto file = internal::Base64Decode(text);
  if (!file.ok()) return Errorf("failed to decode base64: %v", file.error());
  std::optional<age::X25519Identity> identity;
  {
    Master& m = State();
    std::shared_lock lock(m.mu);
    identity = m.identity;
  }
  if (!identity) {
    return Errorf("failed to decrypt legacy ciphertext: %v", Error::New("encryption secret not loaded"));
  }
  std::istringstream in(std::string(file->begin(), file->end()));
  const age::Identity* ids[] = {&*identity};
  auto opened = age::Decryption::Open(in, ids);
  if (!opened.ok()) return Errorf("failed to decrypt legacy ciphertext: %v", opened.error());
  auto plain = opened->ReadAll();
  if (!plain.ok()) return Errorf("failed to read decrypted data: %v", plain.error());
  return plain;
}

global::Result<Rotation> NewRotation(std::string_view old_secret, std::string_view new_secret) {
  if (auto id = age::X25519Identity::Parse(old_secret); !id.ok()) {
    return Errorf("old secret is not a valid age identity: %v", id.error());
  }
  if (auto id = age::X25519Identity::Parse(new_secret); !id.ok()) {
    return Errorf("new secret is not a valid age identity: %v", id.error());
  }
  auto old_side = std::make_shared<RotationSide>();
  old_side->text = internal::SecretString(old_secret);
  auto new_side = std::make_shared<RotationSide>();
  new_side->text = internal::SecretString(new_secret);
  Rotation r;
  r.OldForUser = [old_side](std::uint64_t user_id) { return old_side->ForUser(user_id); };
  r.NewForUser = [new_side](std::uint64_t user_id) { return new_side->ForUser(user_id); };
  r.OldSystem = MustDerive(old_secret, 0, kSystemKeyLabel);
  r.NewSystem = MustDerive(new_secret, 0, kSystemKeyLabel);
  return r;
}

}  // namespace enc
