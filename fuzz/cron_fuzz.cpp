// Cron patterns and durations of the task scheduler: scheduler::ParseCron,
// CronSchedule::Next and Matches, scheduler::ParseDuration.
//
// The input is a pattern, optionally followed by a newline and a duration
// text. Invariants: an accepted pattern's next occurrence lies after the
// moment asked, is an occurrence itself (fixed delays aside) and has a
// later one; an accepted duration printed and parsed again is the same.

#include <cstddef>
#include <cstdint>
#include <string>

#include "global/format.hpp"
#include "scheduler/cron.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (fuzz::QuietLogs(), true);
  (void)quiet;
  const auto parts = fuzz::SplitLine(fuzz::AsText(data, size));
  const std::string pattern(parts.head.empty() ? parts.rest : parts.head);
  if (auto s = scheduler::ParseCron(pattern); s.ok()) {
    // A leap day, a daylight-saving change in many zones, a year's end.
    for (std::int64_t start : {1709164800LL, 1774746000LL, 1798761599LL}) {
      const global::Time t = global::Time::FromUnix(start, 123);
      auto next = s->Next(t);
      if (!next) continue;
      FUZZ_CHECK(next->After(t), pattern);
      if (s->Every().count() == 0) FUZZ_CHECK(s->Matches(*next), pattern);
      auto after = s->Next(*next);
      if (after) FUZZ_CHECK(after->After(*next), pattern);
    }
  }
  if (!parts.head.empty()) {
    const std::string text(parts.rest);
    if (auto d = scheduler::ParseDuration(text); d.ok()) {
      auto back = scheduler::ParseDuration(global::FormatDuration(*d));
      FUZZ_CHECK(back.ok() && *back == *d, text + " -> " + global::FormatDuration(*d));
    }
  }
  return 0;
}
