#include "letsencrypt/letsencrypt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "conf/config.hpp"
#include "crypto/random.hpp"
#include "crypto/hex.hpp"
#include "ddns/keys.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "global/slot.hpp"
#include "global/logging.hpp"
#include "letsencrypt/cloudflare.hpp"
#include "letsencrypt/http01.hpp"
#include "letsencrypt/internal/log.hpp"
#include "letsencrypt/internal/pki.hpp"

namespace letsencrypt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kDir = "letsencrypt";
constexpr std::uint64_t kMaxPEMBytes = 1 << 20;

}  // namespace

struct State {
  std::mutex mu;  // guards the two below
  Endpoints endpoints;
  const clk::Clock* clock = nullptr;
  // Held for the length of one issuing, renewing or revoking operation.
  std::mutex operation;
};

namespace {

State& CurrentState() { return global::SlotOf<State>().Get(); }

Endpoints CurrentEndpoints() {
  State& s = CurrentState();
  std::lock_guard lock(s.mu);
  Endpoints e = s.endpoints;
  if (e.production_directory.empty()) e.production_directory = kProductionDirectoryURL;
  if (e.staging_directory.empty()) e.staging_directory = kStagingDirectoryURL;
  return e;
}

conf::Config& Core() { return conf::Instance(conf::kCoreAppID); }

global::Error Errno(std::string_view what, const std::string& path) {
  return global::Errorf("%s %s: %s", what, path, std::strerror(errno));
}

// Writes `data` whole to `path` with `mode`: a temporary file beside it,
// flushed, then renamed over the old one, so a reader sees the old or the
// new file and never a part.
global::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::uint8_t rnd[8];
  if (!crypto::RandomBytes(rnd)) return global::Error::New("no random bytes for a temporary name");
  std::string suffix;
  crypto::AppendHex(suffix, std::string_view(reinterpret_cast<char*>(rnd), sizeof rnd));
  const std::string tmp = path + ".tmp-" + suffix;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Errno("open", tmp);
  bool ok = ::fchmod(fd, mode) == 0;
  for (std::size_t off = 0; ok && off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else off += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  global::Error err = ok ? global::Error{} : Errno("write", tmp);
  ::close(fd);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = Errno("rename", tmp);
  if (err) ::unlink(tmp.c_str());
  return err;
}

// Reads a PEM file of bounded size. Sets `missing` when it does not exist.
global::Result<std::string> ReadPEM(const std::string& path, bool* missing = nullptr) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) {
    if (missing) *missing = ec == std::errc::no_such_file_or_directory;
    return global::Errorf("open %s: %s", path, ec.message());
  }
  if (size > kMaxPEMBytes) return global::Errorf("%s is larger than %d bytes", path, kMaxPEMBytes);
  std::ifstream in(path, std::ios::binary);
  if (!in) return global::Errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct AcmeUser {
  std::string email;
  bool registered = false;
  internal::AccountKey key;
};

global::Error SaveUserKey(const internal::AccountKey& key) {
  std::error_code ec;
  const fs::path dir = fs::path(AccountKeyPath()).parent_path();
  fs::create_directories(dir, ec);
  if (ec || ::chmod(dir.c_str(), 0700) != 0) {
    return global::Errorf("failed to create account directory: %w",
                          global::Error::New(ec ? ec.message() : std::strerror(errno)));
  }
  auto pem = key.ToPEM();
  if (!pem.ok()) return global::Errorf("failed to marshal private key: %w", pem.error());
  if (auto err = WriteFileAtomic(AccountKeyPath(), *pem, 0600)) {
    return global::Errorf("failed to write account key: %w", err);
  }
  return {};
}

// The stored account key, or a new one when it is missing or unusable.
global::Result<AcmeUser> GetOrCreateUser(const std::string& email) {
  if (auto pem = ReadPEM(AccountKeyPath()); pem.ok()) {
    if (auto key = internal::AccountKey::FromPEM(*pem); key.ok()) {
      return AcmeUser{.email = email, .key = std::move(*key)};
    }
  }
  auto key = internal::AccountKey::Generate();
  if (!key.ok()) return global::Errorf("failed to generate private key: %w", key.error());
  if (auto err = SaveUserKey(*key)) return global::Errorf("failed to save user key: %w", err);
  return AcmeUser{.email = email, .key = std::move(*key)};
}

