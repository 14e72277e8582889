// The update check run, the author-key revocation check, the update cards
// and their installation.

#include "pluginmgr/update/update.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "bgjobs/bgjobs.hpp"
#include "clk/clock.hpp"
#include "concurrency/worker_pool.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "pluginmgr/internal/log.hpp"
#include "pluginmgr/manager/manager.hpp"
#include "pluginmgr/repo/repo.hpp"
#include "pluginmgr/repo/ticket.hpp"
#include "scheduler/scheduler.hpp"
#include "ws/ws.hpp"

namespace pluginmgr {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxConcurrentChecks = 4;
constexpr const char* kCancelAction = "cancel";

struct UpdateActionData {
  std::string URL;
  std::string Sha256;
  static void Describe(rec::Record<UpdateActionData>& r) {
    r.Name("pluginmgr.updateActionData");
    r.Field("URL", &UpdateActionData::URL).Json("url");
    r.Field("Sha256", &UpdateActionData::Sha256).Json("sha256");
  }
};

struct UpdateActionDataWithDelta {
  std::string URL;
  std::string Sha256;
  std::optional<CapabilityDelta> Delta;
  static void Describe(rec::Record<UpdateActionDataWithDelta>& r) {
    r.Name("pluginmgr.updateActionDataWithDelta");
    r.Field("URL", &UpdateActionDataWithDelta::URL).Json("url");
    r.Field("Sha256", &UpdateActionDataWithDelta::Sha256).Json("sha256");
    r.Field("Delta", &UpdateActionDataWithDelta::Delta).Json("capabilityDelta").OmitEmpty();
  }
};

// The in-flight guard of one card handler.
class UpdateControl {
 public:
  /// A fresh context not tied to the click, or none while one runs.
  std::optional<context::Context> Start() {
    std::lock_guard lock(mu_);
    if (cancel_) return std::nullopt;
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel_ = std::move(cancel);
    return ctx;
  }
  void Finish() {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();  // releases the context
    cancel_ = nullptr;
  }
  bool Abort() {
    std::lock_guard lock(mu_);
    if (!cancel_) return false;
    cancel_();
    return true;
  }

