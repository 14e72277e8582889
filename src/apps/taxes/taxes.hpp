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
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/app.hpp"
#include "conf/config.hpp"
#include "db/db.hpp"
#include "userscripts/manager.hpp"

namespace pluginmgr {
class AppPluginManager;
}

namespace taxes {

inline constexpr std::string_view kAppID = "brimel_taxes";

/// The history view over trades and transfers for dialect `d`: the CREATE
/// VIEW statement (PostgreSQL: with security_invoker, so the readers'
/// row-level security applies through it).
std::string HistoryViewSQL(db::Dialect d);

/// Creates or migrates the app's tables on `h` (a failure ends the
/// process, as every table creation does).
void CreateTables(const db::DB& h);
/// The two partial unique indexes on (user_id, tx_id); errors are ignored.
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

/// Re-seals every import configuration of `h` from the old to the new key
/// of its owner, in one transaction: texts that open under the old key are
/// sealed under the new one, texts already under the new key and plain
/// texts stay. On failure nothing is stored. For the rotation command.
global::Error RotateImportConfigs(const db::DB& h, const enc::Rotation& r);

class TaxesApp : public apps::App, public apps::EncryptionRotator {
 public:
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

  /// Opens the store on its own (the rotation command runs no Setup) and
  /// re-seals the import configurations.
  global::Error RotateEncryption(const enc::Rotation& r) override;

 private:
  global::Error InitDatabase();
  global::Error ImportLegacySQLite();
  global::Error SetupAIEngine();
  global::Error RegisterExtAPI();
  void OnPluginDeleted(const std::string& plugin_id, const std::string& app_id, const std::string& category);
  void OnSettingChanged(const std::string& key, std::uint64_t user_id);
  global::Error RegisterRoutes(web::RouteGroup& api);

  // Handlers (account_map.cpp, extapi.cpp, csv_import.cpp).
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
  std::shared_ptr<pluginmgr::AppPluginManager> pm_;
  std::shared_ptr<userscripts::AppScriptManager> csv_import_sm_;
  db::DB store_;
};

}  // namespace taxes
