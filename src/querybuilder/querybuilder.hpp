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

  void SetRequest(QueryRequest r) { request_ = std::move(r); }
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

  /// Checks fields, operators and the order key against the builder.
  global::Error Validate() const;
  /// Validates, then builds the condition.
  global::Result<WhereClause> BuildWhereClause() const;
  /// The ORDER BY text ("" for none).
  global::Result<std::string> BuildOrderClause() const;

 private:
  global::Error ValidateGroup(const FilterGroup& g) const;
  global::Error BuildGroup(const FilterGroup& g, std::string& sql, db::Args& args) const;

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
    int size = *req.PageSize < 1 ? 10 : *req.PageSize;
    int page = *req.Page < 1 ? 1 : *req.Page;
    auto rows = h.Find<T>(all.sql, all.args,
                          {.order = *order, .limit = size, .offset = (page - 1) * size});
    if (!rows.ok()) return rows.error();
    out.Data = std::move(rows).value();
    out.TotalCount = *count;
    out.Page = page;
    out.PageSize = size;
    out.TotalPages = static_cast<int>((*count + size - 1) / size);
    return out;
  }
  auto rows = h.Find<T>(all.sql, all.args, {.order = *order});
  if (!rows.ok()) return rows.error();
  out.Data = std::move(rows).value();
  out.TotalCount = static_cast<std::int64_t>(out.Data.size());
  return out;
}

}  // namespace querybuilder
