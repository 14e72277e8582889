#pragma once
// The taxes app: each user's trades and transfers for tax work, kept in the
// app's own store ("taxes.db" in the app's data directory, or the schema
// "taxes" of the main PostgreSQL server), with the history view over both,
// the CSV import, the account map, the two external endpoints that create
// records, and the AI tools' read-only query engine.
//
// `Setup` runs once on the start-up path; the store and the engine stay open
// until the process ends and are shared by every handler without a lock of
// the app's own.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appcore/app.hpp"
#include "apps/taxes/internal/downloads.hpp"
#include "concurrency/worker_pool.hpp"
#include "conf/config.hpp"
#include "conf/rotation.hpp"
#include "db/db.hpp"
#include "global/debouncer.hpp"
#include "global/json.hpp"
#include "pluginmgr/types/command.hpp"
#include "pluginmgr/types/plugin_info.hpp"
#include "querybuilder/querybuilder.hpp"
#include "userscripts/manager.hpp"

namespace pluginmgr {
class AppPluginManager;
}

namespace archive {
class ZipWriter;
}

namespace taxes {
namespace internal {
struct DocIndexEntry;
}

inline constexpr std::string_view kAppID = "brimel_taxes";

/// The browser events about changed records, sent without data to the
/// affected user's browsers.
inline constexpr std::string_view kTradesUpdated = "taxes-trades-updated";
inline constexpr std::string_view kTransfersUpdated = "taxes-transfers-updated";
inline constexpr std::string_view kRecordsUpdated = "taxes-records-updated";
inline constexpr std::string_view kPriceRoutesUpdated = "taxes-price-routes-updated";
inline constexpr std::string_view kImportConfigsUpdated = "taxes-import-configs-updated";

/// The plugin category of import plugins.
inline constexpr std::string_view kImportCategory = "Import";
/// The hourly scheduler task that starts the imports whose interval has run out.
inline constexpr std::string_view kImportCheckerTask = "taxes-import-checker";

/// Removes the user's trades (transfers) whose id is in `ids`, in one
/// statement; nothing for an empty list. When rows went, sends
/// kTradesUpdated (kTransfersUpdated) to the user's browsers (`c`, when
/// given, is the request that caused it). Returns the rows removed.
global::Result<std::int64_t> DeleteTradesByIDs(const db::DB& h, web::Ctx* c, std::uint64_t uid,
                                               const std::vector<std::uint64_t>& ids);
global::Result<std::int64_t> DeleteTransfersByIDs(const db::DB& h, web::Ctx* c, std::uint64_t uid,
                                                  const std::vector<std::uint64_t>& ids);

/// How long one batch-edit script may run; what it changed before the
/// limit stays.
inline constexpr std::chrono::seconds kScriptDeadline{60};

/// Installs the batch-edit functions and loops into a fresh script
/// context of `uid`, reading and writing `store`.
global::Error HistoryEditSetup(const db::DB& store, userscripts::ExecutionContext& ctx, std::uint64_t uid);

/// Declares the MCP tool "search_trades", the resource
/// "taxes://trade/{id}" and the prompt "trade_summary", all reading the API
/// key owner's trades of `store`.
global::Error RegisterMCPTools(const db::DB& store);

/// What a snapshot archive's "meta.json" holds; the list fills `Size` with
/// the archive's size in bytes.
struct SnapshotMeta {
  std::int64_t Trades = 0;
  std::int64_t Transfers = 0;
  global::Time Created;
  std::string Comment;
  std::int64_t Size = 0;
  static void Describe(rec::Record<SnapshotMeta>& r);
};

/// Told the number of records just handled.
using SnapshotProgress = std::function<void(std::int64_t handled)>;
/// Writes the user's trades (transfers) of `h` into `path` as JSON lines,
/// streamed from the row cursor; stops with the context's error once `ctx`
/// is done. The number written.
global::Result<std::int64_t> ExportTrades(const context::Context& ctx, const db::DB& h, std::uint64_t uid,
                                          const std::filesystem::path& path, const SnapshotProgress& progress);
global::Result<std::int64_t> ExportTransfers(const context::Context& ctx, const db::DB& h, std::uint64_t uid,
                                             const std::filesystem::path& path, const SnapshotProgress& progress);
/// Inserts the trades (transfers) of a snapshot archive for `uid` on `tx`,
/// in statements of 100 records.
global::Error RestoreTrades(const db::DB& tx, const std::filesystem::path& zip, std::uint64_t uid,
                            const SnapshotProgress& progress);
global::Error RestoreTransfers(const db::DB& tx, const std::filesystem::path& zip, std::uint64_t uid,
                               const SnapshotProgress& progress);

/// The history view over trades and transfers for dialect `d`: the CREATE
/// VIEW statement (PostgreSQL: with security_invoker, so the readers'
/// row-level security applies through it).
std::string HistoryViewSQL(db::Dialect d);

/// Creates or migrates the app's tables on `h` (a failure ends the
/// process, as every table creation does).
void CreateTables(const db::DB& h);
/// The two partial unique indexes on (user_id, tx_id) and each table's
/// history indexes on (user_id, ts / asset / account, id); errors are
/// ignored.
void CreateTxIndexes(const db::DB& h);
/// Drops and creates the history view ("failed to drop history view: %w",
/// "failed to create history view: %w").
global::Error RecreateHistoryView(const db::DB& h);

/// One column the history batch edit may change: the trade and the
/// transfer column it maps to (empty: the record type has none).
struct BatchEditColumn {
  std::string_view client;
  std::string_view trade;
  std::string_view transfer;
  bool boolean = false;
};
/// The eleven batch-edit columns.
const std::vector<BatchEditColumn>& BatchEditColumns();

/// Re-seals the plugin import configurations of `h` from the old to the new
/// key of their owner, in one transaction: of the values shaped like a
/// sealing, those that open under the old key are sealed under the new one,
/// those already under the new key stay; the rest of the values stay as
/// they are. Connection imports hold no secrets of their own and are passed
/// over; a row of neither kind, or whose configuration is not an object of
/// texts, is skipped with a warning and counted as unreadable, like a value
/// that opens under neither key. On failure nothing is stored. For the
/// rotation command.
global::Result<conf::ResealCounts> RotateImportConfigs(const db::DB& h, const enc::Rotation& r);

/// The longest line of a migration file, in bytes.
inline constexpr std::size_t kMaxMigrationLineBytes = 1 << 20;

/// What the migration of one record file did.
struct MigrationCounts {
  int migrated = 0;
  int duplicates = 0;  // the user already had a record of that transaction ID
  int invalid = 0;     // lines that do not decode, records without a transaction ID
};

/// Loads the trades (transfers) of a file of JSON lines, as an earlier tax
/// tool exported them, into `h` for `uid`: every record gets a new ID, the
/// user and one import time; a record whose transaction ID the user already
/// has is counted as a duplicate and left out, a line that does not decode
/// or insert is logged and skipped. A missing file migrates nothing. A read
/// failure, a line over kMaxMigrationLineBytes included, stops the file with
/// "error reading trades file: %w"; what came before it stays.
global::Result<MigrationCounts> MigrateTrades(const db::DB& h, const std::filesystem::path& path, std::uint64_t uid);
global::Result<MigrationCounts> MigrateTransfers(const db::DB& h, const std::filesystem::path& path,
                                                 std::uint64_t uid);

/// The "migrate-taxes" command's work: opens the taxes store of the main
/// database's kind (db::SetMainDBInfo) under the app data directory and
/// migrates "trades.json" and "transfers.json" of `dir`, unless the switches
/// leave one out.
global::Error RunMigration(const std::filesystem::path& dir, std::uint64_t uid, bool only_trades, bool only_transfers);

/// The marker row of the main database's migrations table written once the
/// start-up re-encryption of import configurations has run.
inline constexpr std::string_view kImportConfigEncryptionMarker = "taxes-encryption-v2";

/// Moves the import-configuration values of `h` that open with the older
/// encryption to their owner's encryptor; every failure is logged and keeps
/// the row's old value. Writes the marker row unless it is there. The rows
/// rewritten.
int MigrateImportConfigEncryption(const db::DB& h);

/// The tax years a report may be generated for.
inline constexpr std::int64_t kFirstTaxYear = 2009;
inline constexpr std::int64_t kLastTaxYear = 2100;
/// How long one report plugin's generate_report may run; a plugin still
/// working then ends its run in "error".
inline constexpr std::chrono::minutes kGenerateReportDeadline{10};
/// How long a report plugin's own export_entries_excel may run before the
/// export falls back to the generic workbook.
inline constexpr std::chrono::minutes kExportEntriesDeadline{2};

namespace types {
struct ReportRun;
struct ReportEntry;
struct MissingCurrency;
struct ImportConfig;
struct Trade;
struct Transfer;
}

/// The trade (transfer) a record of a connection's trade (transfer)
/// history page stands for, imported at `start` into `account` unless the
/// record names its own; decimal texts that do not read are zero.
types::Trade MapTradeRecord(std::uint64_t uid, const std::string& account, const global::Time& start,
                            const json::Value& record);
types::Transfer MapTransferRecord(std::uint64_t uid, const std::string& account, const global::Time& start,
                                  const json::Value& record);

/// What one history import did.
struct ImportCounts {
  int imported = 0;
  int skipped = 0;  // the user had a record of that transaction ID
  int errors = 0;
  std::int64_t newest = 0;  // newest record time seen, Unix milliseconds
};
enum class HistoryKind { kTrades, kTransfers };

class TaxesApp : public apps::App, public apps::EncryptionRotator {
 public:
  /// Keeps the state of the taxes' AI tools in the program's services.
  static void KeepState(services::Services& services);
  TaxesApp() = default;
  /// Lets the job pools finish before the store and the state their jobs
  /// use go (they are declared before both).
  ~TaxesApp() override;
  std::string ID() const override { return std::string(kAppID); }
  std::string ApiPrefix() const override { return "taxes"; }
  std::vector<apps::AppNavEntry> AppNav(std::uint64_t user_id) const override;
  std::string Author() const override;
  std::string CatalogSlug() const override { return "brimel-taxes"; }
  void ChangedToDisabled(std::uint64_t) override {}
  /// Declares the settings again, so that a user who signed up after the
  /// start has their rows.
  void ChangedToEnabled(std::uint64_t user_id) override;
  std::optional<std::vector<apps::AppCmdPaletteEntry>> CmdPalette() const override;
  std::string Description() const override {
    return "Track trades, transfers, and generate tax reports for your crypto portfolio.";
  }
  std::string Icon() const override { return "taxes"; }
  std::string Name() const override { return "Taxes"; }
  global::Error Setup(apps::SetupContext& s) override;
  std::string Version() const override { return "1.0.0"; }

