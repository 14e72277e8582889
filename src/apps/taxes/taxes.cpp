#include "apps/taxes/taxes.hpp"

#include <filesystem>

#include "appcore/maker.hpp"
#include "apps/taxes/aitools/aitools.hpp"
#include "apps/taxes/csv_import.hpp"
#include "apps/taxes/internal/common.hpp"
#include "apps/taxes/plugin/kv.hpp"
#include "apps/taxes/recipes.hpp"
#include "apps/taxes/settings.hpp"
#include "apps/taxes/types/records.hpp"
#include "db/backup.hpp"
#include "db/metrics.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "global/package_log.hpp"
#include "monitor/monitor.hpp"
#include "pluginmgr/hostfuncs.hpp"
#include "pluginmgr/manager/manager.hpp"
#include "pluginmgr/types/network.hpp"
#include "services/services.hpp"
#include "web/routes.hpp"

namespace taxes {

namespace ptypes = pluginmgr::types;

namespace {

using internal::Log;

// The tables of the store in creation order.
const std::vector<const rec::RecordInfo*>& Models() {
  static const std::vector<const rec::RecordInfo*> kModels = {
      &rec::Info<types::Trade>(),  &rec::Info<types::Transfer>(),         &rec::Info<types::ImportConfig>(),
      &rec::Info<types::Note>(),   &rec::Info<types::CsvImportProfile>(), &rec::Info<PluginKV>(),
      &rec::Info<types::ReportRun>(), &rec::Info<types::ReportEntry>(), &rec::Info<types::PriceRoute>(),
      &rec::Info<types::PricePoint>(),
  };
  return kModels;
}

// Whether the store holds a table or view of that name.
bool RelationExists(const db::DB& h, const std::string& name) {
  auto rows = h.GetDialect() == db::Dialect::kPostgres
                  ? h.Query("SELECT 1 WHERE to_regclass(?) IS NOT NULL", {name})
                  : h.Query("SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') AND name = ?", {name});
  return rows.ok() && !rows->empty();
}

}  // namespace

namespace internal {
const logging::Logger& Log() {
  static const logging::Logger kLog = logging::Tagged(kAppID).WithAppID(std::string(kAppID));
  return kLog;
}
}  // namespace internal

std::string HistoryViewSQL(db::Dialect d) {
  const bool pg = d == db::Dialect::kPostgres;
  const std::string zero = pg ? "'0'" : "0";
  const std::string no = pg ? "false" : "0";
  std::string sql = "CREATE VIEW taxes_history";
  if (pg) sql += " WITH (security_invoker = true)";
  sql += " AS SELECT id, user_id, tx_id, ts, account, comment, 'trade' AS record_type, "
         "'trade:' || CAST(id AS TEXT) AS uid, ticker, asset, quote, asset_address, quote_address, "
         "fee_currency_address, amount, action, order_type, price, price_c, value, value_c, fee_amount AS fee, "
         "fee_currency, '' AS source, '' AS destination, '' AS transfer_category, quote_fee_amount, "
         "quote_fee_currency, settlement_currency, quote_price_c AS settlement_price_c, "
         "props_is_margin_trade AS is_margin_trade, props_is_derivative AS is_derivative, "
         "props_is_physical AS is_physical, fee_amount_c AS fee_c, fee_price_c, " +
         no +
         " AS override_enabled, marked, marked_color, status, conversion_error, price_route AS route, imported_at, "
         "created, updated FROM taxes_trade UNION ALL SELECT id, user_id, tx_id, ts, account, comment, 'transfer', "
         "'transfer:' || CAST(id AS TEXT), '', asset, '', asset_address, '', fee_currency_address, amount, action, "
         "-1, '', price_c, '', value_c, fee, fee_currency, source, destination, transfer_category, " +
         zero + ", '', '', " + zero + ", " + no + ", " + no + ", " + no +
         ", fee_c, fee_price_c, override_enabled, marked, marked_color, status, conversion_error, fee_route, "
         "imported_at, created, updated FROM taxes_transfer";
  return sql;
}

const std::vector<BatchEditColumn>& BatchEditColumns() {
  static const std::vector<BatchEditColumn> kColumns = {
      {"account", "account", "account", false},
      {"source", "", "source", false},
      {"destination", "", "destination", false},
      {"ticker", "ticker", "", false},
      {"asset", "asset", "asset", false},
      {"quote", "quote", "", false},
      {"isMarginTrade", "props_is_margin_trade", "", true},
      {"isDerivative", "props_is_derivative", "", true},
      {"isPhysical", "props_is_physical", "", true},
      {"comment", "comment", "comment", false},
      {"transferCategory", "", "transfer_category", false},
  };
  return kColumns;
}

std::vector<apps::AppNavEntry> TaxesApp::AppNav(std::uint64_t) const {
  return {{"Records", "/history", "view-list-outline", true},  {"Notes", "/notes", "notes", false},
          {"Accounts", "/accounts", "wallet", false},          {"Account Map", "/account-map", "graph-edit", false},
          {"Reports", "/reports", "receipt-text", false},      {"Price Routes", "/price-routes", "dollar", false},
          {"Snapshots", "/snapshots", "backup-restore", false}, {"CSV Import", "/csv-import", "database-import", false},
          {"Plugins", "/plugins", "plugin", false},            {"Settings", "/settings", "settings", false}};
}

std::optional<std::vector<apps::AppCmdPaletteEntry>> TaxesApp::CmdPalette() const {
  return std::vector<apps::AppCmdPaletteEntry>{
      {"show", "Show"},           {"create-trade", "New Trade"},        {"create-transfer", "New Transfer"},
      {"accounts", "Accounts"},   {"account-map", "Account Map"},       {"reports", "Reports"},
      {"price-routes", "Price Routes"}, {"manage-plugins", "Manage Plugins"}, {"manage-snapshots", "Manage Snapshots"},
      {"notes", "Notes"},         {"csv-import", "CSV Import"},         {"settings", "Settings"}};
}

void TaxesApp::ChangedToEnabled(std::uint64_t) {
  // Declaring inserts the rows of users who signed up after the start.
  if (conf::Config* cfg = cfg_.load()) cfg->EnsureSettings(SettingDefinitions());
}

std::string TaxesApp::Author() const { return std::string(apps::kBuiltInAuthor); }

db::DB TaxesApp::Store() const { return store_; }

global::Error TaxesApp::InitDatabase() {
  auto h = db::OpenAppStore(kAppID, "taxes", "taxes.db");
  if (!h.ok()) return h.error();
  store_ = *h;
  return {};
}

global::Error TaxesApp::ImportLegacySQLite() {
  if (store_.GetDialect() != db::Dialect::kPostgres) return {};
  const std::string legacy = (std::filesystem::path(files::AppDataDir(kAppID)) / "taxes.db").string();
  auto imported = db::ImportLegacySQLiteFile(store_, legacy, "taxes", Models());
  if (!imported.ok()) return imported.error();
  if (*imported) Log().Infof("legacy taxes.db imported into postgres taxes schema");
  return {};
}

void CreateTables(const db::DB& h) {
  for (const rec::RecordInfo* m : Models()) db::EnsureTableInfo(*m, &h);
}

void CreateTxIndexes(const db::DB& h) {
  // Errors ignored: an index that cannot be made leaves the importers
  // without duplicate detection, not the app without its records.
  (void)h.Exec(types::kTradeTxIndexSQL);
  (void)h.Exec(types::kTransferTxIndexSQL);
  // The owner's records by time, asset and account, ties by id: a history
  // page in one of these orders walks each table along its index and merges
  // the two. Text keys sort without case on SQLite, so their index does too.
  // Without them the history still reads right, only slower.
  const char* nocase = h.GetDialect() == db::Dialect::kPostgres ? "" : " COLLATE NOCASE";
  for (const char* table : {"trade", "transfer"}) {
    (void)h.Exec(global::Sprintf("CREATE INDEX IF NOT EXISTS idx_%s_user_ts_id ON taxes_%s(user_id, ts, id)", table,
                                 table));
    for (const char* column : {"asset", "account"}) {
      (void)h.Exec(global::Sprintf("CREATE INDEX IF NOT EXISTS idx_%s_user_%s_id ON taxes_%s(user_id, %s%s, id)", table,
                                   column, table, column, nocase));
    }
  }
}

global::Error RecreateHistoryView(const db::DB& h) {
  if (auto r = h.Exec("DROP VIEW IF EXISTS taxes_history"); !r.ok()) {
    return global::Errorf("failed to drop history view: %w", r.error());
  }
  if (auto r = h.Exec(HistoryViewSQL(h.GetDialect())); !r.ok()) {
    return global::Errorf("failed to create history view: %w", r.error());
  }
  return {};
}

global::Error TaxesApp::SetupAIEngine() {
  const bool pg = store_.GetDialect() == db::Dialect::kPostgres;
  aitools::CompleteQueryDescription(pg);
  // The named tables the engine may read, as far as the store has them
  // (the pricing and report tables come with their handlers).
  aisql::Schema schema;
  for (const char* name : {"taxes_trade", "taxes_transfer", "taxes_history", "taxes_price_route", "taxes_report_run",
                           "taxes_report_entry", "taxes_plugin_kv", "taxes_notes", "taxes_import_config",
                           "taxes_csv_import_profile"}) {
    if (!RelationExists(store_, name)) continue;
    // SQLite copies the user's rows of each scoped name, the view's too. On
    // PostgreSQL the view runs with its reader's rights (security_invoker),
    // so the row security of the tables beneath it scopes it: it only needs
    // the reader's grant, which shared names get.
    const bool view_on_pg = pg && std::string_view(name) == "taxes_history";
    (view_on_pg ? schema.SharedTables : schema.ScopedTables).push_back(name);
  }
  if (RelationExists(store_, "taxes_price_point")) schema.SharedTables.push_back("taxes_price_point");
  std::string dsn = pg ? db::AppendSearchPath(db::MainDSN(), "taxes")
                       : (std::filesystem::path(files::AppDataDir(kAppID)) / "taxes.db").string();
  auto engine = aisql::New(pg ? "postgres" : "sqlite", dsn, {.Schema = schema});
  if (!engine.ok()) return global::Errorf("create ai engine: %w", engine.error());
  std::shared_ptr<aisql::Engine> shared(std::move(*engine));
  if (pg) {
    if (auto err = aisql::EnsurePostgresRLS(context::Background(), store_, *shared)) {
      return global::Errorf("ensure rls: %w", err);
    }
  }
  aitools::SetEngine(shared);
  return {};
}

void TaxesApp::OnPluginDeleted(const std::string& plugin_id, const std::string& app_id, const std::string& category) {
  if (app_id != kAppID) return;
  if (category == "Report") {
    // A Report plugin is installed for the whole app: its runs, their
    // entries and its key-value rows go for every user.
    (void)store_.Exec("DELETE FROM taxes_report_entry WHERE report_run_id IN "
                      "(SELECT id FROM taxes_report_run WHERE plugin_id = ?)",
                      {plugin_id});
    (void)store_.DeleteWhere<types::ReportRun>("plugin_id = ?", {plugin_id});
    (void)store_.Exec("DELETE FROM taxes_plugin_kv WHERE plugin_id = ?", {plugin_id});
    return;
  }
  if (category != "Import") return;
  // Import plugins are installed for the whole app: their records go for every user.
  (void)store_.DeleteWhere<types::Trade>("plugin = ?", {plugin_id});
  (void)store_.DeleteWhere<types::Transfer>("plugin = ?", {plugin_id});
}

void TaxesApp::OnSettingChanged(const std::string& key, std::uint64_t user_id) {
  const std::string prefix = std::string(kAppID) + ".";
  if (key == prefix + std::string(kPurgeTrades.name)) {
    if (auto r = store_.DeleteWhere<types::Trade>("user_id = ?", {user_id}); !r.ok()) {
      Log().Errorf("Failed to purge trades: %v", r.error());
    }
  } else if (key == prefix + std::string(kPurgeTransfers.name)) {
    if (auto r = store_.DeleteWhere<types::Transfer>("user_id = ?", {user_id}); !r.ok()) {
      Log().Errorf("Failed to purge transfers: %v", r.error());
    }
  }
}

TaxesApp::~TaxesApp() {
  const auto pools = {&import_pool_, &suggest_pool_, &conversion_pool_, &report_pool_, &snapshot_pool_};
  for (auto* pool : pools) {
    if (*pool) (*pool)->RequestStop();
  }
  for (auto* pool : pools) {
    if (*pool) (*pool)->Stop();
  }
}

global::Error TaxesApp::Setup(apps::SetupContext& s) {
  // The AI scope and tools first: the AI engine below completes the query
  // tool's description, and they exist only where the app is registered.
  aitools::Register();
  conf::Config& cfg = conf::Instance(kAppID);
  cfg_.store(&cfg);
  if (auto err = InitDatabase()) return global::Errorf("failed to initialize taxes database: %w", err);
  db::RegisterCallbacks(store_, "taxes");
  monitor::Register("db.taxes.reads_per_sec", db::ReadsPerSecGauge("taxes"),
                    {monitor::WithLabel("Taxes DB Reads/s"), monitor::WithCategory("Databases"),
                     monitor::WithDescription(
                         "Read operations per second on the dedicated taxes SQLite database.\n\n**Watch for:** "
                         "Sustained high reads during idle periods may indicate a polling loop or a missing index "
                         "causing full-table scans.")});
  monitor::Register("db.taxes.writes_per_sec", db::WritesPerSecGauge("taxes"),
                    {monitor::WithLabel("Taxes DB Writes/s"), monitor::WithCategory("Databases"),
                     monitor::WithDescription(
                         "Write operations per second on the dedicated taxes SQLite database.\n\n**Watch for:** "
                         "Unexpected writes outside of an active import or report run can indicate a background "
                         "process writing unnecessarily.")});
  aitools::SetStore(store_);
  CreateTables(store_);
  if (auto err = ImportLegacySQLite()) return global::Errorf("import legacy taxes.db: %w", err);
  // Secrets of the older encryption move to their owners' encryptors
  // before anything reads them.
  (void)MigrateImportConfigEncryption(store_);
  CreateTxIndexes(store_);
  if (auto err = RecreateHistoryView(store_)) {
    Log().Errorf("Failed to create history view: %v", err);
  }
  if (auto err = SetupAIEngine()) {
    Log().Errorf("Failed to set up AI SQL engine: %v", err);
  }
  cfg.EnsureSettings(SettingDefinitions());
  if (auto err = RegisterExtAPI()) return err;
  if (auto err = RegisterMCPTools(store_)) return err;
  // Snapshot exports and restores run here, a few at a time, after their
  // route has answered.
  snapshot_pool_ = std::make_unique<concurrency::WorkerPool>(2, 64);
  // Report runs, likewise: each drives one plugin instance.
  report_pool_ = std::make_unique<concurrency::WorkerPool>(2, 64);
  // Conversion jobs: at most one per user runs, the others are skipped.
  conversion_pool_ = std::make_unique<concurrency::WorkerPool>(2, 64);
  // Route auto-resolves and missing-route checks.
  suggest_pool_ = std::make_unique<concurrency::WorkerPool>(2, 64);
  // Imports, from the route and from the hourly check.
  import_pool_ = std::make_unique<concurrency::WorkerPool>(4, 256);
  if (auto err = RegisterGlobalTaxesRecipes(ID(), store_)) {
    return global::Errorf("failed to register global taxes recipes: %w", err);
  }

  pluginmgr::SetupGlobalSettings();
  auto self = std::make_shared<std::weak_ptr<pluginmgr::AppPluginManager>>();
  auto pm = pluginmgr::NewAppPluginManager(
      ID(), cfg,
      {pluginmgr::WithPluginSpecificHostFuncs(
           [](const ptypes::PluginInfo& record, const pluginmgr::SandboxRun&) { return AppHostFunctions(record); }),
       pluginmgr::WithPluginSpecificFsAccess(
           [self](const ptypes::PluginInfo& record) -> global::Result<std::optional<pluginmgr::FsAccessMap>> {
             auto m = self->lock();
             if (!m) return std::optional<pluginmgr::FsAccessMap>{};
             return m->ConfinedFsAccess(record);
           }),
       pluginmgr::WithPluginSpecs(
           {{.Category = "Import",
             .Description = "Plugins for importing trades and transfers from exchanges or other sources.",
             .ExportedFunctions = pluginmgr::BaseExportedFunctions()},
            {.Category = "Report",
             .Description = "Plugins for generating tax reports from imported records.",
             .ExportedFunctions = [] {
               auto f = pluginmgr::BaseExportedFunctions();
               f.push_back({.Name = "get_report_metadata",
                            .Description = "Returns report metadata (name, supported countries, required fields)"});
               f.push_back({.Name = "generate_report",
                            .Description = "Generates a tax report for the given date range"});
               return f;
             }()}})});
  *self = pm;
  pm_ = pm;
  pm_->RegisterRoutes(s.api);

  history_edit_sm_ = userscripts::NewAppScriptManager(
      *this, {userscripts::WithRuntime({.AppID = std::string(kAppID),
                                        .Category = "history-edit",
                                        .Language = userscripts::PreferredJSLanguage(),
                                        .Setup = [store = store_](userscripts::ExecutionContext& ctx,
                                                                  std::uint64_t uid, const userscripts::Variables&) {
                                          return HistoryEditSetup(store, ctx, uid);
                                        }})});
  history_edit_sm_->RegisterRoutes(s.api);
  csv_import_sm_ = userscripts::NewAppScriptManager(
      *this, {userscripts::WithRuntime({.AppID = std::string(kAppID),
                                        .Category = "csv-import",
                                        .Language = userscripts::PreferredJSLanguage(),
                                        .Setup = CsvImportScriptSetup})});

  auto& bus = events::Default();
  bus.Subscribe<events::PluginDeleted>(
      [this](const events::PluginDeleted& e) { OnPluginDeleted(e.PluginID, e.AppID, e.Category); });
  bus.Subscribe<events::SettingChanged>(
      [this](const events::SettingChanged& e) { OnSettingChanged(e.Key, e.User.ID); });
  if (auto err = RegisterRoutes(s.api)) return err;
  StartImportChecker();
  return {};
}

global::Error TaxesApp::RegisterRoutes(web::RouteGroup& api) {
  // csvData may be up to kMaxCsvBytes; its JSON escaping needs room too.
  static constexpr std::size_t kCsvBodyBytes = kMaxCsvBytes + kMaxCsvBytes / 2;
  // The app's route table in its order. Scripts, records, history,
  // snapshots, imports, price routes, conversion, reports and notes keep
  // their places for the handlers still to come.
  static constexpr web::Route<TaxesApp> kRoutes[] = {
      {"POST", "/scripts/execute", &TaxesApp::ExecuteScript},
      {"POST", "/scripts/execute-preview", &TaxesApp::ExecuteScriptPreview},
      {"POST", "/scripts/engines", &TaxesApp::ListScriptEngines},
      {"POST", "/trades/page", &TaxesApp::ListTrades},
      {"GET", "/trades/{id:uint64}", &TaxesApp::GetTrade},
      {"POST", "/trades/create", &TaxesApp::CreateTrade},
      {"POST", "/trades/update", &TaxesApp::UpdateTrade},
      {"POST", "/trades/delete", &TaxesApp::DeleteTrade},
      {"POST", "/transfers/page", &TaxesApp::ListTransfers},
      {"GET", "/transfers/{id:uint64}", &TaxesApp::GetTransfer},
      {"POST", "/transfers/create", &TaxesApp::CreateTransfer},
      {"POST", "/transfers/update", &TaxesApp::UpdateTransfer},
      {"POST", "/transfers/delete", &TaxesApp::DeleteTransfer},
      {"POST", "/history/page", &TaxesApp::ListHistory},
      {"GET", "/history/accounts", &TaxesApp::ListHistoryAccounts},
      {"POST", "/history/delete", &TaxesApp::DeleteHistory},
      {"POST", "/history/delete-filtered", &TaxesApp::DeleteHistoryFiltered},
      {"POST", "/history/batch-edit", &TaxesApp::BatchEditHistory},
      {"POST", "/history/toggle-mark", &TaxesApp::ToggleMark},
      {"GET", "/price-routes/list", &TaxesApp::ListPriceRoutes},
      {"POST", "/price-routes/create", &TaxesApp::CreatePriceRoute},
      {"POST", "/price-routes/update", &TaxesApp::UpdatePriceRoute},
      {"POST", "/price-routes/delete", &TaxesApp::DeletePriceRoutes},
      {"POST", "/price-routes/reorder", &TaxesApp::ReorderPriceRoutes},
      {"POST", "/price-routes/resolve", &TaxesApp::ResolvePriceRoute},
      {"POST", "/price-routes/auto-resolve", &TaxesApp::UpdatePriceRoutes},
      {"GET", "/price-routes/missing", &TaxesApp::GetMissingRoutes},
      {"POST", "/price-routes/convert-value", &TaxesApp::ConvertValue},
      {"GET", "/snapshots/list", &TaxesApp::ListSnapshots},
      {"POST", "/snapshots/create", &TaxesApp::CreateSnapshot},
      {"POST", "/snapshots/restore", &TaxesApp::RestoreSnapshot},
      {"POST", "/snapshots/download", &TaxesApp::DownloadSnapshot},
      {"POST", "/snapshots/remove", &TaxesApp::RemoveSnapshot},
      {"GET", "/import/configs", &TaxesApp::ListImportConfigs},
      {"POST", "/import/configs/create", &TaxesApp::CreateImportConfig},
      {"POST", "/import/configs/update", &TaxesApp::UpdateImportConfig},
      {"POST", "/import/configs/delete", &TaxesApp::DeleteImportConfig},
      {"POST", "/import/configs/reset-sync", &TaxesApp::ResetSyncDate},
      {"POST", "/import/start", &TaxesApp::StartImport},
      {"POST", "/conversion/start", &TaxesApp::StartConversion},
      {"POST", "/conversion/reconvert", &TaxesApp::Reconvert},
      {"POST", "/conversion/reset", &TaxesApp::ResetConversion},
      {"GET", "/import/connections", &TaxesApp::ListImportableConnections},
      {"GET", "/import/plugins", &TaxesApp::ListImportPlugins},
      {"GET", "/reports/runs", &TaxesApp::ListReportRuns},
      {"POST", "/reports/entries", &TaxesApp::GetReportEntries},
      {"POST", "/reports/entries/export", &TaxesApp::ExportReportEntries},
      {"POST", "/reports/monthly-summaries", &TaxesApp::GetReportMonthlySummaries},
      {"POST", "/reports/generate", &TaxesApp::GenerateReport},
      {"POST", "/reports/delete", &TaxesApp::DeleteReportRun},
      {"GET", "/reports/plugins", &TaxesApp::ListReportPlugins},
      {"POST", "/reports/documents/list", &TaxesApp::ListReportDocuments},
      {"POST", "/reports/documents/get", &TaxesApp::GetReportDocument},
      {"POST", "/reports/documents/download-zip", &TaxesApp::DownloadReportDocumentsZip},
      {"POST", "/reports/documents/download-pdf-zip", &TaxesApp::DownloadReportDocumentsPdfZip},
      {"POST", "/account-map", &TaxesApp::GetAccountMap},
      {"GET", "/notes/list", &TaxesApp::ListNotes},
      {"POST", "/notes/create", &TaxesApp::CreateNote},
      {"POST", "/notes/update", &TaxesApp::UpdateNote},
      {"POST", "/notes/delete", &TaxesApp::DeleteNotes},
      {"GET", "/csv-import/profiles", &TaxesApp::ListCsvImportProfiles},
      {"POST", "/csv-import/profiles/create", &TaxesApp::CreateCsvImportProfile},
      {"POST", "/csv-import/profiles/update", &TaxesApp::UpdateCsvImportProfile},
      {"POST", "/csv-import/profiles/delete", &TaxesApp::DeleteCsvImportProfile},
      {"POST", "/csv-import/preview", &TaxesApp::CsvImportPreview, {.max_body = kCsvBodyBytes}},
      {"POST", "/csv-import/test-scripts", &TaxesApp::CsvImportTestScripts},
      {"POST", "/csv-import/execute", &TaxesApp::CsvImportExecute, {.max_body = kCsvBodyBytes}},
  };
  return web::Mount(api, *this, kRoutes);
}

void TaxesApp::KeepState(services::Services& services) { services.Keep(aitools::InstallState()); }

}  // namespace taxes
