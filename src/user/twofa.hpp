#pragma once
// Second factor of an account: TOTP (RFC 6238: HMAC-SHA1, 6 digits, 30 s
// steps from the Unix epoch) backed by single-use recovery codes, and the
// route guard that demands a code on sensitive routes.
//
//   auto key = user::GenerateSecret("Brimel Terminal", "ann");   // key->secret, key->url
//   auto check = user::VerifyCode(user_id, code);                // check.valid / check.err
//   api.Post("/extapi_keys/create", user::VerifyCodeInRequest(), Create);
//
// The functions keep no state; they read and write the user's row of the
// main database. Time comes from clk::Default(). All are thread-safe.
// Secrets are kept sealed with the owner's encryptor (enc::ForUser), so the
// master secret must be loaded before any of them runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clk/clock.hpp"
#include "enc/enc.hpp"
#include "global/error.hpp"
#include "global/ext_error.hpp"
#include "web/ctx.hpp"

namespace user {

/// The issuer shown by authenticator apps.
inline constexpr std::string_view kTotpIssuer = "Brimel Terminal";
/// A code of this length is a recovery code; any other a TOTP code.
inline constexpr std::size_t kRecoveryCodeLength = 19;

struct TotpKey {
  std::string secret;  // Base32, no padding (32 characters)
  std::string url;     // otpauth://totp/... key URI
};

/// A new 20-byte secret and its key URI. Fails on an empty issuer or
/// account name, or when the random source fails.
global::Result<TotpKey> GenerateSecret(std::string_view issuer, std::string_view account);

/// RFC 4648 Base32 without padding, and its inverse (case-insensitive,
/// padding and spaces ignored; nullopt on other characters).
std::string Base32Encode(std::string_view bytes);
std::optional<std::string> Base32Decode(std::string_view text);

/// The 6-digit code of `secret` (Base32) for time step `step`; nullopt
/// when the secret does not decode.
std::optional<std::string> TotpCodeAt(std::string_view secret, std::uint64_t step);
/// True when `code` is the code of the current, next or previous step at
/// `now`. Compares in constant time.
bool CheckTotp(std::string_view secret, std::string_view code, clk::TimePoint now);

/// The outcome of a code check: `err` is set for a handled failure (already
/// logged), else `valid` tells the result.
struct CodeCheck {
  bool valid = false;
  std::optional<global::ExtError> err;
};

/// Checks a TOTP code (surrounding white space trimmed) against the user's
/// stored secret.
CodeCheck VerifyTOTP(std::uint64_t user_id, std::string_view code);
/// On a match removes that code from the user's second-factor recovery
/// codes and saves the user.
global::Result<bool> VerifyRecoveryCode(std::uint64_t user_id, std::string_view code);
/// VerifyRecoveryCode for a 19-character code, VerifyTOTP otherwise.
CodeCheck VerifyCode(std::uint64_t user_id, std::string_view code);
/// Reads only the totp_enabled column; false when the user cannot be read.
bool Is2FAEnabled(std::uint64_t user_id);

/// Codes in one set of recovery codes.
inline constexpr std::size_t kRecoveryCodeCount = 10;

struct RecoveryCodes {
  std::vector<std::string> plain;   // shown once
  std::vector<std::string> hashed;  // stored, same order
};
/// Ten codes XXXX-XXXX-XXXX-XXXX over "ABCDEFGHJKLMNPQRSTUVWXYZ23456789",
/// each hashed with the default Argon2id parameters.
global::Result<RecoveryCodes> GenerateRecoveryCodes();

/// The TOTP secret as stored: sealed with the user's encryptor.
global::Result<std::string> SealSecret(std::uint64_t user_id, std::string_view secret);
/// The Base32 secret of a stored value. A value that is itself a Base32
/// secret (rows written before secrets were sealed) is taken as it is.
global::Result<std::string> OpenSecret(std::uint64_t user_id, std::string_view stored);

/// Re-seals every stored TOTP secret from the rotation's old encryptors to
/// its new ones in one transaction (the master-secret rotation), by the rule
/// of `conf::Reseal`: a secret already under the new key is kept, so a run
/// that stopped halfway can be repeated; one that opens under neither key is
/// left unchanged, logged and counted. An unsealed Base32 secret is sealed.
global::Error RotateEncryption(const enc::Rotation& rotation);

/// Route guard: passes when the session's user has no second factor, else
/// demands a valid code in the JSON body field "code". The body stays
/// readable for the handler behind it. Stateless.
void CheckCodeInRequest(web::Ctx& c);
/// The same as a handler for a middleware list.
web::Handler VerifyCodeInRequest();

}  // namespace user
