#include "plugin_common/tax/records.hpp"

#include "codec/base64.hpp"

namespace plugin_common::tax {

void FifoAddLotRequest::Describe(rec::Record<FifoAddLotRequest>& r) {
  r.Name("tax.FifoAddLotRequest");
  r.Field("Account", &FifoAddLotRequest::Account).Json("account");
  r.Field("Asset", &FifoAddLotRequest::Asset).Json("asset");
  r.Field("ID", &FifoAddLotRequest::ID).Json("id");
  r.Field("Ts", &FifoAddLotRequest::Ts).Json("ts");
  r.Field("Amount", &FifoAddLotRequest::Amount).Json("amount");
  r.Field("CostBasis", &FifoAddLotRequest::CostBasis).Json("cost_basis");
  r.Field("Fee", &FifoAddLotRequest::Fee).Json("fee");
  r.Field("Metadata", &FifoAddLotRequest::Metadata).Json("metadata").OmitEmpty();
}

void FifoDisposeRequest::Describe(rec::Record<FifoDisposeRequest>& r) {
  r.Name("tax.FifoDisposeRequest");
  r.Field("Account", &FifoDisposeRequest::Account).Json("account");
  r.Field("Asset", &FifoDisposeRequest::Asset).Json("asset");
  r.Field("Ts", &FifoDisposeRequest::Ts).Json("ts");
  r.Field("Amount", &FifoDisposeRequest::Amount).Json("amount");
}

void FifoLotMatch::Describe(rec::Record<FifoLotMatch>& r) {
  r.Name("tax.FifoLotMatch");
  r.Field("LotID", &FifoLotMatch::LotID).Json("lot_id");
  r.Field("LotTs", &FifoLotMatch::LotTs).Json("lot_ts");
  r.Field("Amount", &FifoLotMatch::Amount).Json("amount");
  r.Field("CostBasis", &FifoLotMatch::CostBasis).Json("cost_basis");
  r.Field("Fee", &FifoLotMatch::Fee).Json("fee");
  r.Field("HoldingDays", &FifoLotMatch::HoldingDays).Json("holding_days");
}

void FifoDisposeResponse::Describe(rec::Record<FifoDisposeResponse>& r) {
  r.Name("tax.FifoDisposeResponse");
  r.Field("Result", &FifoDisposeResponse::Result).Json("result");
  r.Field("Matches", &FifoDisposeResponse::Matches).Json("matches").OmitEmpty();
  r.Field("MatchedAmount", &FifoDisposeResponse::MatchedAmount).Json("matched_amount");
  r.Field("UnmatchedAmount", &FifoDisposeResponse::UnmatchedAmount).Json("unmatched_amount");
  r.Field("Error", &FifoDisposeResponse::Error).Json("error").OmitEmpty();
}

void FifoMoveLotsRequest::Describe(rec::Record<FifoMoveLotsRequest>& r) {
  r.Name("tax.FifoMoveLotsRequest");
  r.Field("FromAccount", &FifoMoveLotsRequest::FromAccount).Json("from_account");
  r.Field("ToAccount", &FifoMoveLotsRequest::ToAccount).Json("to_account");
  r.Field("Asset", &FifoMoveLotsRequest::Asset).Json("asset");
  r.Field("Amount", &FifoMoveLotsRequest::Amount).Json("amount");
}

void FifoMoveLotsResponse::Describe(rec::Record<FifoMoveLotsResponse>& r) {
  r.Name("tax.FifoMoveLotsResponse");
  r.Field("Result", &FifoMoveLotsResponse::Result).Json("result");
  r.Field("MovedCount", &FifoMoveLotsResponse::MovedCount).Json("moved_count");
  r.Field("MovedAmount", &FifoMoveLotsResponse::MovedAmount).Json("moved_amount");
  r.Field("Shortfall", &FifoMoveLotsResponse::Shortfall).Json("shortfall");
  r.Field("Error", &FifoMoveLotsResponse::Error).Json("error").OmitEmpty();
}

void FifoGetBalanceRequest::Describe(rec::Record<FifoGetBalanceRequest>& r) {
  r.Name("tax.FifoGetBalanceRequest");
  r.Field("Account", &FifoGetBalanceRequest::Account).Json("account");
  r.Field("Asset", &FifoGetBalanceRequest::Asset).Json("asset");
}

void FifoGetBalanceResponse::Describe(rec::Record<FifoGetBalanceResponse>& r) {
  r.Name("tax.FifoGetBalanceResponse");
  r.Field("Result", &FifoGetBalanceResponse::Result).Json("result");
  r.Field("Balance", &FifoGetBalanceResponse::Balance).Json("balance");
  r.Field("Error", &FifoGetBalanceResponse::Error).Json("error").OmitEmpty();
}

void FifoStateRequest::Describe(rec::Record<FifoStateRequest>& r) {
  r.Name("tax.FifoStateRequest");
  r.Field("Key", &FifoStateRequest::Key).Json("key");
}

void FifoStateResponse::Describe(rec::Record<FifoStateResponse>& r) {
  r.Name("tax.FifoStateResponse");
  r.Field("Result", &FifoStateResponse::Result).Json("result");
  r.Field("Found", &FifoStateResponse::Found).Json("found");
  r.Field("Error", &FifoStateResponse::Error).Json("error").OmitEmpty();
}

void PluginGetRecordsRequest::Describe(rec::Record<PluginGetRecordsRequest>& r) {
  r.Name("tax.PluginGetRecordsRequest");
  r.Field("From", &PluginGetRecordsRequest::From).Json("from");
  r.Field("To", &PluginGetRecordsRequest::To).Json("to");
  r.Field("Page", &PluginGetRecordsRequest::Page).Json("page");
  r.Field("PageSize", &PluginGetRecordsRequest::PageSize).Json("page_size");
}

void PluginRecord::Describe(rec::Record<PluginRecord>& r) {
  r.Name("tax.PluginRecord");
  r.Field("ID", &PluginRecord::ID).Json("id");
  r.Field("UID", &PluginRecord::UID).Json("uid");
  r.Field("TxID", &PluginRecord::TxID).Json("tx_id");
  r.Field("Ts", &PluginRecord::Ts).Json("ts");
  r.Field("Account", &PluginRecord::Account).Json("account");
  r.Field("Comment", &PluginRecord::Comment).Json("comment");
  r.Field("RecordType", &PluginRecord::RecordType).Json("record_type");
  r.Field("Ticker", &PluginRecord::Ticker).Json("ticker");
  r.Field("Asset", &PluginRecord::Asset).Json("asset");
  r.Field("Quote", &PluginRecord::Quote).Json("quote");
  r.Field("Amount", &PluginRecord::Amount).Json("amount");
  r.Field("Action", &PluginRecord::Action).Json("action");
  r.Field("OrderType", &PluginRecord::OrderType).Json("order_type");
  r.Field("Price", &PluginRecord::Price).Json("price");
  r.Field("PriceC", &PluginRecord::PriceC).Json("price_c");
  r.Field("Value", &PluginRecord::Value).Json("value");
  r.Field("ValueC", &PluginRecord::ValueC).Json("value_c");
  r.Field("QuotePriceC", &PluginRecord::QuotePriceC).Json("quote_price_c");
  r.Field("Fee", &PluginRecord::Fee).Json("fee");
  r.Field("FeeCurrency", &PluginRecord::FeeCurrency).Json("fee_currency");
  r.Field("FeeC", &PluginRecord::FeeC).Json("fee_c");
  r.Field("FeePriceC", &PluginRecord::FeePriceC).Json("fee_price_c");
  r.Field("QuoteFeeAmount", &PluginRecord::QuoteFeeAmount).Json("quote_fee_amount");
  r.Field("QuoteFeeCurrency", &PluginRecord::QuoteFeeCurrency).Json("quote_fee_currency");
  r.Field("Source", &PluginRecord::Source).Json("source");
  r.Field("Destination", &PluginRecord::Destination).Json("destination");
  r.Field("TransferCategory", &PluginRecord::TransferCategory).Json("transfer_category");
  r.Field("IsMarginTrade", &PluginRecord::IsMarginTrade).Json("is_margin_trade");
  r.Field("IsDerivative", &PluginRecord::IsDerivative).Json("is_derivative");
  r.Field("IsPhysical", &PluginRecord::IsPhysical).Json("is_physical");
  r.Field("Status", &PluginRecord::Status).Json("status");
}

void PluginGetRecordsResponse::Describe(rec::Record<PluginGetRecordsResponse>& r) {
  r.Name("tax.PluginGetRecordsResponse");
  r.Field("Result", &PluginGetRecordsResponse::Result).Json("result");
  r.Field("Records", &PluginGetRecordsResponse::Records).Json("records").OmitEmpty();
  r.Field("TotalCount", &PluginGetRecordsResponse::TotalCount).Json("total_count");
  r.Field("Page", &PluginGetRecordsResponse::Page).Json("page");
  r.Field("PageSize", &PluginGetRecordsResponse::PageSize).Json("page_size");
  r.Field("TotalPages", &PluginGetRecordsResponse::TotalPages).Json("total_pages");
  r.Field("Error", &PluginGetRecordsResponse::Error).Json("error").OmitEmpty();
}

void PluginSettingsResponse::Describe(rec::Record<PluginSettingsResponse>& r) {
  r.Name("tax.PluginSettingsResponse");
  r.Field("Result", &PluginSettingsResponse::Result).Json("result");
  r.Field("CostBasisCurrency", &PluginSettingsResponse::CostBasisCurrency).Json("cost_basis_currency");
  r.Field("Timezone", &PluginSettingsResponse::Timezone).Json("timezone");
  r.Field("DateTimeFormat", &PluginSettingsResponse::DateTimeFormat).Json("date_time_format");
  r.Field("Error", &PluginSettingsResponse::Error).Json("error").OmitEmpty();
}

void PluginReportEntry::Describe(rec::Record<PluginReportEntry>& r) {
  r.Name("tax.PluginReportEntry");
  r.Field("TxID", &PluginReportEntry::TxID).Json("tx_id");
  r.Field("RecordType", &PluginReportEntry::RecordType).Json("record_type");
  r.Field("Ts", &PluginReportEntry::Ts).Json("ts");
  r.Field("Asset", &PluginReportEntry::Asset).Json("asset");
  r.Field("Amount", &PluginReportEntry::Amount).Json("amount");
  r.Field("PnL", &PluginReportEntry::PnL).Json("pnl");
  r.Field("HoldingPeriod", &PluginReportEntry::HoldingPeriod).Json("holding_period");
  r.Field("TaxCategory", &PluginReportEntry::TaxCategory).Json("tax_category");
  r.Field("TaxableAmount", &PluginReportEntry::TaxableAmount).Json("taxable_amount");
  r.Field("CostBasis", &PluginReportEntry::CostBasis).Json("cost_basis");
  r.Field("Proceeds", &PluginReportEntry::Proceeds).Json("proceeds");
  r.Field("Fees", &PluginReportEntry::Fees).Json("fees");
  r.Field("Details", &PluginReportEntry::Details).Json("details");
}

void PluginReportProgress::Describe(rec::Record<PluginReportProgress>& r) {
  r.Name("tax.PluginReportProgress");
  r.Field("Processed", &PluginReportProgress::Processed).Json("processed");
  r.Field("Total", &PluginReportProgress::Total).Json("total");
  r.Field("Phase", &PluginReportProgress::Phase).Json("phase");
  r.Field("Message", &PluginReportProgress::Message).Json("message");
}

void ReportSummaryRow::Describe(rec::Record<ReportSummaryRow>& r) {
  r.Name("tax.ReportSummaryRow");
  r.Field("Label", &ReportSummaryRow::Label).Json("label");
  r.Field("Value", &ReportSummaryRow::Value).Json("value");
  r.Field("Order", &ReportSummaryRow::Order).Json("order");
}

void PluginReportSummary::Describe(rec::Record<PluginReportSummary>& r) {
  r.Name("tax.PluginReportSummary");
  r.Field("Rows", &PluginReportSummary::Rows).Json("rows");
}

void ReportMonthlySummary::Describe(rec::Record<ReportMonthlySummary>& r) {
  r.Name("tax.ReportMonthlySummary");
  r.Field("Month", &ReportMonthlySummary::Month).Json("month");
  r.Field("Title", &ReportMonthlySummary::Title).Json("title");
  r.Field("Rows", &ReportMonthlySummary::Rows).Json("rows");
}

void PluginReportMonthlySummaries::Describe(rec::Record<PluginReportMonthlySummaries>& r) {
  r.Name("tax.PluginReportMonthlySummaries");
  r.Field("Summaries", &PluginReportMonthlySummaries::Summaries).Json("summaries");
}

void PluginSubmitResult::Describe(rec::Record<PluginSubmitResult>& r) {
  r.Name("tax.PluginSubmitResult");
  r.Field("Result", &PluginSubmitResult::Result).Json("result");
  r.Field("ID", &PluginSubmitResult::ID).Json("id").OmitEmpty();
  r.Field("Error", &PluginSubmitResult::Error).Json("error").OmitEmpty();
}

void PluginKVPutRequest::Describe(rec::Record<PluginKVPutRequest>& r) {
  r.Name("tax.PluginKVPutRequest");
  r.Field("Namespace", &PluginKVPutRequest::Namespace).Json("namespace");
  r.Field("Key", &PluginKVPutRequest::Key).Json("key");
  r.Field("Value", &PluginKVPutRequest::Value).Json("value");
  r.Field("Bytes", &PluginKVPutRequest::Bytes).NoJson();
}

global::Error PluginKVPutRequest::Check() {
  auto decoded = codec::Base64Decode(Value, codec::kStdEncoding);
  if (!decoded.ok()) return decoded.error();
  Bytes = std::move(decoded).value();
  return {};
}

void PluginKVGetRequest::Describe(rec::Record<PluginKVGetRequest>& r) {
  r.Name("tax.PluginKVGetRequest");
  r.Field("Namespace", &PluginKVGetRequest::Namespace).Json("namespace");
  r.Field("Key", &PluginKVGetRequest::Key).Json("key");
}

void PluginKVGetResponse::Describe(rec::Record<PluginKVGetResponse>& r) {
  r.Name("tax.PluginKVGetResponse");
  r.Field("Result", &PluginKVGetResponse::Result).Json("result");
  r.Field("Value", &PluginKVGetResponse::Value).Json("value").OmitEmpty();
  r.Field("Found", &PluginKVGetResponse::Found).Json("found");
  r.Field("Error", &PluginKVGetResponse::Error).Json("error").OmitEmpty();
}

void PluginKVListRequest::Describe(rec::Record<PluginKVListRequest>& r) {
  r.Name("tax.PluginKVListRequest");
  r.Field("Namespace", &PluginKVListRequest::Namespace).Json("namespace");
  r.Field("Prefix", &PluginKVListRequest::Prefix).Json("prefix");
}

void PluginKVListResponse::Describe(rec::Record<PluginKVListResponse>& r) {
  r.Name("tax.PluginKVListResponse");
  r.Field("Result", &PluginKVListResponse::Result).Json("result");
  r.Field("Keys", &PluginKVListResponse::Keys).Json("keys").OmitEmpty();
  r.Field("Error", &PluginKVListResponse::Error).Json("error").OmitEmpty();
}

void PluginTrade::Describe(rec::Record<PluginTrade>& r) {
  r.Name("tax.PluginTrade");
  r.Field("TxID", &PluginTrade::TxID).Json("tx_id");
  r.Field("Ts", &PluginTrade::Ts).Json("ts");
  r.Field("Account", &PluginTrade::Account).Json("account");
  r.Field("Comment", &PluginTrade::Comment).Json("comment");
  r.Field("Ticker", &PluginTrade::Ticker).Json("ticker");
  r.Field("Quote", &PluginTrade::Quote).Json("quote");
  r.Field("QuoteAddress", &PluginTrade::QuoteAddress).Json("quote_address");
  r.Field("Asset", &PluginTrade::Asset).Json("asset");
  r.Field("AssetAddress", &PluginTrade::AssetAddress).Json("asset_address");
  r.Field("Price", &PluginTrade::Price).Json("price");
  r.Field("PriceC", &PluginTrade::PriceC).Json("price_c");
  r.Field("PriceConvertedBy", &PluginTrade::PriceConvertedBy).Json("price_converted_by");
  r.Field("QuotePriceC", &PluginTrade::QuotePriceC).Json("quote_price_c");
  r.Field("QuotePriceConvertedBy", &PluginTrade::QuotePriceConvertedBy).Json("quote_price_converted_by");
  r.Field("Amount", &PluginTrade::Amount).Json("amount");
  r.Field("Value", &PluginTrade::Value).Json("value");
  r.Field("ValueC", &PluginTrade::ValueC).Json("value_c");
  r.Field("Action", &PluginTrade::Action).Json("action");
  r.Field("OrderType", &PluginTrade::OrderType).Json("order_type");
  r.Field("OrderID", &PluginTrade::OrderID).Json("order_id");
  r.Field("FeeAmount", &PluginTrade::FeeAmount).Json("fee_amount");
  r.Field("FeeCurrency", &PluginTrade::FeeCurrency).Json("fee_currency");
  r.Field("FeeCurrencyAddress", &PluginTrade::FeeCurrencyAddress).Json("fee_currency_address");
  r.Field("FeeAmountC", &PluginTrade::FeeAmountC).Json("fee_amount_c");
  r.Field("FeePriceC", &PluginTrade::FeePriceC).Json("fee_price_c");
  r.Field("FeeConvertedBy", &PluginTrade::FeeConvertedBy).Json("fee_converted_by");
  r.Field("FeeDecimals", &PluginTrade::FeeDecimals).Json("fee_decimals");
  r.Field("AssetDecimals", &PluginTrade::AssetDecimals).Json("asset_decimals");
  r.Field("QuoteDecimals", &PluginTrade::QuoteDecimals).Json("quote_decimals");
  r.Field("IsMarginTrade", &PluginTrade::IsMarginTrade).Json("is_margin_trade");
  r.Field("IsDerivative", &PluginTrade::IsDerivative).Json("is_derivative");
  r.Field("IsPhysical", &PluginTrade::IsPhysical).Json("is_physical");
}

void PluginTransfer::Describe(rec::Record<PluginTransfer>& r) {
  r.Name("tax.PluginTransfer");
  r.Field("TxID", &PluginTransfer::TxID).Json("tx_id");
  r.Field("Ts", &PluginTransfer::Ts).Json("ts");
  r.Field("Account", &PluginTransfer::Account).Json("account");
  r.Field("Source", &PluginTransfer::Source).Json("source");
  r.Field("Destination", &PluginTransfer::Destination).Json("destination");
  r.Field("Comment", &PluginTransfer::Comment).Json("comment");
  r.Field("Asset", &PluginTransfer::Asset).Json("asset");
  r.Field("AssetAddress", &PluginTransfer::AssetAddress).Json("asset_address");
  r.Field("AssetDecimals", &PluginTransfer::AssetDecimals).Json("asset_decimals");
  r.Field("Amount", &PluginTransfer::Amount).Json("amount");
  r.Field("Action", &PluginTransfer::Action).Json("action");
  r.Field("Fee", &PluginTransfer::Fee).Json("fee");
  r.Field("FeeDecimals", &PluginTransfer::FeeDecimals).Json("fee_decimals");
  r.Field("FeeCurrency", &PluginTransfer::FeeCurrency).Json("fee_currency");
  r.Field("FeeCurrencyAddress", &PluginTransfer::FeeCurrencyAddress).Json("fee_currency_address");
  r.Field("FeeC", &PluginTransfer::FeeC).Json("fee_c");
  r.Field("FeeConvertedBy", &PluginTransfer::FeeConvertedBy).Json("fee_converted_by");
  r.Field("FeePriceC", &PluginTransfer::FeePriceC).Json("fee_price_c");
  r.Field("TransferCategory", &PluginTransfer::TransferCategory).Json("transfer_category");
}

global::Result<types::SqlDecimal> ParseDecimal(std::string_view text) {
  // SqlDecimal's parser caps the exponent, so "1e999999999" is refused
  // before any digit string is built for it.
  auto d = types::SqlDecimal::Parse(text);
  if (!d.ok()) return global::Errorf("can't convert %s to decimal", text);
  return d;
}

std::string FormatDecimal(const types::SqlDecimal& d) { return d.String(); }

std::string FormatTime(const global::Time& t) { return t.Format("2006-01-02T15:04:05Z07:00"); }

}  // namespace plugin_common::tax
