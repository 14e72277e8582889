#pragma once
// Debian's pebble (a test ACME CA) and pebble-challtestsrv (its fake DNS)
// started on loopback ports for one test program, with a listener
// certificate made by openssl, validation without pauses and a share of
// nonces refused, so every request path meets a badNonce retry.

#include <memory>
#include <string>

#include "childproc/childproc.hpp"

namespace acmetest {

class Pebble {
 public:
  /// Started on first use; stopped when the program ends.
  static Pebble& Get();

  /// False when the binaries are missing or did not start; Reason() says why.
  bool Available() const { return available_; }
  const std::string& Reason() const { return reason_; }

  std::string DirectoryURL() const;
  /// The certificate that pebble's listeners present (trust it).
  const std::string& ListenerCertFile() const { return cert_file_; }
  /// challtestsrv's DNS server, which pebble's VA asks ("127.0.0.1:port").
  std::string DNSAddress() const;
  /// The port pebble's VA connects to for HTTP-01.
  int HTTPPort() const { return http_port_; }

  /// PEM of the root that signs pebble's chains (management /roots/0).
  std::string Root() const;
  /// The management answer of /cert-status-by-serial/<serial> (JSON), or "".
  std::string CertStatus(const std::string& serial_hex) const;
  /// Places or clears a TXT record at challtestsrv's DNS (what pebble's VA
  /// asks). `fqdn` ends with ".".
  bool SetTXT(const std::string& fqdn, const std::string& value) const;
  bool ClearTXT(const std::string& fqdn) const;

 private:
  Pebble();
  ~Pebble();
  bool Start();

  bool available_ = false;
  std::string reason_;
  std::string dir_;
  std::string cert_file_;
  int acme_port_ = 0, mgmt_port_ = 0, dns_port_ = 0, chall_mgmt_port_ = 0, http_port_ = 0;
  std::unique_ptr<childproc::Process> chall_, pebble_;
};

}  // namespace acmetest