acme::Client NewACMEClient(const Client& c, const AcmeUser& user) {
  Endpoints e = CurrentEndpoints();
  return acme::Client({.directory_url = c.UseStaging ? e.staging_directory : e.production_directory,
                       .ca_file = e.ca_file,
                       .key = &user.key,
                       // Waits on the CA run on real time, whatever clock
                       // judges expiry.
                       .certificate_timeout = 30s});
}

// The key first: the server's watcher reloads when the certificate file
// changes, and then finds the key that belongs to it.
global::Error SaveCertificate(std::string_view cert_pem, std::string_view key_pem) {
  if (auto err = files::EnsureAppDir(kDir)) return global::Errorf("failed to create letsencrypt directory: %w", err);
  if (auto err = WriteFileAtomic(PrivateKeyPath(), key_pem, 0600)) {
    return global::Errorf("failed to write private key file: %w", err);
  }
  if (auto err = WriteFileAtomic(CertificatePath(), cert_pem, 0644)) {
    return global::Errorf("failed to write certificate file: %w", err);
  }
  return {};
}

// The common name first (when the certificate has one: a certificate may
// name its host in the DNS names alone), then the DNS names in order.
std::vector<std::string> NamesOf(const internal::ParsedCertificate& cert) {
  std::vector<std::string> names;
  if (!cert.common_name.empty()) names.push_back(cert.common_name);
  names.insert(names.end(), cert.dns_names.begin(), cert.dns_names.end());
  return names;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

const global::Error kErrBusy = global::Error::New("another certificate operation is in progress");

global::Installed<State> InstallState() { return global::Install<State>(); }

ScopedEndpoints::ScopedEndpoints(Endpoints e) {
  State& s = CurrentState();
  std::lock_guard lock(s.mu);
  previous_ = std::exchange(s.endpoints, std::move(e));
}
ScopedEndpoints::~ScopedEndpoints() {
  State& s = CurrentState();
  std::lock_guard lock(s.mu);
  s.endpoints = std::move(*previous_);
}

void SetClock(const clk::Clock* clock) {
  State& s = CurrentState();
  std::lock_guard lock(s.mu);
  s.clock = clock;
}

const clk::Clock& Clock() {
  State& s = CurrentState();
  std::lock_guard lock(s.mu);
  return s.clock ? *s.clock : clk::Default();
}

void CertificateInfo::Describe(rec::Record<CertificateInfo>& r) {
  r.Name("letsencrypt.CertificateInfo");
  r.Field("Exists", &CertificateInfo::Exists).Json("exists");
  r.Field("Domains", &CertificateInfo::Domains).Json("domains");
  r.Field("NotBefore", &CertificateInfo::NotBefore).Json("notBefore");
  r.Field("NotAfter", &CertificateInfo::NotAfter).Json("notAfter");
  r.Field("NeedsRenewal", &CertificateInfo::NeedsRenewal).Json("needsRenewal");
}

std::string CertificatePath() { return files::AppDataDir(kDir, {"certificate.pem"}); }
std::string PrivateKeyPath() { return files::AppDataDir(kDir, {"private.key"}); }
std::string AccountKeyPath() { return files::AppDataDir(kDir, {"account", "account.key"}); }

global::Result<CertificateInfo> ParseCertificate(std::string_view pem, const global::Time& now) {
  auto cert = internal::ParseCertificatePEM(pem);
  if (!cert.ok()) return cert.error();
  CertificateInfo info;
  info.Exists = true;
  std::vector<std::string> names = NamesOf(*cert);
  info.Domains = std::move(names);
  info.NotBefore = cert->not_before;
  info.NotAfter = cert->not_after;
  const double days_left =
      std::chrono::duration<double, std::ratio<3600>>(cert->not_after.Sub(now)).count() / 24.0;
  info.NeedsRenewal = days_left < 30.0;
  return info;
}

// ---- DNS-01 over the online services ----

namespace {
std::string HostLabel(const std::string& domain) { return domain.substr(0, domain.find('.')); }
global::Error DDNSError(const global::Error& err) {
  const global::ExtError e = global::ToExtError(err, "");
  return global::Errorf("DDNS API error: %s (Code: %d)", e.UserMessage, e.Code);
}
}  // namespace

global::Error DDNSProvider::Present(const std::string& domain, const std::string&, const std::string& key_auth) {
  const std::string host = HostLabel(domain);
  auto rec = acme::DNS01RecordFor(domain, key_auth);
  Log().Infof("DNS challenge: Creating ACME challenge for domain: %s, hostname: %s, FQDN: %s, Value: %s", domain,
                 host, rec.fqdn, rec.value);
  if (auto err = client_.CreateACMEChallenge(host, rec.value)) return DDNSError(err);
  return {};
}

global::Error DDNSProvider::CleanUp(const std::string& domain, const std::string&, const std::string& key_auth) {
  const std::string host = HostLabel(domain);
  Log().Infof("DNS challenge: Cleaning up ACME challenge for domain: %s, hostname: %s, token: %s", domain, host,
                 key_auth);
  if (auto err = client_.DeleteACMEChallenge(host, key_auth)) return DDNSError(err);
  return {};
}

// ---- the client ----

Client NewClient(std::uint64_t user_id) {
  conf::Config& core = Core();
  const bool ddns = core.Get(0, ddns::kIsActive);
  if (ddns) {
    if (core.Get(0, keys::kChallengeMethod) != "dns") {
      if (auto err = core.SetString(0, keys::kChallengeMethod.name, "dns")) {
        Log().Errorf("failed to store challenge method: %v", err);
      }
    }
    if (core.Get(0, keys::kUseStaging)) {
      if (auto err = core.SetBool(0, keys::kUseStaging.name, false)) {
        Log().Errorf("failed to store staging flag: %v", err);
      }
    }
  }
  Client c;
  c.UserID = user_id;
  c.Email = core.Get(0, keys::kEmail);
  c.UseStaging = core.Get(0, keys::kUseStaging) && !ddns;
  c.HTTPPort = std::to_string(core.Get(0, keys::kHTTPPort));
  c.ChallengeMethod = core.Get(0, keys::kChallengeMethod);
  c.UseDNS = c.ChallengeMethod == "dns";
  c.UseDDNS = ddns;
  return c;
}

global::Result<std::unique_ptr<acme::DNSProvider>> Client::CreateDNSProvider() const {
  if (UseDDNS) {
    return std::unique_ptr<acme::DNSProvider>(std::make_unique<DDNSProvider>(online_services::Client(UserID)));
  }
  conf::Config& core = Core();
  const std::string provider = core.Get(0, keys::kDNSProvider);
  if (provider != "cloudflare") {
    return global::Errorf("unsupported DNS provider: %s (only Cloudflare is supported for DNS-01 challenges)",
                          provider);
  }
  // The key goes to our own DNS client only, never into the environment.
  std::string key = core.Get(0, keys::kCloudflareAPIKey);
  std::string email = core.Get(0, keys::kCloudflareEmail);
  if (key.empty() || email.empty()) return global::Error::New("cloudflare API key and email are required");
  return std::unique_ptr<acme::DNSProvider>(
      std::make_unique<CloudflareDNS>(std::move(email), std::move(key), CurrentEndpoints().cloudflare_base_url));
}

global::Result<CertificateInfo> Client::RequestCertificate(const context::Context& ctx,
                                                           const std::vector<std::string>& domains) const {
  std::unique_lock lock(CurrentState().operation, std::try_to_lock);
  if (!lock.owns_lock()) return kErrBusy;
  return RequestLocked(ctx, domains);
}

global::Result<CertificateInfo> Client::RequestLocked(const context::Context& ctx,
                                                      const std::vector<std::string>& domains) const {
  if (domains.empty()) return global::Error::New("no domains specified");
  if (Email.empty()) return global::Error::New("email is required");
  auto user = GetOrCreateUser(Email);
  if (!user.ok()) return global::Errorf("failed to get or create user: %w", user.error());
  acme::Client ca = NewACMEClient(*this, *user);

  std::unique_ptr<acme::Solver> solver;
  if (UseDNS) {
    auto dns = CreateDNSProvider();
    if (!dns.ok()) return global::Errorf("failed to create DNS provider: %w", dns.error());
    (*dns)->SetPropagation({.resolver = CurrentEndpoints().dns_resolver, .timeout = std::chrono::minutes(10)});
    solver = std::move(*dns);
  } else {
    solver = std::make_unique<HTTP01Solver>(HTTPPort, CurrentEndpoints().http01_address);
  }

  if (!user->registered) {
    if (auto err = ca.Register(ctx, user->email)) return global::Errorf("failed to register with Let's Encrypt: %w", err);
    user->registered = true;
  }
  Log().Infof("requesting a certificate for %s", Join(domains));
  auto issued = ca.Obtain(ctx, domains, *solver);
  if (!issued.ok()) return global::Errorf("failed to obtain certificate: %w", issued.error());
  auto info = ParseCertificate(issued->chain_pem, global::Time::FromSys(Clock().Now()));
  if (!info.ok()) {
    return global::Errorf("failed to parse certificate: %w", info.error());
  }
  if (auto err = SaveCertificate(issued->chain_pem, issued->key_pem)) return err;
  return info;
}

global::Result<CertificateInfo> Client::RenewCertificate(const context::Context& ctx) const {
  std::unique_lock lock(CurrentState().operation, std::try_to_lock);
  if (!lock.owns_lock()) return kErrBusy;
  auto pem = ReadPEM(CertificatePath());
  if (!pem.ok()) return global::Errorf("failed to read existing certificate: %w", pem.error());
  auto cert = internal::ParseCertificatePEM(*pem);
  if (!cert.ok()) return cert.error();
  return RequestLocked(ctx, NamesOf(*cert));
}

global::Error Client::RevokeCertificate(const context::Context& ctx) const {
  std::unique_lock lock(CurrentState().operation, std::try_to_lock);
  if (!lock.owns_lock()) return kErrBusy;
  return RevokeLocked(ctx);
}

global::Error Client::RemoveCertificate(const context::Context& ctx, bool revoke) const {
  std::unique_lock lock(CurrentState().operation, std::try_to_lock);
  if (!lock.owns_lock()) return kErrBusy;
  std::error_code ec;
  if (revoke && fs::exists(CertificatePath(), ec)) {
    if (auto err = RevokeLocked(ctx)) {
      global::NewExtError(global::kCodeInternal, global::Errorf("failed to revoke certificate during reset: %v", err))
          .LogTo(Log());
    }
  }
  fs::remove(CertificatePath(), ec);
  fs::remove(PrivateKeyPath(), ec);
  fs::remove_all(fs::path(AccountKeyPath()).parent_path(), ec);
  return {};
}

global::Error Client::RevokeLocked(const context::Context& ctx) const {
  auto pem = ReadPEM(CertificatePath());
  if (!pem.ok()) return global::Errorf("failed to read certificate: %w", pem.error());
  auto user = GetOrCreateUser(Email);
  if (!user.ok()) return global::Errorf("failed to get user: %w", user.error());
  acme::Client ca = NewACMEClient(*this, *user);
  auto cert = internal::ParseCertificatePEM(*pem);
  if (!cert.ok()) return global::Errorf("failed to revoke certificate: %w", cert.error());
  // The account's URL is looked up, not registered anew.
  if (auto err = ca.LookupAccount(ctx)) return global::Errorf("failed to revoke certificate: %w", err);
  if (auto err = ca.Revoke(ctx, cert->der)) return global::Errorf("failed to revoke certificate: %w", err);
  return {};
}

global::Result<CertificateInfo> Client::GetCertificateInfo() const {
  bool missing = false;
  auto pem = ReadPEM(CertificatePath(), &missing);
  if (!pem.ok()) {
    if (missing) return CertificateInfo{};
    return global::Errorf("failed to read certificate: %w", pem.error());
  }
  return ParseCertificate(*pem, global::Time::FromSys(Clock().Now()));
}

}  // namespace letsencrypt
