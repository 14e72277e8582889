#pragma once
// The chat app's inbound counters, as the rate-limit view shows them:
// member sends let through or refused by the per-member send rate or slow
// mode, and the two message-search limiters. Process-wide; atomic.

#include <atomic>
#include <cstdint>
#include <vector>

#include "ratelimit/types.hpp"

namespace chat {

struct InboundCounters {
  std::atomic<std::int64_t> sends_allowed{0};
  std::atomic<std::int64_t> sends_rate_refused{0};
  std::atomic<std::int64_t> sends_slow_mode_refused{0};
  std::atomic<std::int64_t> channel_search_allowed{0};
  std::atomic<std::int64_t> channel_search_rejected{0};
  std::atomic<std::int64_t> server_search_allowed{0};
  std::atomic<std::int64_t> server_search_rejected{0};
};

InboundCounters& Counters();

/// The four rows: member sends, slow mode, channel and server search.
std::vector<ratelimit::InboundStat> InboundStats();

}  // namespace chat
