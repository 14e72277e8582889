#pragma once
// The checks of a signed contact claim that another instance sends: the
// origin it names for its instance, its time and signature, and whether its
// signature was seen before within the replay window.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "global/time.hpp"

namespace chat {

/// Whether `origin` is a bare http(s) origin: scheme, host and an optional
/// port, without user, path, query or fragment.
bool ContactOriginAcceptable(std::string_view origin);
/// Whether a signed contact claim holds at `now` (Unix seconds): its time
/// within five minutes either way and its hex Ed25519 signature of
/// `message` made by `pubkey`.
bool ContactClaimHolds(const std::string& pubkey, std::int64_t ts, const std::string& sig, const std::string& message,
                       std::int64_t now);

namespace friends {

/// The signatures of contact claims seen within the replay window, oldest
/// first, at most kCap. Safe from any thread.
class ClaimReplayGuard {
 public:
  static constexpr auto kWindow = std::chrono::minutes(10);
  static constexpr std::size_t kCap = 4096;

  /// False when the signature was seen within the replay window; else
  /// remembers it.
  bool Fresh(const std::string& sig);

 private:
  std::mutex mu_;
  std::set<std::string> sigs_;
  std::deque<std::pair<global::Time, std::string>> order_;
};

}  // namespace friends
}  // namespace chat
