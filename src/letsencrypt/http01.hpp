#pragma once
// The HTTP-01 responder: a short-lived listener on every interface at the
// configured port that answers GET /.well-known/acme-challenge/<token> with
// the key authorisation while that challenge is presented, and 404 to
// anything else. It listens from the first Present to the matching CleanUp.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "letsencrypt/acme.hpp"

namespace letsencrypt {

class HTTP01Solver final : public acme::Solver {
 public:
  /// `port` as text, as the setting gives it; the address defaults to all
  /// interfaces (IPv6 with IPv4 mapped, else IPv4).
  explicit HTTP01Solver(std::string port, std::string address = "");
  ~HTTP01Solver() override;

  std::string_view ChallengeType() const override { return "http-01"; }
  /// Starts the listener when it is not running; fails with "could not
  /// start the HTTP-01 listener on port %s: %v".
  global::Error Present(const std::string& domain, const std::string& token, const std::string& key_auth) override;
  /// Forgets the token; the listener stops with the last one.
  global::Error CleanUp(const std::string& domain, const std::string& token, const std::string& key_auth) override;

  /// The port listened on (0 when not listening).
  std::uint16_t Port() const;

 private:
  struct Server;
  std::string port_;
  std::string address_;
  std::mutex mu_;
  std::shared_ptr<std::map<std::string, std::string>> tokens_;
  std::unique_ptr<Server> server_;
};

}  // namespace letsencrypt
