#pragma once
// The taxes app's records: each user's trades and transfers, the import
// sources that fill them, saved CSV column mappings and free-form notes.
// Every table carries the owner's user ID and every read and write of the
// app is scoped by it.
//
//   types::Trade t{.UserID = uid, .TxID = "abc", .Ts = when, .Asset = "BTC"};
//   if (auto err = types::InsertTrade(h, t)) ...   // status "manual", times set
//
// Decimals travel as plain decimal text (database and JSON); route hop
// lists are stored as JSON text; times are stored as UTC text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"
#include "pluginmgr/types/command.hpp"
#include "types/sqldecimal/sqldecimal.hpp"

namespace taxes::types {

using Decimal = ::types::SqlDecimal;
using ConfigField = pluginmgr::types::ConfigField;

/// What a masked configuration value reads as in JSON.
inline constexpr std::string_view kMaskedValue = "********";

enum class TradeAction : int { kBuy = 0, kSell = 1 };
enum class OrderType : int { kTaker = 0, kMaker = 1 };
enum class TransferAction : int { kDeposit = 0, kWithdrawal = 1 };

/// Record statuses ("manual" is what a record stored without one gets).
inline constexpr std::string_view kStatusManual = "manual";
inline constexpr std::string_view kStatusImported = "imported";
inline constexpr std::string_view kStatusConverted = "converted";
inline constexpr std::string_view kStatusReviewed = "reviewed";
inline constexpr std::string_view kStatusError = "error";

/// One price route used to convert a value.
struct RouteHop {
  std::uint64_t RouteID = 0;
  std::uint64_t ConnectionID = 0;
  std::string Pair;
  std::string Address;  // left out of JSON when empty
  std::string FromCurrency;
  std::string ToCurrency;
  bool Invert = false;
  static void Describe(rec::Record<RouteHop>& r);
};

/// A fee (stored under the prefixes "fee_" and "quote_fee_").
struct Cost {
  std::string Name;
  std::string Currency;
  std::string CurrencyAddress;
  Decimal Amount;
  Decimal AmountC;
  Decimal Price;
  Decimal PriceC;
  std::int32_t Decimals = 0;
  std::string ConvertedBy;
  std::vector<RouteHop> Route;
  static void Describe(rec::Record<Cost>& r);
};

struct Settlement {
  std::string Currency;
  Decimal PriceC;
  std::int32_t Decimals = 0;
  std::string PriceConvertedBy;
  std::vector<RouteHop> Route;
  static void Describe(rec::Record<Settlement>& r);
};

struct Props {
  bool IsMarginTrade = false;
  bool IsDerivative = false;
  bool IsPhysical = false;
  static void Describe(rec::Record<Props>& r);
};

/// Replaces the converted price and fee of a transfer when enabled.
struct PriceOverride {
  bool Enabled = false;
  Decimal PriceC;
  Decimal FeeC;
  static void Describe(rec::Record<PriceOverride>& r);
};

/// A buy or sell of an asset (table taxes_trade).
struct Trade {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string TxID;
  global::Time Ts;
  std::string Account;
  std::string Comment;
  std::string Ticker;
  std::string Quote;
  std::string QuoteAddress;
  std::string Asset;
  std::string AssetAddress;
  Decimal Price;
  Decimal PriceC;
  std::string PriceConvertedBy;
  std::vector<RouteHop> PriceRoute;
  Decimal QuotePriceC;
  std::string QuotePriceConvertedBy;
  std::vector<RouteHop> QuotePriceRoute;
  Decimal Amount;
  Decimal Value;
  Decimal ValueC;
  TradeAction Action = TradeAction::kBuy;
  taxes::types::OrderType OrderType = taxes::types::OrderType::kTaker;
  std::string OrderID;
  Cost Fee;
  Cost QuoteFee;
  std::int32_t AssetDecimals = 0;
  std::int32_t QuoteDecimals = 0;
  taxes::types::Settlement Settlement;
  taxes::types::Props Props;
  std::string Plugin;
  bool Marked = false;
  std::string MarkedColor;
  std::string Status;
  std::string ConversionError;
  std::optional<global::Time> ImportedAt;
  global::Time Created;
  global::Time Updated;
  static void Describe(rec::Record<Trade>& r);
  static std::string TableName() { return "taxes_trade"; }
};

/// A movement of an asset between accounts (table taxes_transfer).
struct Transfer {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string TxID;
  global::Time Ts;
  std::string Account;
  std::string Source;
  std::string Destination;
  std::string Comment;
  std::string Asset;
  std::string AssetAddress;
  std::int32_t AssetDecimals = 0;
  Decimal Amount;
  TransferAction Action = TransferAction::kDeposit;
  Decimal PriceC;
  std::string PriceConvertedBy;
  std::vector<RouteHop> PriceRoute;
  Decimal ValueC;
  Decimal Fee;
  std::int32_t FeeDecimals = 0;
  Decimal FeeC;
  std::string FeeConvertedBy;
  std::string FeeCurrency;
  std::string FeeCurrencyAddress;
  Decimal FeePriceC;
  std::vector<RouteHop> FeeRoute;
  std::string TransferCategory;
  PriceOverride Override;
  std::string Plugin;
  bool Marked = false;
  std::string MarkedColor;
  std::string Status;
  std::string ConversionError;
  std::optional<global::Time> ImportedAt;
  global::Time Created;
  global::Time Updated;
  static void Describe(rec::Record<Transfer>& r);
  static std::string TableName() { return "taxes_transfer"; }
};

/// One row of the history view taxes_history: a trade or a transfer in one
/// shape (read only).
struct HistoryRecord {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string TxID;
  global::Time Ts;
  std::string Account;
  std::string Comment;
  std::string RecordType;  // "trade" or "transfer"
  std::string UID;         // "trade:<id>" or "transfer:<id>"
  std::string Ticker;
  std::string Asset;
  std::string Quote;
  std::string AssetAddress;
  std::string QuoteAddress;
  std::string FeeCurrencyAddress;
  Decimal Amount;
  int Action = 0;
  int OrderType = 0;  // -1 for transfers
  std::optional<Decimal> Price;
  std::optional<Decimal> PriceC;
  std::optional<Decimal> Value;
  std::optional<Decimal> ValueC;
  std::optional<Decimal> Fee;
  std::string FeeCurrency;
  std::string Source;
  std::string Destination;
  std::string TransferCategory;
  std::optional<Decimal> QuoteFeeAmount;
  std::string QuoteFeeCurrency;
  std::string SettlementCurrency;
  std::optional<Decimal> SettlementPriceC;
  bool IsMarginTrade = false;
  bool IsDerivative = false;
  bool IsPhysical = false;
  std::optional<Decimal> FeeC;
  std::optional<Decimal> FeePriceC;
  bool OverrideEnabled = false;
  bool Marked = false;
  std::string MarkedColor;
  std::string Status;
  std::string ConversionError;
  std::string Route;  // the stored JSON text of the route list
  std::optional<global::Time> ImportedAt;
  global::Time Created;
  global::Time Updated;
  static void Describe(rec::Record<HistoryRecord>& r);
  static std::string TableName() { return "taxes_history"; }
};

struct ConnectionRef {
  std::uint64_t ID = 0;
  std::string Label;
  std::string Service;
  static void Describe(rec::Record<ConnectionRef>& r);
};

struct PluginRef {
  std::string ID;
  std::string Name;
  static void Describe(rec::Record<PluginRef>& r);
};

/// One configured import source of a user: a data-source connection or an
/// import plugin (table taxes_import_config). Which configuration values
/// are secret is decided by the plugin's field definitions, which are
/// never stored: code that saves or shows a record attaches them first.
struct ImportConfig {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::optional<std::uint64_t> ConnectionID;
  std::optional<std::string> PluginID;
  std::map<std::string, std::string> Configuration;
  std::string Account;
  std::string AccountType;
  std::string Address;
  std::int64_t LastFetchedTs = 0;
  bool Enabled = true;
  int IntervalDays = 0;
  global::Time Created;
  global::Time Updated;
  /// Not stored; filled by the listings.
  std::optional<taxes::types::ConnectionRef> Connection;
  std::optional<taxes::types::PluginRef> Plugin;
  /// Not stored, never in JSON.
  std::vector<ConfigField> config_fields;

