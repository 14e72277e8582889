#pragma once
// Mentions a stored message confirms: the members the body lists whose
// handle the text names after an "@", and "@everyone" when the text calls
// everyone ("@everyone" or "@here") and the sender may. The list is kept
// with the row (column "mention_pubkeys") and drives the receipt push,
// mention counts, notifications and the mention filter of search.
//
// A handle's pattern is compiled once (RE2, the handle taken literally)
// and kept in a small cache; no text of a message ever reaches a
// backtracking engine.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"

namespace re2 {
class RE2;
}

namespace chat {

/// Mention claims a body may make; later ones are ignored.
inline constexpr std::size_t kMaxMentionClaims = 50;

/// The compiled handle patterns, at most kMaxHandles (the oldest compiled
/// goes first). Thread-safe.
class MentionPatterns {
 public:
  static constexpr std::size_t kMaxHandles = 4096;
  MentionPatterns();
  ~MentionPatterns();
  MentionPatterns(const MentionPatterns&) = delete;
  MentionPatterns& operator=(const MentionPatterns&) = delete;

  /// Whether `text` names "@handle": at its start or after a character
  /// that is no letter, digit or underscore, in any letter case, with a
  /// word boundary after it. An empty handle is never named.
  bool Names(std::string_view text, const std::string& handle);
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const re2::RE2>> by_handle_;
  std::deque<std::string> order_;
};

/// The stored mention list of a body ({"text", "mentions"}): the JSON array
/// of the confirmed keys in claim order, then "@everyone" when it applies;
/// empty when nothing is confirmed or the body is no such object. Only
/// the first kMaxMentionClaims claims count; a claim counts once and only
/// for a live member of the server with a handle.
std::string CaptureMentions(MentionPatterns& patterns, const db::DB& h, const std::string& server,
                            const std::string& channel, const std::string& sender, std::string_view body);

/// The keys of a stored list; empty when the column is empty or no JSON
/// array of texts.
std::vector<std::string> MentionsFromColumn(std::string_view column);

/// Whether the text calls everyone and the sender holds MENTION_EVERYONE
/// in the channel.
bool EveryoneMentionApplies(const db::DB& h, const std::string& server, const std::string& channel,
                            const std::string& sender, std::string_view text);

}  // namespace chat
