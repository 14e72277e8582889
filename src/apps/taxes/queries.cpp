#include "apps/taxes/internal/queries.hpp"

#include "db/dialect.hpp"

namespace taxes::internal {
namespace {

using Ops = std::initializer_list<std::string>;
const Ops kCompare = {"=", ">=", "<=", ">", "<"};

void AddOrders(ListTable& t, std::vector<OrderKey> orders) {
  for (const OrderKey& o : orders) t.filters.AddOrderFieldWithMapping(std::string(o.key), o.expr);
  t.orders = std::move(orders);
}

ListTable BuildTrades(db::Dialect d) {
  auto num = [d](std::string_view col) { return db::NumericExpr(d, col); };
  ListTable t;
  auto& b = t.filters;
  b.AddField("tx_id", {"=", "LIKE"});
  b.AddField("account", {"=", "LIKE", "IN"});
  b.AddField("ticker", {"=", "LIKE", "IN"});
  b.AddField("asset", {"=", "LIKE", "IN"});
  b.AddField("quote", {"=", "LIKE", "IN"});
  b.AddField("action", {"=", "IN"});
  b.AddField("order_type", {"=", "IN"});
  b.AddField("plugin", {"=", "IN"});
  b.AddField("comment", {"LIKE"});
  b.AddField("ts", kCompare);
  b.AddFieldWithMapping("importedAt", "imported_at", kCompare);
  for (const char* col : {"amount", "price", "price_c", "value", "value_c", "fee_amount"}) {
    b.AddFieldWithMapping(col, num(col), kCompare);
  }
  AddOrders(t, {{"ts", "ts"},
                {"importedAt", "imported_at"},
                {"account", "account", true},
                {"ticker", "ticker", true},
                {"asset", "asset", true},
                {"action", "action"},
                {"amount", num("amount")},
                {"price", num("price")},
                {"value", num("value")}});
  return t;
}

ListTable BuildTransfers(db::Dialect d) {
  auto num = [d](std::string_view col) { return db::NumericExpr(d, col); };
  ListTable t;
  auto& b = t.filters;
  b.AddField("tx_id", {"=", "LIKE"});
  b.AddField("account", {"=", "LIKE", "IN"});
  b.AddField("asset", {"=", "LIKE", "IN"});
  b.AddField("source", {"=", "LIKE"});
  b.AddField("destination", {"=", "LIKE"});
  b.AddField("action", {"=", "IN"});
  b.AddField("plugin", {"=", "IN"});
  b.AddField("fee_currency", {"=", "IN"});
  b.AddField("comment", {"LIKE"});
  b.AddField("ts", kCompare);
  b.AddFieldWithMapping("importedAt", "imported_at", kCompare);
  for (const char* col : {"amount", "fee", "fee_c"}) b.AddFieldWithMapping(col, num(col), kCompare);
  AddOrders(t, {{"ts", "ts"},
                {"account", "account", true},
                {"asset", "asset", true},
                {"action", "action"},
                {"importedAt", "imported_at"},
                {"amount", num("amount")},
                {"fee", num("fee")}});
  return t;
}

ListTable BuildHistory(db::Dialect d) {
  auto num = [d](std::string_view col) { return db::NumericExpr(d, col); };
  ListTable t;
  auto& b = t.filters;
  b.AddFieldWithMapping("recordType", "record_type", {"=", "IN"});
  b.AddFieldWithMapping("txId", "tx_id", {"=", "LIKE"});
  for (const char* col : {"account", "asset", "quote", "source", "destination"}) {
    b.AddField(col, {"=", "LIKE", "IN"});
  }
  b.AddField("ticker", {"=", "LIKE", "IN", "NOT_LIKE"});
  b.AddField("action", {"=", "IN"});
  b.AddField("status", {"=", "!=", "IN", "NOT_IN"});
  b.AddField("comment", {"LIKE"});
  b.AddField("route", {"LIKE", "="});
  b.AddField("ts", kCompare);
  b.AddFieldWithMapping("assetAddress", "asset_address", {"=", "LIKE"});
  b.AddFieldWithMapping("amount", num("amount"), kCompare);
  b.AddFieldWithMapping("isMarginTrade", "is_margin_trade", {"=", "!="});
  b.AddFieldWithMapping("isDerivative", "is_derivative", {"=", "!="});
  b.AddFieldWithMapping("isPhysical", "is_physical", {"=", "!="});
  b.AddFieldWithMapping("transferCategory", "transfer_category", {"=", "LIKE", "IN"});
  b.AddFieldWithMapping("feePriceC", num("fee_price_c"), kCompare);
  b.AddField("marked", {"=", "!="});
  b.AddFieldWithMapping("markedColor", "marked_color", {"=", "IN"});
  std::vector<OrderKey> orders;
  for (const char* col : {"ts", "account", "ticker", "asset", "quote", "status", "route", "source", "destination",
                          "price", "value"}) {
    orders.push_back({col, col});
  }
  orders.push_back({"recordType", "record_type"});
  orders.push_back({"orderType", "order_type"});
  orders.push_back({"txId", "tx_id"});
  AddOrders(t, std::move(orders));
  return t;
}

querybuilder::QueryBuilder BuildReportEntries(db::Dialect d) {
  auto num = [d](std::string_view col) { return db::NumericExpr(d, col); };
  querybuilder::QueryBuilder b;
  for (const auto& [key, col] : std::initializer_list<std::pair<const char*, const char*>>{
           {"ts", "ts"},
           {"asset", "asset"},
           {"recordType", "record_type"},
           {"taxCategory", "tax_category"},
           {"holdingPeriod", "holding_period"}}) {
    b.AddOrderFieldWithMapping(key, col);
  }
  for (const auto& [key, col] : std::initializer_list<std::pair<const char*, const char*>>{
           {"amount", "amount"},
           {"costBasis", "cost_basis"},
           {"proceeds", "proceeds"},
           {"pnl", "pn_l"},
           {"taxableAmount", "taxable_amount"}}) {
    b.AddOrderFieldWithMapping(key, num(col));
  }
  b.AddOrderFieldWithMapping("costBasisUnit", "CASE WHEN " + num("amount") + " != 0 THEN " + num("cost_basis") +
                                                  " / " + num("amount") + " ELSE 0 END");
  return b;
}

const ListTable& Pick(const ListTable& sqlite, const ListTable& pg, db::Dialect d) {
  return d == db::Dialect::kPostgres ? pg : sqlite;
}

}  // namespace

const ListTable& TradeTable(db::Dialect d) {
  static const ListTable kSQLite = BuildTrades(db::Dialect::kSQLite), kPG = BuildTrades(db::Dialect::kPostgres);
  return Pick(kSQLite, kPG, d);
}

const ListTable& TransferTable(db::Dialect d) {
  static const ListTable kSQLite = BuildTransfers(db::Dialect::kSQLite),
                         kPG = BuildTransfers(db::Dialect::kPostgres);
  return Pick(kSQLite, kPG, d);
}

const ListTable& HistoryTable(db::Dialect d) {
  static const ListTable kSQLite = BuildHistory(db::Dialect::kSQLite), kPG = BuildHistory(db::Dialect::kPostgres);
  return Pick(kSQLite, kPG, d);
}

const querybuilder::QueryBuilder& ReportEntryQuery(db::Dialect d) {
  static const querybuilder::QueryBuilder kSQLite = BuildReportEntries(db::Dialect::kSQLite),
                                          kPG = BuildReportEntries(db::Dialect::kPostgres);
  return d == db::Dialect::kPostgres ? kPG : kSQLite;
}

std::string OrderTerm(const ListTable& table, db::Dialect d, std::string_view key, bool desc) {
  for (const OrderKey& o : table.orders) {
    if (o.key != key) continue;
    if (o.text) return db::OrderNoCase(d, o.expr, desc);
    return o.expr + (desc ? " DESC" : " ASC");
  }
  return "ts DESC";
}

global::Result<ListedRows> PlanList(const ListTable& table, db::Dialect d, querybuilder::QueryRequest req,
                                    std::uint64_t uid) {
  const bool paged = req.Page && req.PageSize;
  const std::int64_t page = paged ? *req.Page : 0, size = paged ? *req.PageSize : 0;
  const std::string order_by = req.OrderBy, order_dir = req.OrderDir;
  auto q = table.filters.NewQuery();
  q.SetRequest(std::move(req));
  q.SetLikeContainsMode(true);
  q.SetDialect(std::string(db::DialectName(d)));
  auto where = q.BuildWhereClause();
  if (!where.ok()) return where.error();
  ListedRows out;
  out.where = "user_id = ?";
  out.args = {uid};
  if (!where->sql.empty()) {
    out.where += " AND (" + where->sql + ")";
    out.args.insert(out.args.end(), where->args.begin(), where->args.end());
  }
  // The id breaks ties, so that pages of equal keys neither repeat nor skip rows.
  out.order = (order_by.empty() ? "ts DESC" : OrderTerm(table, d, order_by, order_dir == "DESC")) + ", id ASC";
  out.paged = paged;
  if (paged) out.window = querybuilder::ResolvePage(page, size, 50);
  return out;
}

}  // namespace taxes::internal
