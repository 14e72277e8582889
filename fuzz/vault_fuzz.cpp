// What vault clients send and take back in a sync: the input as the JSON of
// each vault record (vault, entry, folder, member, attachment, backup,
// device key), decoded with rec::FromJSON and checked with the shared
// validator, and an attachment's ciphertext as standard Base64.
//
// Invariants: the server never changes a client-made text, so a decoded
// record written and decoded again holds the same verifiers, wrapped keys,
// salts and ciphertexts, and writing it again gives the same JSON (the
// derivation parameters in one stable form); the validator's verdict on
// the decoded record is its verdict on the re-decoded one; Base64 text
// decodes to at most three quarters of its length and the bytes encode to
// text that decodes to them again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apps/vault/types/records.hpp"
#include "codec/base64.hpp"
#include "global/validate.hpp"
#include "support/check.hpp"

namespace {

namespace types = vault::types;

// Decodes `text` as T; when it decodes, writes, decodes and writes again
// and compares. Returns the first write ("" when `text` is no T).
template <class T>
std::string RoundTrip(std::string_view text) {
  T first;
  if (rec::FromJSON(text, first)) return "";
  const std::string once = rec::ToJSON(first);
  T second;
  auto err = rec::FromJSON(once, second);
  FUZZ_CHECK(!err, once + "\n" + err.Text());
  FUZZ_CHECK(rec::ToJSON(second) == once, once);
  const auto& v = global::Validator::Shared();
  FUZZ_CHECK(v.Struct(first).empty() == v.Struct(second).empty(), once);
  return once;
}

void SameClientTexts(std::string_view text) {
  types::VaultEntry e;
  if (!rec::FromJSON(text, e)) {
    types::VaultEntry back;
    FUZZ_CHECK(!rec::FromJSON(rec::ToJSON(e), back), "entry");
    FUZZ_CHECK(back.WrappedDEK == e.WrappedDEK && back.Ciphertext == e.Ciphertext && back.Type == e.Type, "entry");
  }
  types::Vault k;
  if (!rec::FromJSON(text, k)) {
    types::Vault back;
    FUZZ_CHECK(!rec::FromJSON(rec::ToJSON(k), back), "vault");
    FUZZ_CHECK(back.Verifier == k.Verifier && back.KdfSalt == k.KdfSalt &&
                   back.WrappedMasterByRecovery == k.WrappedMasterByRecovery &&
                   back.SensitiveKdfSalt == k.SensitiveKdfSalt && back.SensitiveVerifier == k.SensitiveVerifier,
               "vault");
  }
  types::VaultMember m;
  if (!rec::FromJSON(text, m)) {
    types::VaultMember back;
    FUZZ_CHECK(!rec::FromJSON(rec::ToJSON(m), back), "member");
    FUZZ_CHECK(back.WrappedVaultKey == m.WrappedVaultKey && back.Verifier == m.Verifier &&
                   back.KdfSalt == m.KdfSalt && back.WrappedVaultKeyByRecovery == m.WrappedVaultKeyByRecovery,
               "member");
  }
}

void Base64(std::string_view text) {
  auto bytes = codec::Base64Decode(text, codec::kStdEncoding);
  if (!bytes.ok()) return;
  FUZZ_CHECK(bytes->size() <= text.size() / 4 * 3 + 3, std::string(text));
  auto again = codec::Base64Decode(codec::Base64Encode(*bytes, codec::kStdEncoding), codec::kStdEncoding);
  FUZZ_CHECK(again.ok() && *again == *bytes, std::string(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  (void)RoundTrip<types::Vault>(in);
  (void)RoundTrip<types::VaultEntry>(in);
  (void)RoundTrip<types::Folder>(in);
  (void)RoundTrip<types::VaultMember>(in);
  (void)RoundTrip<types::Attachment>(in);
  (void)RoundTrip<types::VaultBackup>(in);
  (void)RoundTrip<types::VaultDeviceKey>(in);
  SameClientTexts(in);
  Base64(in);
  return 0;
}
