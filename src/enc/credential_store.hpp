#pragma once
// The operating system's credential store as the master secret sees it: one
// value per service and account. This build runs on Linux servers without a
// desktop keyring, so the store is a protected file per entry.

#include <memory>
#include <string>
#include <string_view>

#include "global/error.hpp"

namespace enc {

/// Service and account under which the master secret is kept.
inline constexpr std::string_view kCredentialService = "brimel";
inline constexpr std::string_view kCredentialAccount = "encryption-secret";

/// Environment variable that moves the credential store's base directory
/// (tests, containers with a mounted secrets directory).
inline constexpr std::string_view kCredentialDirEnv = "KVT_CREDENTIAL_DIR";

/// What Get answers when no entry exists: "secret not found in keyring".
/// Recognise it with `err.Is(kCredentialNotFound)`.
extern const global::Error kCredentialNotFound;

/// Read and write access to stored credentials. Implementations are safe for
/// concurrent use.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  /// The stored value; an error that Is kCredentialNotFound when the entry
  /// does not exist; any other error when the store cannot be read.
  virtual global::Result<std::string> Get(std::string_view service, std::string_view account) const = 0;
  /// Creates or replaces the entry.
  virtual global::Error Set(std::string_view service, std::string_view account, std::string_view secret) = 0;
};

/// Keeps each entry in the file <base>/<service>/<account>: the file has mode
/// 0600 inside a 0700 directory and is replaced atomically (a temporary file
/// in the same directory, synced, then renamed). Get refuses a file that
/// others may read or write. A single trailing line break is dropped on
/// reading, so a hand-written file works.
class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(std::string base_dir) : base_dir_(std::move(base_dir)) {}

  /// The store at the default place: $KVT_CREDENTIAL_DIR when set, else
  /// $XDG_CONFIG_HOME, else $HOME/.config. Fails when none of them is set.
  static global::Result<std::unique_ptr<FileCredentialStore>> Default();

  global::Result<std::string> Get(std::string_view service, std::string_view account) const override;
  global::Error Set(std::string_view service, std::string_view account, std::string_view secret) override;

  /// The file that holds an entry.
  std::string PathOf(std::string_view service, std::string_view account) const;
  const std::string& BaseDir() const { return base_dir_; }

 private:
  std::string base_dir_;
};

}  // namespace enc
