#include "apps/taxes/aitools/aitools.hpp"

#include <algorithm>
#include <mutex>

#include "aichat/confirm.hpp"
#include "aichat/registry.hpp"
#include "apps/taxes/settings.hpp"
#include "conf/config.hpp"
#include "datasrc/aiscript/aiscript.hpp"
#include "global/format.hpp"
#include "global/json.hpp"
#include "types/sqldecimal/sqldecimal.hpp"

namespace taxes::aitools {

struct State {
  std::mutex mu;
  db::DB store;
  std::shared_ptr<aisql::Engine> engine;
};

global::Installed<State> InstallState() { return global::Install<State>(); }

namespace {

constexpr std::string_view kAppID = "brimel_taxes";

State& Shared() { return global::SlotOf<State>().Get(); }

db::DB CurrentStore() {
  std::lock_guard lock(Shared().mu);
  return Shared().store;
}

std::shared_ptr<aisql::Engine> CurrentEngine() {
  std::lock_guard lock(Shared().mu);
  return Shared().engine;
}

const char* kStaticContext =
    "You assist with cryptocurrency and digital-asset tax analysis.\n\n"
    "Vocabulary:\n"
    "- trade: a buy or sell of a digital asset against a quote currency.\n"
    "- transfer: a movement of assets between accounts, such as deposits, withdrawals and internal moves.\n"
    "- cost-basis currency: the fiat currency in which gains and losses are expressed, such as EUR or USD.\n"
    "- FIFO: first in, first out, the inventory method of the tax calculation.\n"
    "- conversion status: whether a record's value has been converted to the cost-basis currency, moving from "
    "imported through converting to converted, or error.\n"
    "- ticker: the pair symbol such as BTC/EUR; asset: the base currency; quote: the quote currency.\n\n"
    "Rules:\n"
    "- Give no legal or tax advice; tell the user to consult a qualified tax advisor for their jurisdiction.\n"
    "- Describe only what the data shows and do not speculate about tax outcomes.\n"
    "- Never calculate values mentally; always use scripts or SQL queries for exact numbers.\n"
    "- Always name the currency or unit of amounts.";

const char* kQueryBase =
    "Execute a read-only SQL SELECT query against the taxes database.\n"
    "User scoping is enforced by the engine — your query automatically sees only the current user's rows.\n"
    "Do NOT add user_id conditions; do NOT use schema qualifiers (no \"main.\", no \"src.\").\n"
    "Results are capped at 500 rows per call. Use LIMIT/OFFSET to paginate if you need more.\n\n"
    "SCHEMA:\n"
    "- taxes_history (preferred starting point; trades and transfers in one shape): id, tx_id, ts, account, "
    "comment, record_type ('trade' or 'transfer'), uid ('trade:<id>' or 'transfer:<id>'), ticker, asset, quote, "
    "amount, action, order_type, price, price_c, value, value_c, fee, fee_currency, source, destination, "
    "transfer_category, is_margin_trade, is_derivative, is_physical, fee_c, fee_price_c, override_enabled, marked, "
    "marked_color, status, conversion_error, route, imported_at, created, updated\n"
    "- taxes_trade: id, tx_id, ts, account, comment, ticker, quote, asset, price, price_c, quote_price_c, amount, "
    "value, value_c, action, order_type, order_id, fee_currency, fee_amount, fee_amount_c, fee_price, fee_price_c, "
    "quote_fee_currency, quote_fee_amount, settlement_currency, props_is_margin_trade, props_is_derivative, "
    "props_is_physical, plugin, marked, marked_color, status, conversion_error, imported_at, created, updated\n"
    "- taxes_transfer: id, tx_id, ts, account, source, destination, comment, asset, amount, action, price_c, "
    "value_c, fee, fee_c, fee_currency, fee_price_c, transfer_category, override_enabled, override_price_c, "
    "override_fee_c, plugin, marked, marked_color, status, conversion_error, imported_at, created, updated\n"
    "- taxes_report_run (one row per report execution), taxes_report_entry (tax results, one row per disposal or "
    "income event) and taxes_price_point (shared reference table without a user column), where present.\n"
    "Codes: decimal columns are text; action is an integer (trades 0 = buy, 1 = sell; transfers 0 = deposit, "
    "1 = withdrawal); order_type 0 = taker, 1 = maker (-1 for transfers in the history view); record status "
    "'manual', 'imported', 'converting', 'converted', 'reviewed' or 'error'; report-run status 'pending', "
    "'running', 'done', 'error' or 'canceled'; marked and override_enabled 0 or 1; columns ending in _c are in "
    "the cost-basis currency; summary, monthly_summary, warnings and an entry's details are JSON text.";

const char* kQuerySchema =
    R"({"type":"object","properties":{"query":{"type":"string","description":"A single SQL SELECT statement. Do NOT include user_id conditions; do NOT qualify table names with a schema."}},"required":["query"]})";

const char* kUpdateSchema =
    R"({"type":"object","properties":{"table":{"type":"string","enum":["trades","transfers"],"description":"Which table to update."},"ids":{"type":"array","items":{"type":"integer"},"minItems":1,"maxItems":500,"description":"IDs of records to update. Get these from query_taxes_db first."},"updates":{"type":"object","minProperties":1,"description":"Map of column name to new value. Only allowlisted columns may be set."}},"required":["table","ids","updates"]})";

std::string UpdateDescription() {
  std::string d =
      "Applies the same field updates to one or more trade or transfer records.\n"
      "Workflow: first find the record IDs with query_taxes_db (which is user-scoped), then call this tool with "
      "the table, the IDs and the field-to-value updates. The user confirms each call before the update runs. "
      "The server builds the condition \"id IN (?) AND user_id = ?\"; no other condition can be given.\n"
      "ALLOWED FIELDS:\n";
  for (const auto& [table, cols] : EditableColumns()) {
    d += "- " + table + ": ";
    bool first = true;
    for (const auto& c : cols) {
      if (!first) d += ", ";
      d += c;
      first = false;
    }
    d += "\n";
  }
  d += "Never allowed: id, user_id, status, conversion_error, every *_route and *_converted_by column, created, "
       "updated, imported_at, plugin, tx_id.\n"
       "Tip: update value_c (= amount × price_c) together with price_c.\n"
       "Decimal values are passed as strings such as \"1.234500000000000000\"; action is passed as the integer "
       "code.";
  return d;
}

// How a column's value is checked before the user is asked.
enum class Kind { kText, kDecimal, kAction, kBool };

Kind KindOf(const std::string& column) {
  if (column == "marked") return Kind::kBool;
  if (column == "action") return Kind::kAction;
  static const std::set<std::string> kText = {"comment", "marked_color", "account", "ticker",
                                              "asset",   "quote",        "transfer_category"};
  return kText.count(column) ? Kind::kText : Kind::kDecimal;
}

// The stored value of `v` for `column`, or why it does not fit.
global::Result<db::Value> ColumnValue(const std::string& column, const json::Value& v) {
  switch (KindOf(column)) {
    case Kind::kText:
      if (v.is_string()) return db::Value(v.get<std::string>());
      return global::Errorf("column %q takes a text value", column);
    case Kind::kBool:
      if (v.is_boolean()) return db::Value(v.get<bool>());
      return global::Errorf("column %q takes true or false", column);
    case Kind::kAction:
      if (v.is_number_integer() && (v.get<std::int64_t>() == 0 || v.get<std::int64_t>() == 1)) {
        return db::Value(v.get<std::int64_t>());
      }
      return global::Errorf("column %q takes 0 or 1", column);
    case Kind::kDecimal:
      if (v.is_string()) {
        auto d = ::types::SqlDecimal::Parse(v.get<std::string>());
        if (d.ok()) return db::Value(d->String());
      }
      return global::Errorf("column %q takes a decimal text such as \"1.5\"", column);
  }
  return global::Errorf("column %q takes no value", column);
}

json::Value CellJSON(const db::Value& v) {
  switch (v.type()) {
    case db::Value::Type::kNull: return nullptr;
    case db::Value::Type::kInt: return v.Int();
    case db::Value::Type::kFloat: return v.Float();
    case db::Value::Type::kBool: return v.Bool();
    default: return v.Text();
  }
}

}  // namespace

const std::map<std::string, std::set<std::string>, std::less<>>& EditableColumns() {
  static const std::map<std::string, std::set<std::string>, std::less<>> kColumns = {
      {"trades",
       {"comment", "marked", "marked_color", "account", "ticker", "asset", "quote", "amount", "action", "price",
        "price_c", "quote_price_c", "value", "value_c", "fee_amount", "fee_amount_c", "fee_price", "fee_price_c",
        "quote_fee_amount", "quote_fee_amount_c", "quote_fee_price", "quote_fee_price_c"}},
      {"transfers",
       {"comment", "marked", "marked_color", "account", "transfer_category", "asset", "amount", "action", "price_c",
        "value_c", "fee", "fee_c", "fee_price_c"}},
  };
  return kColumns;
}

void SetStore(db::DB store) {
  std::lock_guard lock(Shared().mu);
  Shared().store = std::move(store);
}

void SetEngine(std::shared_ptr<aisql::Engine> engine) {
  std::lock_guard lock(Shared().mu);
  Shared().engine = std::move(engine);
}

void CompleteQueryDescription(bool postgres) {
  std::string d = kQueryBase;
  d += "\n\nNOTES:\n";
  // Times are stored as UTC text on both databases; PostgreSQL needs the cast.
  d += postgres ? "- ts/from_date/to_date are ISO8601 timestamps stored as text; use EXTRACT(YEAR FROM "
                  "ts::timestamptz AT TIME ZONE 'UTC') to extract the year.\n"
                : "- ts/from_date/to_date are ISO8601 strings; use strftime('%Y', ts) to extract the year.\n";
  d += "- Decimal columns are text; use CAST(col AS NUMERIC) for arithmetic.\n"
       "- ISO 8601 strings sort and compare correctly with the comparison operators.\n"
       "- The most recent report run: SELECT * FROM taxes_report_run ORDER BY created DESC LIMIT 1.\n"
       "- taxes_history is usually the best table for trade and transfer analysis; use the base tables for "
       "columns the view leaves out.";
  aichat::SetToolDescription("query_taxes_db", d);
}

global::Result<std::string> QueryTaxesDB(const context::Context& c, std::uint64_t user_id, std::string_view input) {
  auto parsed = json::Parse(input);
  json::Value in = parsed.ok() ? std::move(*parsed) : json::Value();
  if (!in.is_object() || !in.contains("query") || !in["query"].is_string()) {
    return global::Errorf("invalid parameters: %w", global::Error::New("query must be a string"));
  }
  auto engine = CurrentEngine();
  if (!engine) return global::Error::New("the taxes app is not set up");
  auto res = engine->RunQuery(c, user_id, in["query"].get<std::string>());
  if (!res.ok()) return global::Errorf("query error: %w", res.error());
  json::Value rows = json::Value::array();
  for (const auto& row : res->Rows) {
    json::Value obj = json::Value::object();
    for (std::size_t i = 0; i < row.size() && i < res->Columns.size(); ++i) obj[res->Columns[i]] = CellJSON(row[i]);
    rows.push_back(std::move(obj));
  }
  return global::Sprintf("%d row(s)%s:\n%s", static_cast<int>(res->Rows.size()), res->Truncated ? " (truncated)" : "",
                         rows.dump(2));
}

global::Result<std::string> UpdateTaxesRecords(const context::Context& c, std::uint64_t user_id,
                                               std::uint64_t conversation_id, std::string_view input) {
  auto parsed = json::Parse(input);
  json::Value in = parsed.ok() ? std::move(*parsed) : json::Value();
  if (!in.is_object()) return global::Errorf("invalid parameters: %w", global::Error::New("input must be an object"));
  std::string table = json::StringOr(in, "table");
  std::vector<std::uint64_t> ids;
  if (in.contains("ids")) {
    if (!in["ids"].is_array()) return global::Errorf("invalid parameters: %w", global::Error::New("ids must be a list"));
    for (const auto& v : in["ids"]) {
      if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        return global::Errorf("invalid parameters: %w", global::Error::New("ids must be record IDs"));
      }
      ids.push_back(v.get<std::uint64_t>());
    }
  }
  json::Value updates = in.contains("updates") ? in["updates"] : json::Value::object();
  if (!updates.is_object()) {
    return global::Errorf("invalid parameters: %w", global::Error::New("updates must be an object"));
  }
  auto allowed = EditableColumns().find(table);
  if (allowed == EditableColumns().end()) {
    return global::Errorf("unsupported table %q (allowed: trades, transfers)", table);
  }
  if (ids.empty()) return global::Error::New("ids must contain at least one record id");
  if (updates.empty()) return global::Error::New("updates must contain at least one field");
  std::vector<std::pair<std::string, db::Value>> sets;
  for (const auto& [key, value] : updates.items()) {
    if (allowed->second.count(key) == 0) return global::Errorf("column %q is not editable on table %q", key, table);
    auto v = ColumnValue(key, value);
    if (!v.ok()) return v.error();
    sets.emplace_back(key, std::move(*v));
  }
  std::vector<std::string> id_texts;
  for (auto id : ids) id_texts.push_back(std::to_string(id));
  std::sort(id_texts.begin(), id_texts.end());
  std::string joined;
  for (const auto& t : id_texts) joined += (joined.empty() ? "" : ", ") + t;
  auto approved = aichat::RequestConfirmation(c, user_id, conversation_id, "Update taxes records — allow?",
                                              {{.Label = "table", .Value = table},
                                               {.Label = "ids", .Value = joined},
                                               {.Label = "row count", .Value = std::to_string(ids.size())},
                                               {.Label = "updates", .Value = updates.dump(2), .Code = true}});
  if (!approved.ok()) return approved.error();
  if (!*approved) return global::Error::New("user denied the update");
  db::DB store = CurrentStore();
  if (!store) return global::Error::New("the taxes app is not set up");
  std::string sql = std::string("UPDATE ") + (table == "trades" ? "taxes_trade" : "taxes_transfer") + " SET ";
  db::Args args;
  for (const auto& [col, v] : sets) {
    sql += col + " = ?, ";
    args.push_back(v);
  }
  sql += "updated = ? WHERE id IN (";
  args.emplace_back(global::Time::Now());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    sql += i ? ", ?" : "?";
    args.emplace_back(ids[i]);
  }
  sql += ") AND user_id = ?";
  args.emplace_back(user_id);
  auto n = store.WithContext(c).Exec(sql, args);
  if (!n.ok()) return global::Errorf("database error: %w", n.error());
  return global::Sprintf("Updated %d row(s) in %s.", *n, table);
}

