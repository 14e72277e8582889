#pragma once
// A hosted server's content rules: blocked words and phrases ("*" stands
// for any run of characters), blocked link patterns, a cap on the people
// one message may mention and blocked upload file extensions. Moderators
// (MANAGE_MESSAGES) skip the word, link and mention rules; the extension
// rule holds for everyone.
//
// Words and link patterns are compiled once per server into RE2 automata
// (every character but "*" is matched literally), so checking a message is
// linear in its length whatever the lists hold. A compiled policy is kept
// per server with the lists it was built from: a check that finds the
// stored lists changed builds it again, and saving a setting of the server
// drops it, so a change applies to the next message.
//
// Store failures never refuse a message: an unreadable setting reads as its
// default, a missing member holds no permission.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"

namespace chat {

/// The reason codes of a refusal.
inline constexpr std::string_view kBlockedContent = "blocked_content";
inline constexpr std::string_view kMentionSpam = "mention_spam";

/// Compatibility-decomposes the text, drops combining marks, folds the
/// look-alike letters and digits to Latin (before and after lower-casing,
/// so a capital look-alike folds like its small form), lower-cases the rest
/// and removes invisible format characters (zero-width, soft hyphen).
std::string NormalizeForMatch(std::string_view text);

/// The compiled word and link rules of one server.
class CompiledContentPolicy {
 public:
  /// Builds the automata from the stored lists (entries as saved).
  CompiledContentPolicy(std::vector<std::string> words, std::vector<std::string> url_patterns);
  ~CompiledContentPolicy();
  CompiledContentPolicy(const CompiledContentPolicy&) = delete;
  CompiledContentPolicy& operator=(const CompiledContentPolicy&) = delete;

  /// True when the lists are the ones this policy was built from.
  bool BuiltFrom(const std::vector<std::string>& words, const std::vector<std::string>& urls) const {
    return words == words_ && urls == urls_;
  }
  /// "blocked_content" when a blocked word occurs in the normalised text or
  /// a link of the raw text matches a blocked pattern; else empty.
  std::string_view Deny(std::string_view text) const;

 private:
  struct Impl;
  std::vector<std::string> words_;
  std::vector<std::string> urls_;
  std::unique_ptr<Impl> impl_;
};

/// Whether a wildcard word occurs in a text (both already normalised): the
/// segments between "*" occur in order, and when the word ends with a
/// segment after a "*" the text ends with it. Compiled, linear in the text.
bool WildcardContains(std::string_view pattern, std::string_view text);

/// The compiled policies of the servers hosted here, at most kMaxServers
/// (the oldest built goes first). Safe from any thread.
class ContentRuleCache {
 public:
  static constexpr std::size_t kMaxServers = 256;
  /// The server's policy for its stored lists, built when missing or stale.
  std::shared_ptr<const CompiledContentPolicy> For(const db::DB& h, const std::string& server);
  /// Forgets the server's policy (a setting of it was saved).
  void Drop(const std::string& server);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const CompiledContentPolicy>> by_server_;
  std::vector<std::string> order_;
};

/// The word and link rules for a sender: empty when exempt.
std::string TextPolicyDeny(ContentRuleCache& cache, const db::DB& h, const std::string& server, bool exempt,
                           std::string_view text);

/// True when the text names "@everyone" or "@here" as a word of its own.
bool MentionsEveryone(std::string_view text);
/// The unique mention claims of a message: its non-empty mentions, plus
/// "@everyone" when the text calls everyone and the sender may.
std::size_t UniqueMentionClaims(const std::vector<std::string>& mentions, std::string_view text,
                                bool may_mention_everyone);
/// "mention_spam" when the count is above the server's cap (50 when unset
/// or 0 or less); empty when exempt or within it.
std::string MentionSpamDeny(const db::DB& h, const std::string& server, bool exempt, std::size_t claims);

/// The sentence refusing an upload by its file extension, or empty.
std::string BlockedExtensionDeny(const db::DB& h, const std::string& server, std::string_view file_name);

/// Both rules for a message body ({"text", "mentions"} for "message"; the
/// kind's text fields for the others), for a sender known by its pubkey,
/// with the moderator exemption read in the channel. Empty when it passes.
std::string ContentDenyForSender(ContentRuleCache& cache, const db::DB& h, const std::string& server,
                                 const std::string& channel, const std::string& sender_pubkey,
                                 std::string_view kind, std::string_view body);

}  // namespace chat
