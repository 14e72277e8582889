#pragma once
// Publicly trusted certificates for the instance over ACME: the package's
// settings, the ACME account and its key file, issuing a certificate for a
// list of names with an HTTP-01 or DNS-01 challenge, renewing, revoking and
// reading the stored certificate's status. The certificate and its key are
// PEM files below the data directory ("letsencrypt/certificate.pem",
// "letsencrypt/private.key", "letsencrypt/account/account.key").
//
//   auto client = letsencrypt::NewClient(user_id);
//   auto info = client.RequestCertificate(ctx, {"example.org", "www.example.org"});
//
// Certificate operations of the whole process run one at a time: one that
// finds another running fails at once with kErrBusy instead of waiting.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conf/key.hpp"
#include "conf/setting.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "global/ext_error.hpp"
#include "global/rec.hpp"
#include "global/slot.hpp"
#include "global/time.hpp"
#include "letsencrypt/acme.hpp"
#include "letsencrypt/keys.hpp"
#include "online_services/client.hpp"

namespace letsencrypt {

// ---- settings (core app "app", category "Let's Encrypt"): see letsencrypt/keys.hpp ----

/// The 13 setting definitions, in table order.
std::vector<conf::Setting> SettingDefinitions();

// ---- where the CA is ----
inline constexpr std::string_view kProductionDirectoryURL = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view kStagingDirectoryURL = "https://acme-staging-v02.api.letsencrypt.org/directory";

struct State;
/// Installs a fresh certificate state (the build's endpoints, the program
/// clock, no operation running) for the owner's lifetime.
global::Installed<State> InstallState();

/// Replaces the build's endpoints while it lives (a private ACME
/// directory, a DNS API behind a proxy). Empty fields keep the build's value.
struct Endpoints {
  std::string production_directory;
  std::string staging_directory;
  /// PEM file that trusts the directory's TLS certificate.
  std::string ca_file;
  std::string cloudflare_base_url;
  /// Address the HTTP-01 listener binds ("" = every interface).
  std::string http01_address;
  /// "host:port" of the resolver that DNS-01 records are checked with
  /// ("" = the system's).
  std::string dns_resolver;
};
class ScopedEndpoints {
 public:
  explicit ScopedEndpoints(Endpoints e);
  ~ScopedEndpoints();
  ScopedEndpoints(const ScopedEndpoints&) = delete;
  ScopedEndpoints& operator=(const ScopedEndpoints&) = delete;

 private:
  std::optional<Endpoints> previous_;
};

// ---- DNS-01 over the online services ----

/// The DNS-01 provider used while dynamic DNS is active: the record's host
/// label (the name before its first ".") and the TXT value go to the
/// service; clean-up passes the key authorisation itself.
class DDNSProvider final : public acme::DNSProvider {
 public:
  explicit DDNSProvider(online_services::Client client) : client_(std::move(client)) {}
  /// "DDNS API error: %s (Code: %d)" with the service's sentence and code.
  global::Error Present(const std::string& domain, const std::string& token, const std::string& key_auth) override;
  global::Error CleanUp(const std::string& domain, const std::string& token, const std::string& key_auth) override;

 private:
  online_services::Client client_;
};

// ---- certificates ----

/// The status of a stored certificate.
struct CertificateInfo {
  bool Exists = false;
  /// The common name first, then every DNS name in certificate order.
  std::optional<std::vector<std::string>> Domains;
  global::Time NotBefore;
  global::Time NotAfter;
  /// Fewer than 30 days (as hours / 24) left.
  bool NeedsRenewal = false;

  static void Describe(rec::Record<CertificateInfo>& r);
};

/// Builds the status record of the first certificate in `pem` at `now`:
/// "failed to parse certificate PEM", "failed to parse certificate: %w".
global::Result<CertificateInfo> ParseCertificate(std::string_view pem, const global::Time& now);

/// Full paths of the three files.
std::string CertificatePath();
std::string PrivateKeyPath();
std::string AccountKeyPath();

/// Returned when another certificate operation runs: "another certificate
/// operation is in progress".
extern const global::Error kErrBusy;

/// Operations for one user, built from the settings at the start of each
/// operation and never kept.
class Client {
 public:
  std::uint64_t UserID = 0;
  std::string Email;
  bool UseStaging = false;
  std::string HTTPPort;
  bool UseDNS = false;
  bool UseDDNS = false;
  std::string ChallengeMethod;

  /// Issues one certificate for all `domains`, writes the key and then the
  /// certificate (each whole, through a temporary file) and returns its
  /// status. Errors as the steps describe: "no domains specified", "email is
  /// required", "failed to get or create user: %w", "failed to create DNS
  /// provider: %w", "failed to register with Let's Encrypt: %w", "failed to
  /// obtain certificate: %w", "failed to parse certificate: %w", and the
  /// file errors of saving.
  global::Result<CertificateInfo> RequestCertificate(const context::Context& ctx,
                                                     const std::vector<std::string>& domains) const;
  /// A fresh certificate for the names of the stored one ("failed to read
  /// existing certificate: %w").
  global::Result<CertificateInfo> RenewCertificate(const context::Context& ctx) const;
  /// Revokes the stored certificate; the files stay.
  global::Error RevokeCertificate(const context::Context& ctx) const;
  /// The stored certificate's status, or the zero record without a file.
  global::Result<CertificateInfo> GetCertificateInfo() const;
  /// Revokes the stored certificate when `revoke` is set and it exists (a
  /// failure is only logged, tagged "letsencrypt"), then removes the
  /// certificate, its key and the account directory, ignoring failures.
  /// Fails only with kErrBusy, leaving everything in place.
  global::Error RemoveCertificate(const context::Context& ctx, bool revoke) const;

 private:
  global::Result<CertificateInfo> RequestLocked(const context::Context& ctx,
                                                const std::vector<std::string>& domains) const;
  global::Error RevokeLocked(const context::Context& ctx) const;
  global::Result<std::unique_ptr<acme::DNSProvider>> CreateDNSProvider() const;
};

/// The client of `user_id` from the settings. While dynamic DNS is active it
/// first stores the challenge method "dns" and staging off.
Client NewClient(std::uint64_t user_id);

/// Sets the clock of renewal decisions and status records; null:
/// clk::Default(). The clock must outlive its use.
void SetClock(const clk::Clock* clock);
const clk::Clock& Clock();

}  // namespace letsencrypt
