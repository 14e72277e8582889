#pragma once
// How fast one member may post in a server. Slow mode, set per member by
// moderators, is the least time between two accepted sends and is measured
// from the member row's last accepted send. The flood ceiling is the
// server's "maxSendsPerMinute": the most sends one member may make in one
// calendar minute, counted in memory (a window per server and member,
// forgotten two minutes after its minute).

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "db/db.hpp"
#include "global/time.hpp"

namespace chat {

/// Whole seconds of a wait, rounded up, at least 1.
std::int64_t WaitSeconds(std::chrono::nanoseconds d);

/// The slow mode still to wait for the member's live row (0 when it may
/// send: no row, no slow mode or no accepted send yet).
std::chrono::nanoseconds MemberSlowModeLeft(const db::DB& h, const std::string& server, const std::string& pubkey,
                                            global::Time now);

/// Marks the member's live row as having had a send accepted now.
void MarkSendAccepted(const db::DB& h, const std::string& server, const std::string& pubkey);

class SendRateWindows {
 public:
  /// ("rate_limited", seconds until the next minute) when the member's
  /// sends of this minute reached `limit`; else ("", 0), counting the
  /// send. A limit of 0 or less lets everything pass.
  std::pair<std::string, std::int64_t> Deny(const std::string& server, const std::string& pubkey,
                                            std::int64_t limit, std::int64_t now_unix);

 private:
  struct Window {
    std::int64_t start = 0;
    std::int64_t count = 0;
  };
  std::mutex mu_;
  std::map<std::string, Window> windows_;
};

/// The sentence refusing a local sender, or empty: slow mode first, then
/// the flood ceiling of the server (which counts the send when it passes).
std::string RestThrottleDeny(const db::DB& h, SendRateWindows& windows, const std::string& server,
                             const std::string& pubkey);

}  // namespace chat
