#include "global/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "crypto/hex.hpp"
#include "global/internal/random_source.hpp"

namespace global {
namespace internal {
namespace {

// Process-wide on purpose: every package below the server's Services draws
// from it, and before any Services exists (key generation at start-up).
std::mutex g_source_mu;
RandomSource g_source;  // empty: the OS source

Error ReadOS(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::string("getrandom: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Error ReadRandom(std::span<std::uint8_t> out) {
  RandomSource source;
  {
    std::lock_guard lock(g_source_mu);
    source = g_source;
  }
  return source ? source(out) : ReadOS(out);
}

RandomSource ExchangeRandomSource(RandomSource source) {
  std::lock_guard lock(g_source_mu);
  RandomSource prev = std::move(g_source);
  g_source = std::move(source);
  return prev;
}

}  // namespace internal

namespace {

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  return crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

Result<std::vector<std::uint8_t>> GenerateRandomBytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (Error err = internal::ReadRandom(out)) return err;
  return out;
}

Result<std::string> GenerateRandomHexE(std::size_t n) {
  auto bytes = GenerateRandomBytes(n);
  if (!bytes.ok()) return bytes.error();
  return Hex(*bytes);
}

std::string GenerateRandomHex(std::size_t n) {
  auto hex = GenerateRandomHexE(n);
  if (!hex.ok()) {
    std::fprintf(stderr, "failed to generate random bytes: %s\n", hex.error().Text().c_str());
    std::abort();
  }
  return std::move(hex).value();
}

Result<std::string> GenerateRandomString(int length, std::optional<std::string_view> charset) {
  const std::string_view alphabet = charset.value_or(kDefaultRandomCharset);
  if (alphabet.empty()) return Error::New("charset cannot be empty");
  if (alphabet.size() > 256) return Error::New("charset too large (max 256 characters)");
  if (length < 0) return Error::New("length cannot be negative");

  // Accept only bytes below the largest multiple of k that fits in a byte, so
  // every character is equally likely; 256 characters never redraw.
  const unsigned k = static_cast<unsigned>(alphabet.size());
  const unsigned limit = k * (256 / k);

  std::string out;
  out.reserve(static_cast<std::size_t>(length));
  std::vector<std::uint8_t> buf;
  std::size_t next = 0;
  while (out.size() < static_cast<std::size_t>(length)) {
    if (next == buf.size()) {
      // Refill with as many bytes as characters are still missing; rejected
      // bytes lead to further, smaller refills.
      buf.assign(static_cast<std::size_t>(length) - out.size(), 0);
      next = 0;
      if (Error err = internal::ReadRandom(buf)) return err;
    }
    const unsigned b = buf[next++];
    if (b >= limit) continue;
    out += alphabet[b % k];
  }
  return out;
}

}  // namespace global
