#pragma once
// Small pieces the journal's record handlers repeat: the numeric path ID,
// the not-found answer, loading one of the user's records and writing one
// back changed, the limit on how many a user keeps, writing a new one and
// answering a list of them, the strategy attribution check, the paged
// list's window and user scope, and the tags of a page of parents read in
// two queries.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <type_traits>
#include <vector>

#include "apps/journal/store.hpp"
#include "apps/journal/types/records.hpp"
#include "apps/journal/internal/common.hpp"
#include "db/db.hpp"
#include "db/owned.hpp"
#include "global/readjson.hpp"
#include "querybuilder/querybuilder.hpp"
#include "web/ctx.hpp"

namespace journal::internal {

/// Most IDs one request may list (tag filters, tag sets).
inline constexpr std::size_t kMaxListedIDs = 1000;

/// The path parameter `id` as an unsigned number, 0 when absent or not one.
inline std::uint64_t PathID(web::Ctx& c) {
  std::string_view s = c.Param("id");
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

/// Code 1018 with `sentence`; nothing is logged.
inline void NotFound(web::Ctx& c, std::string_view sentence, global::Error cause = {}) {
  global::ReplyWith(global::NewExtError(global::kCodeNotFound, std::move(cause), sentence), c);
}

/// Code 1009 with `sentence`; nothing is logged.
inline void Invalid(web::Ctx& c, std::string_view sentence) {
  global::ReplyWith(global::NewExtError(global::kCodeInvalidInput, {}, sentence), c);
}

/// Answers a failed call on the user's own records: a 1018 as it stands,
/// unlogged; anything else 1000 `failure`, the cause logged.
inline void ReplyOwnedError(web::Ctx& c, const global::Error& err, std::string_view failure) {
  if (const global::ExtError* e = global::AsExtError(err); e != nullptr && e->Code == global::kCodeNotFound) {
    global::ReplyWith(*e, c);
    return;
  }
  global::ReplyFail(c, Log(), global::kCodeInternal, failure, err);
}

/// The user's records of T (1018 `missing` for one they do not have), with
/// `event` pushed to their browsers after each change written through it
/// (none when empty).
template <class T>
db::Owned<T> Own(web::Ctx& c, const db::DB& h, std::uint64_t uid, std::string_view missing,
                 std::string_view event = {}) {
  typename db::Owned<T>::Notify notify;
  if (!event.empty()) notify = [&c, event](std::uint64_t owner) { Notify(c, owner, event); };
  return db::Owned<T>(h, uid, {.missing = missing}, std::move(notify));
}

/// The user's record with `id`, or the reply already sent: 1018 `missing`
/// when there is none, 1000 `failure` (logged) when the store fails.
template <class T>
std::optional<T> LoadOwn(web::Ctx& c, const db::DB& h, std::uint64_t id, std::uint64_t uid,
                         std::string_view missing, std::string_view failure) {
  auto r = Own<T>(c, h, uid, missing).Load(id);
  if (r.ok()) return std::move(r).value();
  ReplyOwnedError(c, r.error(), failure);
  return std::nullopt;
}

/// The user's record with `id`, changed by `change`, stamped with the time
/// of the change and written back whole; or the reply already sent: 1018
/// `missing`, 1000 `failure` (logged) when the read or the write fails.
/// `change` may return false once it has sent its own reply: then nothing
/// is written.
template <class T, class Change>
std::optional<T> UpdateOwn(web::Ctx& c, const db::DB& h, std::uint64_t id, std::uint64_t uid,
                           std::string_view missing, std::string_view failure, Change&& change) {
  auto row = LoadOwn<T>(c, h, id, uid, missing, failure);
  if (!row) return std::nullopt;
  if constexpr (std::is_same_v<std::invoke_result_t<Change, T&>, bool>) {
    if (!change(*row)) return std::nullopt;
  } else {
    change(*row);
  }
  row->Updated = global::Time::Now();
  if (auto n = h.Update(*row); !n.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, failure, n.error());
    return std::nullopt;
  }
  return row;
}

/// Whether the user already has `max` rows of T meeting `where`; if so the
/// reply 1009 `sentence` is sent. A failed count lets the write through.
template <class T>
bool AtLimit(web::Ctx& c, const db::DB& h, std::string_view where, const db::Args& args, std::int64_t max,
             std::string_view sentence) {
  auto n = h.Count<T>(where, args);
  if (!n.ok() || *n < max) return false;
  Invalid(c, sentence);
  return true;
}

/// Writes the new `row` through `owned` (which pushes its event) and
/// answers it as written, or 1000 `failure` (logged) when the store fails.
template <class T>
void ReplyCreated(web::Ctx& c, const db::Owned<T>& owned, T& row, std::string_view failure) {
  if (auto err = owned.Create(row)) {
    global::ReplyFail(c, Log(), global::kCodeInternal, failure, err);
    return;
  }
  global::ReplyOK(c, row);
}

/// Answers the rows of T meeting `where` in `order`, or 1000 `failure`
/// (logged) when the store fails.
template <class T>
void ReplyRows(web::Ctx& c, const db::DB& h, std::string_view where, const db::Args& args, std::string_view order,
               std::string_view failure) {
  auto list = h.Find<T>(where, args, {.order = std::string(order)});
  if (!list.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, failure, list.error());
    return;
  }
  global::ReplyOK(c, *list);
}

