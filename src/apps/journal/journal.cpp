#include "apps/journal/journal.hpp"

#include <filesystem>

#include "appcore/maker.hpp"
#include "apps/journal/ohlcv/candles.hpp"
#include "apps/journal/internal/common.hpp"
#include "apps/journal/screenshots.hpp"
#include "apps/journal/settings.hpp"
#include "apps/journal/stats.hpp"
#include "apps/journal/sync.hpp"
#include "apps/journal/types/records.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "files/files.hpp"
#include "scheduler/scheduler.hpp"
#include "web/routes.hpp"
#include "global/readjson.hpp"

namespace journal {

std::vector<apps::AppNavEntry> JournalApp::AppNav(std::uint64_t) const {
  return {{"Inbox", "/inbox", "inbox", true},
          {"Setups", "/setups", "candle-setup", false},
          {"Trades", "/trades", "handshake", false},
          {"Stats", "/stats", "chart-bell-curve", false},
          {"Strategies", "/strategies", "strategy", false},
          {"Checklist", "/checklist", "checkbox-outline", false},
          {"Rules", "/execution-variables", "rules", false},
          {"Accounts", "/accounts", "account-settings", false},
          {"Tags", "/tags", "tag", false},
          {"Saved Views", "/saved-views", "filter", false},
          {"Settings", "/settings", "settings", false}};
}

std::optional<std::vector<apps::AppCmdPaletteEntry>> JournalApp::CmdPalette() const {
  return std::vector<apps::AppCmdPaletteEntry>{
      {"trades", "Trades"},         {"setups", "Setups"},
      {"stats", "Stats"},           {"inbox", "Inbox"},
      {"strategies", "Strategies"}, {"checklist", "Checklist"},
      {"accounts", "Accounts"},     {"tags", "Tags"},
      {"manual-entry", "Manual Trade Entry"}, {"sync", "Sync Trade History"},
      {"settings", "Settings"}};
}

std::string JournalApp::Author() const { return std::string(apps::kBuiltInAuthor); }

void JournalApp::ChangedToEnabled(std::uint64_t user_id) {
  // Declaring inserts the rows of users who signed up after the start.
  if (conf::Config* cfg = cfg_.load()) cfg->EnsureSettings(SettingDefinitions());
  if (!store_) return;
  SeedMistakeTags(store_, user_id);
  if (auto err = SeedExecutionVariables(store_, user_id)) {
    Log().Errorf("failed to seed execution variables for user %d: %v", user_id, err);
  }
  if (scripts_) SeedStatScripts(*scripts_, user_id);
}

global::Error JournalApp::Setup(apps::SetupContext& s) {
  conf::Config& cfg = conf::Instance(kAppID);
  cfg_.store(&cfg);
  auto h = OpenStore();
  if (!h.ok()) return h.error();
  store_ = *h;
  candles_ = ohlcv::Storage::Open(files::AppDataDir(kAppID, {"journal_ohlcv.duckdb"}));
  screenshot_dir_ = files::AppDataDir(kAppID, {"screenshots"});
  if (auto err = files::MkdirAll(screenshot_dir_, 0755)) {
    return global::Errorf("failed to ensure screenshots dir: %w", err);
  }
  cfg.EnsureSettings(SettingDefinitions());
  scripts_ = userscripts::NewAppScriptManager(*this, {userscripts::WithRuntime(StatsRuntime(store_))});
  scripts_->RegisterRoutes(s.api);
  const std::string purge_key = std::string(kAppID) + "." + std::string(kPurgeAllData.name);
  events::Default().Subscribe<events::SettingChanged>([this, purge_key](const events::SettingChanged& e) {
    if (e.Key != purge_key || e.User.ID == 0) return;
    if (auto err = PurgeAllData(store_, e.User.ID, screenshot_dir_)) {
      Log().Errorf("failed to purge journal data for user %d: %v", e.User.ID, err);
    }
  });
  // The app's scheduled work is part of it: a task that cannot be made
  // after the retries fails the set-up rather than leaving the app half set up.
  if (auto err = RegisterSetupExpirySweep()) return err;
  syncer_ = std::make_shared<Syncer>(SyncerOptions{.store = store_, .screenshot_dir = screenshot_dir_, .cfg = &cfg});
  if (auto err = syncer_->RegisterSchedulerJobs(scheduler::Main())) return err;
  return RegisterRoutes(s.api);
}

global::Error JournalApp::RegisterRoutes(web::RouteGroup& api) {
  // The app's route table in its order. "{id:uint64}" is a text parameter
  // the handlers parse, so a value that is not a number gets their answer.
  static constexpr web::Route<JournalApp> kRoutes[] = {
      {"POST", "/positions/list", &JournalApp::ListPositions},
      {"GET", "/positions/{id:uint64}", &JournalApp::GetPosition},
      {"POST", "/positions/manual-create", &JournalApp::CreateManualPosition},
      {"POST", "/positions/update-notes", &JournalApp::UpdatePositionNotes},
      {"POST", "/positions/set-exclusion", &JournalApp::SetPositionExclusion},
      {"POST", "/positions/set-reviewed", &JournalApp::SetPositionReviewed},
      {"POST", "/positions/set-tags", &JournalApp::SetPositionTags},
      {"POST", "/positions/set-strategy", &JournalApp::SetPositionStrategy},
      {"POST", "/positions/toggle-mark", &JournalApp::TogglePositionMark},
      {"POST", "/positions/delete", &JournalApp::DeletePosition},
      {"GET", "/positions/{id:uint64}/executions", &JournalApp::ListPositionExecutions},
      {"POST", "/tags/list", &JournalApp::ListTags},
      {"POST", "/tags/create", &JournalApp::CreateTag},
      {"POST", "/tags/update", &JournalApp::UpdateTag},
      {"POST", "/tags/delete", &JournalApp::DeleteTag},
      {"POST", "/saved-views/list", &JournalApp::ListSavedViews},
      {"POST", "/saved-views/create", &JournalApp::CreateSavedView},
      {"POST", "/saved-views/update", &JournalApp::UpdateSavedView},
      {"POST", "/saved-views/delete", &JournalApp::DeleteSavedView},
      {"POST", "/saved-views/set-default", &JournalApp::SetSavedViewDefault},
      {"GET", "/strategies/list", &JournalApp::ListStrategies},
      {"POST", "/strategies/create", &JournalApp::CreateStrategy},
      {"POST", "/strategies/update", &JournalApp::UpdateStrategy},
      {"POST", "/strategies/delete", &JournalApp::DeleteStrategy},
      {"GET", "/strategies/{id:uint64}/versions", &JournalApp::ListStrategyVersions},
      {"POST", "/strategy-versions/create", &JournalApp::CreateStrategyVersion},
      {"POST", "/strategy-versions/update", &JournalApp::UpdateStrategyVersion},
      {"POST", "/strategy-versions/delete", &JournalApp::DeleteStrategyVersion},
      {"GET", "/strategies/{id:uint64}/patterns", &JournalApp::ListSetupPatterns},
      {"POST", "/setup-patterns/create", &JournalApp::CreateSetupPattern},
      {"POST", "/setup-patterns/update", &JournalApp::UpdateSetupPattern},
      {"POST", "/setup-patterns/delete", &JournalApp::DeleteSetupPattern},
      {"GET", "/execution-variables/list", &JournalApp::ListExecutionVariables},
      {"POST", "/execution-variables/create", &JournalApp::CreateExecutionVariable},
      {"POST", "/execution-variables/update", &JournalApp::UpdateExecutionVariable},
      {"POST", "/execution-variables/delete", &JournalApp::DeleteExecutionVariable},
      {"GET", "/positions/{id:uint64}/evaluation", &JournalApp::GetStrategyEvaluation},
      {"POST", "/evaluation/save", &JournalApp::SaveStrategyEvaluation},
      {"POST", "/evaluation/delete", &JournalApp::DeleteStrategyEvaluation},
      {"GET", "/checklist/list", &JournalApp::ListChecklistItems},
      {"POST", "/checklist/save-all", &JournalApp::SaveAllChecklistItems},
      {"POST", "/checklist/create", &JournalApp::CreateChecklistItem},
      {"POST", "/checklist/update", &JournalApp::UpdateChecklistItem},
      {"POST", "/checklist/delete", &JournalApp::DeleteChecklistItem},
      {"POST", "/reviews/get", &JournalApp::GetReviewForTarget},
      {"POST", "/reviews/save", &JournalApp::SaveReview},
      {"POST", "/reviews/delete", &JournalApp::DeleteReview},
      {"POST", "/setups/list", &JournalApp::ListSetups},
      {"GET", "/setups/{id:uint64}", &JournalApp::GetSetup},
      {"POST", "/setups/create", &JournalApp::CreateSetup},
      {"POST", "/setups/update", &JournalApp::UpdateSetup},
      {"POST", "/setups/set-state", &JournalApp::SetSetupState},
      {"POST", "/setups/set-tags", &JournalApp::SetSetupTags},
      {"POST", "/setups/link-position", &JournalApp::LinkSetupPosition},
      {"POST", "/setups/unlink-position", &JournalApp::UnlinkSetupPosition},
      {"POST", "/setups/delete", &JournalApp::DeleteSetup},
      {"GET", "/setups/{id:uint64}/screenshots", &JournalApp::ListSetupScreenshots},
      {"POST", "/screenshots/upload", &JournalApp::UploadScreenshot, {.max_body = kScreenshotUploadBodyBytes}},
      {"GET", "/screenshots/{id:uint64}", &JournalApp::GetScreenshot},
      {"GET", "/screenshots/{id:uint64}/thumb", &JournalApp::GetScreenshotThumbnail},
      {"POST", "/screenshots/delete", &JournalApp::DeleteScreenshot},
      {"GET", "/positions/{id:uint64}/screenshots", &JournalApp::ListPositionScreenshots},
      {"GET", "/strategies/{id:uint64}/screenshots", &JournalApp::ListStrategyScreenshots},
      {"POST", "/stats/equity-curve", &JournalApp::StatsEquityCurve},
      {"POST", "/stats/drawdown", &JournalApp::StatsDrawdown},
      {"POST", "/stats/strategy-comparison", &JournalApp::StatsStrategyComparison},
      {"POST", "/stats/strategy/{id:uint64}/r-distribution", &JournalApp::StatsRDistribution},
      {"POST", "/stats/strategy/{id:uint64}/time-of-day", &JournalApp::StatsTimeOfDay},
      {"POST", "/stats/strategy/{id:uint64}/adherence", &JournalApp::StatsAdherence},
      {"GET", "/positions/{id:uint64}/order-events", &JournalApp::ListPositionOrderEvents},
      {"POST", "/order-events/update-note", &JournalApp::UpdateOrderEventNote},
      {"GET", "/order-events/{id:uint64}/screenshots", &JournalApp::ListOrderEventScreenshots},
      {"POST", "/scripts/{id:uint64}/run", &JournalApp::RunStatScript},
      {"POST", "/scripts/{id:uint64}/restore-default", &JournalApp::RestoreStatScript},
      {"GET", "/sync/accounts", &JournalApp::ListSyncAccounts},
      {"POST", "/sync/accounts/create", &JournalApp::CreateSyncAccount},
      {"POST", "/sync/accounts/update", &JournalApp::UpdateSyncAccount},
      {"POST", "/sync/accounts/delete", &JournalApp::DeleteSyncAccount},
      {"POST", "/sync/accounts/reset-sync", &JournalApp::ResetSyncAccount},
      {"POST", "/sync/accounts/run", &JournalApp::RunSyncAccount},
      {"GET", "/sync/connections", &JournalApp::ListSyncConnections},
      {"POST", "/sync/run", &JournalApp::RunSyncAll},
      {"GET", "/sync/status", &JournalApp::SyncStatus},
      {"GET", "/accounts", &JournalApp::ListAccountLabels},
      {"GET", "/positions/{id:uint64}/ohlcv", &JournalApp::GetPositionOHLCV},
  };
  return web::Mount(api, *this, kRoutes);
}

void internal::RemoveScreenshotFiles(const std::string& root, const std::vector<std::string>& paths) {
  if (root.empty()) return;
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::weakly_canonical(root, ec);
  if (ec) return;
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    std::filesystem::path file(p);
    if (file.is_relative()) file = base / file;
    file = std::filesystem::weakly_canonical(file, ec);
    if (ec) continue;
    // Only files beneath the screenshot root, whatever a stored row says.
    auto rel = file.lexically_relative(base);
    if (rel.empty() || rel.native().starts_with("..") || rel == ".") continue;
    std::filesystem::remove(file, ec);
  }
}

