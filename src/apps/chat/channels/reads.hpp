#pragma once
// The read marker's row, its move as the store reports it, and the
// throttle of typing signals. Each local user has one marker per channel:
// the highest position it has seen. Typing signals are not stored: an identity's signal in a channel
// passes at most once every 2 seconds.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "global/rec.hpp"
#include "global/time.hpp"

namespace chat {

struct ChatChannelRead {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string ChannelID;
  std::string ServerID;
  std::int64_t LastReadPos = 0;
  global::Time UpdatedAt;
  static void Describe(rec::Record<ChatChannelRead>& r);
};

/// The marker before and after a move.
struct ReadMove {
  std::int64_t before = 0;
  std::int64_t pos = 0;
  bool Moved() const { return pos > before; }
};

/// One accepted typing signal per (server, channel, identity) every 2
/// seconds. Holds at most kMaxEntries keys: when full, keys older than the
/// window are dropped, and a signal that still finds no room is dropped.
class TypingThrottle {
 public:
  static constexpr auto kWindow = std::chrono::seconds(2);
  static constexpr std::size_t kMaxEntries = 16384;
  bool Allow(const std::string& server, const std::string& channel, const std::string& pubkey, global::Time now);

 private:
  std::mutex mu_;
  std::map<std::string, global::Time> last_;
};

}  // namespace chat
