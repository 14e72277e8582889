#pragma once
// The journal app: a user's exchange fills turned into positions, with
// tags, execution variables and hand-entered trades, kept in the app's own
// store ("journal.db" in the app's data directory, or the schema "journal"
// of the main PostgreSQL server).
//
// `Setup` runs once on the start-up path; the store stays open until the
// process ends and is shared by every handler without a lock of the app's
// own. Every handler scopes its reads and writes by the session's user.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "appcore/app.hpp"
#include "apps/journal/store.hpp"
#include "apps/journal/types/records.hpp"
#include "userscripts/manager.hpp"
#include "context/context.hpp"
#include "plugin_common/trading/market.hpp"
#include "conf/config.hpp"
#include "db/db.hpp"
#include "querybuilder/querybuilder.hpp"

namespace journal {

namespace ohlcv {
class Storage;
}

/// The eleven mistake tags a user starts with: name and colour.
struct SeedTag {
  const char* name;
  const char* color;
};
const std::vector<SeedTag>& MistakeTags();
/// Inserts the mistake tags for `user_id` unless the user has a tag of the
/// category "mistake" already; a failure is logged.
void SeedMistakeTags(const db::DB& h, std::uint64_t user_id);
/// Inserts the nine default execution variables for `user_id` unless the
/// user has any definition (archived ones count).
global::Error SeedExecutionVariables(const db::DB& h, std::uint64_t user_id);
/// Removes the user's journal rows (sync accounts, order events and candle
/// coverage stay), the image files of the user's screenshots that lie
/// beneath `screenshot_dir`, and the user's statistics scripts in the main
/// database, stopping at the first failure.
global::Error PurgeAllData(const db::DB& h, std::uint64_t user_id, const std::string& screenshot_dir);

/// A position query of the list route: the user's rows with the client's
/// checked filter, and its order (ties broken by ID).
struct PositionQuery {
  querybuilder::WhereClause where;
  std::string order;
};
/// The position list's query for `req` in contains mode; fails for any
/// field, operator or order key outside the list's tables.
global::Result<PositionQuery> BuildPositionListQuery(const db::DB& h, std::uint64_t uid,
                                                     const querybuilder::QueryRequest& req);
/// Keeps the positions that carry at least one of `tag_ids` of the user.
void AddPositionTagFilter(querybuilder::WhereClause& where, const std::vector<std::uint64_t>& tag_ids,
                          std::uint64_t uid);
/// Inside `tx`: removes what hangs on the user's positions `ids` (their
/// reviews with the review-tag links, their screenshot rows, their strategy
/// evaluations; tag links stay). The removed rows' image paths are added to
/// `image_files` when given, for removal after the commit.
global::Error DeletePositionArtifactsTx(const db::DB& tx, std::uint64_t uid, const std::vector<std::uint64_t>& ids,
                                        std::vector<std::string>* image_files);
/// One run of the setup expiry sweep at `now`: planned setups whose expiry
/// is at or before it become "expired" and their owners are told.
global::Error RunSetupExpirySweep(const context::Context& ctx, const db::DB& store, const global::Time& now);

class Syncer;

class JournalApp : public apps::App {
 public:
  std::string ID() const override { return std::string(kAppID); }
  std::string ApiPrefix() const override { return "journal"; }
  std::vector<apps::AppNavEntry> AppNav(std::uint64_t user_id) const override;
  std::string Author() const override;
  std::string CatalogSlug() const override { return "brimel-journal"; }
  void ChangedToDisabled(std::uint64_t) override {}
  /// Declares the settings again, then seeds the user's mistake tags and
  /// execution variables.
  void ChangedToEnabled(std::uint64_t user_id) override;
  std::optional<std::vector<apps::AppCmdPaletteEntry>> CmdPalette() const override;
  std::string Description() const override {
    return "Review-first trading journal — turn your fills into insight, discipline, and a measurable edge.";
  }
  std::string Icon() const override { return "notebook"; }
  std::string Name() const override { return "Journal"; }
  global::Error Setup(apps::SetupContext& s) override;
  std::string Version() const override { return "0.1.0"; }

  /// The app's store; null before Setup.
  db::DB Store() const { return store_; }
  /// Where screenshots are kept; empty before Setup.
  const std::string& ScreenshotDir() const { return screenshot_dir_; }

 private:
  global::Error RegisterRoutes(web::RouteGroup& api);

