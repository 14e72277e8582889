#pragma once
// The journal's records: fills, the positions built from them, tags,
// screenshots, sync accounts, strategies with versions, setup patterns and
// evaluations, execution variables, checklists, reviews, setups, order
// events, candle coverage and saved views. Every user-owned table carries
// the owner's user ID and every handler scopes its queries by it; the link
// tables (position, setup and review tags) belong to the owner of their
// parent. References are by ID only: deleting a parent removes nothing by
// itself.
//
//   journal::types::Execution ex{.UserID = uid, .TxID = "t1", .Side = "buy"};
//   h.Insert(ex);   // refused when the user already has a fill "t1"
//
// Decimals travel as plain decimal text (database and JSON); nullable
// times are std::optional and left out of JSON when absent.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "global/rec.hpp"
#include "global/time.hpp"
#include "types/sqldecimal/sqldecimal.hpp"

namespace journal::types {

using Decimal = ::types::SqlDecimal;

/// Text-valued kinds, kept as the text that arrives.
using PositionDirection = std::string;  // "long" or "short"
using StrategyStatus = std::string;     // "active", ...
using DirectionPolicy = std::string;    // "both", "long", "short"
using EVScope = std::string;
using EVInputType = std::string;
using SetupState = std::string;  // "planned", ..., "expired"

inline constexpr std::string_view kDirectionLong = "long";
inline constexpr std::string_view kDirectionShort = "short";
inline constexpr std::string_view kStatusOpen = "open";
inline constexpr std::string_view kStatusClosed = "closed";
inline constexpr std::string_view kSideSell = "sell";

/// One fill of an order, imported from an exchange or entered by hand.
struct Execution {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string TxID;
  std::string OrderID;
  std::string AccountLabel;
  std::string Symbol;
  std::string SymbolKey;
  std::string Base;
  std::string Quote;
  std::string AssetType;
  std::string AssetAddress;
  std::string Side;
  Decimal Price;
  Decimal Amount;
  Decimal Fee;
  std::string FeeCurrency;
  std::string OrderType;
  bool IsDerivative = false;
  Decimal ContractSize;
  global::Time ExecutedAt;
  global::Time ImportedAt;
  std::uint64_t PositionID = 0;
  bool Manual = false;
  std::uint64_t SourceConnectionID = 0;
  static void Describe(rec::Record<Execution>& r);
  static std::string TableName() { return "journal_execution"; }
};

/// One round trip on one market, from flat to flat (or still open).
struct Position {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string AccountLabel;
  std::string Symbol;
  std::string SymbolKey;
  std::string Base;
  std::string Quote;
  std::string AssetType;
  std::string AssetAddress;
  PositionDirection Direction = std::string(kDirectionLong);
  global::Time OpenedAt;
  std::optional<global::Time> ClosedAt;
  std::string Status = std::string(kStatusOpen);
  bool ExcludedFromStats = false;
  std::string ExclusionReason;
  Decimal QtyTotal;
  Decimal AvgEntry;
  Decimal AvgExit;
  Decimal RealizedPnLQuote;
  Decimal RealizedPnLBase;
  Decimal FeesTotalQuote;
  Decimal RMultiple;
  Decimal PlannedSL;
  Decimal PlannedTP;
  std::uint64_t StrategyID = 0;
  std::uint64_t StrategyVersionID = 0;
  std::uint64_t SetupPatternID = 0;
  std::uint64_t SetupID = 0;
  std::uint64_t TradeIdeaID = 0;
  std::string ExecutionVariableValues;  // JSON text
  std::string Notes;
  bool Reviewed = false;
  bool Marked = false;
  std::string MarkedColor;
  bool Manual = false;
  std::string AggregationKey;
  global::Time Created;
  global::Time Updated;
  static void Describe(rec::Record<Position>& r);
  static std::string TableName() { return "journal_position"; }
};

struct PositionTag {
  std::uint64_t PositionID = 0;
  std::uint64_t TagID = 0;
  static void Describe(rec::Record<PositionTag>& r);
  static std::string TableName() { return "journal_position_tag"; }
};

struct Tag {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string Name;
  std::string Color;
  std::string Category;
  bool Archived = false;
  global::Time Created;
  global::Time Updated;
  static void Describe(rec::Record<Tag>& r);
  static std::string TableName() { return "journal_tag"; }
};

struct Screenshot {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string AttachedKind;
  std::uint64_t AttachedID = 0;
  std::string Path;
  std::string ThumbnailPath;
  double AspectRatio = 0;
  std::string Caption;
  std::string MimeType;
  std::int64_t SizeBytes = 0;
  global::Time Created;
  static void Describe(rec::Record<Screenshot>& r);
  static std::string TableName() { return "journal_screenshot"; }
};

struct ConnectionRef {
  std::uint64_t ID = 0;
  std::string Label;
  std::string Service;
  static void Describe(rec::Record<ConnectionRef>& r);
};

/// One exchange account whose history the user imports.
struct SyncAccount {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::uint64_t ConnectionID = 0;
  std::string Account;
  std::int64_t LastFetchedTs = 0;
  std::int64_t SyncStartTs = 0;
  bool Enabled = true;
  global::Time Created;
  global::Time Updated;
  /// Not stored; filled by the listings.
  std::optional<journal::types::ConnectionRef> Connection;
  std::int64_t ImportedExecutions = 0;
  static void Describe(rec::Record<SyncAccount>& r);
  static std::string TableName() { return "journal_sync_account"; }
};

struct Strategy {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string Name;
  std::string Code;
  std::string Description;
  std::string Hypothesis;
  std::string Style;
  std::string AssetScope;
  StrategyStatus Status = "active";
  journal::types::DirectionPolicy DirectionPolicy = "both";
  std::string Color;
  bool Archived = false;
  global::Time Created;
  global::Time Updated;
  static void Describe(rec::Record<Strategy>& r);
  static std::string TableName() { return "journal_strategy"; }
};

/// One entry of a checklist template, review prompt or rule list.
struct SchemaItem {
  std::string ID;
  std::string Label;
  std::string Type;
  std::vector<std::string> Options;
  static void Describe(rec::Record<SchemaItem>& r);
};

struct StrategyVersion {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::uint64_t StrategyID = 0;
  std::string Version;
  global::Time EffectiveFrom;
  std::optional<global::Time> EffectiveTo;
  std::string ChangeSummary;
  std::vector<SchemaItem> ChecklistTemplate;
  std::vector<SchemaItem> ReviewPromptAppend;
  std::vector<SchemaItem> ManagementRules;
  std::string Notes;
  bool Archived = false;
  std::int64_t PositionCount = 0;
  std::int64_t WinCount = 0;
  global::Time Created;
  global::Time Updated;
  static void Describe(rec::Record<StrategyVersion>& r);
  static std::string TableName() { return "journal_strategy_version"; }
};

struct SetupPattern {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::uint64_t StrategyID = 0;
  std::uint64_t StrategyVersionID = 0;
  std::string Name;
  DirectionPolicy Direction = "both";
  std::string TriggerConditions;
  std::string EntryModel;
  std::string StopModel;
  std::string TargetModel;
  std::string RegimeFilters;
  std::string DefaultVariableValues;
  std::string TimeframePattern;
  std::string TimeframeTrigger;
  bool Active = true;
  std::int64_t SortOrder = 0;
  global::Time Created;
  global::Time Updated;
  static void Describe(rec::Record<SetupPattern>& r);
  static std::string TableName() { return "journal_setup_pattern"; }
};

struct EVOption {
  std::string Value;
  std::string Label;
  static void Describe(rec::Record<EVOption>& r);
};

struct ExecutionVariableDefinition {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  EVScope Scope;
  std::uint64_t StrategyID = 0;
  std::string Key;
  std::string Label;
  EVInputType InputType;
  /// Absent (NULL, JSON null) when the variable has none.
  std::optional<std::vector<EVOption>> Options;
  std::string CaptureOn;
  bool Required = false;
  std::optional<std::vector<std::string>> AnalyticsRoles;
  std::int64_t SortOrder = 0;
  bool Archived = false;
  global::Time Created;
  global::Time Updated;
  static void Describe(rec::Record<ExecutionVariableDefinition>& r);
  static std::string TableName() { return "journal_execution_variable"; }
};

struct StrategyEvaluation {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::uint64_t PositionID = 0;
  std::uint64_t StrategyID = 0;
  std::uint64_t StrategyVersionID = 0;
  std::uint64_t SetupPatternID = 0;
  std::string RuleHits;
  std::string RuleBreaks;
  global::Time Created;
  global::Time Updated;
  static void Describe(rec::Record<StrategyEvaluation>& r);
  static std::string TableName() { return "journal_strategy_evaluation"; }
};

struct ChecklistItem {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string Label;
  std::string Text;  // never in JSON
  std::string Type = "bool";
  std::map<std::string, std::string> Options;
  bool Required = false;
  bool Archived = false;
  std::int64_t Position = 0;
  global::Time Created;
  global::Time Updated;
  static void Describe(rec::Record<ChecklistItem>& r);
  static std::string TableName() { return "journal_checklist_item"; }
};

struct ReviewTag {
  std::uint64_t ReviewID = 0;
  std::uint64_t TagID = 0;
  static void Describe(rec::Record<ReviewTag>& r);
  static std::string TableName() { return "journal_review_tag"; }
};

struct Review {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string TargetKind;
  std::uint64_t TargetID = 0;
  global::Time ReviewedAt;
  std::int64_t Rating = 0;
  std::string PromptResponses;
  std::string LessonText;
  std::uint64_t StrategyEvaluationID = 0;
  bool PromoteToKb = false;
  global::Time Created;
  global::Time Updated;
  static void Describe(rec::Record<Review>& r);
  static std::string TableName() { return "journal_review"; }
};

struct Setup {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  SetupState State = "planned";
  std::string Symbol;
  PositionDirection Direction;
  std::string AccountRefTarget;
  Decimal EntryZoneLow;
  Decimal EntryZoneHigh;
  Decimal PlannedSL;
  Decimal PlannedTP;
  std::string PlannedExits;
  std::string Thesis;
  std::uint64_t StrategyID = 0;
  std::uint64_t StrategyVersionID = 0;
  std::uint64_t SetupPatternID = 0;
  std::string PlannedVariableValues;
  std::string ChecklistState;
  std::uint64_t PositionID = 0;
  std::optional<global::Time> ExpiresAt;
  global::Time Created;
  global::Time Updated;
  static void Describe(rec::Record<Setup>& r);
  static std::string TableName() { return "journal_setup"; }
};

struct SetupTag {
  std::uint64_t SetupID = 0;
  std::uint64_t TagID = 0;
  static void Describe(rec::Record<SetupTag>& r);
  static std::string TableName() { return "journal_setup_tag"; }
};

struct OrderEvent {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::uint64_t PositionID = 0;
  std::uint64_t ConnectionID = 0;
  std::string AccountLabel;
  std::string OrderID;
  std::string Symbol;
  std::string Side;
  std::string OrderType;
  std::string Status;
  std::string Price;
  std::string Amount;
  std::string Filled;
  std::string Fee;
  std::string FeeCcy;
  global::Time OccurredAt;
  std::string UserNote;
  global::Time Created;
  global::Time Updated;
  static void Describe(rec::Record<OrderEvent>& r);
  static std::string TableName() { return "journal_order_event"; }
};

struct OHLCVCoverage {
  std::uint64_t ID = 0;
  std::uint64_t ConnectionID = 0;
  std::string Symbol;
  global::Time FromTime;
  global::Time ToTime;
  global::Time FetchedAt;
  static void Describe(rec::Record<OHLCVCoverage>& r);
  static std::string TableName() { return "journal_ohlcv_coverage"; }
};

struct SavedView {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string Name;
  bool IsDefault = false;
  std::string Filters;
  std::string Sort;
  std::string Columns;
  global::Time Created;
  global::Time Updated;
  static void Describe(rec::Record<SavedView>& r);
  static std::string TableName() { return "journal_saved_view"; }
};

/// The nineteen tables in creation order: table creation and the import of
/// a leftover SQLite file both walk this list.
const std::vector<const rec::RecordInfo*>& Models();

/// The per-user trade-ID index, for non-empty trade IDs only (rows without
/// one may repeat).
inline constexpr std::string_view kExecutionTxIndexSQL =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_journal_execution_user_txid ON journal_execution(user_id, tx_id) WHERE "
    "tx_id != ''";

/// One label per user among the sync accounts (a column takes part in one
/// declared unique index only, and user_id is in the per-connection one).
inline constexpr std::string_view kSyncAccountLabelIndexSQL =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_journal_sync_account_user_account ON journal_sync_account(user_id, "
    "account)";

}  // namespace journal::types
