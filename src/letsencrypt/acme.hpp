#pragma once
// A small ACME (RFC 8555) client: the directory, replay nonces (a refused
// nonce is retried with the fresh one the refusal carries), ES256 requests
// signed with the account's JWK until the account URL is known and with its
// "kid" after, account registration and look-up, one order for a list of
// names answered by one challenge solver, finalisation with a fresh
// RSA-2048 key, the chain download and revocation.
//
// Waits between polls follow the server's Retry-After (a short growing
// back-off when it sends none) and are parked on the caller's context, so
// cancelling the context ends an issuance at its next wait or request.
//
//   acme::Client ca({.directory_url = url, .key = &account_key});
//   if (auto err = ca.Register(ctx, "admin@example.org")) ...
//   auto issued = ca.Obtain(ctx, {"example.org"}, solver);

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clk/clock.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "httpclient/client.hpp"
#include "letsencrypt/dns_check.hpp"
#include "letsencrypt/internal/pki.hpp"

namespace letsencrypt::acme {

/// Answers one kind of challenge: makes the key authorisation of `token`
/// visible to the CA for `domain`, and removes it again. Called from the
/// issuing thread only, one authorisation at a time.
class Solver {
 public:
  virtual ~Solver() = default;
  /// "http-01" or "dns-01".
  virtual std::string_view ChallengeType() const = 0;
  virtual global::Error Present(const std::string& domain, const std::string& token, const std::string& key_auth) = 0;
  virtual global::Error CleanUp(const std::string& domain, const std::string& token, const std::string& key_auth) = 0;
  /// Returns once what Present made can be seen from outside (before the CA
  /// is asked to look). Nothing to wait for by default.
  virtual global::Error WaitReady(const context::Context& ctx, const std::string& domain,
                                  const std::string& key_auth) {
    return {};
  }
};

/// A DNS-01 solver: places and removes the TXT record of `DNS01RecordFor`,
/// and waits until a resolver serves it (10 minutes at most by default).
class DNSProvider : public Solver {
 public:
  std::string_view ChallengeType() const final { return "dns-01"; }
  global::Error WaitReady(const context::Context& ctx, const std::string& domain,
                          const std::string& key_auth) override;
  void SetPropagation(PropagationOptions options) { propagation_ = std::move(options); }

 private:
  PropagationOptions propagation_;
};

/// The TXT record that proves `key_auth` for `domain`: the name
/// "_acme-challenge.<domain>." and the unpadded base64url SHA-256 digest of
/// the key authorisation.
struct DNS01Record {
  std::string fqdn;
  std::string value;
};
DNS01Record DNS01RecordFor(std::string_view domain, std::string_view key_auth);

struct ClientOptions {
  std::string directory_url;
  /// PEM file trusted for the CA's TLS certificate; empty: the system's.
  std::string ca_file;
  /// The account key; must outlive the client.
  const internal::AccountKey* key = nullptr;
  /// Longest wait for the CA to validate and to issue once finalised.
  std::chrono::milliseconds certificate_timeout{std::chrono::seconds(30)};
  /// How often a refused nonce is retried per request.
  int bad_nonce_retries = 10;
  /// Null: clk::Default().
  const clk::Clock* clock = nullptr;
};

/// An issued certificate: the chain as the CA sent it (the certificate
/// first, then its issuers) and the PEM of its private key.
struct Issued {
  std::string chain_pem;
  std::string key_pem;
};

/// One account's session with the CA. Not thread-safe: one operation at a
/// time.
class Client {
 public:
  explicit Client(ClientOptions options);

  /// Registers (or finds, for a known key) the account with the terms of
  /// service agreed; the CA's account URL is kept for later requests.
  global::Error Register(const context::Context& ctx, const std::string& email);
  /// Finds the existing account of the key without creating one.
  global::Error LookupAccount(const context::Context& ctx);
  const std::string& AccountURL() const { return kid_; }

  /// One order for all `domains` (duplicates asked once), each
  /// authorisation answered through `solver`, finalised with a fresh key.
  global::Result<Issued> Obtain(const context::Context& ctx, const std::vector<std::string>& domains, Solver& solver);

  /// Revokes the certificate (DER) without a reason code.
  global::Error Revoke(const context::Context& ctx, std::string_view cert_der);

 private:
  struct Reply {
    int status = 0;
    httpclient::HTTPHeader headers;
    std::string body;
  };
  global::Error LoadDirectory(const context::Context& ctx);
  global::Result<std::string> FreshNonce(const context::Context& ctx);
  // Signs and posts; an empty payload with `as_get` is a POST-as-GET.
  global::Result<Reply> Post(const context::Context& ctx, const std::string& url, const std::string& payload,
                             bool use_jwk = false, std::string_view accept = {});
  global::Result<Reply> Send(const context::Context& ctx, httpclient::HTTPRequest req) const;
  global::Error Authorize(const context::Context& ctx, const std::string& authz_url, Solver& solver,
                          const context::Context& deadline_ctx);
  global::Error WaitRetry(const context::Context& ctx, const Reply& r, int attempt) const;

  ClientOptions options_;
  const clk::Clock& clock_;
  httpclient::StdHTTPClient http_;
  std::string new_nonce_, new_account_, new_order_, revoke_cert_;
  std::string nonce_;
  std::string kid_;
};

}  // namespace letsencrypt::acme
