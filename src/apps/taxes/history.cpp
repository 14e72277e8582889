// The unified history: the user's trades and transfers as one list read
// from the view taxes_history, and the writes through it to the two tables
// (deletes, batch edits of one column, marks).

#include <cctype>
#include <charconv>
#include <map>

#include "apps/taxes/internal/common.hpp"
#include "apps/taxes/internal/queries.hpp"
#include "apps/taxes/taxes.hpp"
#include "apps/taxes/types/records.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "ws/ws.hpp"

namespace taxes {
namespace {

using internal::DeletedReply;
using internal::Log;

struct HistoryDeleteBody {
  std::vector<std::uint64_t> TradeIDs;
  std::vector<std::uint64_t> TransferIDs;
  static void Describe(rec::Record<HistoryDeleteBody>& r) {
    r.Field("TradeIDs", &HistoryDeleteBody::TradeIDs).Json("tradeIds");
    r.Field("TransferIDs", &HistoryDeleteBody::TransferIDs).Json("transferIds");
  }
};

struct BatchEditBody {
  std::string Column;
  std::string Value;
  std::string Mode;
  std::vector<json::Value> RecordIDs;  // "trade:7", "transfer:7" or a bare id
  querybuilder::FilterGroup FilterGroup;
  static void Describe(rec::Record<BatchEditBody>& r) {
    r.Field("Column", &BatchEditBody::Column).Json("column");
    r.Field("Value", &BatchEditBody::Value).Json("value");
    r.Field("Mode", &BatchEditBody::Mode).Json("mode");
    r.Field("RecordIDs", &BatchEditBody::RecordIDs).Json("recordIds");
    r.Field("FilterGroup", &BatchEditBody::FilterGroup).Json("filterGroup");
  }
};

struct ToggleMarkBody {
  std::uint64_t ID = 0;
  std::string RecordType;
  std::string MarkedColor;
  static void Describe(rec::Record<ToggleMarkBody>& r) {
    r.Field("ID", &ToggleMarkBody::ID).Json("id");
    r.Field("RecordType", &ToggleMarkBody::RecordType).Json("recordType");
    r.Field("MarkedColor", &ToggleMarkBody::MarkedColor).Json("markedColor");
  }
};

struct UpdatedReply {
  std::int64_t Updated = 0;
  static void Describe(rec::Record<UpdatedReply>& r) { r.Field("Updated", &UpdatedReply::Updated).Json("updated"); }
};

// The ids of a selection, split by kind.
struct Selection {
  std::vector<std::uint64_t> trades;
  std::vector<std::uint64_t> transfers;
  bool empty() const { return trades.empty() && transfers.empty(); }
};

void Refuse(web::Ctx& c, int code, std::string_view sentence, global::Error cause = {}) {
  if (!cause) cause = global::Error::New(std::string(sentence));
  global::ReplyWith(global::NewExtError(code, cause, sentence), c);
}

void Notify(web::Ctx& c, std::uint64_t uid, std::string_view event) {
  (void)ws::UserMsg{.UserIDs = {uid}, .SenderCtx = &c, .Event = std::string(event)}.Send();
}

// The user's history rows matching `where` as (id, record_type), split.
global::Result<Selection> Select(const db::DB& h, std::uint64_t uid, const querybuilder::WhereClause& where) {
  std::string sql = "SELECT id, record_type FROM taxes_history WHERE user_id = ?";
  db::Args args{uid};
  if (!where.sql.empty()) {
    sql += " AND (" + where.sql + ")";
    args.insert(args.end(), where.args.begin(), where.args.end());
  }
  auto rows = h.Query(sql, args);
  if (!rows.ok()) return rows.error();
  Selection out;
  for (const auto& row : rows->rows) {
    const auto id = static_cast<std::uint64_t>(row[0].Int());
    (row[1].Text() == "trade" ? out.trades : out.transfers).push_back(id);
  }
  return out;
}

// A filter group built like a history filter ("LIKE" in contains mode),
// with an order key checked too when given.
global::Result<querybuilder::WhereClause> HistoryWhere(db::Dialect d, querybuilder::QueryRequest req) {
  auto q = internal::HistoryTable(d).filters.NewQuery();
  q.SetRequest(std::move(req));
  q.SetLikeContainsMode(true);
  q.SetDialect(std::string(db::DialectName(d)));
  return q.BuildWhereClause();
}

const global::Error kAmbiguousID = global::Error::New("a trade and a transfer share the record id");

// The ids named by `ids`: "trade:N" and "transfer:N" name one record; a
// bare number (or its text) names whichever of the user's records has it,
// and is refused when a trade and a transfer share it.
global::Result<Selection> ResolveRecordIDs(const db::DB& h, std::uint64_t uid, const std::vector<json::Value>& ids) {
  std::vector<std::string> uids;
  std::vector<std::uint64_t> bare;
  for (const json::Value& v : ids) {
    std::string text;
    if (v.is_number_unsigned() || v.is_number_integer()) {
      text = std::to_string(v.get<std::uint64_t>());
    } else if (v.is_string()) {
      text = v.get<std::string>();
    } else {
      return global::Errorf("record id %s is neither a number nor a text", json::Dump(v));
    }
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && p == text.data() + text.size()) {
      bare.push_back(n);
    } else {
      uids.push_back(std::move(text));
    }
  }
  Selection out;
  if (!uids.empty()) {
    auto rows = h.Query("SELECT id, record_type FROM taxes_history WHERE user_id = ? AND uid IN (?)", {uid, uids});
    if (!rows.ok()) return rows.error();
    for (const auto& row : rows->rows) {
      (row[1].Text() == "trade" ? out.trades : out.transfers).push_back(static_cast<std::uint64_t>(row[0].Int()));
    }
  }
  if (!bare.empty()) {
    auto rows = h.Query("SELECT id, record_type FROM taxes_history WHERE user_id = ? AND id IN (?)", {uid, bare});
    if (!rows.ok()) return rows.error();
    std::map<std::uint64_t, std::string> seen;
    for (const auto& row : rows->rows) {
      const auto id = static_cast<std::uint64_t>(row[0].Int());
      if (!seen.emplace(id, row[1].Text()).second) return global::Errorf("%w: %d", kAmbiguousID, id);
    }
    for (const auto& [id, type] : seen) (type == "trade" ? out.trades : out.transfers).push_back(id);
  }
  return out;
}

// Deletes the selection, trades first; a failure stops before the
// transfers. Answers the request either way.
void DeleteSelection(web::Ctx& c, const db::DB& h, std::uint64_t uid, const Selection& s) {
  auto trades = DeleteTradesByIDs(h, &c, uid, s.trades);
  if (!trades.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete trades", trades.error());
    return;
  }
  auto transfers = DeleteTransfersByIDs(h, &c, uid, s.transfers);
  if (!transfers.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete transfers", transfers.error());
    return;
  }
  global::ReplyOK(c, DeletedReply{.Deleted = *trades + *transfers});
}

// An order key of the history as each table holds it: the trade's and the
// transfer's expression for the view's column (a constant where the view
// has one), and whether the key is text (NOCASE on SQLite, as the view's
// order has it).
struct HistoryKey {
  std::string_view name;
  const char* trade;
  const char* transfer;
  bool text;
};

const HistoryKey* FindHistoryKey(std::string_view name) {
  static constexpr HistoryKey kKeys[] = {
      {"ts", "ts", "ts", false},
      {"account", "account", "account", true},
      {"ticker", "ticker", "''", true},
      {"asset", "asset", "asset", true},
      {"quote", "quote", "''", true},
      {"status", "status", "status", true},
      {"route", "price_route", "fee_route", true},
      {"source", "''", "source", true},
      {"destination", "''", "destination", true},
      {"price", "price", "''", true},
      {"value", "value", "''", true},
      {"recordType", "'trade'", "'transfer'", true},
      {"orderType", "order_type", "-1", true},
      {"txId", "tx_id", "tx_id", true},
  };
  for (const HistoryKey& k : kKeys) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

}  // namespace

// One page of the history. The view is a union of the two tables, so the
// database sorts its rows whole before it can skip to a page; the page's
// keys (type and id) are sorted and cut first, and only the page's rows
// are then read in full, which keeps a page of a large history quick.
// Equal keys fall back on the id and then the record type, in the
// direction asked, so that consecutive pages neither repeat nor skip rows
// (and each table's index on time and id holds its rows in the default
// list's order).
// Without paging every row is read as the query builder does.
static global::Result<querybuilder::PageResult<types::HistoryRecord>> HistoryPage(querybuilder::Query& q, const db::DB& h,
                                                                           std::uint64_t uid) {
  const auto& req = q.Request();
  if (!req.Page || !req.PageSize) return querybuilder::Execute<types::HistoryRecord>(q, h, {"user_id = ?", {uid}});
  q.SetDialect(std::string(h.DialectName()));
  auto where = q.BuildWhereClause();
  if (!where.ok()) return where.error();
  auto order = q.BuildOrderClause();
  if (!order.ok()) return order.error();
  std::string dir = req.OrderDir;
  for (auto& ch : dir) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  dir = dir == "DESC" ? " DESC" : " ASC";
  std::string cond = "user_id = ?";
  db::Args args{uid};
  if (!where->sql.empty()) {
    cond += " AND (" + where->sql + ")";
    args.insert(args.end(), where->args.begin(), where->args.end());
  }
  querybuilder::PageResult<types::HistoryRecord> out;
  const querybuilder::PageWindow w = querybuilder::ResolvePage(*req.Page, *req.PageSize, 10);
  out.Page = w.page;
  out.PageSize = w.size;
  const std::string window = " LIMIT " + std::to_string(w.size) + " OFFSET " + std::to_string(w.offset);
  const auto counted = [&](std::int64_t n) {
    out.TotalCount = n;
    out.TotalPages = querybuilder::PageCount(n, w.size);
  };
  global::Result<db::Rows> keys = db::Rows{};
  // Unfiltered, the keys come from the two tables' own few columns rather
  // than from the view's whole rows, and the database merges the two
  // ordered reads; where a table has an index on (user_id, key, id) (time,
  // asset, account) that read is a walk along it, with no sort at all.
  // Times are stored as UTC text of one fixed width, so their plain order
  // is the order NOCASE gives, and the plain order is what the time index
  // holds.
  if (const HistoryKey* key = where->sql.empty() ? FindHistoryKey(req.OrderBy) : nullptr) {
    // The history holds every trade and transfer of the user: the two
    // tables count them on their owner index.
    auto trades = h.Count<types::Trade>("user_id = ?", {uid});
    if (!trades.ok()) return trades.error();
    auto transfers = h.Count<types::Transfer>("user_id = ?", {uid});
    if (!transfers.ok()) return transfers.error();
    counted(*trades + *transfers);
    if (w.offset >= out.TotalCount) return out;
    const bool nocase = key->text && h.GetDialect() != db::Dialect::kPostgres;
    keys = h.Query(global::Sprintf("SELECT 'trade' AS record_type, id, %s AS k FROM taxes_trade WHERE user_id = ? "
                                   "UNION ALL SELECT 'transfer' AS record_type, id, %s AS k FROM taxes_transfer "
                                   "WHERE user_id = ? ORDER BY k%s%s, id%s, record_type%s%s",
                                   key->trade, key->transfer, nocase ? " COLLATE NOCASE" : "", dir, dir, dir, window),
                   {uid, uid});
    if (!keys.ok()) return keys.error();
  } else {
    // Filtered, the view is read once: each key row carries the number of
    // matches. Only a page past the last one counts them on its own.
    keys = h.Query("SELECT record_type, id, COUNT(*) OVER () FROM taxes_history WHERE " + cond + " ORDER BY " +
                       *order + ", id" + dir + ", record_type" + dir + window,
                   args);
    if (!keys.ok()) return keys.error();
    if (keys->empty()) {
      auto n = h.Count<types::HistoryRecord>(cond, args);
      if (!n.ok()) return n.error();
      counted(*n);
      return out;
    }
    counted(keys->rows[0][2].Int());
  }
  std::vector<std::uint64_t> trades, transfers;
  std::vector<std::pair<bool, std::uint64_t>> wanted;  // (is a trade, id), in page order
  for (const auto& row : keys->rows) {
    const bool trade = row[0].Text() == "trade";
    const auto id = static_cast<std::uint64_t>(row[1].Int());
    (trade ? trades : transfers).push_back(id);
    wanted.emplace_back(trade, id);
  }
  std::string pick;
  db::Args pick_args{uid};
  if (!trades.empty()) {
    pick = "(record_type = 'trade' AND id IN (?))";
    pick_args.push_back(trades);
  }
  if (!transfers.empty()) {
    pick += std::string(pick.empty() ? "" : " OR ") + "(record_type = 'transfer' AND id IN (?))";
    pick_args.push_back(transfers);
  }
  if (pick.empty()) return out;
  auto rows = h.Find<types::HistoryRecord>("user_id = ? AND (" + pick + ")", pick_args);
  if (!rows.ok()) return rows.error();
  std::map<std::pair<bool, std::uint64_t>, types::HistoryRecord*> by_key;
  for (auto& r : *rows) by_key[{r.RecordType == "trade", r.ID}] = &r;
  out.Data.reserve(wanted.size());
  for (const auto& k : wanted) {
    if (auto it = by_key.find(k); it != by_key.end()) out.Data.push_back(std::move(*it->second));
  }
  return out;
}

void TaxesApp::ListHistory(web::Ctx& c) {
  querybuilder::QueryRequest req;
  if (!global::ReadJSON(c, req)) return;
  if (req.OrderBy.empty()) {
    req.OrderBy = "ts";
    req.OrderDir = "DESC";
  }
  const db::Dialect d = store_.GetDialect();
  auto q = internal::HistoryTable(d).filters.NewQuery();
  q.SetRequest(std::move(req));
  q.SetLikeContainsMode(true);
  auto page = HistoryPage(q, store_.WithContext(c.Context()), session::GetUserID(c));
  if (!page.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to fetch history", page.error());
    return;
  }
  global::ReplyOK(c, *page);
}

void TaxesApp::ListHistoryAccounts(web::Ctx& c) {
  auto rows = store_.WithContext(c.Context())
                  .Query("SELECT DISTINCT account FROM taxes_history WHERE user_id = ? ORDER BY account ASC",
                         {session::GetUserID(c)});
  if (!rows.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to fetch accounts", rows.error());
    return;
  }
  std::vector<std::string> out;
  for (const auto& row : rows->rows) out.push_back(row[0].IsNull() ? std::string() : row[0].Text());
  global::ReplyOK(c, out);
}

void TaxesApp::DeleteHistory(web::Ctx& c) {
  HistoryDeleteBody body;
  if (!global::ReadJSON(c, body)) return;
  if (body.TradeIDs.empty() && body.TransferIDs.empty()) {
    Refuse(c, global::kCodeInternal, "No IDs provided");
    return;
  }
  DeleteSelection(c, store_.WithContext(c.Context()), session::GetUserID(c),
                  {.trades = std::move(body.TradeIDs), .transfers = std::move(body.TransferIDs)});
}

void TaxesApp::DeleteHistoryFiltered(web::Ctx& c) {
  querybuilder::QueryRequest req;
  if (!global::ReadJSON(c, req)) return;
  req.Page.reset();
  req.PageSize.reset();
  auto where = HistoryWhere(store_.GetDialect(), std::move(req));
  if (!where.ok()) {
    Refuse(c, global::kCodeInvalidInput, "Invalid filter", where.error());
    return;
  }
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  auto sel = Select(h, uid, *where);
  if (!sel.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to query history", sel.error());
    return;
  }
  if (sel->empty()) {
    global::ReplyOK(c, DeletedReply{});
    return;
  }
  DeleteSelection(c, h, uid, *sel);
}

void TaxesApp::BatchEditHistory(web::Ctx& c) {
  BatchEditBody body;
  if (!global::ReadJSON(c, body)) return;
  const BatchEditColumn* column = nullptr;
  for (const BatchEditColumn& col : BatchEditColumns()) {
    if (col.client == body.Column) column = &col;
  }
  const auto refuse = [&c](std::string_view sentence, global::Error cause = {}) {
    if (!cause) cause = global::Error::New(std::string(sentence));
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, sentence, cause);
  };
  if (!column) return refuse("Invalid column");
  if (body.Mode != "selected" && body.Mode != "filtered") return refuse("Mode must be 'selected' or 'filtered'");
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  global::Result<Selection> sel = Selection{};
  if (body.Mode == "selected") {
    if (body.RecordIDs.empty()) return refuse("No records selected");
    sel = ResolveRecordIDs(h, uid, body.RecordIDs);
    if (!sel.ok() && sel.error().Is(kAmbiguousID)) return refuse("Record ID names both a trade and a transfer", sel.error());
  } else {
    querybuilder::QueryRequest req;
    req.FilterGroup = std::move(body.FilterGroup);
    auto where = HistoryWhere(store_.GetDialect(), std::move(req));
    if (!where.ok()) return refuse("Invalid filter", where.error());
    sel = Select(h, uid, *where);
  }
  if (!sel.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to query records", sel.error());
    return;
  }
  const db::Value value = column->boolean ? db::Value(body.Value == "true") : db::Value(body.Value);
  const global::Time now = global::Time::Now();
  std::int64_t updated = 0;
  struct Step {
    std::string_view column;
    const char* table;
    const std::vector<std::uint64_t>& ids;
    const char* failure;
  };
  const Step steps[] = {{column->trade, "taxes_trade", sel->trades, "Failed to update trades"},
                        {column->transfer, "taxes_transfer", sel->transfers, "Failed to update transfers"}};
  for (const Step& s : steps) {
    if (s.column.empty() || s.ids.empty()) continue;
    // The column comes from the fixed table above, never from the request.
    auto n = h.Exec(global::Sprintf("UPDATE %s SET %s = ?, updated = ? WHERE user_id = ? AND id IN (?)", s.table,
                                    std::string(s.column)),
                    {value, now, uid, s.ids});
    if (!n.ok()) {
      global::ReplyFail(c, Log(), global::kCodeInternal, s.failure, n.error());
      return;
    }
    updated += *n;
  }
  if (updated > 0) Notify(c, uid, kRecordsUpdated);
  global::ReplyOK(c, UpdatedReply{.Updated = updated});
}

