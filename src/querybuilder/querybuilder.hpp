#pragma once
// Structured list queries from the web client (nested filter groups, an
// order and a page) turned into an SQL condition with bound arguments,
// after every field, operator and order key was checked against the allow
// list that the handler declared. Column expressions and SQL fragments come
// only from those declarations; request values only ever become arguments.
//
//   static const auto kLogs = [] {
//     querybuilder::QueryBuilder b;
//     b.AddField("level", {"=", "IN"});
//     b.AddFieldWithMapping("message", "msg", {"LIKE"});
//     b.AddOrderField("time");
//     return b;
//   }();
//   auto q = kLogs.NewQuery();
//   q.SetRequest(request);
//   auto page = querybuilder::Execute<LogRecord>(q, db::MainDB());
//
// A builder is filled once at start and then only read (thread-safe for
// readers); each request builds its own Query.

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"

namespace querybuilder {

struct Filter {
  std::string Field;
  std::string Operator;
  json::Value Value;
  static void Describe(rec::Record<Filter>& r);
};

struct FilterGroup {
  std::vector<Filter> Filters;
  std::vector<FilterGroup> Groups;
  std::string Logic;  // "OR" joins with OR; anything else with AND
  static void Describe(rec::Record<FilterGroup>& r);
};

struct QueryRequest {
  querybuilder::FilterGroup FilterGroup;
  std::optional<int> Page;
  std::optional<int> PageSize;
  std::string OrderBy;
  std::string OrderDir;
  static void Describe(rec::Record<QueryRequest>& r);
};

/// Filter groups may nest this many levels below the top group; a deeper
/// request is refused before anything walks it further, so that neither
/// validation nor building can exhaust the stack.
inline constexpr int kMaxGroupDepth = 32;

/// Paging bounds. The request carries page and page size as int, and so
/// does the database layer's limit and offset; wider input is clamped into
/// them. There is no smaller cap on the page size: exports ask for 100000
/// rows a page.
inline constexpr std::int64_t kMaxPage = std::numeric_limits<int>::max();
inline constexpr std::int64_t kMaxPageSize = std::numeric_limits<int>::max();

/// The rows one page covers.
struct PageWindow {
  int page = 1;             // 1-based
  int size = 1;             // rows per page
  std::int64_t offset = 0;  // rows before the page: (page - 1) * size
};

/// The page actually served for a requested `page` and `size`: a page below
/// 1 becomes 1 and a size below 1 `default_size`; values above kMaxPage and
/// kMaxPageSize are clamped to them. The offset is computed in 64 bits,
/// where (kMaxPage - 1) * kMaxPageSize cannot wrap.
PageWindow ResolvePage(std::int64_t page, std::int64_t size, int default_size);

/// `count` rows in pages of `size` (at least 1): the count divided by the
/// size rounded up, 0 for no rows, at most the largest int.
int PageCount(std::int64_t count, int size);

struct FieldConfig {
  std::string DatabaseField;        // SQL column expression
  std::set<std::string> AllowedOps;  // operator keys
};

/// A condition with its bound arguments; empty `sql` means no restriction.
struct WhereClause {
  std::string sql;
  db::Args args;
};

/// Rows of one page and the count of all matching rows.
template <class T>
struct PageResult {
  std::vector<T> Data;
  std::int64_t TotalCount = 0;
  int Page = 0;
  int PageSize = 0;
  int TotalPages = 0;
  static void Describe(rec::Record<PageResult>& r) {
    r.Field("Data", &PageResult::Data).Json("data");
    r.Field("TotalCount", &PageResult::TotalCount).Json("totalCount");
    r.Field("Page", &PageResult::Page).Json("page");
    r.Field("PageSize", &PageResult::PageSize).Json("pageSize");
    r.Field("TotalPages", &PageResult::TotalPages).Json("totalPages");
  }
};

class Query;

class QueryBuilder {
 public:
  QueryBuilder() = default;

  /// Allows filtering on `name` (also its column) with the given operators.
  QueryBuilder& AddField(const std::string& name, std::initializer_list<std::string> ops);
  /// The same with another column expression.
  QueryBuilder& AddFieldWithMapping(const std::string& name, const std::string& column,
                                    std::initializer_list<std::string> ops);
  /// Allows ordering by `name` (also its column).
  QueryBuilder& AddOrderField(const std::string& name);
  QueryBuilder& AddOrderFieldWithMapping(const std::string& name, const std::string& column);

  /// A query with an empty top group (logic "AND"). The query refers to this
  /// builder, which must outlive it.
  Query NewQuery() const;

