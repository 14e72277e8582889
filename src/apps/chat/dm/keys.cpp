#include "apps/chat/dm/keys.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <span>

#include "apps/chat/identity_crypto.hpp"
#include "codec/base64.hpp"
#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "enc/enc.hpp"
#include "global/format.hpp"
#include "global/random.hpp"

namespace chat {
namespace {

using global::Error;

void Wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

}  // namespace

std::string GenerateDMID() {
  auto id = global::GenerateRandomString(16);
  if (id.ok()) return *id;
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

global::Result<std::string> GenerateDMKey() {
  std::string key(kDMKeySize, '\0');
  if (!crypto::RandomBytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(key.data()), key.size()))) {
    return global::Errorf("generate DM key: %w", Error::New("random source failed"));
  }
  return key;
}

global::Result<std::string> EncryptDMKeyForUser(std::uint64_t user_id, std::string_view key) {
  std::string hex = crypto::HexEncode(key);
  auto sealed = enc::ForUser(user_id)->Encrypt(hex);
  Wipe(hex);
  if (!sealed.ok()) return global::Errorf("encrypt DM key: %w", sealed.error());
  return *sealed;
}

global::Result<std::string> DecryptDMKeyForUser(std::uint64_t user_id, std::string_view sealed) {
  auto hex = enc::ForUser(user_id)->Decrypt(std::string(sealed));
  if (!hex.ok()) return global::Errorf("decrypt DM key: %w", hex.error());
  auto raw = crypto::HexDecode(*hex);
  Wipe(*hex);
  if (!raw) return global::Errorf("decode DM key hex: %w", Error::New("invalid hex"));
  if (raw->size() != kDMKeySize) {
    const std::size_t n = raw->size();
    Wipe(*raw);
    return global::Errorf("DM key wrong size: %d", n);
  }
  return *raw;
}

global::Result<std::string> WrapDMKeyForPeer(std::string_view key, std::string_view peer_x25519) {
  if (peer_x25519.size() != 32) return global::Errorf("wrap DM key: %w", Error::New("invalid public key"));
  auto box = SealedBox(key, peer_x25519);
  if (!box.ok()) return global::Errorf("wrap DM key: %w", box.error());
  return codec::Base64Encode(*box, codec::kStdEncoding);
}

global::Result<std::string> UnwrapDMKey(std::string_view wrapped, std::string_view x25519_private) {
  auto box = codec::Base64Decode(wrapped, codec::kStdEncoding);
  if (!box.ok()) return global::Errorf("decode wrapped DM key: %w", box.error());
  auto key = OpenSealedBox(*box, x25519_private);
  if (!key.ok()) return global::Errorf("unwrap DM key: %w", key.error());
  if (key->size() != kDMKeySize) {
    const std::size_t n = key->size();
    Wipe(*key);
    return global::Errorf("unwrapped DM key wrong size: %d", n);
  }
  return *key;
}

std::string DMRequestID(std::string_view initiator, std::string_view recipient) {
  std::string data(initiator);
  data.push_back('\0');
  data.append(recipient);
  return "dmreq_" + crypto::HexEncode(crypto::Sha256(data).substr(0, 16));
}

std::string DMClosedMarkerID(std::string_view a, std::string_view b) {
  const std::string id = a <= b ? DMRequestID(a, b) : DMRequestID(b, a);
  return "dmclosed_" + id.substr(std::string_view("dmreq_").size());
}

}  // namespace chat