/// Whether the user has a row of T with `id` (a failed count counts as none).
template <class T>
bool Owns(const db::DB& h, std::uint64_t id, std::uint64_t uid) {
  auto n = h.Count<T>("id = ? AND user_id = ?", {id, uid});
  return n.ok() && *n > 0;
}

/// Whether the user has a row of T with `id` under the strategy
/// `strategy_id` (a failed count counts as none).
template <class T>
bool OwnsOfStrategy(const db::DB& h, std::uint64_t id, std::uint64_t strategy_id, std::uint64_t uid) {
  auto n = h.Count<T>("id = ? AND strategy_id = ? AND user_id = ?", {id, strategy_id, uid});
  return n.ok() && *n > 0;
}

/// Answers the user's rows of T under the strategy the path's `id` names,
/// in `order`: 1009 "Missing strategy ID" without an ID, 1018 "Strategy not
/// found" for a strategy the user does not have, 1000 `failure` (logged)
/// when the store fails.
template <class T>
void ReplyStrategyChildren(web::Ctx& c, const db::DB& h, std::uint64_t uid, std::string_view order,
                           std::string_view failure) {
  const std::uint64_t id = PathID(c);
  if (id == 0) {
    Invalid(c, "Missing strategy ID");
    return;
  }
  if (!Owns<types::Strategy>(h, id, uid)) {
    NotFound(c, "Strategy not found");
    return;
  }
  ReplyRows<T>(c, h, "strategy_id = ? AND user_id = ?", {id, uid}, order, failure);
}

/// Whether a strategy attribution names only what the user has: the
/// strategy, and a version and pattern only together with their own
/// strategy (0 names none). Otherwise the reply is already sent: 1018
/// "Strategy not found", "Strategy version not found" or "Setup pattern not
/// found", checked in that order.
inline bool CheckAttribution(web::Ctx& c, const db::DB& h, std::uint64_t uid, std::uint64_t strategy_id,
                             std::uint64_t version_id, std::uint64_t pattern_id) {
  if (strategy_id != 0 && !Owns<types::Strategy>(h, strategy_id, uid)) {
    NotFound(c, "Strategy not found");
    return false;
  }
  if (version_id != 0 && !OwnsOfStrategy<types::StrategyVersion>(h, version_id, strategy_id, uid)) {
    NotFound(c, "Strategy version not found");
    return false;
  }
  if (pattern_id != 0 && !OwnsOfStrategy<types::SetupPattern>(h, pattern_id, strategy_id, uid)) {
    NotFound(c, "Setup pattern not found");
    return false;
  }
  return true;
}

/// Rows a page of the paged lists (positions, setups) holds when the
/// request names no size, and at most.
inline constexpr int kDefaultPageSize = 50;
inline constexpr int kMaxPageSize = 1000;

