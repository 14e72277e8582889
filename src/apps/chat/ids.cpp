#include "apps/chat/ids.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>

#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "global/format.hpp"
#include "global/random.hpp"
#include "global/time.hpp"

namespace chat {

global::Result<std::string> NewID(std::string_view prefix) {
  auto tail = global::GenerateRandomString(16);
  if (!tail.ok()) return tail.error();
  return std::string(prefix) + *tail;
}

global::Result<std::string> GenerateAESKey() {
  std::array<std::uint8_t, 32> key{};
  if (!crypto::RandomBytes(key)) return global::Errorf("generate key: %w", global::Error::New("no random bytes"));
  std::string hex = crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  OPENSSL_cleanse(key.data(), key.size());
  return hex;
}

std::string ReplyTime(const global::Time& t) { return t.UTC().Format("2006-01-02T15:04:05Z"); }

}  // namespace chat
