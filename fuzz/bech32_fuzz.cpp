// Bech32 texts and the age key texts built on them: Bech32Decode, and the
// parsers of "age1..." recipients and "AGE-SECRET-KEY-1..." identities.
//
// Invariants: a decoded text encodes back to itself (in lower case); a
// parsed recipient or identity writes back to a text that parses to the
// same key.

#include <cstddef>
#include <cstdint>
#include <string>

#include "enc/age.hpp"
#include "enc/internal/bech32.hpp"
#include "support/check.hpp"

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  if (auto decoded = enc::internal::Bech32Decode(text); decoded.ok()) {
    auto encoded = enc::internal::Bech32Encode(decoded->hrp, decoded->bytes);
    FUZZ_CHECK(encoded.ok(), std::string(text));
    FUZZ_CHECK(*encoded == Lower(text), *encoded);
    auto again = enc::internal::Bech32Decode(*encoded);
    FUZZ_CHECK(again.ok() && again->bytes == decoded->bytes && Lower(again->hrp) == Lower(decoded->hrp), *encoded);
  }

  if (auto recipient = enc::age::X25519Recipient::Parse(text); recipient.ok()) {
    const std::string s = recipient->String();
    FUZZ_CHECK(s.starts_with("age1"), s);
    auto back = enc::age::X25519Recipient::Parse(s);
    FUZZ_CHECK(back.ok() && back->PublicKey() == recipient->PublicKey(), s);
  }

  if (auto identity = enc::age::X25519Identity::Parse(text); identity.ok()) {
    const std::string s = identity->String();
    FUZZ_CHECK(s.size() == 74 && s.starts_with("AGE-SECRET-KEY-1"), s.substr(0, 16));
    auto back = enc::age::X25519Identity::Parse(s);
    FUZZ_CHECK(back.ok() && back->Recipient().PublicKey() == identity->Recipient().PublicKey(), "identity");
  }
  return 0;
}
