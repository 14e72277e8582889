#include "apps/taxes/types/records.hpp"

#include <set>

#include "enc/enc.hpp"
#include "global/json.hpp"

namespace taxes::types {
namespace {

std::set<std::string> Selected(const std::vector<ConfigField>& fields, bool ConfigField::*flag) {
  std::set<std::string> out;
  for (const ConfigField& f : fields) {
    if (f.*flag) out.insert(f.Name);
    else out.erase(f.Name);
  }
  return out;
}

// Fills the times and the status a stored record always has.
template <class T>
void Stamp(T& r) {
  if (r.Status.empty()) r.Status = std::string(kStatusManual);
  const global::Time now = global::Time::Now();
  r.Created = now;
  r.Updated = now;
}

}  // namespace

void RouteHop::Describe(rec::Record<RouteHop>& r) {
  r.Name("types.RouteHop");
  r.Field("RouteID", &RouteHop::RouteID).Json("routeId");
  r.Field("ConnectionID", &RouteHop::ConnectionID).Json("connectionId");
  r.Field("Pair", &RouteHop::Pair).Json("pair");
  r.Field("Address", &RouteHop::Address).Json("address").OmitEmpty();
  r.Field("FromCurrency", &RouteHop::FromCurrency).Json("fromCurrency");
  r.Field("ToCurrency", &RouteHop::ToCurrency).Json("toCurrency");
  r.Field("Invert", &RouteHop::Invert).Json("invert");
}

void Cost::Describe(rec::Record<Cost>& r) {
  r.Name("types.Cost");
  r.Field("Name", &Cost::Name).Json("name");
  r.Field("Currency", &Cost::Currency).Json("currency");
  r.Field("CurrencyAddress", &Cost::CurrencyAddress).Json("currencyAddress");
  r.Field("Amount", &Cost::Amount).Json("amount");
  r.Field("AmountC", &Cost::AmountC).Json("amountC").Column("amount_c");
  r.Field("Price", &Cost::Price).Json("price");
  r.Field("PriceC", &Cost::PriceC).Json("priceC").Column("price_c");
  r.Field("Decimals", &Cost::Decimals).Json("decimals");
  r.Field("ConvertedBy", &Cost::ConvertedBy).Json("convertedBy");
  r.Field("Route", &Cost::Route).Json("route");
}

void Settlement::Describe(rec::Record<Settlement>& r) {
  r.Name("types.Settlement");
  r.Field("Currency", &Settlement::Currency).Json("currency");
  r.Field("PriceC", &Settlement::PriceC).Json("priceC").Column("price_c");
  r.Field("Decimals", &Settlement::Decimals).Json("decimals");
  r.Field("PriceConvertedBy", &Settlement::PriceConvertedBy).Json("priceConvertedBy");
  r.Field("Route", &Settlement::Route).Json("route");
}

void Props::Describe(rec::Record<Props>& r) {
  r.Name("types.Props");
  r.Field("IsMarginTrade", &Props::IsMarginTrade).Json("isMarginTrade");
  r.Field("IsDerivative", &Props::IsDerivative).Json("isDerivative");
  r.Field("IsPhysical", &Props::IsPhysical).Json("isPhysical");
}

void PriceOverride::Describe(rec::Record<PriceOverride>& r) {
  r.Name("types.PriceOverride");
  r.Field("Enabled", &PriceOverride::Enabled).Json("enabled");
  r.Field("PriceC", &PriceOverride::PriceC).Json("priceC").Column("price_c");
  r.Field("FeeC", &PriceOverride::FeeC).Json("feeC").Column("fee_c");
}

void Trade::Describe(rec::Record<Trade>& r) {
  r.Name("types.Trade").Table("taxes_trade");
  r.Field("ID", &Trade::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &Trade::UserID).Json("userId").NotNull().Index();
  r.Field("TxID", &Trade::TxID).Json("txId").Index();
  r.Field("Ts", &Trade::Ts).Json("ts").NotNull().Index();
  r.Field("Account", &Trade::Account).Json("account").Index();
  r.Field("Comment", &Trade::Comment).Json("comment");
  r.Field("Ticker", &Trade::Ticker).Json("ticker").Index();
  r.Field("Quote", &Trade::Quote).Json("quote");
  r.Field("QuoteAddress", &Trade::QuoteAddress).Json("quoteAddress");
  r.Field("Asset", &Trade::Asset).Json("asset").Index();
  r.Field("AssetAddress", &Trade::AssetAddress).Json("assetAddress");
  r.Field("Price", &Trade::Price).Json("price");
  r.Field("PriceC", &Trade::PriceC).Json("priceC").Column("price_c");
  r.Field("PriceConvertedBy", &Trade::PriceConvertedBy).Json("priceConvertedBy");
  r.Field("PriceRoute", &Trade::PriceRoute).Json("priceRoute");
  r.Field("QuotePriceC", &Trade::QuotePriceC).Json("quotePriceC").Column("quote_price_c");
  r.Field("QuotePriceConvertedBy", &Trade::QuotePriceConvertedBy).Json("quotePriceConvertedBy");
  r.Field("QuotePriceRoute", &Trade::QuotePriceRoute).Json("quotePriceRoute");
  r.Field("Amount", &Trade::Amount).Json("amount");
  r.Field("Value", &Trade::Value).Json("value");
  r.Field("ValueC", &Trade::ValueC).Json("valueC").Column("value_c");
  r.Field("Action", &Trade::Action).Json("action").Index();
  r.Field("OrderType", &Trade::OrderType).Json("orderType");
  r.Field("OrderID", &Trade::OrderID).Json("orderId");
  r.Field("Fee", &Trade::Fee).Json("fee").EmbeddedColumns("fee_");
  r.Field("QuoteFee", &Trade::QuoteFee).Json("quoteFee").EmbeddedColumns("quote_fee_");
  r.Field("AssetDecimals", &Trade::AssetDecimals).Json("assetDecimals");
  r.Field("QuoteDecimals", &Trade::QuoteDecimals).Json("quoteDecimals");
  r.Field("Settlement", &Trade::Settlement).Json("settlement").EmbeddedColumns("settlement_");
  r.Field("Props", &Trade::Props).Json("props").EmbeddedColumns("props_");
  r.Field("Plugin", &Trade::Plugin).Json("plugin").Index();
  r.Field("Marked", &Trade::Marked).Json("marked").Default("false");
  r.Field("MarkedColor", &Trade::MarkedColor).Json("markedColor").Default("''");
  r.Field("Status", &Trade::Status).Json("status").Default("'manual'").Index();
  r.Field("ConversionError", &Trade::ConversionError).Json("conversionError").OmitEmpty();
  r.Field("ImportedAt", &Trade::ImportedAt).Json("importedAt").OmitEmpty().Index();
  r.Field("Created", &Trade::Created).Json("created");
  r.Field("Updated", &Trade::Updated).Json("updated");
}

void Transfer::Describe(rec::Record<Transfer>& r) {
  r.Name("types.Transfer").Table("taxes_transfer");
  r.Field("ID", &Transfer::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &Transfer::UserID).Json("userId").NotNull().Index();
  r.Field("TxID", &Transfer::TxID).Json("txId").Index();
  r.Field("Ts", &Transfer::Ts).Json("ts").NotNull().Index();
  r.Field("Account", &Transfer::Account).Json("account").Index();
  r.Field("Source", &Transfer::Source).Json("source");
  r.Field("Destination", &Transfer::Destination).Json("destination");
  r.Field("Comment", &Transfer::Comment).Json("comment");
  r.Field("Asset", &Transfer::Asset).Json("asset").Index();
  r.Field("AssetAddress", &Transfer::AssetAddress).Json("assetAddress");
  r.Field("AssetDecimals", &Transfer::AssetDecimals).Json("assetDecimals");
  r.Field("Amount", &Transfer::Amount).Json("amount");
  r.Field("Action", &Transfer::Action).Json("action").Index();
  r.Field("PriceC", &Transfer::PriceC).Json("priceC").Column("price_c");
  r.Field("PriceConvertedBy", &Transfer::PriceConvertedBy).Json("priceConvertedBy");
  r.Field("PriceRoute", &Transfer::PriceRoute).Json("priceRoute");
  r.Field("ValueC", &Transfer::ValueC).Json("valueC").Column("value_c");
  r.Field("Fee", &Transfer::Fee).Json("fee");
  r.Field("FeeDecimals", &Transfer::FeeDecimals).Json("feeDecimals");
  r.Field("FeeC", &Transfer::FeeC).Json("feeC").Column("fee_c");
  r.Field("FeeConvertedBy", &Transfer::FeeConvertedBy).Json("feeConvertedBy");
  r.Field("FeeCurrency", &Transfer::FeeCurrency).Json("feeCurrency");
  r.Field("FeeCurrencyAddress", &Transfer::FeeCurrencyAddress).Json("feeCurrencyAddress");
  r.Field("FeePriceC", &Transfer::FeePriceC).Json("feePriceC").Column("fee_price_c");
  r.Field("FeeRoute", &Transfer::FeeRoute).Json("feeRoute");
  r.Field("TransferCategory", &Transfer::TransferCategory).Json("transferCategory").Default("''").Index();
  r.Field("Override", &Transfer::Override).Json("override").EmbeddedColumns("override_");
  r.Field("Plugin", &Transfer::Plugin).Json("plugin").Index();
  r.Field("Marked", &Transfer::Marked).Json("marked").Default("false");
  r.Field("MarkedColor", &Transfer::MarkedColor).Json("markedColor").Default("''");
  r.Field("Status", &Transfer::Status).Json("status").Default("'manual'").Index();
  r.Field("ConversionError", &Transfer::ConversionError).Json("conversionError").OmitEmpty();
  r.Field("ImportedAt", &Transfer::ImportedAt).Json("importedAt").OmitEmpty().Index();
  r.Field("Created", &Transfer::Created).Json("created");
  r.Field("Updated", &Transfer::Updated).Json("updated");
}

void HistoryRecord::Describe(rec::Record<HistoryRecord>& r) {
  r.Name("types.HistoryRecord").Table("taxes_history");
  r.Field("ID", &HistoryRecord::ID).Json("id").PrimaryKey();
  r.Field("UserID", &HistoryRecord::UserID).Json("userId");
  r.Field("TxID", &HistoryRecord::TxID).Json("txId");
  r.Field("Ts", &HistoryRecord::Ts).Json("ts");
  r.Field("Account", &HistoryRecord::Account).Json("account");
  r.Field("Comment", &HistoryRecord::Comment).Json("comment");
  r.Field("RecordType", &HistoryRecord::RecordType).Json("recordType");
  r.Field("UID", &HistoryRecord::UID).Json("uid").Column("uid");
  r.Field("Ticker", &HistoryRecord::Ticker).Json("ticker");
  r.Field("Asset", &HistoryRecord::Asset).Json("asset");
  r.Field("Quote", &HistoryRecord::Quote).Json("quote");
  r.Field("AssetAddress", &HistoryRecord::AssetAddress).Json("assetAddress");
  r.Field("QuoteAddress", &HistoryRecord::QuoteAddress).Json("quoteAddress");
  r.Field("FeeCurrencyAddress", &HistoryRecord::FeeCurrencyAddress).Json("feeCurrencyAddress");
  r.Field("Amount", &HistoryRecord::Amount).Json("amount");
  r.Field("Action", &HistoryRecord::Action).Json("action");
  r.Field("OrderType", &HistoryRecord::OrderType).Json("orderType");
  r.Field("Price", &HistoryRecord::Price).Json("price");
  r.Field("PriceC", &HistoryRecord::PriceC).Json("priceC").Column("price_c");
  r.Field("Value", &HistoryRecord::Value).Json("value");
  r.Field("ValueC", &HistoryRecord::ValueC).Json("valueC").Column("value_c");
  r.Field("Fee", &HistoryRecord::Fee).Json("fee");
  r.Field("FeeCurrency", &HistoryRecord::FeeCurrency).Json("feeCurrency");
  r.Field("Source", &HistoryRecord::Source).Json("source");
  r.Field("Destination", &HistoryRecord::Destination).Json("destination");
  r.Field("TransferCategory", &HistoryRecord::TransferCategory).Json("transferCategory");
  r.Field("QuoteFeeAmount", &HistoryRecord::QuoteFeeAmount).Json("quoteFeeAmount");
  r.Field("QuoteFeeCurrency", &HistoryRecord::QuoteFeeCurrency).Json("quoteFeeCurrency");
  r.Field("SettlementCurrency", &HistoryRecord::SettlementCurrency).Json("settlementCurrency");
  r.Field("SettlementPriceC", &HistoryRecord::SettlementPriceC).Json("settlementPriceC").Column("settlement_price_c");
  r.Field("IsMarginTrade", &HistoryRecord::IsMarginTrade).Json("isMarginTrade");
  r.Field("IsDerivative", &HistoryRecord::IsDerivative).Json("isDerivative");
  r.Field("IsPhysical", &HistoryRecord::IsPhysical).Json("isPhysical");
  r.Field("FeeC", &HistoryRecord::FeeC).Json("feeC").Column("fee_c");
  r.Field("FeePriceC", &HistoryRecord::FeePriceC).Json("feePriceC").Column("fee_price_c");
  r.Field("OverrideEnabled", &HistoryRecord::OverrideEnabled).Json("overrideEnabled");
  r.Field("Marked", &HistoryRecord::Marked).Json("marked");
  r.Field("MarkedColor", &HistoryRecord::MarkedColor).Json("markedColor");
  r.Field("Status", &HistoryRecord::Status).Json("status");
  r.Field("ConversionError", &HistoryRecord::ConversionError).Json("conversionError").OmitEmpty();
  r.Field("Route", &HistoryRecord::Route).Json("route");
  r.Field("ImportedAt", &HistoryRecord::ImportedAt).Json("importedAt").OmitEmpty();
  r.Field("Created", &HistoryRecord::Created).Json("created");
  r.Field("Updated", &HistoryRecord::Updated).Json("updated");
}

void ConnectionRef::Describe(rec::Record<ConnectionRef>& r) {
  r.Name("types.ConnectionRef");
  r.Field("ID", &ConnectionRef::ID).Json("id");
  r.Field("Label", &ConnectionRef::Label).Json("label");
  r.Field("Service", &ConnectionRef::Service).Json("service");
}

void PluginRef::Describe(rec::Record<PluginRef>& r) {
  r.Name("types.PluginRef");
  r.Field("ID", &PluginRef::ID).Json("id");
  r.Field("Name", &PluginRef::Name).Json("name");
}

void ImportConfig::Describe(rec::Record<ImportConfig>& r) {
  r.Name("types.ImportConfig").Table("taxes_import_config");
  r.Field("ID", &ImportConfig::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &ImportConfig::UserID).Json("userId").NotNull().Index();
  r.Field("ConnectionID", &ImportConfig::ConnectionID).Json("connectionId");
  r.Field("PluginID", &ImportConfig::PluginID).Json("pluginId");
  r.Field("Configuration", &ImportConfig::Configuration).Json("configuration").JsonColumn();
  r.Field("Account", &ImportConfig::Account).Json("account");
  r.Field("AccountType", &ImportConfig::AccountType).Json("accountType").Default("''");
  r.Field("Address", &ImportConfig::Address).Json("address").Default("''");
  r.Field("LastFetchedTs", &ImportConfig::LastFetchedTs).Json("lastFetchedTs").Default("0");
  r.Field("Enabled", &ImportConfig::Enabled).Json("enabled").Default("true");
  r.Field("IntervalDays", &ImportConfig::IntervalDays).Json("intervalDays").Default("0");
  r.Field("Created", &ImportConfig::Created).Json("created");
  r.Field("Updated", &ImportConfig::Updated).Json("updated");
  r.Field("Connection", &ImportConfig::Connection).Json("connection").OmitEmpty().NoColumn();
  r.Field("Plugin", &ImportConfig::Plugin).Json("plugin").OmitEmpty().NoColumn();
}

global::Error ImportConfig::EncryptConfiguration() {
  const auto names = Selected(config_fields, &ConfigField::Encrypt);
  if (names.empty()) return {};
  auto enc = enc::ForUser(UserID);
  for (auto& [key, value] : Configuration) {
    if (value.empty() || names.count(key) == 0) continue;
    auto sealed = enc->Encrypt(value);
    if (!sealed.ok()) return sealed.error();
    value = std::move(sealed).value();
  }
  return {};
}

global::Error ImportConfig::DecryptConfiguration() {
  const auto names = Selected(config_fields, &ConfigField::Encrypt);
  if (names.empty()) return {};
  auto enc = enc::ForUser(UserID);
  for (auto& [key, value] : Configuration) {
    if (value.empty() || names.count(key) == 0) continue;
    auto opened = enc->Decrypt(value);
    if (!opened.ok()) return opened.error();
    value = std::move(opened).value();
  }
  return {};
}

std::string ImportConfig::MarshalJSON() const {
  ImportConfig shown = *this;
  for (const ConfigField& f : config_fields) {
    auto it = shown.Configuration.find(f.Name);
    if (it == shown.Configuration.end()) continue;
    it->second = f.Mask ? std::string(kMaskedValue) : Configuration.at(f.Name);
  }
  return rec::ToJSON(shown);
}

void CsvColumnMapping::Describe(rec::Record<CsvColumnMapping>& r) {
  r.Name("types.CsvColumnMapping");
  r.Field("CsvColumn", &CsvColumnMapping::CsvColumn).Json("csvColumn");
  r.Field("TargetField", &CsvColumnMapping::TargetField).Json("targetField");
  r.Field("Script", &CsvColumnMapping::Script).Json("script").OmitEmpty();
}

void CsvImportProfile::Describe(rec::Record<CsvImportProfile>& r) {
  r.Name("types.CsvImportProfile").Table("taxes_csv_import_profile");
  r.Field("ID", &CsvImportProfile::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &CsvImportProfile::UserID).Json("userId").NotNull().Index();
  r.Field("Name", &CsvImportProfile::Name).Json("name");
  r.Field("RecordType", &CsvImportProfile::RecordType).Json("recordType");
  r.Field("Delimiter", &CsvImportProfile::Delimiter).Json("delimiter");
  r.Field("HasHeader", &CsvImportProfile::HasHeader).Json("hasHeader");
  r.Field("Mappings", &CsvImportProfile::Mappings).Json("mappings");
  r.Field("CreatedAt", &CsvImportProfile::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &CsvImportProfile::UpdatedAt).Json("updatedAt");
}

void Note::Describe(rec::Record<Note>& r) {
  r.Name("types.Note").Table("taxes_notes");
  r.Field("ID", &Note::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &Note::UserID).Json("userId").NotNull().Index();
  r.Field("Title", &Note::Title).Json("title");
  r.Field("Description", &Note::Description).Json("description");
  r.Field("CreatedAt", &Note::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &Note::UpdatedAt).Json("updatedAt");
}

void PriceRoute::Describe(rec::Record<PriceRoute>& r) {
  r.Name("types.PriceRoute").Table("taxes_price_route");
  r.Field("ID", &PriceRoute::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &PriceRoute::UserID).Json("userId").NotNull().Index();
  r.Field("FromCurrency", &PriceRoute::FromCurrency).Json("fromCurrency").NotNull();
  r.Field("ToCurrency", &PriceRoute::ToCurrency).Json("toCurrency").NotNull();
  r.Field("ConnectionID", &PriceRoute::ConnectionID).Json("connectionId").NotNull();
  r.Field("Pair", &PriceRoute::Pair).Json("pair").NotNull();
  r.Field("Address", &PriceRoute::Address).Json("address");
  r.Field("SortOrder", &PriceRoute::SortOrder).Json("sortOrder").NotNull().Default("0");
  r.Field("Created", &PriceRoute::Created).Json("created");
  r.Field("Updated", &PriceRoute::Updated).Json("updated");
}

void ResolvedPath::Describe(rec::Record<ResolvedPath>& r) {
  r.Name("types.ResolvedPath");
  r.Field("Hops", &ResolvedPath::Hops).Json("hops");
  r.Field("Found", &ResolvedPath::Found).Json("found");
}

void PricePoint::Describe(rec::Record<PricePoint>& r) {
  r.Name("types.PricePoint").Table("taxes_price_point");
  r.Field("ID", &PricePoint::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("ConnectionID", &PricePoint::ConnectionID).Json("connectionId").NotNull().UniqueIndex("idx_price_lookup");
  r.Field("Pair", &PricePoint::Pair).Json("pair").NotNull().UniqueIndex("idx_price_lookup");
  r.Field("TsMinute", &PricePoint::TsMinute).Json("tsMinute").NotNull().UniqueIndex("idx_price_lookup");
  r.Field("Open", &PricePoint::Open).Json("open");
  r.Field("Close", &PricePoint::Close).Json("close");
}

void MissingCurrency::Describe(rec::Record<MissingCurrency>& r) {
  r.Name("types.MissingCurrency");
  r.Field("Symbol", &MissingCurrency::Symbol).Json("symbol");
  r.Field("Address", &MissingCurrency::Address).Json("address");
}

void ReportRun::Describe(rec::Record<ReportRun>& r) {
  r.Name("types.ReportRun").Table("taxes_report_run");
  r.Field("ID", &ReportRun::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &ReportRun::UserID).Json("userId").Index().NotNull();
  r.Field("PluginID", &ReportRun::PluginID).Json("pluginId").Index().NotNull();
  r.Field("FromDate", &ReportRun::FromDate).Json("fromDate").NotNull();
  r.Field("ToDate", &ReportRun::ToDate).Json("toDate").NotNull();
  r.Field("Currency", &ReportRun::Currency).Json("currency");
  r.Field("Status", &ReportRun::Status).Json("status").Index().Default("'pending'");
  r.Field("ErrorMessage", &ReportRun::ErrorMessage).Json("errorMessage").OmitEmpty();
  r.Field("RecordCount", &ReportRun::RecordCount).Json("recordCount").Default("0");
  r.Field("Summary", &ReportRun::Summary).Json("summary").OmitEmpty().Type("text");
  r.Field("MonthlySummary", &ReportRun::MonthlySummary).Json("monthlySummary").OmitEmpty().Type("text");
  r.Field("Warnings", &ReportRun::Warnings).Json("warnings").OmitEmpty().Type("text");
  r.Field("Created", &ReportRun::Created).Json("created");
  r.Field("Updated", &ReportRun::Updated).Json("updated");
}

void ReportEntry::Describe(rec::Record<ReportEntry>& r) {
  r.Name("types.ReportEntry").Table("taxes_report_entry");
  r.Field("ID", &ReportEntry::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &ReportEntry::UserID).Json("userId").Index().NotNull();
  r.Field("ReportRunID", &ReportEntry::ReportRunID).Json("reportRunId").Index().NotNull();
  r.Field("TxID", &ReportEntry::TxID).Json("txId").Index();
  r.Field("RecordType", &ReportEntry::RecordType).Json("recordType");
  r.Field("Ts", &ReportEntry::Ts).Json("ts").Index();
  r.Field("Asset", &ReportEntry::Asset).Json("asset").Index();
  r.Field("Amount", &ReportEntry::Amount).Json("amount");
  // The column is "pn_l": the snake case of the field name, which the
  // entries' sort expressions name.
  r.Field("PnL", &ReportEntry::PnL).Json("pnl").Column("pn_l");
  r.Field("HoldingPeriod", &ReportEntry::HoldingPeriod).Json("holdingPeriod");
  r.Field("TaxCategory", &ReportEntry::TaxCategory).Json("taxCategory").Index();
  r.Field("TaxableAmount", &ReportEntry::TaxableAmount).Json("taxableAmount");
  r.Field("CostBasis", &ReportEntry::CostBasis).Json("costBasis");
  r.Field("Proceeds", &ReportEntry::Proceeds).Json("proceeds");
  r.Field("Fees", &ReportEntry::Fees).Json("fees");
  r.Field("Details", &ReportEntry::Details).Json("details").Type("text");
  r.Field("Created", &ReportEntry::Created).Json("created");
}

global::Error InsertTrade(const db::DB& h, Trade& t) {
  Stamp(t);
  return h.Insert(t);
}

global::Error InsertTransfer(const db::DB& h, Transfer& t) {
  Stamp(t);
  return h.Insert(t);
}

global::Error InsertImportConfig(const db::DB& h, ImportConfig& c) {
  if (auto err = c.EncryptConfiguration()) return err;
  const global::Time now = global::Time::Now();
  c.Created = now;
  c.Updated = now;
  return h.Insert(c);
}

global::Result<std::int64_t> UpdateImportConfig(const db::DB& h, ImportConfig& c) {
  if (auto err = c.EncryptConfiguration()) return err;
  c.Updated = global::Time::Now();
  return h.Update(c);
}

}  // namespace taxes::types
