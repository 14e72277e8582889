// age files from outside: enc::age::DecryptBytes with a fixed X25519
// identity and a passphrase identity that refuses work factors above 4, so
// a hostile header cannot make scrypt run for long.
//
// Invariants: an opened file's plaintext stays within the limit, and
// sealing it again to the identity's recipient opens to the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "enc/age.hpp"
#include "support/check.hpp"

namespace {

// A key made for these harnesses only; the seeds in corpus/age are sealed to
// it or to the passphrase below (work factor 2).
constexpr std::string_view kIdentity = "AGE-SECRET-KEY-1RZYYXQJSRZVXRWYPKXM2TEHREV5NL3TJYP6TWZ3FCJVU7S89LTWSSR2R3J";
constexpr std::string_view kPassphrase = "fuzz-passphrase";
constexpr std::size_t kLimit = 1 << 20;

struct Keys {
  enc::age::X25519Identity x25519 = *enc::age::X25519Identity::Parse(kIdentity);
  enc::age::ScryptIdentity scrypt = *enc::age::ScryptIdentity::New(kPassphrase, 4);
};

const Keys& K() {
  static const Keys* k = new Keys;
  return *k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file = fuzz::AsText(data, size);
  const Keys& k = K();
  auto plain = enc::age::DecryptBytes(file, {&k.x25519, &k.scrypt}, kLimit);
  if (!plain.ok()) return 0;
  FUZZ_CHECK(plain->size() <= kLimit, "plaintext beyond the limit");
  auto sealed = enc::age::EncryptBytes(*plain, {&k.x25519.Recipient()});
  FUZZ_CHECK(sealed.ok(), sealed.error().Text());
  auto opened = enc::age::DecryptBytes(*sealed, {&k.x25519});
  FUZZ_CHECK(opened.ok() && *opened == *plain, "sealed again, opened differently");
  return 0;
}
