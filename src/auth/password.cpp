#include "auth/password.hpp"

#include <argon2.h>

#include <fstream>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "codec/base64.hpp"
#include "concurrency/cpus.hpp"
#include "crypto/compare.hpp"
#include "global/format.hpp"
#include "global/random.hpp"

namespace auth {

namespace {

constexpr int kVersion = ARGON2_VERSION_13;  // 19
constexpr std::uint64_t kStrongMemoryFloor = 3ull << 30;

// The process's resident memory in bytes (VmRSS), 0 when unknown.
std::uint64_t ProcessFootprint() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      std::uint64_t kib = 0;
      for (char ch : line)
        if (ch >= '0' && ch <= '9') kib = kib * 10 + static_cast<std::uint64_t>(ch - '0');
      return kib * 1024;
    }
  }
  return 0;
}

global::Result<std::string> Derive(std::string_view secret, std::string_view salt, const Argon2Params& p) {
  std::string key(p.KeyLength, '\0');
  int rc = argon2id_hash_raw(p.Iterations, p.Memory, p.Parallelism, secret.data(), secret.size(), salt.data(),
                             salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return global::Errorf("argon2id: %s", argon2_error_message(rc));
  return key;
}

// Reads `text` against a pattern of literal characters and %d verbs, the
// way a formatted scan does: numbers are optionally signed decimal integers,
// literals must match exactly, and text left over after the pattern is
// ignored.
global::Error Scan(std::string_view text, std::string_view pattern, std::vector<std::int64_t*> out) {
  std::size_t i = 0;
  std::size_t arg = 0;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    if (pattern[k] == '%' && k + 1 < pattern.size() && pattern[k + 1] == 'd') {
      ++k;
      bool neg = false;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
      std::size_t start = i;
      std::int64_t v = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (v > (std::numeric_limits<std::int64_t>::max() - 9) / 10)
          return global::Error::New("strconv.ParseInt: value out of range");
        v = v * 10 + (text[i++] - '0');
      }
      if (i == start) return global::Error::New(i >= text.size() ? "unexpected EOF" : "expected integer");
      *out[arg++] = neg ? -v : v;
      continue;
    }
    if (i >= text.size()) return global::Error::New("unexpected EOF");
    if (text[i] != pattern[k]) return global::Error::New("input does not match format");
    ++i;
  }
  return {};
}

global::Error OutOfRange() { return global::Error::New("argon2id: parameter out of range"); }

}  // namespace

Argon2Params ChooseDefaultParams(unsigned logical_cpus, std::uint64_t process_memory_bytes) {
  return logical_cpus >= 4 && process_memory_bytes >= kStrongMemoryFloor ? kStrongParams : kLightParams;
}

const Argon2Params& DefaultParams() {
  static const Argon2Params params = ChooseDefaultParams(static_cast<unsigned>(concurrency::UsableCPUs()), ProcessFootprint());
  return params;
}

global::Result<std::string> HashPassword(std::string_view secret, const Argon2Params* params) {
  const Argon2Params& p = params != nullptr ? *params : DefaultParams();
  auto salt_bytes = global::GenerateRandomBytes(p.SaltLength);
  if (!salt_bytes.ok()) return salt_bytes.error();
  std::string salt(salt_bytes->begin(), salt_bytes->end());
  auto key = Derive(secret, salt, p);
  if (!key.ok()) return key.error();
  return global::Sprintf("$argon2id$v=%d$m=%d,t=%d,p=%d$%s$%s", kVersion, p.Memory, p.Iterations,
                         static_cast<unsigned>(p.Parallelism), codec::Base64Encode(salt, codec::kRawStdEncoding),
                         codec::Base64Encode(*key, codec::kRawStdEncoding));
}

global::Result<DecodedHash> DecodeHash(std::string_view encoded) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto pos = encoded.find('$', start);
    parts.push_back(encoded.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (parts.size() != 6) return global::Error::New("argon2id: hash is not in the correct format");
  if (parts[1] != "argon2id") return global::Error::New("argon2id: incompatible variant of argon2");

  std::int64_t version = 0;
  if (auto err = Scan(parts[2], "v=%d", {&version})) return err;
  if (version != kVersion) return global::Error::New("argon2id: incompatible version of argon2");

  std::int64_t m = 0, t = 0, p = 0;
  if (auto err = Scan(parts[3], "m=%d,t=%d,p=%d", {&m, &t, &p})) return err;
  if (m < 0 || m > std::numeric_limits<std::uint32_t>::max() || t < 0 ||
      t > std::numeric_limits<std::uint32_t>::max() || p < 0 || p > std::numeric_limits<std::uint8_t>::max())
    return OutOfRange();

  auto salt = codec::Base64Decode(parts[4], codec::kRawStdEncoding);
  if (!salt.ok()) return salt.error();
  auto key = codec::Base64Decode(parts[5], codec::kRawStdEncoding);
  if (!key.ok()) return key.error();

  DecodedHash out;
  out.params = Argon2Params{.Memory = static_cast<std::uint32_t>(m),
                            .Iterations = static_cast<std::uint32_t>(t),
                            .Parallelism = static_cast<std::uint8_t>(p),
                            .SaltLength = static_cast<std::uint32_t>(salt->size()),
                            .KeyLength = static_cast<std::uint32_t>(key->size())};
  out.salt = std::move(*salt);
  out.key = std::move(*key);
  return out;
}

global::Result<HashCheck> CheckHash(std::string_view secret, std::string_view encoded) {
  auto decoded = DecodeHash(encoded);
  if (!decoded.ok()) return decoded.error();
  auto other = Derive(secret, decoded->salt, decoded->params);
  if (!other.ok()) return other.error();
  HashCheck out;
  out.params = decoded->params;
  out.match = crypto::ConstantTimeEqual(*other, decoded->key);
  return out;
}

}  // namespace auth
