#pragma once
// Signed, self-contained upload tokens: a tool hands an MCP client a
// short-lived URL carrying one, and the upload route checks it. The token is
// the claims as unpadded URL-safe Base64 JSON, a ".", and the unpadded
// URL-safe Base64 HMAC-SHA256 of that encoded text under the caller's key.
// No state: single use, the key and the claims' meaning are the caller's.
// Both functions are safe for concurrent use.

#include <cstdint>
#include <string>
#include <string_view>

#include "clk/clock.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"

namespace mcp::upload {

struct Claims {
  std::uint64_t APIKeyID = 0;  // the key on whose behalf the token was issued
  std::string Filename;        // as the client announced it
  std::string Ext;             // normalised by the issuer, with its dot
  std::string Scope;           // what the token may be used for
  std::string Nonce;           // this token's identity, for single use
  global::Time Expires;        // refused once the time is after it

  bool operator==(const Claims&) const = default;
  static void Describe(rec::Record<Claims>& r);
};

/// The token for `claims` under `key`. Error: "marshal claims: %w".
global::Result<std::string> Sign(const Claims& claims, std::string_view key);

/// The claims of a token signed with `key` that has not expired by
/// `clock`. Errors: "malformed token", "decode signature: %w", "signature
/// mismatch", "decode payload: %w", "unmarshal claims: %w", "token expired".
/// Nothing of the payload is read before the signature matches.
global::Result<Claims> Verify(std::string_view token, std::string_view key, const clk::Clock& clock = clk::Default());

}  // namespace mcp::upload
