#include "apps/taxes/types/ext.hpp"

namespace taxes::types {

void ExtTradeInput::Describe(rec::Record<ExtTradeInput>& r) {
  r.Name("types.ExtTradeInput");
  r.Field("TxID", &ExtTradeInput::TxID).Json("txId");
  r.Field("Ts", &ExtTradeInput::Ts).Json("ts").Rules("required");
  r.Field("Account", &ExtTradeInput::Account).Json("account").Rules("required");
  r.Field("Comment", &ExtTradeInput::Comment).Json("comment");
  r.Field("Ticker", &ExtTradeInput::Ticker).Json("ticker");
  r.Field("Quote", &ExtTradeInput::Quote).Json("quote");
  r.Field("QuoteAddress", &ExtTradeInput::QuoteAddress).Json("quoteAddress");
  r.Field("Asset", &ExtTradeInput::Asset).Json("asset").Rules("required");
  r.Field("AssetAddress", &ExtTradeInput::AssetAddress).Json("assetAddress");
  r.Field("Price", &ExtTradeInput::Price).Json("price");
  r.Field("Amount", &ExtTradeInput::Amount).Json("amount").Rules("required");
  r.Field("Action", &ExtTradeInput::Action).Json("action");
  r.Field("OrderType", &ExtTradeInput::OrderType).Json("orderType");
  r.Field("OrderID", &ExtTradeInput::OrderID).Json("orderId");
  r.Field("FeeCurrency", &ExtTradeInput::FeeCurrency).Json("feeCurrency");
  r.Field("FeeAmount", &ExtTradeInput::FeeAmount).Json("feeAmount");
  r.Field("QuoteFeeCurrency", &ExtTradeInput::QuoteFeeCurrency).Json("quoteFeeCurrency");
  r.Field("QuoteFeeAmount", &ExtTradeInput::QuoteFeeAmount).Json("quoteFeeAmount");
  r.Field("AssetDecimals", &ExtTradeInput::AssetDecimals).Json("assetDecimals");
  r.Field("QuoteDecimals", &ExtTradeInput::QuoteDecimals).Json("quoteDecimals");
  r.Field("IsMarginTrade", &ExtTradeInput::IsMarginTrade).Json("isMarginTrade");
  r.Field("IsDerivative", &ExtTradeInput::IsDerivative).Json("isDerivative");
  r.Field("IsPhysical", &ExtTradeInput::IsPhysical).Json("isPhysical");
}

void ExtCreateTradesRequest::Describe(rec::Record<ExtCreateTradesRequest>& r) {
  r.Name("types.ExtCreateTradesRequest");
  r.Field("Trades", &ExtCreateTradesRequest::Trades).Json("trades").Rules("required,min=1,max=1000,dive");
}

global::Result<Trade> ExtTradeInput::ToTrade(std::uint64_t owner, const global::Time& imported_at) const {
  Trade t;
  t.UserID = owner;
  t.TxID = TxID;
  t.Ts = Ts;
  t.Account = Account;
  t.Comment = Comment;
  t.Ticker = Ticker;
  t.Quote = Quote;
  t.QuoteAddress = QuoteAddress;
  t.Asset = Asset;
  t.AssetAddress = AssetAddress;
  t.Price = Price;
  t.Amount = Amount;
  auto value = Price.Mul(Amount);
  if (!value.ok()) return value.error();
  t.Value = *value;
  t.Action = Action;
  t.OrderType = OrderType;
  t.OrderID = OrderID;
  t.Fee.Currency = FeeCurrency;
  t.Fee.Amount = FeeAmount;
  t.QuoteFee.Currency = QuoteFeeCurrency;
  t.QuoteFee.Amount = QuoteFeeAmount;
  t.AssetDecimals = AssetDecimals;
  t.QuoteDecimals = QuoteDecimals;
  t.Props = {.IsMarginTrade = IsMarginTrade, .IsDerivative = IsDerivative, .IsPhysical = IsPhysical};
  t.Status = std::string(kStatusImported);
  t.ImportedAt = imported_at;
  return t;
}

void ExtTransferInput::Describe(rec::Record<ExtTransferInput>& r) {
  r.Name("types.ExtTransferInput");
  r.Field("TxID", &ExtTransferInput::TxID).Json("txId");
  r.Field("Ts", &ExtTransferInput::Ts).Json("ts").Rules("required");
  r.Field("Account", &ExtTransferInput::Account).Json("account").Rules("required");
  r.Field("Source", &ExtTransferInput::Source).Json("source");
  r.Field("Destination", &ExtTransferInput::Destination).Json("destination");
  r.Field("Comment", &ExtTransferInput::Comment).Json("comment");
  r.Field("Asset", &ExtTransferInput::Asset).Json("asset").Rules("required");
  r.Field("AssetAddress", &ExtTransferInput::AssetAddress).Json("assetAddress");
  r.Field("AssetDecimals", &ExtTransferInput::AssetDecimals).Json("assetDecimals");
  r.Field("Amount", &ExtTransferInput::Amount).Json("amount").Rules("required");
  r.Field("Action", &ExtTransferInput::Action).Json("action");
  r.Field("Fee", &ExtTransferInput::Fee).Json("fee");
  r.Field("FeeDecimals", &ExtTransferInput::FeeDecimals).Json("feeDecimals");
  r.Field("FeeCurrency", &ExtTransferInput::FeeCurrency).Json("feeCurrency");
  r.Field("FeeCurrencyAddress", &ExtTransferInput::FeeCurrencyAddress).Json("feeCurrencyAddress");
  r.Field("TransferCategory", &ExtTransferInput::TransferCategory).Json("transferCategory");
}

void ExtCreateTransfersRequest::Describe(rec::Record<ExtCreateTransfersRequest>& r) {
  r.Name("types.ExtCreateTransfersRequest");
  r.Field("Transfers", &ExtCreateTransfersRequest::Transfers).Json("transfers").Rules("required,min=1,max=1000,dive");
}

Transfer ExtTransferInput::ToTransfer(std::uint64_t owner, const global::Time& imported_at) const {
  Transfer t;
  t.UserID = owner;
  t.TxID = TxID;
  t.Ts = Ts;
  t.Account = Account;
  t.Source = Source;
  t.Destination = Destination;
  t.Comment = Comment;
  t.Asset = Asset;
  t.AssetAddress = AssetAddress;
  t.AssetDecimals = AssetDecimals;
  t.Amount = Amount;
  t.Action = Action;
  t.Fee = Fee;
  t.FeeDecimals = FeeDecimals;
  t.FeeCurrency = FeeCurrency;
  t.FeeCurrencyAddress = FeeCurrencyAddress;
  t.TransferCategory = TransferCategory;
  t.Status = std::string(kStatusImported);
  t.ImportedAt = imported_at;
  return t;
}

void ExtCreateResult::Describe(rec::Record<ExtCreateResult>& r) {
  r.Name("types.ExtCreateResult");
  r.Field("Created", &ExtCreateResult::Created).Json("created");
  r.Field("Skipped", &ExtCreateResult::Skipped).Json("skipped");
}

}  // namespace taxes::types