void TaxesApp::ToggleMark(web::Ctx& c) {
  ToggleMarkBody body;
  if (!global::ReadJSON(c, body)) return;
  if (body.ID == 0 || (body.RecordType != "trade" && body.RecordType != "transfer")) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "ID and valid recordType required",
                      global::Error::New("missing id or record type"));
    return;
  }
  const bool trade = body.RecordType == "trade";
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  const char* table = trade ? "taxes_trade" : "taxes_transfer";
  auto rows = h.Query(global::Sprintf("SELECT marked, marked_color FROM %s WHERE id = ? AND user_id = ?", table),
                      {body.ID, uid});
  if (!rows.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to toggle mark", rows.error());
    return;
  }
  if (rows->empty()) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, trade ? "Trade not found" : "Transfer not found",
                      global::errs::kNotFound);
    return;
  }
  const bool marked = rows->rows[0][0].Bool() || rows->rows[0][0].Text() == "true";
  const bool clear = marked && rows->rows[0][1].Text() == body.MarkedColor;
  auto n = h.Exec(global::Sprintf("UPDATE %s SET marked = ?, marked_color = ?, updated = ? WHERE id = ? AND user_id = ?",
                                  table),
                  {!clear, clear ? std::string() : body.MarkedColor, global::Time::Now(), body.ID, uid});
  if (!n.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to toggle mark", n.error());
    return;
  }
  Notify(c, uid, kRecordsUpdated);
  global::ReplyOK(c);
}

}  // namespace taxes