global::Error PurgeAllData(const db::DB& h, std::uint64_t user_id, const std::string& screenshot_dir) {
  const db::Args u{user_id};
  std::vector<std::string> files;
  if (auto rows = h.Query("SELECT path, thumbnail_path FROM journal_screenshot WHERE user_id = ?", u); rows.ok()) {
    for (const auto& r : rows->rows) {
      files.push_back(r[0].Text());
      files.push_back(r[1].Text());
    }
  } else {
    return rows.error();
  }
  // Link tables first, while their parents still name the user.
  const char* const kSteps[] = {
      "DELETE FROM journal_position_tag WHERE position_id IN (SELECT id FROM journal_position WHERE user_id = ?)",
      "DELETE FROM journal_setup_tag WHERE setup_id IN (SELECT id FROM journal_setup WHERE user_id = ?)",
      "DELETE FROM journal_screenshot WHERE user_id = ?",
      "DELETE FROM journal_execution WHERE user_id = ?",
      "DELETE FROM journal_position WHERE user_id = ?",
      "DELETE FROM journal_setup WHERE user_id = ?",
      "DELETE FROM journal_tag WHERE user_id = ?",
      "DELETE FROM journal_review_tag WHERE review_id IN (SELECT id FROM journal_review WHERE user_id = ?)",
      "DELETE FROM journal_review WHERE user_id = ?",
      "DELETE FROM journal_checklist_item WHERE user_id = ?",
      "DELETE FROM journal_strategy_evaluation WHERE user_id = ?",
      "DELETE FROM journal_setup_pattern WHERE user_id = ?",
      "DELETE FROM journal_strategy_version WHERE user_id = ?",
      "DELETE FROM journal_execution_variable WHERE user_id = ?",
      "DELETE FROM journal_strategy WHERE user_id = ?",
      "DELETE FROM journal_saved_view WHERE user_id = ?",
  };
  for (std::size_t i = 0; i < std::size(kSteps); ++i) {
    if (auto r = h.Exec(kSteps[i], u); !r.ok()) return r.error();
    // The screenshot rows are gone: their image files follow.
    if (i == 2) internal::RemoveScreenshotFiles(screenshot_dir, files);
  }
  if (db::DB main = db::MainDB()) {
    if (auto r = main.Exec("DELETE FROM user_scripts WHERE app_id = ? AND user_id = ?", {std::string(kAppID), user_id});
        !r.ok()) {
      return r.error();
    }
  }
  return {};
}

}  // namespace journal
