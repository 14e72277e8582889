#pragma once
// Message search: the query language members type (free words, quoted
// phrases, "-" exclusions and the filters from:, mentions:, has:, in:,
// before:, after:, during: and on:), its translation into SQL conditions
// over the message rows (every value bound, LIKE patterns escaped) and the
// page reader. The per-user rate limiters of list and server searches are
// the channels room's (channels/search_limiter.hpp).
//
// A query is cut to its first kMaxSearchBytes bytes (on a UTF-8 boundary)
// and its first kMaxSearchTerms tokens before it is parsed, so neither the
// parse nor the SQL it yields grows with what a client sends.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/channels/search_limiter.hpp"
#include "apps/chat/records.hpp"
#include "db/db.hpp"
#include "global/time.hpp"

namespace chat {

inline constexpr std::size_t kMaxSearchBytes = 512;
inline constexpr std::size_t kMaxSearchTerms = 32;
/// Rows a media-class search reads ahead of its filter.
inline constexpr int kMediaSearchReadAhead = 5000;

struct SearchQuery {
  std::vector<std::string> terms, excluded_terms;
  std::vector<std::string> senders, excluded_senders;
  std::vector<std::string> mentioned, not_mentioned;
  std::vector<std::string> media_classes;
  std::vector<std::string> channels;
  std::optional<global::Time> before, after;
};

/// Tokens of a query: white space ends a token outside double quotes, the
/// quotes themselves are dropped, an open quote runs to the end.
std::vector<std::string> SplitSearchTokens(std::string_view q);
/// RFC 3339 with seconds and zone, else YYYY-MM-DD as midnight UTC.
global::Result<global::Time> ParseSearchDate(std::string_view s);
/// Parses the (bounded) query; the error names the offending filter.
global::Result<SearchQuery> ParseSearchQuery(std::string_view q);

/// The live member of the server whose handle equals `handle` in any case;
/// empty unless exactly one does.
std::string MemberPubkeyByHandle(const db::DB& h, const std::string& server, const std::string& handle);
/// Rewrites the member values: "me" to `own_pubkey` (when set), "everyone"
/// to "@everyone", a handle of the server to its member's key; any other
/// value stays. Without a server only "me" and "everyone" change.
void ResolveSearchMembers(const db::DB& h, const std::string& server, SearchQuery& q, const std::string& own_pubkey);

/// SQL conditions (joined by AND) and their arguments.
struct SearchFilter {
  std::string where;
  db::Args args;
};
/// The conditions of the parsed query, appended to `f`. An empty mention
/// column refuses "mentions:", an empty channel column refuses "in:".
global::Error ApplySearchFilters(SearchFilter& f, std::string_view mention_column, std::string_view channel_column,
                                 const SearchQuery& q);

struct SearchPage {
  std::vector<ChatMessage> rows;
  bool has_more = false;
};
/// Reads a page of message rows under `f` in `order`: `limit` rows after
/// `offset`. A search for media classes reads up to kMediaSearchReadAhead
/// rows before the page is cut.
global::Result<SearchPage> RunMessageSearch(const db::DB& h, const SearchFilter& f, const SearchQuery* q,
                                            std::string_view order, int limit, int offset);

}  // namespace chat
