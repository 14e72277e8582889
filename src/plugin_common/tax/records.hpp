#pragma once
// The records that taxes import and report plugins exchange with the host.
// Every request and answer is one JSON object with its keys in the declared
// order; keys marked left out when empty are absent when empty. Decimals
// travel as JSON strings (never as numbers), moments as RFC 3339 text and
// byte values as padded standard Base64.
//
//   plugin_common::tax::FifoDisposeRequest req;
//   if (auto err = plugin_common::tax::ReadRequest(bytes, req)) { ... "invalid JSON: " + err.Text() ... }
//   auto amount = plugin_common::tax::ParseDecimal(req.Amount);  // capped parser
//   std::string answer = rec::ToJSON(response);
//
// Reading is strict: a decimal or text sent as a JSON number, or a Base64
// value that is not padded standard Base64, makes the request invalid.
// Unknown keys are ignored; a key that differs only in letter case is
// accepted.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"
#include "types/sqldecimal/sqldecimal.hpp"

namespace plugin_common::tax {

// ---- FIFO books ----

struct FifoAddLotRequest {
  std::string Account;
  std::string Asset;
  std::string ID;
  std::string Ts;
  std::string Amount;
  std::string CostBasis;
  std::string Fee;  // empty: 0
  json::Value Metadata;
  static void Describe(rec::Record<FifoAddLotRequest>& r);
};

struct FifoDisposeRequest {
  std::string Account;
  std::string Asset;
  std::string Ts;
  std::string Amount;
  static void Describe(rec::Record<FifoDisposeRequest>& r);
};

struct FifoLotMatch {
  std::string LotID;
  std::string LotTs;
  std::string Amount;
  std::string CostBasis;
  std::string Fee;
  std::int64_t HoldingDays = 0;
  static void Describe(rec::Record<FifoLotMatch>& r);
};

struct FifoDisposeResponse {
  bool Result = false;
  std::vector<FifoLotMatch> Matches;
  std::string MatchedAmount;
  std::string UnmatchedAmount;
  std::string Error;
  static void Describe(rec::Record<FifoDisposeResponse>& r);
};

struct FifoMoveLotsRequest {
  std::string FromAccount;
  std::string ToAccount;
  std::string Asset;
  std::string Amount;
  static void Describe(rec::Record<FifoMoveLotsRequest>& r);
};

struct FifoMoveLotsResponse {
  bool Result = false;
  std::int64_t MovedCount = 0;
  std::string MovedAmount;
  std::string Shortfall;
  std::string Error;
  static void Describe(rec::Record<FifoMoveLotsResponse>& r);
};

struct FifoGetBalanceRequest {
  std::string Account;
  std::string Asset;
  static void Describe(rec::Record<FifoGetBalanceRequest>& r);
};

struct FifoGetBalanceResponse {
  bool Result = false;
  std::string Balance;
  std::string Error;
  static void Describe(rec::Record<FifoGetBalanceResponse>& r);
};

struct FifoStateRequest {
  std::string Key;
  static void Describe(rec::Record<FifoStateRequest>& r);
};

struct FifoStateResponse {
  bool Result = false;
  bool Found = false;
  std::string Error;
  static void Describe(rec::Record<FifoStateResponse>& r);
};

// ---- records and settings ----

struct PluginGetRecordsRequest {
  std::string From;  // empty: no lower bound
  std::string To;    // empty: no upper bound
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
  static void Describe(rec::Record<PluginGetRecordsRequest>& r);
};

/// One trade or transfer of the user's history.
struct PluginRecord {
  std::uint64_t ID = 0;
  std::string UID;  // "trade:<id>" or "transfer:<id>"
  std::string TxID;
  std::string Ts;
  std::string Account;
  std::string Comment;
  std::string RecordType;  // "trade" or "transfer"
  std::string Ticker;
  std::string Asset;
  std::string Quote;
  std::string Amount;
  std::int64_t Action = 0;
  std::int64_t OrderType = 0;  // -1 for transfers
  std::string Price;
  std::string PriceC;
  std::string Value;
  std::string ValueC;
  std::string QuotePriceC;
  std::string Fee;
  std::string FeeCurrency;
  std::string FeeC;
  std::string FeePriceC;
  std::string QuoteFeeAmount;
  std::string QuoteFeeCurrency;
  std::string Source;
  std::string Destination;
  std::string TransferCategory;
  bool IsMarginTrade = false;
  bool IsDerivative = false;
  bool IsPhysical = false;
  std::string Status;
  static void Describe(rec::Record<PluginRecord>& r);
};

struct PluginGetRecordsResponse {
  bool Result = false;
  std::vector<PluginRecord> Records;
  std::int64_t TotalCount = 0;
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
  std::int64_t TotalPages = 0;
  std::string Error;
  static void Describe(rec::Record<PluginGetRecordsResponse>& r);
};

struct PluginSettingsResponse {
  bool Result = false;
  std::string CostBasisCurrency;
  std::string Timezone;
  std::string DateTimeFormat;
  std::string Error;
  static void Describe(rec::Record<PluginSettingsResponse>& r);
};

// ---- report output ----

struct PluginReportEntry {
  std::string TxID;
  std::string RecordType;
  std::string Ts;  // empty or unreadable: the moment of submission
  std::string Asset;
  std::string Amount;
  std::string PnL;
  std::int64_t HoldingPeriod = 0;
  std::string TaxCategory;
  std::string TaxableAmount;
  std::string CostBasis;
  std::string Proceeds;
  std::string Fees;
  std::string Details;
  static void Describe(rec::Record<PluginReportEntry>& r);
};

struct PluginReportProgress {
  std::int64_t Processed = 0;
  std::int64_t Total = 0;
  std::string Phase;
  std::string Message;
  static void Describe(rec::Record<PluginReportProgress>& r);
};

struct ReportSummaryRow {
  std::string Label;
  std::string Value;
  std::int64_t Order = 0;
  static void Describe(rec::Record<ReportSummaryRow>& r);
};

struct PluginReportSummary {
  std::vector<ReportSummaryRow> Rows;
  static void Describe(rec::Record<PluginReportSummary>& r);
};

struct ReportMonthlySummary {
  std::string Month;
  std::string Title;
  std::vector<ReportSummaryRow> Rows;
  static void Describe(rec::Record<ReportMonthlySummary>& r);
};

struct PluginReportMonthlySummaries {
  std::vector<ReportMonthlySummary> Summaries;
  static void Describe(rec::Record<PluginReportMonthlySummaries>& r);
};

/// The answer of the submit functions, kv_put and kv_delete.
struct PluginSubmitResult {
  bool Result = false;
  std::uint64_t ID = 0;  // left out when 0
  std::string Error;
  static void Describe(rec::Record<PluginSubmitResult>& r);
};

// ---- key-value store ----

struct PluginKVPutRequest {
  std::string Namespace;
  std::string Key;
  std::string Value;  // padded standard Base64 text as sent
  std::string Bytes;  // `Value` decoded by ReadRequest; not on the wire
  static void Describe(rec::Record<PluginKVPutRequest>& r);
  /// Decodes `Value` into `Bytes`; refuses text that is not padded
  /// standard Base64.
  global::Error Check();
};

struct PluginKVGetRequest {
  std::string Namespace;
  std::string Key;
  static void Describe(rec::Record<PluginKVGetRequest>& r);
};
using PluginKVDeleteRequest = PluginKVGetRequest;

struct PluginKVGetResponse {
  bool Result = false;
  std::string Value;  // Base64 text; left out when empty
  bool Found = false;
  std::string Error;
  static void Describe(rec::Record<PluginKVGetResponse>& r);
};

struct PluginKVListRequest {
  std::string Namespace;
  std::string Prefix;  // empty: every key
  static void Describe(rec::Record<PluginKVListRequest>& r);
};

struct PluginKVListResponse {
  bool Result = false;
  std::vector<std::string> Keys;
  std::string Error;
  static void Describe(rec::Record<PluginKVListResponse>& r);
};

// ---- imports ----

struct PluginTrade {
  std::string TxID;
  std::string Ts;
  std::string Account;
  std::string Comment;
  std::string Ticker;
  std::string Quote;
  std::string QuoteAddress;
  std::string Asset;
  std::string AssetAddress;
  std::string Price;
  std::string PriceC;
  std::string PriceConvertedBy;
  std::string QuotePriceC;
  std::string QuotePriceConvertedBy;
  std::string Amount;
  std::string Value;
  std::string ValueC;
  std::string Action;     // "sell" in any case; else a buy
  std::string OrderType;  // "maker" in any case; else taker
  std::string OrderID;
  std::string FeeAmount;
  std::string FeeCurrency;
  std::string FeeCurrencyAddress;
  std::string FeeAmountC;
  std::string FeePriceC;
  std::string FeeConvertedBy;
  std::int32_t FeeDecimals = 0;
  std::int32_t AssetDecimals = 0;
  std::int32_t QuoteDecimals = 0;
  bool IsMarginTrade = false;
  bool IsDerivative = false;
  bool IsPhysical = false;
  static void Describe(rec::Record<PluginTrade>& r);
};

struct PluginTransfer {
  std::string TxID;
  std::string Ts;
  std::string Account;
  std::string Source;
  std::string Destination;
  std::string Comment;
  std::string Asset;
  std::string AssetAddress;
  std::int32_t AssetDecimals = 0;
  std::string Amount;
  std::string Action;  // "withdrawal" in any case; else a deposit
  std::string Fee;
  std::int32_t FeeDecimals = 0;
  std::string FeeCurrency;
  std::string FeeCurrencyAddress;
  std::string FeeC;
  std::string FeeConvertedBy;
  std::string FeePriceC;
  std::string TransferCategory;
  static void Describe(rec::Record<PluginTransfer>& r);
};

// ---- reading and writing ----

/// Decodes one request object into `out`. A record with a `Check` member
/// (Base64 values) is checked after decoding. The error is the decoder's
/// message; callers answer "invalid JSON: " followed by it.
template <class T>
global::Error ReadRequest(std::string_view bytes, T& out) {
  if (auto err = rec::FromJSON(bytes, out)) return err;
  if constexpr (requires(T& t) { t.Check(); }) return out.Check();
  return {};
}

/// A decimal text as plugins send it: optional sign, digits with at most
/// one point, optional exponent. Exponents far beyond any amount are
/// refused. Fails with "can't convert <text> to decimal".
global::Result<types::SqlDecimal> ParseDecimal(std::string_view text);
/// The plain text form the host writes: no exponent, no trailing
/// fractional zeros (1.5, 2, 0, -0.25).
std::string FormatDecimal(const types::SqlDecimal& d);
/// RFC 3339 with whole seconds and the moment's own offset ("Z" for UTC).
std::string FormatTime(const global::Time& t);

}  // namespace plugin_common::tax
