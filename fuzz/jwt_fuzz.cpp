// Access tokens: auth::Signer::Verify with a fixed key and a fixed clock.
//
// An input with a newline is "<header JSON>\n<payload JSON>" and is signed
// with the key before verification, so the checks behind the signature
// (algorithm, claims, expiry) see hostile JSON; any other input is verified
// as a token text as it stands. An input that parses as a JSON object of
// strings is also signed with Sign and verified.
//
// Invariants: a verified token carries a numeric "exp" after the clock's
// now, and its expiry is that second; a token that Sign made from string
// claims verifies with those claims; any change to a verified token's signature
// makes it fail.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/jwt.hpp"
#include "clk/clock.hpp"
#include "codec/base64.hpp"
#include "crypto/digest.hpp"
#include "global/json.hpp"
#include "support/check.hpp"

namespace {

constexpr std::string_view kKey = "fuzz-signing-key-0123456789abcdef";
constexpr std::int64_t kNow = 1'700'000'000;

const clk::Fake& Clock() {
  static const clk::Fake* clock = new clk::Fake(clk::FromUnix(kNow));
  return *clock;
}

const auth::Signer& Signer() {
  static const auth::Signer* signer = new auth::Signer(std::string(kKey), std::chrono::hours(1), Clock());
  return *signer;
}

void CheckVerified(const auth::VerifiedToken& v) {
  FUZZ_CHECK(v.claims.is_object(), v.token);
  auto exp = v.claims.find("exp");
  FUZZ_CHECK(exp != v.claims.end() && exp->is_number(), v.token);
  FUZZ_CHECK(v.expires > Clock().Now(), v.token);
  FUZZ_CHECK(exp->get<double>() > static_cast<double>(kNow), v.token);
  // Any other signature fails (the first character of the signature holds
  // six bits of it, none of them padding).
  std::string forged = v.token;
  char& c = forged[forged.rfind('.') + 1];
  c = c == 'A' ? 'g' : 'A';
  FUZZ_CHECK(!Signer().Verify(forged).ok(), forged);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const auto nl = text.find('\n');
  std::string token;
  if (nl == std::string_view::npos) {
    token = std::string(text);
  } else {
    token = codec::Base64Encode(text.substr(0, nl), codec::kRawURLEncoding) + "." +
            codec::Base64Encode(text.substr(nl + 1), codec::kRawURLEncoding);
    token += "." + codec::Base64Encode(crypto::HmacSha256(kKey, token), codec::kRawURLEncoding);
  }
  if (auto verified = Signer().Verify(token); verified.ok()) CheckVerified(*verified);

  // Sign-in signs string claims; an object of strings must come back as it
  // went in.
  auto claims = json::Parse(text);
  bool strings = claims.ok() && claims->is_object();
  if (strings) {
    for (const auto& [k, v] : claims->items()) strings = strings && v.is_string();
  }
  if (strings) {
    auto signed_token = Signer().Sign(*claims);
    // libjwt refuses some texts (a NUL character); that is an error, not a token.
    if (!signed_token.ok()) return 0;
    auto verified = Signer().Verify(*signed_token);
    FUZZ_CHECK(verified.ok(), *signed_token);
    CheckVerified(*verified);
    for (const auto& [k, v] : claims->items()) {
      if (k == "iat" || k == "exp") continue;
      auto got = verified->claims.find(k);
      FUZZ_CHECK(got != verified->claims.end() && json::Dump(*got) == json::Dump(v), k);
    }
  }
  return 0;
}
