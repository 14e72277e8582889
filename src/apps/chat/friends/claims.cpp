// The checks of a signed contact claim: the origin's form, the claim's time
// and signature, and the replay window of its signature.
#include "apps/chat/friends/claims.hpp"

#include <cctype>

#include "apps/chat/identity_crypto.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/hex.hpp"

namespace chat {
namespace {

constexpr std::int64_t kClaimSkewSeconds = 300;

}  // namespace

bool ContactOriginAcceptable(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else {
    return false;
  }
  if (rest.empty() || rest.size() > 255) return false;
  // Host and port only: no user, path, query or fragment.
  std::size_t i = 0;
  if (rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    for (char ch : rest.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(ch)) && ch != ':' && ch != '.') return false;
    }
    i = close + 1;
  } else {
    while (i < rest.size() && rest[i] != ':') {
      const char ch = rest[i];
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-') return false;
      ++i;
    }
    if (i == 0) return false;
  }
  if (i == rest.size()) return true;
  if (rest[i] != ':' || i + 1 == rest.size() || rest.size() - i - 1 > 5) return false;
  for (char ch : rest.substr(i + 1)) {
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

bool ContactClaimHolds(const std::string& pubkey, std::int64_t ts, const std::string& sig, const std::string& message,
                       std::int64_t now) {
  if (ts <= 0 || now - ts > kClaimSkewSeconds || ts - now > kClaimSkewSeconds) return false;
  auto key = ParseEd25519Pubkey(pubkey);
  if (!key.ok()) return false;
  auto raw = crypto::HexDecode(sig);
  if (!raw) return false;
  return crypto::Ed25519Verify(*key, message, *raw);
}

namespace friends {

bool ClaimReplayGuard::Fresh(const std::string& sig) {
  const global::Time now = global::Time::Now();
  std::lock_guard lock(mu_);
  // Signatures older than the replay window are forgotten.
  while (!order_.empty() && !order_.front().first.Add(kWindow).After(now)) {
    sigs_.erase(order_.front().second);
    order_.pop_front();
  }
  if (sigs_.count(sig) != 0) return false;
  if (order_.size() >= kCap) {
    // Full: the oldest goes; a claim it names is still bounded by its time.
    sigs_.erase(order_.front().second);
    order_.pop_front();
  }
  sigs_.insert(sig);
  order_.emplace_back(now, sig);
  return true;
}

}  // namespace friends
}  // namespace chat
