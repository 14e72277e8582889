#include "server/listeners.hpp"

#include <boost/asio/ssl/context.hpp>
#include <netdb.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "conf/config.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "server/internal/log.hpp"
#include "program/keys.hpp"
#include "server/server.hpp"
#include "web/app.hpp"

namespace server {

namespace ssl = boost::asio::ssl;

namespace {

constexpr auto kCheckEvery = std::chrono::seconds(30);
constexpr auto kMissingLimit = std::chrono::seconds(1800);

// The file's modification time; nothing when it does not exist, an error for
// any other failure.
global::Result<std::optional<global::Time>> ModTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<global::Time>();
    return global::Errorf("stat %s: %s", path, std::strerror(errno));
  }
  return std::optional<global::Time>(global::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
}

// The host part of host:port, [v6]:port or :port (without brackets).
std::string HostOf(const std::string& address) {
  if (address.starts_with("[")) {
    auto close = address.find(']');
    return close == std::string::npos ? std::string() : address.substr(1, close - 1);
  }
  auto colon = address.rfind(':');
  return colon == std::string::npos ? std::string() : address.substr(0, colon);
}

// "http://127.0.0.1:8080" for a listener on `address` that took `port`.
std::string URLOf(const char* scheme, const std::string& address, std::uint16_t port) {
  std::string host = HostOf(address);
  if (host.empty()) host = "0.0.0.0";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return global::Sprintf("%s://%s:%d", scheme, host, port);
}

}  // namespace

global::Error CheckListenAddress(const std::string& flag, const std::string& address) {
  const std::string port = HTTPPortOf(address);
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  // Port 0 lets the system choose one; the "listening on" line names it.
  if (!digits || std::stoi(port) > 65535) {
    return global::Errorf("%s %q: the port must be a number from 1 to 65535", flag, address);
  }
  const std::string host = HostOf(address);
  if (host.empty()) return {};
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (found != nullptr) ::freeaddrinfo(found);
  if (rc != 0) return global::Errorf("%s %q: cannot resolve host %q: %s", flag, address, host, ::gai_strerror(rc));
  return {};
}

global::Error CheckPortFree(const std::string& flag, const std::string& address) {
  const std::string port = HTTPPortOf(address);
  if (port.empty() || port == "0") return {};
  std::string host = HostOf(address);
  if (host.empty()) host = "0.0.0.0";  // as the listener takes it
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    if (found != nullptr) ::freeaddrinfo(found);
    return global::Errorf("%s %q: cannot resolve host %q: %s", flag, address, host, ::gai_strerror(rc));
  }
  // The listener binds the first IPv4 address, else the first one.
  const addrinfo* pick = found;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  global::Error err;
  int fd = ::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC, pick->ai_protocol);
  if (fd >= 0) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
      const int e = errno;
      err = global::Errorf("%s %q: cannot listen: %s%s; nothing was started", flag, address, std::strerror(e),
                           e == EADDRINUSE ? " (is another server running on this port?)" : "");
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return err;
}

global::Error CheckCertificatePair(const std::string& cert_file, const std::string& key_file) {
  if (::access(cert_file.c_str(), R_OK) != 0) {
    return global::Errorf("TLS certificate %s cannot be read: %s", cert_file, std::strerror(errno));
  }
  if (::access(key_file.c_str(), R_OK) != 0) {
    return global::Errorf("TLS key %s cannot be read: %s", key_file, std::strerror(errno));
  }
  ssl::context ctx(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx.use_certificate_chain_file(cert_file, ec);
  if (ec) return global::Errorf("TLS certificate %s is not a usable PEM certificate: %s", cert_file, ec.message());
  ctx.use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) {
    return global::Errorf("TLS key %s is not a usable key for certificate %s: %s", key_file, cert_file, ec.message());
  }
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    return global::Errorf("TLS key %s does not match certificate %s", key_file, cert_file);
  }
  return {};
}

global::Error CheckListenFlags(const std::string& address, const std::string& tls_address,
                               const std::string& tls_cert, const std::string& tls_key) {
  if (auto err = CheckListenAddress("--address", address); err) return err;
  if (tls_cert.empty() != tls_key.empty()) {
    return tls_cert.empty() ? global::Errorf("--tls-key %s is set without --tls-cert", tls_key)
                            : global::Errorf("--tls-cert %s is set without --tls-key", tls_cert);
  }
  if (tls_cert.empty()) return {};
  if (auto err = CheckListenAddress("--tls-address", tls_address); err) return err;
  return CheckCertificatePair(tls_cert, tls_key);
}

CertificateManager::CertificateManager(std::string cert_file, std::string key_file, const clk::Clock& clock)
    : cert_file_(std::move(cert_file)), key_file_(std::move(key_file)), clock_(clock) {
  if (auto err = LoadCertificate(); err) Log().Errorf("Failed to load initial certificate: %v", err);
  auto mt = ModTime(cert_file_);
  last_mod_ = mt.ok() && mt->has_value() ? **mt : global::Time{};
  watcher_ = std::jthread([this](std::stop_token st) { Watch(st); });
}

CertificateManager::~CertificateManager() { Stop(); }

void CertificateManager::Stop() {
  watcher_.request_stop();
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
}

