#pragma once
// Bodies of the external endpoints that create trades and transfers.

#include <cstdint>
#include <string>
#include <vector>

#include "apps/taxes/types/records.hpp"

namespace taxes::types {

/// At most this many records per request.
inline constexpr int kMaxExtRecords = 1000;

struct ExtTradeInput {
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
  Decimal Amount;
  TradeAction Action = TradeAction::kBuy;
  taxes::types::OrderType OrderType = taxes::types::OrderType::kTaker;
  std::string OrderID;
  std::string FeeCurrency;
  Decimal FeeAmount;
  std::string QuoteFeeCurrency;
  Decimal QuoteFeeAmount;
  std::int32_t AssetDecimals = 0;
  std::int32_t QuoteDecimals = 0;
  bool IsMarginTrade = false;
  bool IsDerivative = false;
  bool IsPhysical = false;
  static void Describe(rec::Record<ExtTradeInput>& r);
  /// The trade of `owner`: status "imported", `imported_at`, value = price
  /// times amount.
  global::Result<Trade> ToTrade(std::uint64_t owner, const global::Time& imported_at) const;
};

struct ExtCreateTradesRequest {
  std::vector<ExtTradeInput> Trades;
  static void Describe(rec::Record<ExtCreateTradesRequest>& r);
};

struct ExtTransferInput {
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
  Decimal Fee;
  std::int32_t FeeDecimals = 0;
  std::string FeeCurrency;
  std::string FeeCurrencyAddress;
  std::string TransferCategory;
  static void Describe(rec::Record<ExtTransferInput>& r);
  Transfer ToTransfer(std::uint64_t owner, const global::Time& imported_at) const;
};

struct ExtCreateTransfersRequest {
  std::vector<ExtTransferInput> Transfers;
  static void Describe(rec::Record<ExtCreateTransfersRequest>& r);
};

struct ExtCreateResult {
  int Created = 0;
  int Skipped = 0;
  static void Describe(rec::Record<ExtCreateResult>& r);
};

}  // namespace taxes::types