global::Result<std::string> BuildDynamicContext(const context::Context& c, std::uint64_t user_id) {
  db::DB store = CurrentStore();
  if (!store) return std::string();
  std::string currency = conf::Instance(kAppID).Get(user_id, kCostBasisCurrency);
  if (currency.empty()) currency = "EUR";
  const bool pg = store.GetDialect() == db::Dialect::kPostgres;
  const std::string year = pg ? "CAST(EXTRACT(YEAR FROM ts::timestamptz AT TIME ZONE 'UTC') AS INTEGER)"
                              : "CAST(strftime('%Y', ts) AS INTEGER)";
  db::DB h = store.WithContext(c);
  auto rows = h.Query("SELECT " + year + " AS y, COUNT(*), SUM(CASE WHEN status = 'error' THEN 1 ELSE 0 END) FROM "
                      "taxes_trade WHERE user_id = ? GROUP BY y ORDER BY y DESC LIMIT 10",
                      {user_id});
  if (!rows.ok()) return global::Errorf("failed to query trade years: %w", rows.error());
  std::int64_t transfers = 0;
  if (auto n = h.Query("SELECT COUNT(*) FROM taxes_transfer WHERE user_id = ?", {user_id}); n.ok() && !n->empty()) {
    transfers = n->rows[0][0].Int();
  }
  if (rows->empty() && transfers == 0) {
    return "Cost-basis currency: " + currency + ". No trade or transfer records found yet.";
  }
  std::string out = "Cost-basis currency: " + currency + "\nTotal transfers: " + std::to_string(transfers);
  if (!rows->empty()) {
    out += "\nTrades per year (most recent first):";
    for (const auto& r : rows->rows) {
      out += global::Sprintf("\n  %d: %d trades", r[0].Int(), r[1].Int());
      if (r[2].Int() > 0) out += global::Sprintf(" (%d conversion errors)", r[2].Int());
    }
  }
  return out;
}

