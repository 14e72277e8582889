// The report and import host functions of the taxes app's plugins.
// Decimals of entries and imported records read as the CSV import reads
// them (ParseSqlDecimal): empty or unreadable text is 0.

#include "apps/taxes/hostfuncs.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "apps/taxes/csv_import.hpp"
#include "apps/taxes/internal/common.hpp"
#include "apps/taxes/plugin/kv.hpp"
#include "apps/taxes/settings.hpp"
#include "apps/taxes/taxes.hpp"
#include "apps/taxes/types/records.hpp"
#include "conf/config.hpp"
#include "pluginmgr/hostfuncs.hpp"
#include "pluginmgr/logging/logging.hpp"
#include "codec/base64.hpp"
#include "ws/ws.hpp"

namespace taxes {

namespace tax = plugin_common::tax;
using internal::Log;

namespace {

std::string DecimalText(const std::optional<::types::SqlDecimal>& d) {
  return d ? tax::FormatDecimal(*d) : "0";
}

tax::PluginRecord ToPluginRecord(const types::HistoryRecord& h) {
  return tax::PluginRecord{.ID = h.ID,
                           .UID = h.UID,
                           .TxID = h.TxID,
                           .Ts = tax::FormatTime(h.Ts),
                           .Account = h.Account,
                           .Comment = h.Comment,
                           .RecordType = h.RecordType,
                           .Ticker = h.Ticker,
                           .Asset = h.Asset,
                           .Quote = h.Quote,
                           .Amount = tax::FormatDecimal(h.Amount),
                           .Action = h.Action,
                           .OrderType = h.OrderType,
                           .Price = DecimalText(h.Price),
                           .PriceC = DecimalText(h.PriceC),
                           .Value = DecimalText(h.Value),
                           .ValueC = DecimalText(h.ValueC),
                           .QuotePriceC = DecimalText(h.SettlementPriceC),
                           .Fee = DecimalText(h.Fee),
                           .FeeCurrency = h.FeeCurrency,
                           .FeeC = DecimalText(h.FeeC),
                           .FeePriceC = DecimalText(h.FeePriceC),
                           .QuoteFeeAmount = DecimalText(h.QuoteFeeAmount),
                           .QuoteFeeCurrency = h.QuoteFeeCurrency,
                           .Source = h.Source,
                           .Destination = h.Destination,
                           .TransferCategory = h.TransferCategory,
                           .IsMarginTrade = h.IsMarginTrade,
                           .IsDerivative = h.IsDerivative,
                           .IsPhysical = h.IsPhysical,
                           .Status = h.Status};
}

// The statuses a report reads: every record that has been converted or
// entered by hand; imported records wait for their conversion.
constexpr std::string_view kReportableStatuses = "status IN ('converted', 'reviewed', 'manual', 'error')";

using Submit = tax::PluginSubmitResult;

// Stores `text` in the run's column `column` (a name of this file).
Submit StoreRunText(const db::DB& h, std::uint64_t user_id, std::uint64_t run_id, std::string_view column,
                    const std::string& text, std::string_view what, std::string_view failure) {
  auto n = h.Exec("UPDATE taxes_report_run SET " + std::string(column) + " = ?, updated = ? WHERE id = ? AND user_id = ?",
                  {text, global::Time::Now(), run_id, user_id});
  if (!n.ok()) {
    Log().Errorf("%s failed: %v", what, n.error());
    return Failed<Submit>(std::string(failure));
  }
  return Submit{.Result = true};
}

KVAddress At(std::uint64_t user_id, const std::string& plugin_id, std::string ns, std::string key) {
  return {.user_id = user_id, .plugin_id = plugin_id, .ns = std::move(ns), .key = std::move(key)};
}

}  // namespace

HostFunction NewGetRecordsHostFunction(db::DB store, std::uint64_t user_id) {
  return Serve<tax::PluginGetRecordsRequest, tax::PluginGetRecordsResponse>(
      "get_records", [store, user_id](const HostScope& scope, tax::PluginGetRecordsRequest& req) {
        using R = tax::PluginGetRecordsResponse;
        std::string where = "user_id = ? AND " + std::string(kReportableStatuses);
        db::Args args{user_id};
        if (!req.From.empty()) {
          auto from = global::ParseRFC3339(req.From);
          if (!from.ok()) return Failed<R>("invalid 'from' timestamp: " + from.error().Text());
          where += " AND ts >= ?";
          args.emplace_back(*from);
        }
        if (!req.To.empty()) {
          auto to = global::ParseRFC3339(req.To);
          if (!to.ok()) return Failed<R>("invalid 'to' timestamp: " + to.error().Text());
          where += " AND ts <= ?";
          args.emplace_back(*to);
        }
        const std::int64_t size =
            req.PageSize >= 1 && req.PageSize <= kMaxRecordsPageSize ? req.PageSize : kDefaultRecordsPageSize;
        const std::int64_t page = std::max<std::int64_t>(req.Page, 1);
        R out{.Result = true, .Page = page, .PageSize = size};
        db::DB h = store.WithContext(scope.ctx);
        // Store failures are no error for the plugin: a failed count is 0
        // and a failed read gives no records.
        auto count = h.Query("SELECT COUNT(*) FROM taxes_history WHERE " + where, args);
        if (count.ok() && !count->empty()) out.TotalCount = count->rows[0][0].Int();
        out.TotalPages = (out.TotalCount + size - 1) / size;
        // A page past any int offset cannot hold rows.
        if ((page - 1) > std::numeric_limits<int>::max() / size) return out;
        auto rows = h.Find<types::HistoryRecord>(
            where, args,
            {.order = "ts ASC", .limit = static_cast<int>(size), .offset = static_cast<int>((page - 1) * size)});
        if (!rows.ok()) return out;
        out.Records.reserve(rows->size());
        for (const auto& r : *rows) out.Records.push_back(ToPluginRecord(r));
        return out;
      });
}

HostFunction NewGetSettingsHostFunction(std::uint64_t user_id, std::string app_id) {
  return ServeWithoutRequest<tax::PluginSettingsResponse>(
      "get_settings", [user_id, app_id = std::move(app_id)](const HostScope&) {
        conf::Config& cfg = conf::Instance(app_id);
        return tax::PluginSettingsResponse{.Result = true,
                                           .CostBasisCurrency = std::string(cfg.Get(user_id, kCostBasisCurrency)),
                                           .Timezone = std::string(cfg.Get(user_id, kTimezone)),
                                           .DateTimeFormat = std::string(cfg.Get(user_id, kDateTimeFormat))};
      });
}

HostFunction NewSubmitReportEntryHostFunction(db::DB store, std::uint64_t user_id, std::uint64_t run_id) {
  return Serve<tax::PluginReportEntry, Submit>(
      "submit_report_entry", [store, user_id, run_id](const HostScope& scope, tax::PluginReportEntry& req) {
        global::Time ts = global::Time::Now();
        if (!req.Ts.empty()) {
          // A moment that does not read keeps the time of submission.
          if (auto parsed = global::ParseRFC3339(req.Ts); parsed.ok()) ts = *parsed;
        }
        types::ReportEntry e{.UserID = user_id,
                             .ReportRunID = run_id,
                             .TxID = req.TxID,
                             .RecordType = req.RecordType,
                             .Ts = ts,
                             .Asset = req.Asset,
                             .Amount = ParseSqlDecimal(req.Amount),
                             .PnL = ParseSqlDecimal(req.PnL),
                             .HoldingPeriod = req.HoldingPeriod,
                             .TaxCategory = req.TaxCategory,
                             .TaxableAmount = ParseSqlDecimal(req.TaxableAmount),
                             .CostBasis = ParseSqlDecimal(req.CostBasis),
                             .Proceeds = ParseSqlDecimal(req.Proceeds),
                             .Fees = ParseSqlDecimal(req.Fees),
                             .Details = req.Details,
                             .Created = global::Time::Now()};
        if (auto err = store.WithContext(scope.ctx).Insert(e)) {
          Log().Errorf("submit_report_entry failed: %v", err);
          return Failed<Submit>("failed to save report entry");
        }
        return Submit{.Result = true, .ID = e.ID};
      });
}

HostFunction NewReportProgressHostFunction(std::uint64_t user_id, std::uint64_t run_id) {
  return Serve<tax::PluginReportProgress, Submit>(
      "report_progress", [user_id, run_id](const HostScope&, tax::PluginReportProgress& req) {
        (void)ws::UserMsg{.UserIDs = {user_id},
                          .Event = std::string(kReportProgress),
                          .Data = json::Value{{"reportRunId", run_id},
                                              {"processed", req.Processed},
                                              {"total", req.Total},
                                              {"phase", req.Phase},
                                              {"message", req.Message}}}
            .Send();
        return Submit{.Result = true};
      });
}

HostFunction NewSubmitReportSummaryHostFunction(db::DB store, std::uint64_t user_id, std::uint64_t run_id) {
  return Serve<tax::PluginReportSummary, Submit>(
      "submit_report_summary", [store, user_id, run_id](const HostScope& scope, tax::PluginReportSummary& req) {
        return StoreRunText(store.WithContext(scope.ctx), user_id, run_id, "summary", rec::ToJSON(req.Rows),
                            "submit_report_summary", "failed to save summary");
      });
}

HostFunction NewSubmitReportMonthlySummariesHostFunction(db::DB store, std::uint64_t user_id, std::uint64_t run_id) {
  return Serve<tax::PluginReportMonthlySummaries, Submit>(
      "submit_report_monthly_summaries",
      [store, user_id, run_id](const HostScope& scope, tax::PluginReportMonthlySummaries& req) {
        return StoreRunText(store.WithContext(scope.ctx), user_id, run_id, "monthly_summary",
                            rec::ToJSON(req.Summaries), "submit_report_monthly_summaries",
                            "failed to save monthly summaries");
      });
}

HostFunction NewKVPutHostFunction(db::DB store, std::uint64_t user_id, std::string plugin_id) {
  return Serve<tax::PluginKVPutRequest, Submit>(
      "kv_put", [store, user_id, plugin_id = std::move(plugin_id)](const HostScope& scope,
                                                                   tax::PluginKVPutRequest& req) {
        if (req.Namespace.empty() || req.Key.empty()) return Failed<Submit>("namespace and key are required");
        auto id = KVPut(store.WithContext(scope.ctx), At(user_id, plugin_id, req.Namespace, req.Key), req.Bytes);
        if (!id.ok()) {
          Log().Errorf("kv_put failed: %v", id.error());
          return Failed<Submit>("failed to store value");
        }
        return Submit{.Result = true, .ID = *id};
      });
}

HostFunction NewKVGetHostFunction(db::DB store, std::uint64_t user_id, std::string plugin_id) {
  return Serve<tax::PluginKVGetRequest, tax::PluginKVGetResponse>(
      "kv_get", [store, user_id, plugin_id = std::move(plugin_id)](const HostScope& scope,
                                                                   tax::PluginKVGetRequest& req) {
        auto v = KVGet(store.WithContext(scope.ctx), At(user_id, plugin_id, req.Namespace, req.Key));
        if (!v.ok() || !v->has_value()) return tax::PluginKVGetResponse{.Result = true};
        return tax::PluginKVGetResponse{.Result = true, .Value = codec::Base64Encode(**v), .Found = true};
      });
}

HostFunction NewKVDeleteHostFunction(db::DB store, std::uint64_t user_id, std::string plugin_id) {
  return Serve<tax::PluginKVDeleteRequest, Submit>(
      "kv_delete", [store, user_id, plugin_id = std::move(plugin_id)](const HostScope& scope,
                                                                      tax::PluginKVDeleteRequest& req) {
        if (auto err = KVDelete(store.WithContext(scope.ctx), At(user_id, plugin_id, req.Namespace, req.Key))) {
          Log().Errorf("kv_delete failed: %v", err);
          return Failed<Submit>("failed to delete key");
        }
        return Submit{.Result = true};
      });
}

HostFunction NewKVListHostFunction(db::DB store, std::uint64_t user_id, std::string plugin_id) {
  return Serve<tax::PluginKVListRequest, tax::PluginKVListResponse>(
      "kv_list", [store, user_id, plugin_id = std::move(plugin_id)](const HostScope& scope,
                                                                    tax::PluginKVListRequest& req) {
        auto keys = KVList(store.WithContext(scope.ctx), At(user_id, plugin_id, req.Namespace, req.Prefix));
        if (!keys.ok()) {
          Log().Errorf("kv_list failed: %v", keys.error());
          return Failed<tax::PluginKVListResponse>("failed to list keys");
        }
        return tax::PluginKVListResponse{.Result = true, .Keys = std::move(*keys)};
      });
}

HostFunction NewReportLoggingHostFunction(std::string plugin_id, std::shared_ptr<WarningCollector> warnings) {
  HostFunction base = pluginmgr::NewLoggingHostFunction(plugin_id);
  HostFunction f;
  f.name = base.name;
  f.raw = [store_log = std::move(base.raw), warnings = std::move(warnings)](
              const HostScope& scope, wasm::plugin::Blocks& blocks, std::int64_t arg) -> std::int64_t {
    // The plugin host's function logs and stores the record (and its
    // failures); a "warn" record also becomes a warning of the run.
    const std::int64_t out = store_log(scope, blocks, arg);
    auto input = blocks.Read(static_cast<std::uint64_t>(arg));
    if (!input.ok()) return out;
    pluginmgr::logging::PluginLogRecord record;
    if (rec::FromJSON(*input, record)) return out;
    if (record.EventType == "warn" && warnings) warnings->Add(record.Message, record.Data);
    return out;
  };
  return f;
}

// ---- imports ----

namespace {

// `text` is `word` in any letter case.
bool SameLetters(std::string_view text, std::string_view word) {
  return text.size() == word.size() && std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

bool IsDuplicate(const global::Error& err) {
  if (err.Is(db::kUniqueViolation)) return true;
  const std::string& text = err.Text();
  return text.find("UNIQUE constraint failed") != std::string::npos || text.find("duplicate key") != std::string::npos;
}

}  // namespace

HostFunction NewSubmitTradeHostFunction(db::DB store, std::uint64_t user_id, std::string plugin_id) {
  return Serve<tax::PluginTrade, Submit>(
      "submit_trade", [store, user_id, plugin_id = std::move(plugin_id)](const HostScope& scope,
                                                                         tax::PluginTrade& req) {
        auto ts = global::ParseRFC3339(req.Ts);
        if (!ts.ok()) return Failed<Submit>("invalid timestamp: " + ts.error().Text());
        types::Trade t;
        t.UserID = user_id;
        t.TxID = req.TxID;
        t.Ts = *ts;
        t.Account = req.Account;
        t.Comment = req.Comment;
        t.Ticker = req.Ticker;
        t.Quote = req.Quote;
        t.QuoteAddress = req.QuoteAddress;
        t.Asset = req.Asset;
        t.AssetAddress = req.AssetAddress;
        t.Price = ParseSqlDecimal(req.Price);
        t.PriceC = ParseSqlDecimal(req.PriceC);
        t.PriceConvertedBy = req.PriceConvertedBy;
        t.QuotePriceC = ParseSqlDecimal(req.QuotePriceC);
        t.QuotePriceConvertedBy = req.QuotePriceConvertedBy;
        t.Amount = ParseSqlDecimal(req.Amount);
        t.Value = ParseSqlDecimal(req.Value);
        t.ValueC = ParseSqlDecimal(req.ValueC);
        t.Action = SameLetters(req.Action, "sell") ? types::TradeAction::kSell : types::TradeAction::kBuy;
        t.OrderType = SameLetters(req.OrderType, "maker") ? types::OrderType::kMaker : types::OrderType::kTaker;
        t.OrderID = req.OrderID;
        t.Fee.Amount = ParseSqlDecimal(req.FeeAmount);
        t.Fee.AmountC = ParseSqlDecimal(req.FeeAmountC);
        t.Fee.PriceC = ParseSqlDecimal(req.FeePriceC);
        t.Fee.Currency = req.FeeCurrency;
        t.Fee.CurrencyAddress = req.FeeCurrencyAddress;
        t.Fee.ConvertedBy = req.FeeConvertedBy;
        t.Fee.Decimals = req.FeeDecimals;
        t.AssetDecimals = req.AssetDecimals;
        t.QuoteDecimals = req.QuoteDecimals;
        t.Props.IsMarginTrade = req.IsMarginTrade;
        t.Props.IsDerivative = req.IsDerivative;
        t.Props.IsPhysical = req.IsPhysical;
        t.Plugin = plugin_id;
        t.Status = "imported";
        t.ImportedAt = global::Time::Now().UTC();
        if (auto err = types::InsertTrade(store.WithContext(scope.ctx), t)) {
          if (IsDuplicate(err)) {
            Log().Debugf("submit_trade skipped duplicate (txId=%s, plugin=%s)", req.TxID, plugin_id);
            return Submit{.Result = true};
          }
          Log().Errorf("submit_trade host function failed (txId=%s, plugin=%s): %v", req.TxID, plugin_id, err);
          return Failed<Submit>("failed to save trade");
        }
        Log().Debugf("submit_trade OK: id=%d txId=%s asset=%s quote=%s plugin=%s", t.ID, t.TxID, t.Asset, t.Quote,
                     plugin_id);
        (void)ws::UserMsg{.UserIDs = {user_id}, .Event = std::string(kTradesUpdated)}.Send();
        return Submit{.Result = true, .ID = t.ID};
      });
}

HostFunction NewSubmitTransferHostFunction(db::DB store, std::uint64_t user_id, std::string plugin_id) {
  return Serve<tax::PluginTransfer, Submit>(
      "submit_transfer", [store, user_id, plugin_id = std::move(plugin_id)](const HostScope& scope,
                                                                            tax::PluginTransfer& req) {
        auto ts = global::ParseRFC3339(req.Ts);
        if (!ts.ok()) return Failed<Submit>("invalid timestamp: " + ts.error().Text());
        types::Transfer t;
        t.UserID = user_id;
        t.TxID = req.TxID;
        t.Ts = *ts;
        t.Account = req.Account;
        t.Source = req.Source;
        t.Destination = req.Destination;
        t.Comment = req.Comment;
        t.Asset = req.Asset;
        t.AssetAddress = req.AssetAddress;
        t.AssetDecimals = req.AssetDecimals;
        t.Amount = ParseSqlDecimal(req.Amount);
        t.Action = SameLetters(req.Action, "withdrawal") ? types::TransferAction::kWithdrawal
                                                               : types::TransferAction::kDeposit;
        t.Fee = ParseSqlDecimal(req.Fee);
        t.FeeDecimals = req.FeeDecimals;
        t.FeeCurrency = req.FeeCurrency;
        t.FeeCurrencyAddress = req.FeeCurrencyAddress;
        t.FeeConvertedBy = req.FeeConvertedBy;
        t.TransferCategory = req.TransferCategory;
        t.FeeC = ParseSqlDecimal(req.FeeC);
        t.FeePriceC = ParseSqlDecimal(req.FeePriceC);
        t.Plugin = plugin_id;
        t.Status = "imported";
        t.ImportedAt = global::Time::Now().UTC();
        if (auto err = types::InsertTransfer(store.WithContext(scope.ctx), t)) {
          if (IsDuplicate(err)) {
            Log().Debugf("submit_transfer skipped duplicate (txId=%s, plugin=%s)", req.TxID, plugin_id);
            return Submit{.Result = true};
          }
          Log().Errorf("submit_transfer host function failed (txId=%s, plugin=%s): %v", req.TxID, plugin_id, err);
          return Failed<Submit>("failed to save transfer");
        }
        Log().Debugf("submit_transfer OK: id=%d txId=%s asset=%s action=%d plugin=%s", t.ID, t.TxID, t.Asset,
                     static_cast<int>(t.Action), plugin_id);
        (void)ws::UserMsg{.UserIDs = {user_id}, .Event = std::string(kTransfersUpdated)}.Send();
        return Submit{.Result = true, .ID = t.ID};
      });
}

}  // namespace taxes