  /// The app's store; null before Setup.
  db::DB Store() const;

  /// How long a report plugin's generate_report and export_entries_excel
  /// may run from now on (kGenerateReportDeadline and
  /// kExportEntriesDeadline until set): the tests of what a deadline ends
  /// shorten them.
  void SetPluginDeadlines(std::chrono::milliseconds generate, std::chrono::milliseconds export_entries);

  /// Opens the store on its own (the rotation command runs no Setup) and
  /// re-seals the import configurations.
  global::Error RotateEncryption(const enc::Rotation& r) override;

  /// The records a conversion job or a reset works on. Unless `named`,
  /// every record of the user; otherwise only the trades and transfers
  /// listed (a kind with an empty list is left alone).
  struct RecordPick {
    bool named = false;
    std::vector<std::uint64_t> trades;
    std::vector<std::uint64_t> transfers;
  };

  /// Values the user's unconverted records (all of them with `reconvert`)
  /// among those `pick` names, trades first, behind a job card. One job per
  /// user at a time: a run while another is going is skipped. A record that
  /// cannot be converted ends in "error" with the reason; the error returned
  /// is a failure to load the records.
  global::Error RunConversionJob(std::uint64_t uid, const RecordPick& pick, bool reconvert);

  /// Imports the records of `ic` behind a job card with a Cancel button:
  /// a plugin import runs the plugin's "startImport" with the opened
  /// configuration as init data; a connection import pages through the
  /// connection's trade and then transfer history, skipping known
  /// transaction IDs, and without `from` and `to` moves the sync date to
  /// the newest record seen. New records of a connection import start the
  /// missing-route check and then the conversion.
  global::Error RunImportJob(std::uint64_t uid, std::optional<global::Time> from, std::optional<global::Time> to,
                             types::ImportConfig ic);
  /// The checker's run: starts an import of every enabled configuration
  /// with an interval whose interval has run out since its sync date.
  global::Error CheckOverdueImports();

