#pragma once
// The board library: one listing and search of a user's boards with scopes,
// a tag filter, a text search over names, tag labels and element text,
// sorts, pages, each board's tags and, for a search, where it matched.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/whiteboard/records.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"

namespace whiteboard {

struct ListBoardsRequest {
  std::string Query;
  std::vector<std::uint64_t> TagIDs;
  std::string Scope;  // "all" (also empty), "pinned", "ai", "trash"
  bool ExcludePinned = false;
  std::string Sort;  // "lastOpened" (also empty), "lastEdited", "name", "created"
  int Page = 0;
  int PageSize = 0;
  static void Describe(rec::Record<ListBoardsRequest>& r);
};

struct Snippet {
  std::string Before;
  std::string Match;
  std::string After;
  bool operator==(const Snippet&) const = default;
  static void Describe(rec::Record<Snippet>& r);
};

struct BoardSummary {
  std::string ID;
  std::string Name;
  bool Pinned = false;
  std::string Background;
  std::string Appearance;
  bool GridEnabled = false;
  double GridSize = 0;
  bool AIEditsAllowed = false;
  std::int64_t ElementCount = 0;
  std::string ThumbnailAsset;
  std::int64_t ThumbnailRev = 0;
  std::int64_t Rev = 0;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  std::optional<global::Time> LastOpenedAt;
  std::optional<global::Time> LastAgentChangeAt;
  std::string LastAgentActor;
  bool HasUnseenAgentChanges = false;
  std::vector<Tag> Tags;
  std::optional<global::Time> DeletedAt;  // the trash only
  std::string DeletedBy;
  std::optional<global::Time> PurgeAt;
  std::string MatchedOn;  // with a search: "name", "tag" or "content"
  std::optional<whiteboard::Snippet> Snippet;
  static void Describe(rec::Record<BoardSummary>& r);
};

struct ListBoardsResult {
  std::vector<BoardSummary> Boards;
  std::int64_t TotalCount = 0;
  int Page = 0;
  int PageSize = 0;
  int TotalPages = 0;
  std::int64_t AiChangedCount = 0;
  static void Describe(rec::Record<ListBoardsResult>& r);
};

/// The request with its defaults and bounds applied, or the refusal of an
/// unknown scope (checked first) or sort.
global::Result<ListBoardsRequest> NormalizeListRequest(ListBoardsRequest r);
/// A LIKE pattern (escape character "\") that finds `query` as a plain
/// substring of lower-cased text.
std::string LikePattern(std::string_view query);
/// The code point position of the first place where `query` stands in
/// `text` under simple case folding, or -1.
/// Lower case per code point (the library's text filter).
std::string LowerText(std::string_view s);
std::int64_t FoldIndex(std::string_view text, std::string_view query);
/// Up to 40 code points before the match and 60 after, with "…" where text
/// was cut; nothing when the query is not found.
std::optional<Snippet> SnippetFor(std::string_view text, std::string_view query);

}  // namespace whiteboard
