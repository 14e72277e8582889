#pragma once
// On a host, the servers whose state still has to reach their relay peers,
// by mark ("roster", "avatar_sync", ...): a mark is set when a write to the
// peers failed or was skipped and cleared once one went through; the
// reconcile pass retries the marked servers.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace chat {

/// The dirty mark of a server whose roster still has to reach its peers.
inline constexpr std::string_view kDirtyRoster = "roster";

/// Thread-safe; nothing of it is stored.
class RelayDirtyMarks {
 public:
  void Mark(const std::string& server, std::string_view mark);
  void Clear(const std::string& server, std::string_view mark);
  bool Has(const std::string& server, std::string_view mark) const;
  /// The servers that carry `mark`, in server order.
  std::vector<std::string> Marked(std::string_view mark) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::set<std::string>> marks_;  // a set is never empty
};

}  // namespace chat