/// The page served for a paged list's request: ResolvePage with the size
/// capped at kMaxPageSize and the offset computed for the capped size.
inline querybuilder::PageWindow ListPage(std::optional<std::int64_t> page, std::optional<std::int64_t> size) {
  querybuilder::PageWindow w = querybuilder::ResolvePage(page.value_or(1), size.value_or(0), kDefaultPageSize);
  w.size = std::min(w.size, kMaxPageSize);
  w.offset = (static_cast<std::int64_t>(w.page) - 1) * w.size;
  return w;
}

/// The user's rows ("user_id = ?") that also meet `filter` (in parentheses,
/// its arguments after the user's ID); an empty filter adds nothing.
inline querybuilder::WhereClause UserRows(std::uint64_t uid, const querybuilder::WhereClause& filter) {
  querybuilder::WhereClause out{"user_id = ?", {uid}};
  if (!filter.sql.empty()) {
    out.sql += " AND (" + filter.sql + ")";
    out.args.insert(out.args.end(), filter.args.begin(), filter.args.end());
  }
  return out;
}

/// The user's tags on each of `parents`, by name: `Link` is a link record
/// with `Parent` the parent's ID and `TagID`. Parents without tags are
/// absent from the map.
template <class Link>
global::Result<std::map<std::uint64_t, std::vector<types::Tag>>> TagsOf(const db::DB& h, std::string_view parent_col,
                                                                        std::uint64_t Link::*parent,
                                                                        const std::vector<std::uint64_t>& parents,
                                                                        std::uint64_t uid) {
  std::map<std::uint64_t, std::vector<types::Tag>> out;
  if (parents.empty()) return out;
  auto links = h.Find<Link>(std::string(parent_col) + " IN (?)", {db::Value(parents)});
  if (!links.ok()) return links.error();
  if (links->empty()) return out;
  std::vector<std::uint64_t> tag_ids;
  for (const Link& l : *links) tag_ids.push_back(l.TagID);
  auto tags = h.Find<types::Tag>("user_id = ? AND id IN (?)", {uid, db::Value(tag_ids)}, {.order = "name ASC, id ASC"});
  if (!tags.ok()) return tags.error();
  std::multimap<std::uint64_t, std::uint64_t> by_tag;  // tag -> parents
  for (const Link& l : *links) by_tag.emplace(l.TagID, l.*parent);
  for (const types::Tag& t : *tags) {
    auto [lo, hi] = by_tag.equal_range(t.ID);
    for (auto it = lo; it != hi; ++it) out[it->second].push_back(t);
  }
  return out;
}

/// The IDs among `ids` that name tags of the user, each once.
inline global::Result<std::vector<std::uint64_t>> OwnTagIDs(const db::DB& h, std::uint64_t uid,
                                                            const std::vector<std::uint64_t>& ids) {
  std::vector<std::uint64_t> out;
  if (ids.empty()) return out;
  auto rows = h.Query("SELECT id FROM journal_tag WHERE user_id = ? AND id IN (?) ORDER BY id", {uid, db::Value(ids)});
  if (!rows.ok()) return rows.error();
  for (const auto& r : rows->rows) out.push_back(static_cast<std::uint64_t>(r[0].Int()));
  return out;
}

/// Rewrites the RFC 3339 values of filters on the time columns `fields` in
/// the stored form of times, so that their text compares as the times do
/// ("...T10:00:00Z" would sort after the stored "...T10:00:00.000000000Z").
/// Other values are left for the builder to bind as sent. Walks the groups
/// without recursion; the builder refuses a request nested too deep.
inline void StoredTimeValues(querybuilder::FilterGroup& top, const std::set<std::string>& fields) {
  std::vector<querybuilder::FilterGroup*> pending{&top};
  while (!pending.empty()) {
    querybuilder::FilterGroup* g = pending.back();
    pending.pop_back();
    for (auto& f : g->Filters) {
      if (!fields.contains(f.Field) || !f.Value.is_string()) continue;
      auto t = global::Parse(global::kRFC3339, f.Value.get<std::string>());
      if (t.ok()) f.Value = db::TimeText(*t);
    }
    for (auto& sub : g->Groups) pending.push_back(&sub);
  }
}

}  // namespace journal::internal
