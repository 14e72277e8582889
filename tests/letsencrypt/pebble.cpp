#include "letsencrypt/pebble.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "httpclient/client.hpp"
#include "support/loopback.hpp"

namespace acmetest {
namespace {

namespace fs = std::filesystem;

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string Addr(int port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

Pebble& Pebble::Get() {
  static Pebble p;
  return p;
}

Pebble::Pebble() { available_ = Start(); }

Pebble::~Pebble() {
  if (pebble_) pebble_->Kill();
  if (chall_) chall_->Kill();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

bool Pebble::Start() {
  for (const char* bin : {"/usr/bin/pebble", "/usr/bin/pebble-challtestsrv", "/usr/bin/openssl"}) {
    if (::access(bin, X_OK) != 0) {
      reason_ = std::string(bin) + " is not installed (scripts/install-deps.sh installs it)";
      return false;
    }
  }
  char tmpl[] = "/tmp/pebble-test-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    reason_ = "no temporary directory";
    return false;
  }
  dir_ = tmpl;
  cert_file_ = dir_ + "/cert.pem";
  const std::string key_file = dir_ + "/key.pem";
  // The package ships no listener certificate: make one for 127.0.0.1.
  const std::string cmd = "/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                          " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                          key_file + " -out " + cert_file_ + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    reason_ = "openssl could not make pebble's certificate";
    return false;
  }
  acme_port_ = testsupport::FreeLoopbackPort();
  mgmt_port_ = testsupport::FreeLoopbackPort();
  dns_port_ = testsupport::FreeLoopbackPort();
  chall_mgmt_port_ = testsupport::FreeLoopbackPort();
  http_port_ = testsupport::FreeLoopbackPort();
  nlohmann::json cfg = {{"pebble",
                         {{"listenAddress", Addr(acme_port_)},
                          {"managementListenAddress", Addr(mgmt_port_)},
                          {"certificate", cert_file_},
                          {"privateKey", key_file},
                          {"httpPort", http_port_},
                          {"tlsPort", testsupport::FreeLoopbackPort()},
                          {"ocspResponderURL", ""},
                          {"externalAccountBindingRequired", false}}}};
  std::ofstream(dir_ + "/pebble.json") << cfg.dump(2);

  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir_, "PEBBLE_VA_NOSLEEP=1",
                                        "PEBBLE_WFE_NONCEREJECT=30"};
  auto chall = childproc::Process::Start(
      {.program = "/usr/bin/pebble-challtestsrv",
       .args = {"-dns01", Addr(dns_port_), "-management", Addr(chall_mgmt_port_), "-http01", "", "-https01", "",
                "-tlsalpn01", "", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""},
       .env = env});
  if (!chall.ok()) {
    reason_ = chall.error().Text();
    return false;
  }
  chall_ = std::move(*chall);
  auto pebble = childproc::Process::Start(
      {.program = "/usr/bin/pebble",
       .args = {"-config", dir_ + "/pebble.json", "-dnsserver", Addr(dns_port_)},
       .env = env});
  if (!pebble.ok()) {
    reason_ = pebble.error().Text();
    return false;
  }
  pebble_ = std::move(*pebble);
  // Both come up within a moment; give a loaded machine ten seconds.
  for (int i = 0; i < 200; ++i) {
    if (Accepts(acme_port_) && Accepts(mgmt_port_) && Accepts(chall_mgmt_port_)) return true;
    if (!pebble_->Running() || !chall_->Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  reason_ = "pebble or pebble-challtestsrv did not start";
  return false;
}

std::string Pebble::DNSAddress() const { return Addr(dns_port_); }

std::string Pebble::DirectoryURL() const { return "https://" + Addr(acme_port_) + "/dir"; }

std::string Pebble::Root() const {
  httpclient::StdHTTPClient http({.ca_file = cert_file_});
  auto r = http.Send({.url = "https://" + Addr(mgmt_port_) + "/roots/0"});
  return r.ok() && r->status_code == 200 ? r->body : std::string();
}

std::string Pebble::CertStatus(const std::string& serial_hex) const {
  httpclient::StdHTTPClient http({.ca_file = cert_file_});
  auto r = http.Send({.url = "https://" + Addr(mgmt_port_) + "/cert-status-by-serial/" + serial_hex});
  return r.ok() && r->status_code == 200 ? r->body : std::string();
}

bool Pebble::SetTXT(const std::string& fqdn, const std::string& value) const {
  httpclient::StdHTTPClient http;
  auto r = http.Send({.method = "POST",
                      .url = "http://" + Addr(chall_mgmt_port_) + "/set-txt",
                      .body = nlohmann::json{{"host", fqdn}, {"value", value}}.dump()});
  return r.ok() && r->status_code == 200;
}

bool Pebble::ClearTXT(const std::string& fqdn) const {
  httpclient::StdHTTPClient http;
  auto r = http.Send({.method = "POST",
                      .url = "http://" + Addr(chall_mgmt_port_) + "/clear-txt",
                      .body = nlohmann::json{{"host", fqdn}}.dump()});
  return r.ok() && r->status_code == 200;
}

}  // namespace acmetest