 private:
  friend class Query;
  std::map<std::string, FieldConfig> allowed_fields_;
  std::map<std::string, std::string> allowed_orders_;
};

/// An empty builder.
QueryBuilder NewQueryBuilder();

class Query {
 public:
  explicit Query(const QueryBuilder& b);
  /// Frees the request's groups without recursing per level, so a request
  /// nested however deep (refused by Validate) goes away safely. Copies
  /// recurse per level; copy only requests that Validate accepted.
  ~Query();
  Query(const Query&) = default;
  Query(Query&&) noexcept = default;
  Query& operator=(const Query& other);
  Query& operator=(Query&& other) noexcept;

  void SetRequest(QueryRequest r);
  const QueryRequest& Request() const { return request_; }
  /// Glob patterns without wildcards match as "contains" (off by default).
  void SetLikeContainsMode(bool on) { like_contains_ = on; }
  /// "sqlite" (default) or "postgres"; Execute sets it from the handle.
  void SetDialect(std::string dialect) { dialect_ = std::move(dialect); }
  /// Appends a filter to the top group.
  void AddFilter(std::string field, std::string op, json::Value value);
  /// Clears page and page size: Execute returns every matching row.
  void NoPagination();

  /// The page, 1 when absent or below 1.
  int GetPage() const;
  /// The page size, 50 when absent or below 1.
  int GetPageSize() const;
  const std::string& GetOrderBy() const { return request_.OrderBy; }

  /// Checks fields, operators and the order key against the builder, and
  /// that groups nest at most kMaxGroupDepth levels below the top group
  /// ("filter groups are nested deeper than 32 levels").
  global::Error Validate() const;
  /// Validates, then builds the condition.
  global::Result<WhereClause> BuildWhereClause() const;
  /// The ORDER BY text ("" for none).
  global::Result<std::string> BuildOrderClause() const;

 private:
  global::Error ValidateGroup(const FilterGroup& g, int depth) const;
  global::Error BuildGroup(const FilterGroup& g, int depth, std::string& sql, db::Args& args) const;

  const QueryBuilder* builder_;
  QueryRequest request_;
  bool like_contains_ = false;
  std::string dialect_;
};

/// The LIKE pattern of a glob: "*" any run, "?" one character, a backslash
/// makes them literal; LIKE's specials are escaped with "\"; lower-cased;
/// without wildcards and in contains mode wrapped in "%".
std::string GlobToLike(std::string_view glob, bool contains);

/// Counts and fetches one page (or every row without pagination) of T's
/// table restricted by `scope` (a condition of the caller's, e.g. the
/// signed-in user's rows) and by the query.
template <rec::Described T>
global::Result<PageResult<T>> Execute(Query& q, const db::DB& h, const WhereClause& scope = {}) {
  q.SetDialect(std::string(h.DialectName()));
  auto where = q.BuildWhereClause();
  if (!where.ok()) return where.error();
  WhereClause all = scope;
  if (!where->sql.empty()) {
    all.sql = all.sql.empty() ? where->sql : "(" + all.sql + ") AND (" + where->sql + ")";
    all.args.insert(all.args.end(), where->args.begin(), where->args.end());
  }
  auto order = q.BuildOrderClause();
  if (!order.ok()) return order.error();
  PageResult<T> out;
  const auto& req = q.Request();
  if (req.Page && req.PageSize) {
    auto count = h.Count<T>(all.sql, all.args);
    if (!count.ok()) return count.error();
    PageWindow w = ResolvePage(*req.Page, *req.PageSize, 10);
    out.TotalCount = *count;
    out.Page = w.page;
    out.PageSize = w.size;
    out.TotalPages = PageCount(*count, w.size);
    // A page past the last row is empty without asking; this also keeps
    // large offsets away from the database layer's int offset.
    if (w.offset >= *count) return out;
    if (w.offset > std::numeric_limits<int>::max()) {
      return global::Errorf("page %d of %d rows starts past the rows a query can skip", w.page, w.size);
    }
    auto rows = h.Find<T>(all.sql, all.args,
                          {.order = *order, .limit = w.size, .offset = static_cast<int>(w.offset)});
    if (!rows.ok()) return rows.error();
    out.Data = std::move(rows).value();
    return out;
  }
  auto rows = h.Find<T>(all.sql, all.args, {.order = *order});
  if (!rows.ok()) return rows.error();
  out.Data = std::move(rows).value();
  out.TotalCount = static_cast<std::int64_t>(out.Data.size());
  return out;
}

}  // namespace querybuilder