  // Handlers (manual.cpp, tags.cpp, execvars.cpp).
  void CreateManualPosition(web::Ctx& c);
  void ListTags(web::Ctx& c);
  void CreateTag(web::Ctx& c);
  void UpdateTag(web::Ctx& c);
  void DeleteTag(web::Ctx& c);
  void ListExecutionVariables(web::Ctx& c);
  void CreateExecutionVariable(web::Ctx& c);
  void UpdateExecutionVariable(web::Ctx& c);
  void DeleteExecutionVariable(web::Ctx& c);
  // Sync accounts and runs (sync_routes.cpp), order events (order_sync.cpp).
  void ListSyncConnections(web::Ctx& c);
  void ListSyncAccounts(web::Ctx& c);
  void CreateSyncAccount(web::Ctx& c);
  void UpdateSyncAccount(web::Ctx& c);
  void DeleteSyncAccount(web::Ctx& c);
  void ResetSyncAccount(web::Ctx& c);
  void RunSyncAccount(web::Ctx& c);
  void RunSyncAll(web::Ctx& c);
  void SyncStatus(web::Ctx& c);
  void ListAccountLabels(web::Ctx& c);
  void ListPositionOrderEvents(web::Ctx& c);
  void UpdateOrderEventNote(web::Ctx& c);
  // Positions (positions.cpp), saved views (views.cpp), strategies,
  // versions and evaluations (strategies.cpp), reviews and the checklist
  // (reviews.cpp), setups and setup patterns (setups.cpp).
  void ListPositions(web::Ctx& c);
  void GetPosition(web::Ctx& c);
  void ListPositionExecutions(web::Ctx& c);
  void UpdatePositionNotes(web::Ctx& c);
  void SetPositionExclusion(web::Ctx& c);
  void SetPositionReviewed(web::Ctx& c);
  void SetPositionTags(web::Ctx& c);
  void SetPositionStrategy(web::Ctx& c);
  void TogglePositionMark(web::Ctx& c);
  void DeletePosition(web::Ctx& c);
  void ListSavedViews(web::Ctx& c);
  void CreateSavedView(web::Ctx& c);
  void UpdateSavedView(web::Ctx& c);
  void DeleteSavedView(web::Ctx& c);
  void SetSavedViewDefault(web::Ctx& c);
  void ListStrategies(web::Ctx& c);
  void CreateStrategy(web::Ctx& c);
  void UpdateStrategy(web::Ctx& c);
  void DeleteStrategy(web::Ctx& c);
  void ListStrategyVersions(web::Ctx& c);
  void CreateStrategyVersion(web::Ctx& c);
  void UpdateStrategyVersion(web::Ctx& c);
  void DeleteStrategyVersion(web::Ctx& c);
  void GetStrategyEvaluation(web::Ctx& c);
  void SaveStrategyEvaluation(web::Ctx& c);
  void DeleteStrategyEvaluation(web::Ctx& c);
  void GetReviewForTarget(web::Ctx& c);
  void SaveReview(web::Ctx& c);
  void DeleteReview(web::Ctx& c);
  void ListChecklistItems(web::Ctx& c);
  void SaveAllChecklistItems(web::Ctx& c);
  void CreateChecklistItem(web::Ctx& c);
  void UpdateChecklistItem(web::Ctx& c);
  void DeleteChecklistItem(web::Ctx& c);
  void ListSetups(web::Ctx& c);
  void GetSetup(web::Ctx& c);
  void CreateSetup(web::Ctx& c);
  void UpdateSetup(web::Ctx& c);
  void SetSetupState(web::Ctx& c);
  void SetSetupTags(web::Ctx& c);
  void LinkSetupPosition(web::Ctx& c);
  void UnlinkSetupPosition(web::Ctx& c);
  void DeleteSetup(web::Ctx& c);
  void ListSetupPatterns(web::Ctx& c);
  void CreateSetupPattern(web::Ctx& c);
  void UpdateSetupPattern(web::Ctx& c);
  void DeleteSetupPattern(web::Ctx& c);
  /// Registers the sweep's callback and creates its task (logged failures).
  global::Error RegisterSetupExpirySweep();

  // Position charts (chart.cpp): fills the candle cache for the window from
  // the user's own connection and answers the hint ("connection-offline",
  // "error" or empty).
  std::string EnsureOHLCVCoverage(const context::Context& ctx, std::uint64_t user_id, std::uint64_t connection_id,
                                  global::Time from, global::Time to, const plugin_common::trading::Market& market);
  void GetPositionOHLCV(web::Ctx& c);
  // Screenshots (screenshots.cpp).
  std::string UserScreenshotDir(std::uint64_t uid) const;
  /// None when the target of `kind` and `id` may carry the user's
  /// screenshot, else an error naming them ("position 7 not found").
  global::Error AssertOwnsAttachment(std::uint64_t uid, std::string_view kind, std::uint64_t id) const;
  void UploadScreenshot(web::Ctx& c);
  void ServeScreenshotFile(web::Ctx& c, bool thumbnail);
  void GetScreenshot(web::Ctx& c);
  void GetScreenshotThumbnail(web::Ctx& c);
  void DeleteScreenshot(web::Ctx& c);
  void ListScreenshots(web::Ctx& c, std::string_view kind);
  void ListPositionScreenshots(web::Ctx& c);
  void ListStrategyScreenshots(web::Ctx& c);
  void ListSetupScreenshots(web::Ctx& c);
  void ListOrderEventScreenshots(web::Ctx& c);
  // Analytics (analytics.cpp).
  void StatsEquityCurve(web::Ctx& c);
  void StatsDrawdown(web::Ctx& c);
  void StatsStrategyComparison(web::Ctx& c);
  void StatsRDistribution(web::Ctx& c);
  void StatsTimeOfDay(web::Ctx& c);
  void StatsAdherence(web::Ctx& c);
  /// The user's closed positions of strategy `id` not excluded from
  /// statistics; nullopt when the read failed and was answered.
  std::optional<std::vector<types::Position>> StrategyPositions(web::Ctx& c, std::uint64_t uid, std::uint64_t id);
  // Statistics scripts (stats.cpp).
  void RunStatScript(web::Ctx& c);
  void RestoreStatScript(web::Ctx& c);

  std::atomic<conf::Config*> cfg_{nullptr};
  db::DB store_;
  std::string screenshot_dir_;
  std::shared_ptr<Syncer> syncer_;
  std::shared_ptr<ohlcv::Storage> candles_;
  std::shared_ptr<userscripts::AppScriptManager> scripts_;
};

}  // namespace journal
