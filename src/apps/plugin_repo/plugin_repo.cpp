#include "apps/plugin_repo/plugin_repo.hpp"

#include "apps/plugin_repo/internal/log.hpp"
#include "apps/plugin_repo/internal/upload.hpp"
#include "apps/plugin_repo/settings.hpp"
#include "conf/rotation.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "pluginmgr/manager/manager.hpp"
#include "scheduler/scheduler.hpp"

namespace plugin_repo {

const global::Error kErrNoExecution = global::Error::New("plugin_repo does not execute plugins");

PluginRepoApp::PluginRepoApp() = default;
PluginRepoApp::~PluginRepoApp() = default;

std::vector<apps::AppNavEntry> PluginRepoApp::AppNav(std::uint64_t) const {
  return {{.Label = "Repositories", .Path = "/repos", .Icon = "package-closed", .Default = true},
          {.Label = "Plugins", .Path = "/plugins", .Icon = "plugin"},
          {.Label = "Developers", .Path = "/developers", .Icon = "user"},
          {.Label = "Submissions", .Path = "/submissions", .Icon = "inbox"}};
}

void PluginRepoApp::ChangedToEnabled(std::uint64_t) {
  if (cfg_ != nullptr) cfg_->EnsureSettings(SettingDefinitions());
}

std::string PluginRepoApp::FilesDir() { return files::AppDataDir(kID, {"files"}); }

void PluginRepoApp::CreateTables(const db::DB& h) {
  db::EnsureTable<RepoPluginRepo>(&h);
  db::EnsureTable<RepoPluginEntry>(&h);
  db::EnsureTable<RepoAssociation>(&h);
  db::EnsureTable<RepoPluginRelease>(&h);
  db::EnsureTable<RepoFile>(&h);
  db::EnsureTable<DevKey>(&h);
  db::EnsureTable<RepoAuthorKey>(&h);
  db::EnsureTable<Submission>(&h);
  // Two creates of one slug at the same time both pass the handler's
  // check; the index refuses the second. Both dialects take a partial
  // index, so a deletion-marked repository frees its slug.
  if (auto r = h.Exec("CREATE UNIQUE INDEX IF NOT EXISTS idx_plugin_repo_repos_live_slug ON plugin_repo_repos (slug) "
                      "WHERE deleted_at IS NULL");
      !r.ok()) {
    Log().Errorf("failed to create the slug index: %v", r.error());
  }
}

global::Error PluginRepoApp::Setup(apps::SetupContext& s) {
  CreateTables(db::MainDB());
  cfg_ = &conf::Instance(kID);
  cfg_->EnsureSettings(SettingDefinitions());
  pm_ = pluginmgr::NewAppPluginManager(
      ID(), *cfg_,
      {pluginmgr::WithPluginSpecificHostFuncs(
          [](const pluginmgr::types::PluginInfo&,
             const pluginmgr::SandboxRun&) -> global::Result<std::vector<pluginmgr::HostFunction>> {
            return kErrNoExecution;
          })});
  if (auto err = RegisterRoutes(s)) {
    Log().Errorf("failed to register routes: %v", err);
  }
  if (auto err = RegisterExtAPI()) {
    Log().Errorf("failed to register external endpoints: %v", err);
  }
  if (auto err = RegisterDeveloperAPI()) {
    Log().Errorf("failed to register the developer endpoints: %v", err);
  }
  RegisterPurgeTask();
  return {};
}

// ---------------------------------------------------------------- purge

void PluginRepoApp::PurgeSoftDeleted(const db::DB& h) {
  const global::Time cutoff = global::Time::Now().UTC().Add(-kPurgeAge);
  const db::Args args{cutoff};
  if (auto r = h.Exec("DELETE FROM plugin_repo_releases WHERE deleted_at IS NOT NULL AND deleted_at < ?", args);
      !r.ok()) {
    Log().Errorf("failed to purge releases: %v", r.error());
  }
  if (auto r = h.Exec("DELETE FROM plugin_repo_entries WHERE deleted_at IS NOT NULL AND deleted_at < ?", args);
      !r.ok()) {
    Log().Errorf("failed to purge entries: %v", r.error());
  }
  (void)h.Exec(
      "DELETE FROM plugin_repo_associations WHERE repo_plugin_entry_id NOT IN (SELECT id FROM plugin_repo_entries)");
  if (auto r = h.Exec("DELETE FROM plugin_repo_repos WHERE deleted_at IS NOT NULL AND deleted_at < ?", args);
      !r.ok()) {
    Log().Errorf("failed to purge repos: %v", r.error());
  }
  SweepUnreferencedFiles(h);
}

void PluginRepoApp::RegisterPurgeTask() {
  scheduler::Scheduler* s = scheduler::Main();
  if (s == nullptr) {
    Log().Errorf("failed to register purge scheduler task: %v", global::Error::New("scheduler not initialized"));
    return;
  }
  if (auto err = s->RegisterCallback(kPurgeTaskID,
                                     [](const context::Context& ctx, const std::string&, const scheduler::TaskData&) {
                                       PurgeSoftDeleted(db::MainDB().WithContext(ctx));
                                       return global::Error{};
                                     });
      err && !err.Is(scheduler::kCallbackExists)) {
    Log().Errorf("failed to register purge scheduler task: %v", err);
    return;
  }
  auto has = s->HasTask(kPurgeTaskID);
  if (!has.ok()) {
    Log().Errorf("failed to register purge scheduler task: %v", has.error());
    return;
  }
  if (*has) return;
  if (auto err = scheduler::CreateTaskRetrying([&] {
        return s->CreateRepeatingTask(kPurgeTaskID, kPurgeTaskName, kPurgeCron,
                                      {scheduler::WithLocking(true), scheduler::WithMaxRetries(0)});
      })) {
    Log().Errorf("failed to register purge scheduler task: %v", err);
  }
}

// ---------------------------------------------------------------- rotation

global::Error PluginRepoApp::RotateEncryption(const enc::Rotation& r) {
  const db::DB h = db::MainDB();
  auto exists = db::TableExists(h, "plugin_repo_dev_keys");
  if (!exists.ok()) return exists.error();
  conf::ResealCounts counts;
  if (*exists) {
    auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
      counts = {};
      auto rows = tx.Query("SELECT id, secret_encrypted FROM plugin_repo_dev_keys ORDER BY id");
      if (!rows.ok()) return global::Errorf("failed to load developer keys: %w", rows.error());
      for (const auto& row : rows->rows) {
        const std::int64_t id = row[0].Int();
        if (row[1].IsNull() || row[1].Text().empty()) continue;
        auto sealed = conf::Reseal(r.OldSystem, r.NewSystem, row[1].Text());
        if (!sealed.ok()) return sealed.error();
        counts.Add(sealed->outcome);
        if (sealed->outcome == conf::ResealOutcome::kUnreadable) {
          conf::RotationLog().Warnf("plugin_repo: skipping plugin_repo_dev_keys[%d]: %v", id, sealed->why);
          continue;
        }
        if (sealed->outcome != conf::ResealOutcome::kResealed) continue;
        auto n = tx.Exec("UPDATE plugin_repo_dev_keys SET secret_encrypted = ? WHERE id = ?", {sealed->value, id});
        if (!n.ok()) return global::Errorf("failed to store rotated plugin_repo_dev_keys[%d]: %w", id, n.error());
      }
      return {};
    });
    if (err) return err;
  }
  conf::LogRotationCounts("plugin_repo", counts);
  return {};
}

}  // namespace plugin_repo