 private:
  std::mutex mu_;
  context::CancelFn cancel_;
};

std::vector<bgjobs::Action> DecisionButtons(const std::string& install_data, const std::string& version) {
  return {{.Label = "Install Update", .ActionName = "install", .Data = install_data, .Variant = "primary"},
          {.Label = "Skip This Update", .ActionName = "skip", .Data = version},
          {.Label = "Dismiss", .ActionName = "dismiss"}};
}

bgjobs::Actions WithoutCancel(bgjobs::Actions actions) {
  std::erase_if(actions, [](const bgjobs::Action& a) { return a.ActionName == kCancelAction; });
  return actions;
}

// Progress 0 and, when the card can be read, its buttons without "cancel".
bgjobs::JobUpdater RestoreDecisionButtons(const std::string& card_id) {
  bgjobs::JobUpdater u(card_id);
  u.Progress(0);
  if (auto m = bgjobs::GetManager()) {
    if (auto job = m->Get(card_id); job.ok()) u.Actions(WithoutCancel(job->Actions));
  }
  return u;
}

void RestorePendingCard(const std::string& card_id, const std::string& offer) {
  auto u = RestoreDecisionButtons(card_id);
  u.NeedsAttention(true);
  if (!offer.empty()) u.Description(offer);
  (void)u.Apply();
}

void ErrorState(const std::string& card_id, const std::string& title, const std::string& text) {
  auto u = RestoreDecisionButtons(card_id);
  u.Error(title, text);
  u.NeedsAttention(true);
  (void)u.Apply();
}

std::optional<types::PluginInfo> FirstRecord(const std::string& plugin_id) {
  auto h = db::MainDB();
  if (!h) return std::nullopt;
  auto rec = h.First<types::PluginInfo>("plugin_id = ?", {plugin_id});
  if (!rec.ok()) return std::nullopt;
  return *rec;
}

global::Error ExecutePluginUpdate(const context::Context& ctx, const std::string& card_id,
                                  const std::string& plugin_id, const std::string& app_id,
                                  const std::string& offer) {
  auto jobs = bgjobs::GetManager();
  if (!jobs) return global::Error::New("background jobs are not running");
  // The release comes from the card as the check run wrote it, never from
  // the click.
  auto card = jobs->Get(card_id);
  UpdateActionData data;
  {
    global::Error parse = card.ok() ? global::Error::New("no install action") : card.error();
    if (card.ok()) {
      for (const auto& a : card->Actions) {
        if (a.ActionName == "install") {
          parse = rec::FromJSON(a.Data, data);
          break;
        }
      }
    }
    if (parse) return global::Errorf("failed to parse action data: %w", parse);
  }
  auto m = GetManager(app_id);
  if (!m) return global::Errorf("no plugin manager registered for app %s", app_id);
  auto installed = FirstRecord(plugin_id);
  if (!installed) return global::Errorf("failed to load existing plugin: %w", global::Error::New("record not found"));
  auto creds = FindRepoCredentialsForURL(installed->SourceRepoURL);
  if (!SameOrigin(data.URL, installed->SourceRepoURL)) creds.reset();

  bgjobs::JobUpdater show(card_id);
  bgjobs::Actions buttons = card.ok() ? WithoutCancel(card->Actions) : bgjobs::Actions{};
  buttons.push_back({.Label = "Cancel Install", .ActionName = kCancelAction});
  show.Actions(std::move(buttons)).Description(global::Sprintf("Downloading %s...", data.URL)).Progress(-1);
  show.NeedsAttention(false);
  (void)show.Apply();

  auto path = DownloadRepoArtifactToTemp(ctx, "repo-plugin-", ".wasm", data.URL, data.Sha256, creds);
  if (!path.ok()) {
    if (ctx.IsDone()) {
      RestorePendingCard(card_id, offer);
      return {};
    }
    ErrorState(card_id, "Download Failed", "Failed to download: " + path.error().Text());
    return path.error();
  }
  struct Remove {
    std::string p;
    ~Remove() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } remove{*path};
  if (ctx.IsDone()) {
    RestorePendingCard(card_id, offer);
    return {};
  }
  auto prepared = m->PrepareInstallFromPath(*path, "registry", installed->SourceRepoURL);
  if (!prepared.ok()) {
    if (ctx.IsDone()) {
      RestorePendingCard(card_id, offer);
      return {};
    }
    const auto ext = global::ToExtError(prepared.error());
    ErrorState(card_id, "Install Failed", ext.UserMessage);
    return prepared.error();
  }
  types::PluginInfo next = prepared->NewPlugin;
  next.ID = installed->ID;
  next.Enabled = installed->Enabled;
  next.InstallSource = "registry";
  next.SourceRepoURL = installed->SourceRepoURL;
  (void)bgjobs::Update(card_id).Description("Installing...").Apply();
  if (ctx.IsDone()) {
    RestorePendingCard(card_id, offer);
    return {};
  }
  if (auto done = m->ApplyInstall(next); !done.ok()) {
    ErrorState(card_id, "Install Failed", "Failed to install: " + done.error().Text());
    return done.error();
  }
  ::ws::Broadcast("admin", "plugin-updated", nullptr);
  return bgjobs::Update(card_id)
      .Actions({})
      .Complete("Updated to %s.", next.Version)
      .NeedsAttention(false)
      .Apply();
}

bgjobs::ActionHandler MakeUpdateActionHandler(std::shared_ptr<UpdateControl> control, std::string card_id,
                                              std::string plugin_id, std::string app_id, std::string offer) {
  return [=](const std::string& action, const std::string& data) -> global::Error {
    if (action == "install") {
      auto ctx = control->Start();
      if (!ctx) return {};  // already installing
      global::Error err = ExecutePluginUpdate(*ctx, card_id, plugin_id, app_id, offer);
      control->Finish();
      return err;
    }
    if (action == "skip") {
      if (auto err = bgjobs::Ack(card_id); err) return err;
      return bgjobs::Update(card_id)
          .Actions({})
          .Status(std::string(bgjobs::kStatusCancelled))
          .Description(global::Sprintf("Update to %s skipped — you will not be notified again for this version. A "
                                       "newer release will notify again.",
                                       data))
          .NeedsAttention(false)
          .Apply();
    }
    if (action == kCancelAction) {
      if (!control->Abort()) RestorePendingCard(card_id, offer);
      return {};
    }
    return {};
  };
}

types::ResourceAccess OfferedResources(const plugin_common::meta::ResourceAccess& manifest,
                                       const types::PluginInfo& record) {
  types::ResourceAccess next;
  for (const auto& t : manifest.AllowedNetworkTargets) next.AllowedNetworkTargets.push_back({.Pattern = t.Pattern});
  FsAccessMap paths(manifest.FsWriteAccess.begin(), manifest.FsWriteAccess.end());
  if (auto m = GetManager(record.AppID); m && !paths.empty()) {
    auto resolved = SanitizeHostFsPaths(paths, m->GetFsAccessBasePath(record));
    if (!resolved.ok()) {
      Log().Warnf("update check: fs path sanitize for %s: %v", record.PluginID, resolved.error());
    } else {
      paths = resolved->value_or(FsAccessMap{});
    }
  }
  next.FsWriteAccess = std::map<std::string, std::string>(paths.begin(), paths.end());
  return next;
}

void NotifyPluginUpdateAvailable(const PluginRepoItemAsset& release, const plugin_common::meta::ResourceAccess& manifest,
                                 const types::PluginInfo& record) {
  const std::string card_id = kUpdateCardPrefix + record.PluginID;
  const CapabilityDelta delta = ComputeCapabilityDelta(record.Resources, OfferedResources(manifest, record));
  UpdateActionDataWithDelta data{.URL = release.WasmInstallURL, .Sha256 = release.Sha256};
  if (!delta.IsEmpty()) data.Delta = delta;
  std::string offer = global::Sprintf("%s → %s. %s", record.Version, release.Version, release.Changelog);
  if (!delta.IsEmpty()) offer = "⚠ New capabilities requested. " + offer;
  auto handler = MakeUpdateActionHandler(std::make_shared<UpdateControl>(), card_id, record.PluginID, record.AppID,
                                         offer);
  auto res = bgjobs::Notify({.ID = card_id,
                             .Icon = "download",
                             .Title = "Plugin Update: " + record.Name,
                             .Description = offer,
                             .Actions = DecisionButtons(rec::ToJSON(data), release.Version),
                             .Persistent = true,
                             .Progress = 0,
                             .NeedsAttention = true,
                             .Subject = release.Version},
                            handler);
  if (!res.ok()) Log().Warnf("failed to notify update for %s: %v", record.PluginID, res.error());
}

void CheckAuthorRevocation(const PluginRepoItem& item, const PluginRepoIndex& index, const types::PluginInfo& record) {
  if (!index.Authors) return;
  auto rel = std::find_if(item.Releases.begin(), item.Releases.end(),
                          [&](const PluginRepoItemAsset& r) { return r.Version == record.Version; });
  if (rel == item.Releases.end() || rel->Ticket.empty()) return;
  Ticket t;
  if (rec::FromJSON(rel->Ticket, t)) return;
  auto author = index.Authors->find(t.KeyID);
  if (author == index.Authors->end()) return;
  auto h = db::MainDB();
  if (!h) return;
  if (author->second.Revoked && !record.Blocked) {
    (void)h.Exec("UPDATE plugins SET blocked = ?, blocked_reason = ? WHERE id = ?",
                 {true, "Author signing key " + t.KeyID + " has been revoked by the repository.",
                  static_cast<std::int64_t>(record.ID)});
    ::ws::Broadcast("admin", "plugin-updated", nullptr);
    Log().Warnf("plugin %s blocked: author key %s revoked", record.PluginID, t.KeyID);
  } else if (!author->second.Revoked && record.Blocked) {
    (void)h.Exec("UPDATE plugins SET blocked = ?, blocked_reason = ? WHERE id = ?",
                 {false, "", static_cast<std::int64_t>(record.ID)});
    ::ws::Broadcast("admin", "plugin-updated", nullptr);
    Log().Infof("plugin %s unblocked: author key %s revocation withdrawn", record.PluginID, t.KeyID);
  }
}

// The user whose trust store pins the URL: user 0 first, then the users.
std::optional<std::uint64_t> PinningUser(const std::string& url) {
  if (GetTrustedRepo(0, url)) return 0;
  auto h = db::MainDB();
  if (!h) return std::nullopt;
  auto rows = h.Query("SELECT id FROM users");
  if (!rows.ok()) return std::nullopt;
  for (const auto& row : rows->rows) {
    const auto uid = static_cast<std::uint64_t>(row[0].Int());
    if (GetTrustedRepo(uid, url)) return uid;
  }
  return std::nullopt;
}

void CheckRepository(const context::Context& ctx, const std::string& url, const std::vector<types::PluginInfo>& group) {
  if (ctx.IsDone()) return;
  auto fetched = FetchAndValidateRepoIndex(url, FindRepoCredentialsForURL(url));
  if (!fetched.ok()) {
    Log().Warnf("update check: failed to fetch repo %s: %v", url, fetched.error());
    return;
  }
  const auto uid = PinningUser(url);
  global::Error refused =
      uid ? EnforceTrustedRepoIndex(*uid, url, fetched->raw, fetched->signature, fetched->index.Seq)
          : ErrRepoSignatureRequired;
  if (refused) {
    Log().Warnf("update check: rejected repo %s index: %v", url, refused);
    return;
  }
  const auto trusted = GetTrustedRepo(*uid, url);
  for (const auto& record : group) {
    if (ctx.IsDone()) return;
    const auto& items = *fetched->index.Plugins;
    auto item = std::find_if(items.begin(), items.end(), [&](const PluginRepoItem& it) {
      return it.Meta.PluginID == record.PluginID && it.Meta.AppID == record.AppID &&
             it.Meta.Category == record.Category;
    });
    if (item == items.end()) continue;
    CheckAuthorRevocation(*item, fetched->index, record);
    auto latest = PickLatestRelease(item->Releases);
    if (!latest || latest->Sha256.empty() || !IsVersionNewer(record.Version, latest->Version)) continue;
    // Only releases whose author ticket verifies are offered: the click
    // installs without asking again.
    if (auto ok = VerifyRelease(fetched->index, record.PluginID, latest->Version, trusted, *latest); !ok.ok()) {
      Log().Warnf("update check: release %s of %s not offered: %v", latest->Version, record.PluginID, ok.error());
      continue;
    }
    NotifyPluginUpdateAvailable(*latest, item->Meta.Resources, record);
  }
}

}  // namespace

