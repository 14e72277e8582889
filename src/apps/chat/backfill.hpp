#pragma once
// History back-fill on a member instance: a listing of a joined server's
// channel first asks the host for the same page (through the host's member
// API, as the user's member identity) and inserts the rows this instance
// lacks; nothing already stored is changed. A failed pull holds back the
// next pulls of that server for that user for kBackfillCooldown.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "global/json.hpp"
#include "global/time.hpp"

namespace chat {

inline constexpr auto kBackfillCooldown = std::chrono::seconds(30);
/// A page pulled this recently is not asked for again: a browser that
/// polls its listing must not turn every poll into a host request.
inline constexpr auto kBackfillFresh = std::chrono::seconds(5);

class MentionPatterns;

/// The last failed pull per server and user; at most kMaxKeys, stale ones
/// dropped first. Thread-safe.
class BackfillCooldown {
 public:
  static constexpr std::size_t kMaxKeys = 4096;
  /// True while a failure of the key is younger than kBackfillCooldown.
  bool Cooling(const std::string& server, std::uint64_t user_id, global::Time now);
  void Failed(const std::string& server, std::uint64_t user_id, global::Time now);
  /// True while the page (any text naming it) was pulled less than
  /// kBackfillFresh ago; otherwise notes it as pulled now.
  bool PulledRecently(const std::string& page, global::Time now);

 private:
  std::mutex mu_;
  std::map<std::string, global::Time> failed_at_;
  std::map<std::string, global::Time> pulled_at_;
};

/// The host's page (its "messages", summaries as the listing writes them)
/// inserted where missing: a summary with a host number is skipped when a
/// local row of the channel has that number, one without when a local row
/// without one has the same author and number. A summary with a host number
/// whose author has a message of the channel in the outbox still waiting
/// for its number is skipped too: the page names it by the host number
/// alone, so it may be that message, which its acknowledgement numbers.
/// Mentions are captured here again. Answers the rows inserted.
std::size_t UpsertHistoryRows(const db::DB& h, MentionPatterns& mentions, const std::string& server,
                              const std::string& channel, const json::Value& messages);

}  // namespace chat
