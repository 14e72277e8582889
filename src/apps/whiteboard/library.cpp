#include "apps/whiteboard/library.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <unordered_map>

#include "apps/whiteboard/errors.hpp"
#include "apps/whiteboard/internal/rows.hpp"
#include "apps/whiteboard/service.hpp"
#include "db/dialect.hpp"
#include "db/like.hpp"
#include "global/format.hpp"

namespace whiteboard {

void ListBoardsRequest::Describe(rec::Record<ListBoardsRequest>& r) {
  r.Name("whiteboard.ListBoardsRequest");
  r.Field("Query", &ListBoardsRequest::Query).Json("query");
  r.Field("TagIDs", &ListBoardsRequest::TagIDs).Json("tagIds");
  r.Field("Scope", &ListBoardsRequest::Scope).Json("scope");
  r.Field("ExcludePinned", &ListBoardsRequest::ExcludePinned).Json("excludePinned");
  r.Field("Sort", &ListBoardsRequest::Sort).Json("sort");
  r.Field("Page", &ListBoardsRequest::Page).Json("page");
  r.Field("PageSize", &ListBoardsRequest::PageSize).Json("pageSize");
}

void Snippet::Describe(rec::Record<Snippet>& r) {
  r.Name("whiteboard.Snippet");
  r.Field("Before", &Snippet::Before).Json("before");
  r.Field("Match", &Snippet::Match).Json("match");
  r.Field("After", &Snippet::After).Json("after");
}

void BoardSummary::Describe(rec::Record<BoardSummary>& r) {
  r.Name("whiteboard.BoardSummary");
  r.Field("ID", &BoardSummary::ID).Json("id");
  r.Field("Name", &BoardSummary::Name).Json("name");
  r.Field("Pinned", &BoardSummary::Pinned).Json("pinned");
  r.Field("Background", &BoardSummary::Background).Json("background");
  r.Field("Appearance", &BoardSummary::Appearance).Json("appearance");
  r.Field("GridEnabled", &BoardSummary::GridEnabled).Json("gridEnabled");
  r.Field("GridSize", &BoardSummary::GridSize).Json("gridSize");
  r.Field("AIEditsAllowed", &BoardSummary::AIEditsAllowed).Json("aiEditsAllowed");
  r.Field("ElementCount", &BoardSummary::ElementCount).Json("elementCount");
  r.Field("ThumbnailAsset", &BoardSummary::ThumbnailAsset).Json("thumbnailAsset");
  r.Field("ThumbnailRev", &BoardSummary::ThumbnailRev).Json("thumbnailRev");
  r.Field("Rev", &BoardSummary::Rev).Json("rev");
  r.Field("CreatedAt", &BoardSummary::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &BoardSummary::UpdatedAt).Json("updatedAt");
  r.Field("LastOpenedAt", &BoardSummary::LastOpenedAt).Json("lastOpenedAt");
  r.Field("LastAgentChangeAt", &BoardSummary::LastAgentChangeAt).Json("lastAgentChangeAt");
  r.Field("LastAgentActor", &BoardSummary::LastAgentActor).Json("lastAgentActor");
  r.Field("HasUnseenAgentChanges", &BoardSummary::HasUnseenAgentChanges).Json("hasUnseenAgentChanges");
  r.Field("Tags", &BoardSummary::Tags).Json("tags");
  r.Field("DeletedAt", &BoardSummary::DeletedAt).Json("deletedAt").OmitEmpty();
  r.Field("DeletedBy", &BoardSummary::DeletedBy).Json("deletedBy").OmitEmpty();
  r.Field("PurgeAt", &BoardSummary::PurgeAt).Json("purgeAt").OmitEmpty();
  r.Field("MatchedOn", &BoardSummary::MatchedOn).Json("matchedOn").OmitEmpty();
  r.Field("Snippet", &BoardSummary::Snippet).Json("snippet").OmitEmpty();
}

void ListBoardsResult::Describe(rec::Record<ListBoardsResult>& r) {
  r.Name("whiteboard.ListBoardsResult");
  r.Field("Boards", &ListBoardsResult::Boards).Json("boards");
  r.Field("TotalCount", &ListBoardsResult::TotalCount).Json("totalCount");
  r.Field("Page", &ListBoardsResult::Page).Json("page");
  r.Field("PageSize", &ListBoardsResult::PageSize).Json("pageSize");
  r.Field("TotalPages", &ListBoardsResult::TotalPages).Json("totalPages");
  r.Field("AiChangedCount", &ListBoardsResult::AiChangedCount).Json("aiChangedCount");
}

namespace {

constexpr int kDefaultPageSize = 60;
constexpr int kMaxPageSize = 200;
constexpr std::int64_t kSnippetBefore = 40;
constexpr std::int64_t kSnippetAfter = 60;
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kUnseenAgent =
    "(whiteboard_boards.last_agent_change_at IS NOT NULL AND (whiteboard_boards.last_opened_at IS NULL OR "
    "whiteboard_boards.last_agent_change_at > whiteboard_boards.last_opened_at))";

// The code points of UTF-8 text with the byte offset where each starts;
// `starts` has one more entry, the text's size. Bytes that are not UTF-8
// count as U+FFFD each.
struct CodePointText {
  std::vector<UChar32> cps;
  std::vector<std::size_t> starts;
};

CodePointText Decode(std::string_view s) {
  CodePointText out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    out.starts.push_back(static_cast<std::size_t>(i));
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    out.cps.push_back(c < 0 ? 0xFFFD : c);
  }
  out.starts.push_back(s.size());
  return out;
}

void AppendUTF8(std::string& out, UChar32 c) {
  std::uint8_t buf[U8_MAX_LENGTH];
  std::int32_t len = 0;
  UBool error = false;
  U8_APPEND(buf, len, U8_MAX_LENGTH, c, error);
  if (!error) out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (UChar32 c : Decode(s).cps) AppendUTF8(out, u_tolower(c));
  return out;
}

struct Filter {
  std::string where;
  db::Args args;
  void Add(std::string_view cond) {
    if (!where.empty()) where += " AND ";
    where += cond;
  }
};

std::string TagJoin() {
  return "SELECT bt.board_id FROM whiteboard_board_tags AS bt JOIN whiteboard_tags AS t ON t.id = bt.tag_id WHERE ";
}

Filter ListQuery(db::Dialect d, std::uint64_t user_id, const ListBoardsRequest& r) {
  Filter f;
  f.Add(r.Scope == "trash" ? "whiteboard_boards.deleted_at IS NOT NULL" : "whiteboard_boards.deleted_at IS NULL");
  f.Add("whiteboard_boards.user_id = ?");
  f.args.emplace_back(user_id);
  if (r.Scope == "ai") {
    f.Add(kUnseenAgent);
  } else if (r.Scope == "pinned" || (r.Scope == "all" && r.ExcludePinned)) {
    f.Add("whiteboard_boards.pinned = ?");
    f.args.emplace_back(r.Scope == "pinned");
  }
  if (!r.TagIDs.empty()) {
    f.Add("whiteboard_boards.id IN (" + TagJoin() + "t.user_id = ? AND bt.tag_id IN (?))");
    f.args.emplace_back(user_id);
    f.args.emplace_back(r.TagIDs);
  }
  if (!r.Query.empty()) {
    const std::string p = LikePattern(r.Query);
    const std::string like(db::kLikeEscape);
    f.Add("(" + db::CaseInsensitiveLike(d, "whiteboard_boards.name") + like + " OR whiteboard_boards.id IN (" +
          TagJoin() + "t.user_id = ? AND " + db::CaseInsensitiveLike(d, "t.label") + like +
          ") OR whiteboard_boards.id IN (SELECT e.board_id FROM whiteboard_elements AS e WHERE e.user_id = ? AND "
          "e.is_deleted = ? AND " + db::CaseInsensitiveLike(d, "e.search_text") + like + "))");
    f.args.emplace_back(p);
    f.args.emplace_back(user_id);
    f.args.emplace_back(p);
    f.args.emplace_back(user_id);
    f.args.emplace_back(false);
    f.args.emplace_back(p);
  }
  return f;
}

std::string PageOrder(db::Dialect d, const ListBoardsRequest& r) {
  const std::string id = internal::ByteOrder(d, "whiteboard_boards.id");
  if (r.Scope == "trash") return "whiteboard_boards.deleted_at DESC, " + id;
  if (r.Sort == "lastEdited") return "whiteboard_boards.updated_at DESC, " + id;
  if (r.Sort == "name") return "LOWER(whiteboard_boards.name), " + id;
  if (r.Sort == "created") return "whiteboard_boards.created_at DESC, " + id;
  return "CASE WHEN whiteboard_boards.last_opened_at IS NULL THEN 1 ELSE 0 END, whiteboard_boards.last_opened_at "
         "DESC, " + id;
}

BoardSummary Summarize(Board& b, int retention_days) {
  BoardSummary s;
  s.ID = std::move(b.ID);
  s.Name = std::move(b.Name);
  s.Pinned = b.Pinned;
  s.Background = std::move(b.Background);
  s.Appearance = std::move(b.Appearance);
  s.GridEnabled = b.GridEnabled;
  s.GridSize = b.GridSize;
  s.AIEditsAllowed = b.AIEditsAllowed;
  s.ElementCount = b.ElementCount;
  s.ThumbnailAsset = std::move(b.ThumbnailAsset);
  s.ThumbnailRev = b.ThumbnailRev;
  s.Rev = b.Rev;
  s.CreatedAt = b.CreatedAt;
  s.UpdatedAt = b.UpdatedAt;
  s.LastOpenedAt = b.LastOpenedAt;
  s.LastAgentChangeAt = b.LastAgentChangeAt;
  s.LastAgentActor = std::move(b.LastAgentActor);
  s.HasUnseenAgentChanges = b.LastAgentChangeAt && (!b.LastOpenedAt || b.LastAgentChangeAt->After(*b.LastOpenedAt));
  if (b.DeletedAt) {
    s.DeletedAt = b.DeletedAt;
    s.DeletedBy = std::move(b.DeletedBy);
    s.PurgeAt = b.DeletedAt->Add(std::chrono::hours(24) * retention_days);
  }
  return s;
}

bool Contains(std::string_view text, std::string_view query) { return FoldIndex(text, query) >= 0; }

}  // namespace

