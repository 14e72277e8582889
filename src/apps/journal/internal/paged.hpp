#pragma once
// The paged, filtered lists of tagged records (positions, setups): the
// request they read, the page they answer, the chain from a built query to
// that answer (count, page window, rows, their tags), and the rewrite of one
// record's tags.
//
// The same struct names the records' tag links, which ReplaceTags rewrites
// for the set-tags routes and the writes that carry tag IDs.
//
// A list is described by a small struct L:
//   using Row = ...;                  the record listed
//   using Link = ...;                 its tag link record
//   static constexpr const char* kLinkColumn;  the link's parent column
//   static constexpr auto kLinkParent;         the link's parent member
//   static constexpr const char* kRequestName, kItemName, kResponseName;
//   static constexpr bool kSavedView;          whether a saved view applies

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/journal/internal/handlers.hpp"
#include "apps/journal/store.hpp"
#include "apps/journal/types/records.hpp"
#include "db/db.hpp"
#include "global/readjson.hpp"
#include "global/rec.hpp"
#include "querybuilder/querybuilder.hpp"
#include "web/ctx.hpp"

namespace journal::internal {

template <class L>
struct PageRequest {
  querybuilder::FilterGroup FilterGroup;
  std::optional<std::int64_t> Page;
  std::optional<std::int64_t> PageSize;
  std::string OrderBy;
  std::string OrderDir;
  std::vector<std::uint64_t> TagIDs;
  std::uint64_t SavedViewID = 0;  // read only by lists a saved view applies to
  static void Describe(rec::Record<PageRequest>& r) {
    using R = PageRequest;
    r.Name(L::kRequestName);
    r.Field("FilterGroup", &R::FilterGroup).Json("filterGroup");
    r.Field("Page", &R::Page).Json("page");
    r.Field("PageSize", &R::PageSize).Json("pageSize");
    r.Field("OrderBy", &R::OrderBy).Json("orderBy");
    r.Field("OrderDir", &R::OrderDir).Json("orderDir");
    r.Field("TagIDs", &R::TagIDs).Json("tagIds").Rules("max=1000");
    if constexpr (L::kSavedView) r.Field("SavedViewID", &R::SavedViewID).Json("savedViewId");
  }

  /// The filters and order of the request, the filter group moved out.
  querybuilder::QueryRequest TakeQuery() {
    querybuilder::QueryRequest q;
    q.FilterGroup = std::move(FilterGroup);
    q.OrderBy = OrderBy;
    q.OrderDir = OrderDir;
    return q;
  }
};

/// One record of a list with the user's tags on it, the record's fields
/// flattened beside "tags".
template <class L>
struct TaggedItem {
  typename L::Row Row;
  std::vector<types::Tag> Tags;
  static void Describe(rec::Record<TaggedItem>& r) {
    r.Name(L::kItemName);
    r.Field("Row", &TaggedItem::Row).Embedded();
    r.Field("Tags", &TaggedItem::Tags).Json("tags");
  }
};

template <class L>
struct PageResponse {
  std::vector<TaggedItem<L>> Items;
  std::int64_t TotalCount = 0;
  int Page = 1;
  int PageSize = kDefaultPageSize;
  static void Describe(rec::Record<PageResponse>& r) {
    r.Name(L::kResponseName);
    r.Field("Items", &PageResponse::Items).Json("items");
    r.Field("TotalCount", &PageResponse::TotalCount).Json("totalCount");
    r.Field("Page", &PageResponse::Page).Json("page");
    r.Field("PageSize", &PageResponse::PageSize).Json("pageSize");
  }
};

/// The user's tags on the record `id` of list L; none when the store fails.
template <class L>
std::vector<types::Tag> TagsOn(const db::DB& h, std::uint64_t id, std::uint64_t uid) {
  auto tags = TagsOf<typename L::Link>(h, L::kLinkColumn, L::kLinkParent, {id}, uid);
  if (!tags.ok() || tags->empty()) return {};
  return std::move(tags->begin()->second);
}

/// Links the user's own tags among `tag_ids` (each once; other users' tags
/// and unknown IDs fall away) in place of the tag links of the record `id`
/// of list L, in one transaction: a failed write leaves the old links.
template <class L>
global::Error ReplaceTags(const db::DB& h, std::uint64_t uid, std::uint64_t id,
                          const std::vector<std::uint64_t>& tag_ids) {
  using Link = typename L::Link;
  auto kept = OwnTagIDs(h, uid, tag_ids);
  if (!kept.ok()) return kept.error();
  return h.Transaction([&](const db::DB& tx) -> global::Error {
    if (auto r = tx.DeleteWhere<Link>(std::string(L::kLinkColumn) + " = ?", {id}, {.hard = true}); !r.ok()) {
      return r.error();
    }
    std::vector<Link> links;
    links.reserve(kept->size());
    for (std::uint64_t t : *kept) {
      Link l{};
      l.*L::kLinkParent = id;
      l.TagID = t;
      links.push_back(l);
    }
    return tx.InsertMany(links);
  });
}

/// What a paged list answers (1000, the cause logged) when a step fails.
struct PageFailures {
  std::string_view count;  // empty: a failed count serves the page with a total of 0
  std::string_view order;  // the order clause could not be built
  std::string_view fetch;  // the page's rows could not be read
};

/// Answers the page `page` of `size` of the rows of L meeting `where` (the
/// user scope already in it), in `order`, each with the user's tags. The
/// count is read first, then `order` is checked, so a failed count answers
/// before a bad order. A page past the last row (or past what the store can
/// skip) is empty; tags that cannot be read leave the items untagged.
template <class L>
void ReplyPage(web::Ctx& c, const db::DB& h, std::uint64_t uid, const querybuilder::WhereClause& where,
               const global::Result<std::string>& order, std::optional<std::int64_t> page,
               std::optional<std::int64_t> size, const PageFailures& failures) {
  using Row = typename L::Row;
  auto count = h.Count<Row>(where.sql, where.args);
  if (!count.ok() && !failures.count.empty()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, failures.count, count.error());
    return;
  }
  if (!order.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, failures.order, order.error());
    return;
  }
  PageResponse<L> out;
  out.TotalCount = count.ok() ? *count : 0;
  const auto w = ListPage(page, size);
  out.Page = w.page;
  out.PageSize = w.size;
  const bool past_end = (count.ok() && w.offset >= *count) || w.offset > std::numeric_limits<int>::max();
  if (!past_end) {
    auto rows = h.Find<Row>(where.sql, where.args,
                            {.order = *order, .limit = out.PageSize, .offset = static_cast<int>(w.offset)});
    if (!rows.ok()) {
      global::ReplyFail(c, Log(), global::kCodeInternal, failures.fetch, rows.error());
      return;
    }
    std::vector<std::uint64_t> ids;
    ids.reserve(rows->size());
    for (const Row& r : *rows) ids.push_back(r.ID);
    auto tags = TagsOf<typename L::Link>(h, L::kLinkColumn, L::kLinkParent, ids, uid);
    out.Items.reserve(rows->size());
    for (Row& r : *rows) {
      TaggedItem<L> item{.Row = std::move(r)};
      if (tags.ok()) {
        if (auto it = tags->find(item.Row.ID); it != tags->end()) item.Tags = std::move(it->second);
      }
      out.Items.push_back(std::move(item));
    }
  }
  global::ReplyOK(c, out);
}

}  // namespace journal::internal
