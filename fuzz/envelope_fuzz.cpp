// Channel and DM envelopes that other instances relay: the signed record
// inside a payload (chat::DecryptAndVerify, the input signed and encrypted
// here as a sender would, so the record reader sees the input's bytes), the
// payload text itself under the channel key, the key texts and sealed boxes
// of key bundles (ParseBundle, ParseEd25519Pubkey, ParseX25519Pubkey,
// OpenSealedBox).
//
// Invariants: a record is read only from a JSON object, and its kind,
// sender and body are then those a reader of the same JSON finds; a
// payload text that is no sealed payload of the key never opens; a key
// text is parsed only in its canonical form, which it writes back.

#include <cstddef>
#include <cstdint>
#include <string>

#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/message_crypto.hpp"
#include "crypto/ed25519.hpp"
#include "global/json.hpp"
#include "support/check.hpp"

namespace {

const std::string kChannelKey(32, '\x42');
const std::string kSeed(32, '\x07');

const crypto::Ed25519KeyPair& Sender() {
  static auto* pair = new crypto::Ed25519KeyPair(*crypto::Ed25519FromSeed(kSeed));
  return *pair;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  Sender();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  const std::string shown(in.substr(0, 300));
  const std::string sender = chat::Ed25519PubkeyText(Sender().public_key);

  // The input as the signed record of a payload from a genuine sender.
  std::string plain = crypto::Ed25519Sign(kSeed, in);
  FUZZ_CHECK(plain.size() == chat::kSignatureSize, "sign");
  plain.append(in);
  auto payload = chat::EncryptWithChannelKey(kChannelKey, plain);
  FUZZ_CHECK(payload.ok(), "encrypt");
  auto rec = chat::DecryptAndVerify(*payload, kChannelKey, sender);
  auto parsed = json::Parse(in);
  if (rec.ok()) {
    FUZZ_CHECK(parsed.ok() && parsed->is_object(), shown);
    const auto text = [&](const char* key) {
      auto it = parsed->find(key);
      return it != parsed->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    FUZZ_CHECK(rec->Kind == text("kind"), shown);
    FUZZ_CHECK(rec->Sender == text("sender"), shown);
    if (auto it = parsed->find("body"); it != parsed->end()) {
      auto body = json::Parse(rec->Body.text);
      FUZZ_CHECK(body.ok() && *body == *it, shown);
    }
  } else if (parsed.ok() && parsed->is_object()) {
    FUZZ_CHECK(false, "a signed JSON object was refused: " + rec.error().Text());
  }
  // Another key that signed never verifies.
  const std::string other = chat::Ed25519PubkeyText(std::string(32, '\x01'));
  FUZZ_CHECK(!chat::DecryptAndVerify(*payload, kChannelKey, other).ok(), shown);

  // The input as the payload text itself.
  FUZZ_CHECK(!chat::DecryptAndVerify(in, kChannelKey, sender).ok() || in == *payload, shown);
  (void)chat::DecryptWithChannelKey(kChannelKey, in);

  if (auto ed = chat::ParseEd25519Pubkey(in); ed.ok()) {
    FUZZ_CHECK(chat::Ed25519PubkeyText(*ed) == in, shown);
  }
  if (auto x = chat::ParseX25519Pubkey(in); x.ok()) {
    FUZZ_CHECK(chat::X25519PubkeyText(*x) == in, shown);
  }
  (void)chat::ParseBundle(in);
  (void)chat::OpenSealedBox(in, std::string(32, '\x09'));
  return 0;
}