std::shared_ptr<ssl::context> CertificateManager::GetCertificate() const {
  std::shared_lock lock(mu_);
  if (!cert_) Log().Debugf("TLS handshake refused: no certificate available");
  return cert_;
}

global::Error CertificateManager::LoadCertificate() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (!ec) ctx->use_certificate_chain_file(cert_file_, ec);
  if (!ec) ctx->use_private_key_file(key_file_, ssl::context::pem, ec);
  if (ec) return global::Errorf("failed to load certificate: %v", ec.message());
  {
    std::unique_lock lock(mu_);
    cert_ = std::move(ctx);
  }
  Log().Infof("Certificate loaded successfully from %s", cert_file_);
  return {};
}

void CertificateManager::Watch(std::stop_token st) {
  while (watching_.load()) {
    if (!clock_.SleepFor(kCheckEvery, st)) return;
    CheckOnce();
  }
}

void CertificateManager::CheckOnce() {
  std::lock_guard round(check_mu_);
  if (!watching_.load()) return;
  auto mt = ModTime(cert_file_);
  if (!mt.ok()) {
    Log().Warnf("Certificate file check failed: %v", mt.error());
    return;
  }
  if (!mt->has_value()) {
    auto now = clock_.Now();
    if (!missing_since_) {
      missing_since_ = now;
      Log().Warnf("Certificate file %s is missing", cert_file_);
    } else if (now - *missing_since_ > kMissingLimit) {
      Log().Errorf(
          "Certificate file has been missing for more than 30 minutes, cleaning up TLS settings and stopping "
          "certificate watcher");
      CleanupTLSSettings();
      watching_ = false;
    }
    return;
  }
  if (missing_since_) {
    Log().Infof("Certificate file %s is back", cert_file_);
    missing_since_.reset();
  }
  const global::Time& mod = **mt;
  if (!last_mod_ || mod.After(*last_mod_)) {
    Log().Infof("Certificate file changed, reloading...");
    if (auto err = LoadCertificate(); err) {
      Log().Errorf("Failed to reload certificate: %v", err);
      return;
    }
    last_mod_ = mod;
  }
}

void CertificateManager::CleanupTLSSettings() {
  conf::Config& core = conf::Instance(conf::kCoreAppID);
  (void)core.SetBool(0, server::kTLSEnabled.name, false);
  (void)core.SetString(0, server::kTLSCertFile.name, "");
  (void)core.SetString(0, server::kTLSKeyFile.name, "");
  {
    std::unique_lock lock(mu_);
    cert_.reset();
  }
  Log().Infof("TLS settings cleared due to missing certificate file");
}

std::string HTTPPortOf(const std::string& address) {
  // host:port, [v6]:port or :port; anything else is taken as the port itself.
  auto colon = address.rfind(':');
  bool v6_without_port = !address.empty() && address[0] == '[' && address.back() == ']';
  if (colon != std::string::npos && !v6_without_port) {
    std::string host = address.substr(0, colon);
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    bool bare_v6 = !bracketed && host.find(':') != std::string::npos;
    if (!bare_v6) return address.substr(colon + 1);
  }
  return !address.empty() && address[0] == ':' ? address.substr(1) : address;
}

global::Error ServePlain(web::App& app, const std::string& address,
                         const std::function<void(std::uint16_t port)>& on_listening) {
  auto port = app.Listen(address);
  if (!port.ok()) return port.error();
  Log().Infof("listening on %s (HTTP; moved with --address or KVT_TERMINAL_ADDRESS; HTTPS is off until "
              "--tls-cert and --tls-key are given or tls.enabled is set)",
              URLOf("http", address, *port));
  if (on_listening) on_listening(*port);
  app.Wait();
  return {};
}

global::Error ServeDual(web::App& app, const std::string& address, const std::string& tls_address,
                        const std::string& cert_file, const std::string& key_file, const ServeDualOptions& options) {
  std::string http_address = "localhost:" + HTTPPortOf(address);
  // A pair that does not load stops the start: handshakes would all fail.
  if (auto err = CheckCertificatePair(cert_file, key_file); err) {
    ShutdownApp(app);
    return err;
  }
  CertificateManager certs(cert_file, key_file, options.clock ? *options.clock : clk::Default());
  auto http = app.Listen(http_address);
  if (!http.ok()) {
    ShutdownApp(app);
    return http.error();
  }
  auto https = app.Listen(tls_address, {.tls = [&certs] { return certs.GetCertificate(); }});
  if (!https.ok()) {
    ShutdownApp(app);
    return https.error();
  }
  Log().Infof("listening on %s (plain HTTP on localhost only; its port moved with --address or "
              "KVT_TERMINAL_ADDRESS)",
              URLOf("http", http_address, *http));
  Log().Infof("listening on %s (HTTPS, certificate %s, reloaded when it changes; moved with --tls-address or "
              "KVT_TERMINAL_TLS_ADDRESS; off without --tls-cert and --tls-key or tls.enabled)",
              URLOf("https", tls_address, *https),
              cert_file);
  if (options.on_listening) options.on_listening({.certs = certs, .http_port = *http, .https_port = *https});
  app.Wait();
  certs.Stop();
  return {};
}

}  // namespace server