  /// Adds the routes the user's connections offer for the currencies their
  /// records lack, behind a job card; a check already running for the user
  /// makes this one return at once.
  void RunMissingRouteCheck(std::uint64_t uid);

 private:
  global::Error InitDatabase();
  global::Error ImportLegacySQLite();
  global::Error SetupAIEngine();
  global::Error RegisterExtAPI();
  void OnPluginDeleted(const std::string& plugin_id, const std::string& app_id, const std::string& category);
  void OnSettingChanged(const std::string& key, std::uint64_t user_id);
  global::Error RegisterRoutes(web::RouteGroup& api);

  // Handlers (records.cpp, history.cpp, history_edit.cpp, notes.cpp, snapshots.cpp, account_map.cpp, extapi.cpp, csv_import.cpp).
  void ListTrades(web::Ctx& c);
  void GetTrade(web::Ctx& c);
  void CreateTrade(web::Ctx& c);
  void UpdateTrade(web::Ctx& c);
  void DeleteTrade(web::Ctx& c);
  void ListTransfers(web::Ctx& c);
  void GetTransfer(web::Ctx& c);
  void CreateTransfer(web::Ctx& c);
  void UpdateTransfer(web::Ctx& c);
  void DeleteTransfer(web::Ctx& c);
  void ListHistory(web::Ctx& c);
  void ListHistoryAccounts(web::Ctx& c);
  void DeleteHistory(web::Ctx& c);
  void DeleteHistoryFiltered(web::Ctx& c);
  void BatchEditHistory(web::Ctx& c);
  void ToggleMark(web::Ctx& c);
  void ExecuteScript(web::Ctx& c);
  void ExecuteScriptPreview(web::Ctx& c);
  void ListScriptEngines(web::Ctx& c);
  void ListNotes(web::Ctx& c);
  void CreateNote(web::Ctx& c);
  void UpdateNote(web::Ctx& c);
  void DeleteNotes(web::Ctx& c);
  void ListSnapshots(web::Ctx& c);
  void CreateSnapshot(web::Ctx& c);
  void RestoreSnapshot(web::Ctx& c);
  void DownloadSnapshot(web::Ctx& c);
  void RemoveSnapshot(web::Ctx& c);
  // The snapshot jobs, on snapshot_pool_ (snapshots.cpp).
  void RunSnapshotExport(const context::Context& ctx, const std::string& job, std::uint64_t uid,
                         const std::string& name, const std::string& comment, const global::Time& created);
  void RunSnapshotRestore(const std::string& job, std::uint64_t uid, const std::filesystem::path& zip);
  // Report runs (reports.cpp); the job runs on report_pool_.
  void GenerateReport(web::Ctx& c);
  void ListReportRuns(web::Ctx& c);
  void DeleteReportRun(web::Ctx& c);
  void ListReportPlugins(web::Ctx& c);
  void ExecuteReportJob(std::uint64_t uid, const types::ReportRun& run);
  void FailReportRun(std::uint64_t uid, const std::string& message, const types::ReportRun& run);
  // Entries, their export and the documents of a run (report_entries.cpp,
  // report_documents.cpp). Every route first finds the run of the session's
  // user: `FindReportRun` answers 1018 when there is none.
  std::optional<types::ReportRun> FindReportRun(web::Ctx& c, std::uint64_t id);
  void GetReportEntries(web::Ctx& c);
  void GetReportMonthlySummaries(web::Ctx& c);
  void ExportReportEntries(web::Ctx& c);
  void RunExportJob(const context::Context& ctx, const std::string& job, const types::ReportRun& run,
                    querybuilder::QueryRequest req);
  /// The run's plugin's own workbook from export_entries_excel (a meta call
  /// under kExportEntriesDeadline), or none.
  std::optional<std::string> TryPluginExportEntries(const context::Context& ctx,
                                                    const std::vector<types::ReportEntry>& entries,
                                                    const types::ReportRun& run);
  static global::Result<std::string> BuildGenericEntriesExcel(const std::vector<types::ReportEntry>& entries);
  void ListReportDocuments(web::Ctx& c);
  void GetReportDocument(web::Ctx& c);
  void DownloadReportDocumentsZip(web::Ctx& c);
  void DownloadReportDocumentsPdfZip(web::Ctx& c);
  /// The run's document index, decoded and not empty; otherwise answered.
  std::optional<std::vector<internal::DocIndexEntry>> ReadDocIndex(web::Ctx& c, const types::ReportRun& run);
  /// Finishes `zip`, writes it as the run's archive file and answers its link.
  void OfferArchive(web::Ctx& c, const types::ReportRun& run, archive::ZipWriter& zip);
  // Price routes (price_routes.cpp).
  void ListPriceRoutes(web::Ctx& c);
  void CreatePriceRoute(web::Ctx& c);
  void UpdatePriceRoute(web::Ctx& c);
  void DeletePriceRoutes(web::Ctx& c);
  void ReorderPriceRoutes(web::Ctx& c);
  void ResolvePriceRoute(web::Ctx& c);
  // Conversion (conversion_routes.cpp); the jobs run on conversion_pool_.
  void StartConversion(web::Ctx& c);
  void Reconvert(web::Ctx& c);
  void StartConversionRoute(web::Ctx& c, bool reconvert);
  void ResetConversion(web::Ctx& c);
  void ConvertValue(web::Ctx& c);
  // Route suggestions (suggestions.cpp); the jobs run on suggest_pool_.
  void GetMissingRoutes(web::Ctx& c);
  void UpdatePriceRoutes(web::Ctx& c);
  void RunAutoResolve(const context::Context& ctx, const std::string& job, std::uint64_t uid,
                      std::vector<types::MissingCurrency> currencies);
  // Import configurations and imports (imports.cpp); the jobs run on import_pool_.
  void ListImportConfigs(web::Ctx& c);
  void CreateImportConfig(web::Ctx& c);
  void UpdateImportConfig(web::Ctx& c);
  void DeleteImportConfig(web::Ctx& c);
  void ResetSyncDate(web::Ctx& c);
  void StartImport(web::Ctx& c);
  void ListImportableConnections(web::Ctx& c);
  void ListImportPlugins(web::Ctx& c);
  /// The user's configuration of `id`; otherwise answered with 1018.
  std::optional<types::ImportConfig> FindImportConfig(web::Ctx& c, std::uint64_t id);
  /// The configuration fields the import plugin declares (a meta call);
  /// empty on every failure.
  std::vector<pluginmgr::types::ConfigField> PluginConfigFields(const std::string& plugin_id);
  /// The installed import plugin of this app with that ID.
  std::optional<pluginmgr::types::PluginInfo> ImportPluginInfo(const std::string& plugin_id);
  /// The masked JSON form, the plugin's fields attached.
  std::string MaskedJSON(types::ImportConfig ic);
  bool StartImportJob(std::uint64_t uid, std::optional<global::Time> from, std::optional<global::Time> to,
                      types::ImportConfig ic, const char* failure);
  global::Result<ImportCounts> ImportHistory(const context::Context& ctx, HistoryKind kind, std::uint64_t uid,
                                             global::Debouncer& updates, const std::string& job,
                                             const global::Time& start, const std::optional<global::Time>& from,
                                             const std::optional<global::Time>& to, const types::ImportConfig& ic);
  global::Error RunPluginImport(const context::Context& ctx, std::uint64_t uid, const std::optional<global::Time>& from,
                                const std::optional<global::Time>& to, const std::string& job,
                                global::Debouncer& updates, const types::ImportConfig& ic);
  void StartImportChecker();
  void GetAccountMap(web::Ctx& c);
  void ExtCreateTrades(web::Ctx& c);
  void ExtCreateTransfers(web::Ctx& c);
  void ListCsvImportProfiles(web::Ctx& c);
  void CreateCsvImportProfile(web::Ctx& c);
  void UpdateCsvImportProfile(web::Ctx& c);
  void DeleteCsvImportProfile(web::Ctx& c);
  void CsvImportPreview(web::Ctx& c);
  void CsvImportTestScripts(web::Ctx& c);
  void CsvImportExecute(web::Ctx& c);