global::Error CheckForPluginUpdates(const context::Context& ctx) {
  auto h = db::MainDB();
  if (!h) return global::Errorf("failed to load registry-installed plugins: %w", global::Error::New("no database"));
  constexpr std::string_view kWhere = "install_source = ? AND source_repo_url <> ''";
  auto records = h.Find<types::PluginInfo>(kWhere, {"registry"});
  if (!records.ok()) return global::Errorf("failed to load registry-installed plugins: %w", records.error());
  if (records->empty()) return {};
  std::map<std::string, std::vector<types::PluginInfo>> groups;
  for (auto& r : *records) groups[r.SourceRepoURL].push_back(std::move(r));
  {
    concurrency::WorkerPool pool(std::min(kMaxConcurrentChecks, groups.size()), groups.size());
    for (const auto& [url, group] : groups) {
      pool.Submit([&ctx, &url, &group] { CheckRepository(ctx, url, group); });
    }
    pool.Stop();
  }
  const auto now = global::Time::FromSys(clk::Default().Now()).UTC();
  (void)h.Exec("UPDATE plugins SET last_checked_at = ? WHERE " + std::string(kWhere), {now, "registry"});
  return {};
}

namespace {
std::int64_t UpdateCheckHours() { return conf::Instance(conf::kCoreAppID).Get(0, kUpdateCheckIntervalHours); }
}  // namespace

