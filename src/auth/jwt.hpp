#pragma once
// Access tokens: HS256 JSON Web Tokens that sign-in puts into the session
// and that every `/api` request must carry.
//
//   auth::EnableJWT(api);                         // at start, settings-driven
//   auto token = auth::SignUserToken(email);      // sign-in
//   auth::Logout(c);                              // sign-out: token blocked
//
// The check takes the token from "Authorization: Bearer <token>", else the
// query parameter "token", else the session value "token". An expired token
// destroys the session and answers 401 with code 1026 (on exactly
// `/api/user` the failure text with code 0 instead); any other failure
// answers 401 with the failure text and code 0.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/slot.hpp"
#include "global/text_hash.hpp"
#include "web/app.hpp"
#include "web/ctx.hpp"

namespace auth {

// Verification failures; callers compare with `err.Is(...)`.
extern const global::Error kTokenEmpty;      // "jwt: token is empty"
extern const global::Error kTokenForm;       // "jwt: invalid token form"
extern const global::Error kTokenAlg;        // "jwt: unexpected token algorithm"
extern const global::Error kTokenSignature;  // "jwt: invalid token signature"
extern const global::Error kTokenMissingExp; // "jwt: token is missing a required field"
extern const global::Error kTokenExpired;    // "jwt: token expired"
extern const global::Error kTokenBlocked;    // "jwt: token is blocked"

/// How often the block list drops tokens whose expiry has passed.
inline constexpr clk::Duration kBlockListPurgeInterval = std::chrono::minutes(30);

/// The payload sign-in signs: {"email"}, a random "jti" (so that tokens of
/// one user are never equal) plus "iat" and "exp".
struct UserClaim {
  std::string Email;
};

/// A token that passed verification.
struct VerifiedToken {
  std::string token;
  json::Value claims;
  clk::TimePoint expires;
};

/// Signs and verifies HS256 tokens with one key. Thread-safe; its key and
/// lifetime never change. The clock must outlive the signer.
class Signer {
 public:
  Signer(std::string secret, clk::Duration max_age, const clk::Clock& clock);

  /// `claims` (a JSON object) with "iat" = now and "exp" = now + max age,
  /// both in Unix seconds (values of those names in `claims` are replaced).
  global::Result<std::string> Sign(const json::Value& claims) const;
  global::Result<std::string> SignUser(const UserClaim& claim) const;

  /// Checks form, algorithm (HS256 only), signature (constant time) and
  /// expiry; does not consult a block list.
  global::Result<VerifiedToken> Verify(std::string_view token) const;
  /// Verify, remembering tokens that passed: a token seen before (the same
  /// bytes) is not decoded, parsed or signed again, but its expiry is still
  /// checked against the clock on every call. The memory is bounded (about
  /// 4,096 tokens); only verified tokens enter it, so outside input cannot
  /// fill it. The returned token is shared and must not be changed.
  global::Result<std::shared_ptr<const VerifiedToken>> VerifyShared(std::string_view token) const;
  /// The same, for a token whose hash the caller has made already.
  global::Result<std::shared_ptr<const VerifiedToken>> VerifyShared(global::HashedText token) const;

 private:
  struct Memory;

  std::string secret_;
  clk::Duration max_age_;
  const clk::Clock& clock_;
  std::shared_ptr<Memory> memory_;
};

/// Tokens signed out before their expiry. Thread-safe.
class BlockList {
 public:
  explicit BlockList(const clk::Clock& clock) : clock_(clock) {}
  /// Blocks `token` until `expires`.
  void Block(std::string token, clk::TimePoint expires);
  bool Has(std::string_view token) const;
  bool Has(global::HashedText token) const;
  /// Drops entries whose expiry has passed; returns how many.
  std::size_t Purge();
  std::size_t Size() const;

 private:
  const clk::Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, clk::TimePoint, global::TextHash, global::TextEqual> tokens_;
};

struct JWTOptions {
  /// The HMAC key (the bytes of `auth.jwt.secret`).
  std::string secret;
  /// `auth.session.lifetime`: tokens live this many hours.
  std::int64_t lifetime_hours = 168;
  const clk::Clock* clock = nullptr;          // clk::Default() when null
  /// Runs the block-list purge; when null a purge thread of its own is made.
  concurrency::Executor* executor = nullptr;
};

/// Installs the token check on `group` and makes the process-wide signer
/// and block list. An empty secret is fatal ("Found no jwt secret in
/// config."); the error is also returned for callers that survive it.
global::Error EnableJWTWith(web::RouteGroup& group, JWTOptions options);

/// EnableJWTWith the settings `auth.jwt.secret` and `auth.session.lifetime`,
/// the block list's purge on `executor` (a private one when null).
global::Error EnableJWT(web::RouteGroup& group, concurrency::Executor* executor = nullptr);

/// A token for `email` from the process-wide signer; fails before EnableJWT.
global::Result<std::string> SignUserToken(std::string_view email);
/// The process-wide signer, or nullptr before EnableJWT.
std::shared_ptr<const Signer> DefaultSigner();

/// The token the check reads for this request (header, query, session), ""
/// when none.
std::string TokenFromRequest(web::Ctx& c);

/// The request's verified token, or nullptr when the check did not pass it.
const VerifiedToken* RequestToken(const web::Ctx& c);

/// Sign-out: blocks the request's verified token until its expiry. Fails
/// when the request carries no verified token.
global::Error Logout(web::Ctx& c);

/// True when `token` has been signed out and is still on the block list.
/// Every check that accepts access tokens outside `/api` (the browser
/// socket) must ask, or a signed-out token would keep working there. False
/// before EnableJWT.
bool IsSignedOut(std::string_view token);

/// Holds the process-wide signer, block list and purge task.
struct JWTState;
/// A fresh holder (nothing enabled), installed until the returned owner ends
/// (start-up's services; tests).
global::Installed<JWTState> InstallJWTState();

}  // namespace auth
