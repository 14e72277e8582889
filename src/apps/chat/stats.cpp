#include "apps/chat/stats.hpp"

namespace chat {

InboundCounters& Counters() {
  static InboundCounters counters;
  return counters;
}

std::vector<ratelimit::InboundStat> InboundStats() {
  InboundCounters& n = Counters();
  auto row = [](const char* name, const char* kind, const char* limit, std::int64_t allowed, std::int64_t rejected) {
    ratelimit::InboundStat s;
    s.Source = "chat";
    s.Name = name;
    s.Kind = kind;
    s.Limit = limit;
    s.Allowed = allowed;
    s.Rejected = rejected;
    return s;
  };
  return {
      row("member sends", "sends", "maxSendsPerMinute per member (server setting)", n.sends_allowed.load(),
          n.sends_rate_refused.load()),
      row("slow mode", "sends", "per member, set by moderators", 0, n.sends_slow_mode_refused.load()),
      row("message search (channel)", "requests", "5/s, burst 10", n.channel_search_allowed.load(),
          n.channel_search_rejected.load()),
      row("message search (server)", "requests", "1/s, burst 3", n.server_search_allowed.load(),
          n.server_search_rejected.load()),
  };
}

}  // namespace chat
