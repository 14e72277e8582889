#pragma once
// The filter and order tables of the trade, transfer and history lists, one
// set per database dialect (decimal columns hold text and are compared and
// ordered through the dialect's numeric cast), and the paged listing the
// trade and transfer lists share.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "querybuilder/querybuilder.hpp"

namespace taxes::internal {

/// One order key of a list: its expression and whether it is text, which
/// orders without regard to case.
struct OrderKey {
  std::string_view key;
  std::string expr;
  bool text = false;
};

struct ListTable {
  querybuilder::QueryBuilder filters;  // filter keys and, for validation, the order keys
  std::vector<OrderKey> orders;
};

/// The tables for dialect `d`, built once per dialect.
const ListTable& TradeTable(db::Dialect d);
const ListTable& TransferTable(db::Dialect d);
const ListTable& HistoryTable(db::Dialect d);
/// The report entries' query for dialect `d`: no field may be filtered on,
/// and the eleven sort keys stand for their columns (decimals ordered as
/// numbers; "costBasisUnit" is the cost basis over the amount, 0 for none).
const querybuilder::QueryBuilder& ReportEntryQuery(db::Dialect d);

struct ListedRows {
  std::string where;  // scope and filter, joined
  db::Args args;
  std::string order;
  bool paged = false;
  querybuilder::PageWindow window;
};

/// Checks `req` against `table` and plans one list request: the owner's
/// rows (user_id = uid) matching the filter ("LIKE" in contains mode),
/// ordered "ts DESC" without an order key, else by the key ("DESC" only for
/// exactly "DESC"), paged when both page and page size are given (size 50
/// when not above 0, page 1 when not above 0). Fails only on a request the
/// table does not allow.
global::Result<ListedRows> PlanList(const ListTable& table, db::Dialect d, querybuilder::QueryRequest req,
                                    std::uint64_t uid);

/// A table's order term for `key` (known to be in it) in direction `desc`.
std::string OrderTerm(const ListTable& table, db::Dialect d, std::string_view key, bool desc);

/// Fetches one list page of T as planned.
template <rec::Described T>
global::Result<querybuilder::PageResult<T>> RunList(const db::DB& h, const ListedRows& plan) {
  querybuilder::PageResult<T> out;
  if (!plan.paged) {
    auto rows = h.Find<T>(plan.where, plan.args, {.order = plan.order});
    if (!rows.ok()) return rows.error();
    out.Data = std::move(rows).value();
    out.TotalCount = static_cast<std::int64_t>(out.Data.size());
    out.Page = 1;
    return out;
  }
  auto count = h.Count<T>(plan.where, plan.args);
  if (!count.ok()) return count.error();
  out.TotalCount = *count;
  out.Page = plan.window.page;
  out.PageSize = plan.window.size;
  out.TotalPages = querybuilder::PageCount(*count, plan.window.size);
  if (plan.window.offset >= *count) return out;
  if (plan.window.offset > std::numeric_limits<int>::max()) {
    return global::Errorf("page %d of %d rows starts past the rows a query can skip", plan.window.page,
                          plan.window.size);
  }
  auto rows = h.Find<T>(plan.where, plan.args,
                        {.order = plan.order, .limit = plan.window.size, .offset = static_cast<int>(plan.window.offset)});
  if (!rows.ok()) return rows.error();
  out.Data = std::move(rows).value();
  return out;
}

}  // namespace taxes::internal