int ClampRetentionDays(std::int64_t days) { return static_cast<int>(std::clamp<std::int64_t>(days, 1, 365)); }

global::Result<ListBoardsRequest> NormalizeListRequest(ListBoardsRequest r) {
  r.Query = std::string(internal::Trim(r.Query));
  if (r.Scope.empty()) r.Scope = "all";
  if (r.Scope != "all" && r.Scope != "pinned" && r.Scope != "ai" && r.Scope != "trash") {
    return RequestError(global::Sprintf("Unknown board scope %q.", r.Scope));
  }
  if (r.Sort.empty()) r.Sort = "lastOpened";
  if (r.Sort != "lastOpened" && r.Sort != "lastEdited" && r.Sort != "name" && r.Sort != "created") {
    return RequestError(global::Sprintf("Unknown board sort %q.", r.Sort));
  }
  r.Page = std::max(r.Page, 1);
  if (r.PageSize < 1) r.PageSize = kDefaultPageSize;
  r.PageSize = std::min(r.PageSize, kMaxPageSize);
  return r;
}

std::string LikePattern(std::string_view query) {
  return db::LikeContains(Lower(query));
}

std::string LowerText(std::string_view s) { return Lower(s); }

std::int64_t FoldIndex(std::string_view text, std::string_view query) {
  auto fold = [](std::string_view s) {
    std::vector<UChar32> cps = Decode(s).cps;
    for (UChar32& c : cps) c = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    return cps;
  };
  const std::vector<UChar32> t = fold(text), q = fold(query);
  if (q.size() > t.size()) return -1;
  auto at = std::search(t.begin(), t.end(), q.begin(), q.end());
  return at == t.end() && !q.empty() ? -1 : static_cast<std::int64_t>(at - t.begin());
}