  std::atomic<conf::Config*> cfg_{nullptr};
  // Before the pools: their export jobs write into it.
  internal::Downloads downloads_;
  std::shared_ptr<pluginmgr::AppPluginManager> pm_;
  std::shared_ptr<userscripts::AppScriptManager> csv_import_sm_;
  std::shared_ptr<userscripts::AppScriptManager> history_edit_sm_;
  std::unique_ptr<concurrency::WorkerPool> snapshot_pool_;
  std::unique_ptr<concurrency::WorkerPool> report_pool_;
  std::unique_ptr<concurrency::WorkerPool> conversion_pool_;
  // The users whose conversion job is running.
  std::mutex converting_mu_;
  std::set<std::uint64_t> converting_;
  std::unique_ptr<concurrency::WorkerPool> suggest_pool_;
  std::unique_ptr<concurrency::WorkerPool> import_pool_;
  // The users whose missing-route check is running.
  std::mutex missing_check_mu_;
  std::set<std::uint64_t> missing_check_in_progress_;
  std::atomic<std::int64_t> generate_deadline_ms_{
      std::chrono::duration_cast<std::chrono::milliseconds>(kGenerateReportDeadline).count()};
  std::atomic<std::int64_t> export_deadline_ms_{
      std::chrono::duration_cast<std::chrono::milliseconds>(kExportEntriesDeadline).count()};
  db::DB store_;
};

}  // namespace taxes