void Register() {
  aichat::RegisterScope({.Key = std::string(kScopeKey),
                         .Label = "Taxes",
                         .AppID = std::string(kAppID),
                         .AllTools = false,
                         .Hidden = false,
                         .StaticContext = kStaticContext,
                         .DynamicContext = BuildDynamicContext});
  aichat::RegisterTool({.Name = "query_taxes_db",
                        .Label = "Query Taxes Database",
                        .UIDescription = "Lets the AI run arbitrary **read-only** SQL queries against your taxes data. "
                                         "Useful for aggregations, counts, and custom filters not covered by the "
                                         "other tools.",
                        .Description = kQueryBase,
                        .InputSchema = kQuerySchema,
                        .Execute = [](const context::Context& c, std::uint64_t uid, std::uint64_t,
                                      std::string_view in) { return QueryTaxesDB(c, uid, in); },
                        .Scopes = {std::string(kScopeKey)},
                        .AppID = std::string(kAppID)});
  aichat::RegisterTool({.Name = "update_taxes_records",
                        .Label = "Update Taxes Records",
                        .UIDescription = "Lets the AI edit a set of trade or transfer records you identified. It "
                                         "always asks for your confirmation before writing and may change only the "
                                         "editable fields.",
                        .Description = UpdateDescription(),
                        .InputSchema = kUpdateSchema,
                        .Execute = UpdateTaxesRecords,
                        .Scopes = {std::string(kScopeKey)},
                        .AppID = std::string(kAppID)});
  aiscript::QueryProvider query = [](const context::Context& c, std::uint64_t uid) -> aiscript::QueryFn {
    auto engine = CurrentEngine();
    if (!engine) {
      return [](std::string_view) -> global::Result<std::vector<aiscript::Row>> {
        return global::Error::New("the taxes app is not set up");
      };
    }
    auto fn = aiscript::EngineQueryProvider(*engine)(c, uid);
    // The engine stays alive as long as the script's query function.
    return [engine, fn](std::string_view sql) { return fn(sql); };
  };
  aichat::ScopeTool script = aiscript::NewRunScriptTool({std::string(kScopeKey)}, query,
                                                        aiscript::DefaultHTTPProvider, std::string(kAppID));
  script.Name = "run_tax_script";
  script.Label = "Run Tax Script";
  script.UIDescription =
      "Executes a JavaScript snippet with access to your tax database via query(sql). Scripts can read, filter, "
      "and aggregate your trades and transfers.";
  aichat::RegisterTool(std::move(script));
}

}  // namespace taxes::aitools