void SetupPluginUpdateChecker(scheduler::Scheduler& s, const UpdateCheckerOptions& o) {
  // Registered even when off: a task stored by an earlier run still finds
  // its callback, which reads the setting at each run, so setting the
  // interval to 0 takes effect without a restart.
  if (auto err = s.RegisterCallback(kUpdateCheckTaskID, [](const context::Context& ctx, const std::string&,
                                                           const scheduler::TaskData&) -> global::Error {
        if (UpdateCheckHours() <= 0) return {};
        return CheckForPluginUpdates(ctx);
      });
      err && !err.Is(scheduler::kCallbackExists)) {
    Log().Warnf("failed to register update check callback: %v", err);
  }
  const std::int64_t hours = UpdateCheckHours();
  if (hours <= 0) {
    logging::Infof("outbound: plugin update check is off (turn on: set %s to a number of hours)",
                   kUpdateCheckIntervalHours.name);
    return;
  }
  logging::Infof("outbound: plugin update check every %d h to the repositories of installed plugins (turn off: set "
                 "%s to 0)",
                 hours, kUpdateCheckIntervalHours.name);
  bool kept = false;  // the task stored by an earlier run
  auto err = scheduler::CreateTaskRetrying([&] {
    auto made = s.CreateRepeatingTaskWithInterval(kUpdateCheckTaskID, "Plugin: Update Check", std::chrono::hours(hours),
                                                  {scheduler::WithLocking(true), scheduler::WithImmediate(true)});
    kept = made.Is(scheduler::kTaskExists);
    return made;
  }, {.clock = o.clock});
  if (err) {
    Log().Warnf("failed to register update check task: %v", err);
    return;
  }
  if (!kept) return;
  // The stored task keeps its interval; it runs once when the scheduler
  // loads it, and now if it is scheduled already.
  if (auto e = s.SetTaskImmediate(kUpdateCheckTaskID, true); e) {
    Log().Warnf("failed to set immediate flag on update check task: %v", e);
  }
  // At start the stored task has no job until the scheduler loads it (the
  // immediate flag above covers that case); only a job that exists and
  // cannot be run is worth a warning.
  if (auto e = s.RunTaskNow(kUpdateCheckTaskID); e) {
    if (e.Is(scheduler::kTaskNotFound)) {
      Log().Debugf("boot update check runs when the scheduler loads the task: %v", e);
    } else {
      Log().Warnf("failed to trigger boot update check: %v", e);
    }
  }
}