  static void Describe(rec::Record<ImportConfig>& r);
  static std::string TableName() { return "taxes_import_config"; }

  void SetConfigFields(std::vector<ConfigField> fields) { config_fields = std::move(fields); }
  const std::vector<ConfigField>& GetConfigFields() const { return config_fields; }
  /// Seals, in place, every non-empty value under a field declared with
  /// encrypt, with the owner's encryptor; the first failure is returned.
  global::Error EncryptConfiguration();
  /// Opens what EncryptConfiguration sealed; the first failure is returned.
  /// Without attached definitions nothing changes.
  global::Error DecryptConfiguration();
  /// The JSON form: every field, the configuration with the values of
  /// fields declared with mask shown as "********" (an empty object when
  /// there is none). The record is not changed.
  std::string MarshalJSON() const;
};

struct CsvColumnMapping {
  std::string CsvColumn;
  std::string TargetField;
  std::string Script;  // left out of JSON when empty
  static void Describe(rec::Record<CsvColumnMapping>& r);
};

/// A saved column mapping for CSV files (table taxes_csv_import_profile).
struct CsvImportProfile {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string Name;
  std::string RecordType;  // "trade" or "transfer"
  std::string Delimiter;
  bool HasHeader = false;
  std::vector<CsvColumnMapping> Mappings;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  static void Describe(rec::Record<CsvImportProfile>& r);
  static std::string TableName() { return "taxes_csv_import_profile"; }
};

/// A free-form note (table taxes_notes).
struct Note {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string Title;
  std::string Description;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  static void Describe(rec::Record<Note>& r);
  static std::string TableName() { return "taxes_notes"; }
};

/// A user's statement that the market `Pair` on the data-source connection
/// `ConnectionID` prices `FromCurrency` in `ToCurrency` (table
/// taxes_price_route). `Address` holds the contract addresses of the
/// priced token, several joined by "|"; lower `SortOrder` is preferred.
struct PriceRoute {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string FromCurrency;
  std::string ToCurrency;
  std::uint64_t ConnectionID = 0;
  std::string Pair;
  std::string Address;
  std::int64_t SortOrder = 0;
  global::Time Created;
  global::Time Updated;
  static void Describe(rec::Record<PriceRoute>& r);
};

/// A chain of routes from one currency to another; `Hops` is empty for a
/// currency priced in itself and absent (JSON null) when nothing was found.
struct ResolvedPath {
  std::optional<std::vector<RouteHop>> Hops;
  bool Found = false;
  static void Describe(rec::Record<ResolvedPath>& r);
};

/// The candle price used for one minute of one market of one connection
/// (table taxes_price_point, unique on connection, pair and minute). Rows
/// carry no user and are only ever added.
struct PricePoint {
  std::uint64_t ID = 0;
  std::uint64_t ConnectionID = 0;
  std::string Pair;
  std::int64_t TsMinute = 0;  // Unix milliseconds, a whole minute
  Decimal Open;
  Decimal Close;
  static void Describe(rec::Record<PricePoint>& r);
};

/// A currency of the user's records without a chain of price routes to the
/// cost-basis currency.
struct MissingCurrency {
  std::string Symbol;  // upper-cased
  std::string Address;
  static void Describe(rec::Record<MissingCurrency>& r);
};

/// A route proposed from a connection's markets, kept in memory only;
/// `AssetType` and `Label` (the connection's) are not stored with it.
struct SuggestedRoute {
  std::string FromCurrency;
  std::string ToCurrency;
  std::uint64_t ConnectionID = 0;
  std::string Pair;
  std::string Address;
  std::string AssetType;
  std::string Label;
};

/// The state of a report run.
inline constexpr std::string_view kRunPending = "pending";
inline constexpr std::string_view kRunRunning = "running";
inline constexpr std::string_view kRunDone = "done";
inline constexpr std::string_view kRunError = "error";

/// One run of a report plugin over one tax year (table taxes_report_run).
/// `Summary`, `MonthlySummary` and `Warnings` are JSON texts kept as sent.
struct ReportRun {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string PluginID;
  global::Time FromDate;
  global::Time ToDate;
  std::string Currency;  // the cost-basis currency when the run was made
  std::string Status;    // kRunPending, kRunRunning, kRunDone or kRunError
  std::string ErrorMessage;
  std::int64_t RecordCount = 0;
  std::string Summary;
  std::string MonthlySummary;
  std::string Warnings;
  global::Time Created;
  global::Time Updated;
  static void Describe(rec::Record<ReportRun>& r);
};

/// One line of a report (table taxes_report_entry).
struct ReportEntry {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::uint64_t ReportRunID = 0;
  std::string TxID;
  std::string RecordType;
  global::Time Ts;
  std::string Asset;
  Decimal Amount;
  Decimal PnL;
  std::int64_t HoldingPeriod = 0;  // days
  std::string TaxCategory;
  Decimal TaxableAmount;
  Decimal CostBasis;
  Decimal Proceeds;
  Decimal Fees;
  std::string Details;
  global::Time Created;
  static void Describe(rec::Record<ReportEntry>& r);
};

// ---- stores: the hooks every insert and update of the app runs ----

/// Status "manual" when empty, created and updated set to now; then the
/// insert. A refusal by the per-user transaction-ID index wraps
/// db::kUniqueViolation.
global::Error InsertTrade(const db::DB& h, Trade& t);
global::Error InsertTransfer(const db::DB& h, Transfer& t);
/// Seals the configuration (attached definitions decide), sets the times,
/// inserts; a sealing failure writes nothing.
global::Error InsertImportConfig(const db::DB& h, ImportConfig& c);
global::Result<std::int64_t> UpdateImportConfig(const db::DB& h, ImportConfig& c);

/// The two partial unique indexes on (user_id, tx_id) of trades and
/// transfers, for non-empty transaction IDs.
inline constexpr std::string_view kTradeTxIndexSQL =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_trade_user_txid ON taxes_trade(user_id, tx_id) WHERE tx_id != ''";
inline constexpr std::string_view kTransferTxIndexSQL =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_transfer_user_txid ON taxes_transfer(user_id, tx_id) WHERE tx_id != ''";

}  // namespace taxes::types