std::optional<Snippet> SnippetFor(std::string_view text, std::string_view query) {
  const std::int64_t i = FoldIndex(text, query);
  if (i < 0) return std::nullopt;
  const CodePointText t = Decode(text);
  const auto n = static_cast<std::int64_t>(t.cps.size());
  const auto m = static_cast<std::int64_t>(Decode(query).cps.size());
  auto span = [&](std::int64_t from, std::int64_t to) {
    return std::string(text.substr(t.starts[from], t.starts[to] - t.starts[from]));
  };
  Snippet s;
  s.Before = span(std::max<std::int64_t>(0, i - kSnippetBefore), i);
  if (i > kSnippetBefore) s.Before = std::string(kEllipsis) + s.Before;
  s.Match = span(i, i + m);
  const std::int64_t end = std::min(i + m + kSnippetAfter, n);
  s.After = span(i + m, end);
  if (end < n) s.After += kEllipsis;
  return s;
}

global::Result<ListBoardsResult> Service::ListBoards(std::uint64_t user_id, const ListBoardsRequest& request,
                                                     int retention_days) const {
  auto req = NormalizeListRequest(request);
  if (!req.ok()) return req.error();
  const db::Dialect d = store_.GetDialect();
  const Filter f = ListQuery(d, user_id, *req);
  ListBoardsResult out;
  out.Page = req->Page;
  out.PageSize = req->PageSize;

  auto total = store_.Query("SELECT COUNT(*) FROM whiteboard_boards WHERE " + f.where, f.args);
  if (!total.ok()) return global::Errorf("count boards: %w", total.error());
  out.TotalCount = total->rows[0][0].Int();
  out.TotalPages = static_cast<int>((out.TotalCount + req->PageSize - 1) / req->PageSize);

  auto page = store_.Find<Board>(f.where, f.args,
                                 {.order = PageOrder(d, *req),
                                  .limit = req->PageSize,
                                  .offset = req->PageSize * (req->Page - 1),
                                  .unscoped = true});
  if (!page.ok()) return global::Errorf("list boards: %w", page.error());
  out.Boards.reserve(page->size());
  for (Board& b : *page) out.Boards.push_back(Summarize(b, retention_days));

  if (!out.Boards.empty()) {
    std::vector<std::string> ids;
    for (const BoardSummary& s : out.Boards) ids.push_back(s.ID);
    auto rows = store_.Query(
        "SELECT bt.board_id, t.id, t.user_id, t.label, t.color, t.created_at FROM whiteboard_board_tags AS bt JOIN "
        "whiteboard_tags AS t ON t.id = bt.tag_id WHERE bt.board_id IN (?) AND t.user_id = ? ORDER BY "
        "LOWER(t.label), t.id",
        {ids, user_id});
    if (!rows.ok()) return global::Errorf("load page tags: %w", rows.error());
    std::unordered_map<std::string, std::vector<Tag>> by_board;
    for (const auto& r : rows->rows) {
      Tag t{.ID = static_cast<std::uint64_t>(r[1].Int()), .UserID = static_cast<std::uint64_t>(r[2].Int()),
            .Label = r[3].Text(), .Color = r[4].Text()};
      auto created = global::ParseRFC3339(r[5].Text());
      if (!created.ok()) return global::Errorf("load page tags: %w", created.error());
      t.CreatedAt = *created;
      by_board[r[0].Text()].push_back(std::move(t));
    }
    for (BoardSummary& s : out.Boards) {
      if (auto it = by_board.find(s.ID); it != by_board.end()) s.Tags = std::move(it->second);
    }
  }

  if (!req->Query.empty() && !out.Boards.empty()) {
    std::vector<std::string> content;
    for (BoardSummary& s : out.Boards) {
      if (Contains(s.Name, req->Query)) {
        s.MatchedOn = "name";
      } else if (std::any_of(s.Tags.begin(), s.Tags.end(),
                             [&](const Tag& t) { return Contains(t.Label, req->Query); })) {
        s.MatchedOn = "tag";
      } else {
        s.MatchedOn = "content";
        content.push_back(s.ID);
      }
    }
    if (!content.empty()) {
      auto rows = store_.Query("SELECT board_id, search_text FROM whiteboard_elements WHERE board_id IN (?) AND "
                               "is_deleted = ? AND " + db::CaseInsensitiveLike(d, "search_text") +
                                   std::string(db::kLikeEscape) + " ORDER BY " + internal::ByteOrder(d, "z_index") +
                                   ", " + internal::ByteOrder(d, "element_id"),
                               {content, false, LikePattern(req->Query)});
      if (!rows.ok()) return global::Errorf("load content matches: %w", rows.error());
      std::unordered_map<std::string, Snippet> found;
      for (const auto& r : rows->rows) {
        if (found.contains(r[0].Text())) continue;
        if (auto snip = SnippetFor(r[1].Text(), req->Query)) found.emplace(r[0].Text(), std::move(*snip));
      }
      for (BoardSummary& s : out.Boards) {
        if (auto it = found.find(s.ID); it != found.end()) s.Snippet = it->second;
      }
    }
  }

  auto ai = store_.Query("SELECT COUNT(*) FROM whiteboard_boards WHERE whiteboard_boards.deleted_at IS NULL AND "
                         "whiteboard_boards.user_id = ? AND " + std::string(kUnseenAgent),
                         {user_id});
  if (!ai.ok()) return global::Errorf("count agent changes: %w", ai.error());
  out.AiChangedCount = ai->rows[0][0].Int();
  return out;
}

}  // namespace whiteboard