void ReclaimUpdateJobs() {
  auto jobs = bgjobs::GetManager();
  if (!jobs) return;
  for (const auto& job : jobs->ListByPrefix(kUpdateCardPrefix)) {
    const std::string plugin_id = job.ID.substr(std::string_view(kUpdateCardPrefix).size());
    auto record = FirstRecord(plugin_id);
    if (!record) {
      Log().Warnf("reclaim: plugin %s not found for job %s", plugin_id, job.ID);
      continue;
    }
    const std::string offer = global::Sprintf("%s → %s.", record->Version, job.Subject);
    const bool has_cancel = std::any_of(job.Actions.begin(), job.Actions.end(),
                                        [](const bgjobs::Action& a) { return a.ActionName == kCancelAction; });
    if (job.Status == bgjobs::kStatusRunning && (job.Progress < 0 || has_cancel)) {
      (void)bgjobs::Update(job.ID)
          .Description(offer)
          .Progress(0)
          .Actions(WithoutCancel(job.Actions))
          .NeedsAttention(true)
          .Apply();
    }
    jobs->RegisterActionHandler(job.ID, MakeUpdateActionHandler(std::make_shared<UpdateControl>(), job.ID, plugin_id,
                                                                record->AppID, offer));
  }
}

}  // namespace pluginmgr
