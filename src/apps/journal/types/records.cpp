#include "apps/journal/types/records.hpp"

namespace journal::types {

void Execution::Describe(rec::Record<Execution>& r) {
  r.Name("types.Execution").Table("journal_execution");
  r.Field("ID", &Execution::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &Execution::UserID).Json("userId").NotNull().Index();
  r.Field("TxID", &Execution::TxID).Json("txId").Index();
  r.Field("OrderID", &Execution::OrderID).Json("orderId").Index();
  r.Field("AccountLabel", &Execution::AccountLabel).Json("accountLabel").Index();
  r.Field("Symbol", &Execution::Symbol).Json("symbol").Index();
  r.Field("SymbolKey", &Execution::SymbolKey).Json("symbolKey").Index();
  r.Field("Base", &Execution::Base).Json("base");
  r.Field("Quote", &Execution::Quote).Json("quote");
  r.Field("AssetType", &Execution::AssetType).Json("assetType").Index();
  r.Field("AssetAddress", &Execution::AssetAddress).Json("assetAddress").Index();
  r.Field("Side", &Execution::Side).Json("side");
  r.Field("Price", &Execution::Price).Json("price");
  r.Field("Amount", &Execution::Amount).Json("amount");
  r.Field("Fee", &Execution::Fee).Json("fee");
  r.Field("FeeCurrency", &Execution::FeeCurrency).Json("feeCurrency");
  r.Field("OrderType", &Execution::OrderType).Json("orderType");
  r.Field("IsDerivative", &Execution::IsDerivative).Json("isDerivative").Default("false");
  r.Field("ContractSize", &Execution::ContractSize).Json("contractSize");
  r.Field("ExecutedAt", &Execution::ExecutedAt).Json("executedAt").NotNull().Index();
  r.Field("ImportedAt", &Execution::ImportedAt).Json("importedAt");
  r.Field("PositionID", &Execution::PositionID).Json("positionId").Index();
  r.Field("Manual", &Execution::Manual).Json("manual").Default("false").Index();
  r.Field("SourceConnectionID", &Execution::SourceConnectionID).Json("sourceConnectionId").Index();
}

void Position::Describe(rec::Record<Position>& r) {
  r.Name("types.Position").Table("journal_position");
  r.Field("ID", &Position::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &Position::UserID).Json("userId").NotNull().Index();
  r.Field("AccountLabel", &Position::AccountLabel).Json("accountLabel").Index();
  r.Field("Symbol", &Position::Symbol).Json("symbol").Index();
  r.Field("SymbolKey", &Position::SymbolKey).Json("symbolKey").Index();
  r.Field("Base", &Position::Base).Json("base");
  r.Field("Quote", &Position::Quote).Json("quote");
  r.Field("AssetType", &Position::AssetType).Json("assetType").Index();
  r.Field("AssetAddress", &Position::AssetAddress).Json("assetAddress").Index();
  r.Field("Direction", &Position::Direction).Json("direction").Index();
  r.Field("OpenedAt", &Position::OpenedAt).Json("openedAt").NotNull().Index();
  r.Field("ClosedAt", &Position::ClosedAt).Json("closedAt").OmitEmpty().Index();
  r.Field("Status", &Position::Status).Json("status").Default("'open'").Index();
  r.Field("ExcludedFromStats", &Position::ExcludedFromStats).Json("excludedFromStats").Default("false").Index();
  r.Field("ExclusionReason", &Position::ExclusionReason).Json("exclusionReason").OmitEmpty();
  r.Field("QtyTotal", &Position::QtyTotal).Json("qtyTotal");
  r.Field("AvgEntry", &Position::AvgEntry).Json("avgEntry");
  r.Field("AvgExit", &Position::AvgExit).Json("avgExit");
  r.Field("RealizedPnLQuote", &Position::RealizedPnLQuote).Json("realizedPnLQuote").Column("realized_pnl_quote");
  r.Field("RealizedPnLBase", &Position::RealizedPnLBase).Json("realizedPnLBase").Column("realized_pnl_base");
  r.Field("FeesTotalQuote", &Position::FeesTotalQuote).Json("feesTotalQuote");
  r.Field("RMultiple", &Position::RMultiple).Json("rMultiple").Column("r_multiple");
  r.Field("PlannedSL", &Position::PlannedSL).Json("plannedSL").Column("planned_sl");
  r.Field("PlannedTP", &Position::PlannedTP).Json("plannedTP").Column("planned_tp");
  r.Field("StrategyID", &Position::StrategyID).Json("strategyId").Index();
  r.Field("StrategyVersionID", &Position::StrategyVersionID).Json("strategyVersionId").Index();
  r.Field("SetupPatternID", &Position::SetupPatternID).Json("setupPatternId").Index();
  r.Field("SetupID", &Position::SetupID).Json("setupId").Index();
  r.Field("TradeIdeaID", &Position::TradeIdeaID).Json("tradeIdeaId").Index();
  r.Field("ExecutionVariableValues", &Position::ExecutionVariableValues).Json("executionVariableValues");
  r.Field("Notes", &Position::Notes).Json("notes");
  r.Field("Reviewed", &Position::Reviewed).Json("reviewed").Default("false").Index();
  r.Field("Marked", &Position::Marked).Json("marked").Default("false").Index();
  r.Field("MarkedColor", &Position::MarkedColor).Json("markedColor").Default("''");
  r.Field("Manual", &Position::Manual).Json("manual").Default("false").Index();
  r.Field("AggregationKey", &Position::AggregationKey).Json("aggregationKey").Index();
  r.Field("Created", &Position::Created).Json("created");
  r.Field("Updated", &Position::Updated).Json("updated");
}

void PositionTag::Describe(rec::Record<PositionTag>& r) {
  r.Name("types.PositionTag").Table("journal_position_tag");
  r.Field("PositionID", &PositionTag::PositionID).Json("positionId").PrimaryKey();
  r.Field("TagID", &PositionTag::TagID).Json("tagId").PrimaryKey();
}

void Tag::Describe(rec::Record<Tag>& r) {
  r.Name("types.Tag").Table("journal_tag");
  r.Field("ID", &Tag::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &Tag::UserID).Json("userId").NotNull().Index();
  r.Field("Name", &Tag::Name).Json("name").NotNull().Index();
  r.Field("Color", &Tag::Color).Json("color");
  r.Field("Category", &Tag::Category).Json("category").NotNull().Default("''").Index();
  r.Field("Archived", &Tag::Archived).Json("archived").Default("false");
  r.Field("Created", &Tag::Created).Json("created");
  r.Field("Updated", &Tag::Updated).Json("updated");
}

void Screenshot::Describe(rec::Record<Screenshot>& r) {
  r.Name("types.Screenshot").Table("journal_screenshot");
  r.Field("ID", &Screenshot::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &Screenshot::UserID).Json("userId").NotNull().Index();
  r.Field("AttachedKind", &Screenshot::AttachedKind).Json("attachedKind").Index();
  r.Field("AttachedID", &Screenshot::AttachedID).Json("attachedId").Index();
  r.Field("Path", &Screenshot::Path).Json("path").NotNull();
  r.Field("ThumbnailPath", &Screenshot::ThumbnailPath).Json("thumbnailPath");
  r.Field("AspectRatio", &Screenshot::AspectRatio).Json("aspectRatio");
  r.Field("Caption", &Screenshot::Caption).Json("caption");
  r.Field("MimeType", &Screenshot::MimeType).Json("mimeType");
  r.Field("SizeBytes", &Screenshot::SizeBytes).Json("sizeBytes");
  r.Field("Created", &Screenshot::Created).Json("created");
}

void ConnectionRef::Describe(rec::Record<ConnectionRef>& r) {
  r.Name("types.ConnectionRef");
  r.Field("ID", &ConnectionRef::ID).Json("id");
  r.Field("Label", &ConnectionRef::Label).Json("label");
  r.Field("Service", &ConnectionRef::Service).Json("service");
}

void SyncAccount::Describe(rec::Record<SyncAccount>& r) {
  r.Name("types.SyncAccount").Table("journal_sync_account");
  r.Field("ID", &SyncAccount::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &SyncAccount::UserID)
      .Json("userId")
      .NotNull()
      .Index()
      .UniqueIndex("idx_journal_sync_account_user_connection");
  r.Field("ConnectionID", &SyncAccount::ConnectionID)
      .Json("connectionId")
      .NotNull()
      .Index()
      .UniqueIndex("idx_journal_sync_account_user_connection");
  r.Field("Account", &SyncAccount::Account)
      .Json("account")
      .NotNull()
      .Index();
  r.Field("LastFetchedTs", &SyncAccount::LastFetchedTs).Json("lastFetchedTs").Default("0");
  r.Field("SyncStartTs", &SyncAccount::SyncStartTs).Json("syncStartTs").Default("0");
  r.Field("Enabled", &SyncAccount::Enabled).Json("enabled").Default("true");
  r.Field("Created", &SyncAccount::Created).Json("created");
  r.Field("Updated", &SyncAccount::Updated).Json("updated");
  r.Field("Connection", &SyncAccount::Connection).Json("connection").OmitEmpty().NoColumn();
  r.Field("ImportedExecutions", &SyncAccount::ImportedExecutions).Json("importedExecutions").NoColumn();
}

void Strategy::Describe(rec::Record<Strategy>& r) {
  r.Name("types.Strategy").Table("journal_strategy");
  r.Field("ID", &Strategy::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &Strategy::UserID).Json("userId").NotNull().Index();
  r.Field("Name", &Strategy::Name).Json("name").NotNull().Index();
  r.Field("Code", &Strategy::Code).Json("code").Index();
  r.Field("Description", &Strategy::Description).Json("description");
  r.Field("Hypothesis", &Strategy::Hypothesis).Json("hypothesis");
  r.Field("Style", &Strategy::Style).Json("style");
  r.Field("AssetScope", &Strategy::AssetScope).Json("assetScope");
  r.Field("Status", &Strategy::Status).Json("status").Default("'active'").Index();
  r.Field("DirectionPolicy", &Strategy::DirectionPolicy).Json("directionPolicy").Default("'both'");
  r.Field("Color", &Strategy::Color).Json("color");
  r.Field("Archived", &Strategy::Archived).Json("archived").Default("false").Index();
  r.Field("Created", &Strategy::Created).Json("created");
  r.Field("Updated", &Strategy::Updated).Json("updated");
}

void SchemaItem::Describe(rec::Record<SchemaItem>& r) {
  r.Name("types.SchemaItem");
  r.Field("ID", &SchemaItem::ID).Json("id");
  r.Field("Label", &SchemaItem::Label).Json("label");
  r.Field("Type", &SchemaItem::Type).Json("type");
  r.Field("Options", &SchemaItem::Options).Json("options").OmitEmpty();
}

void StrategyVersion::Describe(rec::Record<StrategyVersion>& r) {
  r.Name("types.StrategyVersion").Table("journal_strategy_version");
  r.Field("ID", &StrategyVersion::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &StrategyVersion::UserID).Json("userId").NotNull().Index();
  r.Field("StrategyID", &StrategyVersion::StrategyID).Json("strategyId").NotNull().Index();
  r.Field("Version", &StrategyVersion::Version).Json("version").NotNull();
  r.Field("EffectiveFrom", &StrategyVersion::EffectiveFrom).Json("effectiveFrom").NotNull().Index();
  r.Field("EffectiveTo", &StrategyVersion::EffectiveTo).Json("effectiveTo").OmitEmpty().Index();
  r.Field("ChangeSummary", &StrategyVersion::ChangeSummary).Json("changeSummary");
  r.Field("ChecklistTemplate", &StrategyVersion::ChecklistTemplate).Json("checklistTemplate").JsonColumn();
  r.Field("ReviewPromptAppend", &StrategyVersion::ReviewPromptAppend).Json("reviewPromptAppend").JsonColumn();
  r.Field("ManagementRules", &StrategyVersion::ManagementRules).Json("managementRules").JsonColumn();
  r.Field("Notes", &StrategyVersion::Notes).Json("notes");
  r.Field("Archived", &StrategyVersion::Archived).Json("archived").Default("false").Index();
  r.Field("PositionCount", &StrategyVersion::PositionCount).Json("positionCount").Default("0");
  r.Field("WinCount", &StrategyVersion::WinCount).Json("winCount").Default("0");
  r.Field("Created", &StrategyVersion::Created).Json("created");
  r.Field("Updated", &StrategyVersion::Updated).Json("updated");
}

void SetupPattern::Describe(rec::Record<SetupPattern>& r) {
  r.Name("types.SetupPattern").Table("journal_setup_pattern");
  r.Field("ID", &SetupPattern::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &SetupPattern::UserID).Json("userId").NotNull().Index();
  r.Field("StrategyID", &SetupPattern::StrategyID).Json("strategyId").NotNull().Index();
  r.Field("StrategyVersionID", &SetupPattern::StrategyVersionID).Json("strategyVersionId").Index();
  r.Field("Name", &SetupPattern::Name).Json("name").NotNull();
  r.Field("Direction", &SetupPattern::Direction).Json("direction").Default("'both'");
  r.Field("TriggerConditions", &SetupPattern::TriggerConditions).Json("triggerConditions");
  r.Field("EntryModel", &SetupPattern::EntryModel).Json("entryModel");
  r.Field("StopModel", &SetupPattern::StopModel).Json("stopModel");
  r.Field("TargetModel", &SetupPattern::TargetModel).Json("targetModel");
  r.Field("RegimeFilters", &SetupPattern::RegimeFilters).Json("regimeFilters");
  r.Field("DefaultVariableValues", &SetupPattern::DefaultVariableValues).Json("defaultVariableValues");
  r.Field("TimeframePattern", &SetupPattern::TimeframePattern).Json("timeframePattern");
  r.Field("TimeframeTrigger", &SetupPattern::TimeframeTrigger).Json("timeframeTrigger");
  r.Field("Active", &SetupPattern::Active).Json("active").Default("true").Index();
  r.Field("SortOrder", &SetupPattern::SortOrder).Json("sortOrder").Default("0");
  r.Field("Created", &SetupPattern::Created).Json("created");
  r.Field("Updated", &SetupPattern::Updated).Json("updated");
}

void EVOption::Describe(rec::Record<EVOption>& r) {
  r.Name("types.EVOption");
  r.Field("Value", &EVOption::Value).Json("value");
  r.Field("Label", &EVOption::Label).Json("label");
}

void ExecutionVariableDefinition::Describe(rec::Record<ExecutionVariableDefinition>& r) {
  using D = ExecutionVariableDefinition;
  r.Name("types.ExecutionVariableDefinition").Table("journal_execution_variable");
  r.Field("ID", &D::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &D::UserID).Json("userId").NotNull().Index();
  r.Field("Scope", &D::Scope).Json("scope").NotNull().Index();
  r.Field("StrategyID", &D::StrategyID).Json("strategyId").Index();
  r.Field("Key", &D::Key).Json("key").NotNull().Index();
  r.Field("Label", &D::Label).Json("label").NotNull();
  r.Field("InputType", &D::InputType).Json("inputType").NotNull();
  r.Field("Options", &D::Options).Json("options").JsonColumn();
  r.Field("CaptureOn", &D::CaptureOn).Json("captureOn").NotNull();
  r.Field("Required", &D::Required).Json("required").Default("false");
  r.Field("AnalyticsRoles", &D::AnalyticsRoles).Json("analyticsRoles").JsonColumn();
  r.Field("SortOrder", &D::SortOrder).Json("sortOrder").Default("0");
  r.Field("Archived", &D::Archived).Json("archived").Default("false").Index();
  r.Field("Created", &D::Created).Json("created");
  r.Field("Updated", &D::Updated).Json("updated");
}

void StrategyEvaluation::Describe(rec::Record<StrategyEvaluation>& r) {
  using E = StrategyEvaluation;
  r.Name("types.StrategyEvaluation").Table("journal_strategy_evaluation");
  r.Field("ID", &E::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &E::UserID).Json("userId").NotNull().Index();
  r.Field("PositionID", &E::PositionID).Json("positionId").NotNull().UniqueIndex();
  r.Field("StrategyID", &E::StrategyID).Json("strategyId").Index();
  r.Field("StrategyVersionID", &E::StrategyVersionID).Json("strategyVersionId").Index();
  r.Field("SetupPatternID", &E::SetupPatternID).Json("setupPatternId").Index();
  r.Field("RuleHits", &E::RuleHits).Json("ruleHits");
  r.Field("RuleBreaks", &E::RuleBreaks).Json("ruleBreaks");
  r.Field("Created", &E::Created).Json("created");
  r.Field("Updated", &E::Updated).Json("updated");
}

void ChecklistItem::Describe(rec::Record<ChecklistItem>& r) {
  r.Name("types.ChecklistItem").Table("journal_checklist_item");
  r.Field("ID", &ChecklistItem::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &ChecklistItem::UserID).Json("userId").NotNull().Index();
  r.Field("Label", &ChecklistItem::Label).Json("label").NotNull().Default("''");
  r.Field("Text", &ChecklistItem::Text).NoJson();
  r.Field("Type", &ChecklistItem::Type).Json("type").Default("'bool'");
  r.Field("Options", &ChecklistItem::Options).Json("options").OmitEmpty().JsonColumn();
  r.Field("Required", &ChecklistItem::Required).Json("required").Default("false");
  r.Field("Archived", &ChecklistItem::Archived).Json("archived").Default("false").Index();
  r.Field("Position", &ChecklistItem::Position).Json("position").Default("0").Index();
  r.Field("Created", &ChecklistItem::Created).Json("created");
  r.Field("Updated", &ChecklistItem::Updated).Json("updated");
}

void ReviewTag::Describe(rec::Record<ReviewTag>& r) {
  r.Name("types.ReviewTag").Table("journal_review_tag");
  r.Field("ReviewID", &ReviewTag::ReviewID).Json("reviewId").PrimaryKey();
  r.Field("TagID", &ReviewTag::TagID).Json("tagId").PrimaryKey();
}

void Review::Describe(rec::Record<Review>& r) {
  r.Name("types.Review").Table("journal_review");
  r.Field("ID", &Review::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &Review::UserID).Json("userId").NotNull().Index();
  r.Field("TargetKind", &Review::TargetKind).Json("targetKind").NotNull().Index();
  r.Field("TargetID", &Review::TargetID).Json("targetId").NotNull().Index();
  r.Field("ReviewedAt", &Review::ReviewedAt).Json("reviewedAt").NotNull().Index();
  r.Field("Rating", &Review::Rating).Json("rating");
  r.Field("PromptResponses", &Review::PromptResponses).Json("promptResponses");
  r.Field("LessonText", &Review::LessonText).Json("lessonText");
  r.Field("StrategyEvaluationID", &Review::StrategyEvaluationID).Json("strategyEvaluationId").Index();
  r.Field("PromoteToKb", &Review::PromoteToKb).Json("promoteToKb").Default("false");
  r.Field("Created", &Review::Created).Json("created");
  r.Field("Updated", &Review::Updated).Json("updated");
}

void Setup::Describe(rec::Record<Setup>& r) {
  r.Name("types.Setup").Table("journal_setup");
  r.Field("ID", &Setup::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &Setup::UserID).Json("userId").NotNull().Index();
  r.Field("State", &Setup::State).Json("state").Default("'planned'").Index();
  r.Field("Symbol", &Setup::Symbol).Json("symbol").Index();
  r.Field("Direction", &Setup::Direction).Json("direction").Index();
  r.Field("AccountRefTarget", &Setup::AccountRefTarget).Json("accountRefTarget");
  r.Field("EntryZoneLow", &Setup::EntryZoneLow).Json("entryZoneLow");
  r.Field("EntryZoneHigh", &Setup::EntryZoneHigh).Json("entryZoneHigh");
  r.Field("PlannedSL", &Setup::PlannedSL).Json("plannedSL").Column("planned_sl");
  r.Field("PlannedTP", &Setup::PlannedTP).Json("plannedTP").Column("planned_tp");
  r.Field("PlannedExits", &Setup::PlannedExits).Json("plannedExits");
  r.Field("Thesis", &Setup::Thesis).Json("thesis");
  r.Field("StrategyID", &Setup::StrategyID).Json("strategyId").Index();
  r.Field("StrategyVersionID", &Setup::StrategyVersionID).Json("strategyVersionId").Index();
  r.Field("SetupPatternID", &Setup::SetupPatternID).Json("setupPatternId").Index();
  r.Field("PlannedVariableValues", &Setup::PlannedVariableValues).Json("plannedVariableValues");
  r.Field("ChecklistState", &Setup::ChecklistState).Json("checklistState");
  r.Field("PositionID", &Setup::PositionID).Json("positionId").Index();
  r.Field("ExpiresAt", &Setup::ExpiresAt).Json("expiresAt").OmitEmpty().Index();
  r.Field("Created", &Setup::Created).Json("created");
  r.Field("Updated", &Setup::Updated).Json("updated");
}

void SetupTag::Describe(rec::Record<SetupTag>& r) {
  r.Name("types.SetupTag").Table("journal_setup_tag");
  r.Field("SetupID", &SetupTag::SetupID).Json("setupId").PrimaryKey();
  r.Field("TagID", &SetupTag::TagID).Json("tagId").PrimaryKey();
}

void OrderEvent::Describe(rec::Record<OrderEvent>& r) {
  r.Name("types.OrderEvent").Table("journal_order_event");
  r.Field("ID", &OrderEvent::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &OrderEvent::UserID).Json("userId").NotNull().Index();
  r.Field("PositionID", &OrderEvent::PositionID).Json("positionId").Index();
  r.Field("ConnectionID", &OrderEvent::ConnectionID).Json("connectionId").NotNull().Index();
  r.Field("AccountLabel", &OrderEvent::AccountLabel).Json("accountLabel").Index();
  r.Field("OrderID", &OrderEvent::OrderID).Json("orderId").NotNull().Index();
  r.Field("Symbol", &OrderEvent::Symbol).Json("symbol").Index();
  r.Field("Side", &OrderEvent::Side).Json("side");
  r.Field("OrderType", &OrderEvent::OrderType).Json("orderType");
  r.Field("Status", &OrderEvent::Status).Json("status");
  r.Field("Price", &OrderEvent::Price).Json("price");
  r.Field("Amount", &OrderEvent::Amount).Json("amount");
  r.Field("Filled", &OrderEvent::Filled).Json("filled");
  r.Field("Fee", &OrderEvent::Fee).Json("fee").OmitEmpty();
  r.Field("FeeCcy", &OrderEvent::FeeCcy).Json("feeCcy").OmitEmpty();
  r.Field("OccurredAt", &OrderEvent::OccurredAt).Json("occurredAt").NotNull().Index();
  r.Field("UserNote", &OrderEvent::UserNote).Json("userNote");
  r.Field("Created", &OrderEvent::Created).Json("created");
  r.Field("Updated", &OrderEvent::Updated).Json("updated");
}

void OHLCVCoverage::Describe(rec::Record<OHLCVCoverage>& r) {
  r.Name("types.OHLCVCoverage").Table("journal_ohlcv_coverage");
  r.Field("ID", &OHLCVCoverage::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("ConnectionID", &OHLCVCoverage::ConnectionID).Json("connectionId").NotNull().Index("idx_cov");
  r.Field("Symbol", &OHLCVCoverage::Symbol).Json("symbol").NotNull().Index("idx_cov");
  r.Field("FromTime", &OHLCVCoverage::FromTime).Json("fromTime").NotNull();
  r.Field("ToTime", &OHLCVCoverage::ToTime).Json("toTime").NotNull();
  r.Field("FetchedAt", &OHLCVCoverage::FetchedAt).Json("fetchedAt").NotNull();
}

void SavedView::Describe(rec::Record<SavedView>& r) {
  r.Name("types.SavedView").Table("journal_saved_view");
  r.Field("ID", &SavedView::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &SavedView::UserID)
      .Json("userId")
      .NotNull()
      .Index()
      .UniqueIndex("idx_journal_saved_view_user_name");
  r.Field("Name", &SavedView::Name).Json("name").NotNull().UniqueIndex("idx_journal_saved_view_user_name");
  r.Field("IsDefault", &SavedView::IsDefault).Json("isDefault").Default("false").Index();
  r.Field("Filters", &SavedView::Filters).Json("filters");
  r.Field("Sort", &SavedView::Sort).Json("sort");
  r.Field("Columns", &SavedView::Columns).Json("columns");
  r.Field("Created", &SavedView::Created).Json("created");
  r.Field("Updated", &SavedView::Updated).Json("updated");
}

const std::vector<const rec::RecordInfo*>& Models() {
  static const std::vector<const rec::RecordInfo*> kModels = {
      &rec::Info<Execution>(),       &rec::Info<Position>(),
      &rec::Info<PositionTag>(),     &rec::Info<Tag>(),
      &rec::Info<Screenshot>(),      &rec::Info<SyncAccount>(),
      &rec::Info<Strategy>(),        &rec::Info<StrategyVersion>(),
      &rec::Info<SetupPattern>(),    &rec::Info<ExecutionVariableDefinition>(),
      &rec::Info<StrategyEvaluation>(), &rec::Info<ChecklistItem>(),
      &rec::Info<ReviewTag>(),       &rec::Info<Review>(),
      &rec::Info<Setup>(),           &rec::Info<SetupTag>(),
      &rec::Info<OrderEvent>(),      &rec::Info<OHLCVCoverage>(),
      &rec::Info<SavedView>(),
  };
  return kModels;
}

}  // namespace journal::types
