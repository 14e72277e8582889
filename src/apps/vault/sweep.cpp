// The hourly backup sweep: the vaults of every user with automatic backups
// on are backed up once their interval has passed since their latest run,
// each automatic run with a job card, each failure through the user's own
// notification channel.

#include <algorithm>
#include <string>
#include <vector>

#include "apps/vault/internal/store.hpp"
#include "apps/vault/settings.hpp"
#include "apps/vault/vault.hpp"
#include "bgjobs/bgjobs.hpp"
#include "db/store.hpp"
#include "global/json.hpp"
#include "notifications/message/message_builder.hpp"
#include "notifications/registry.hpp"
#include "notifications/types.hpp"
#include "scheduler/scheduler.hpp"

namespace vault {
namespace {

using internal::Log;

constexpr std::size_t kMaxErrorBytes = 500;

std::string VaultLabel(const db::DB& h, std::uint64_t vault_id) {
  auto v = h.First<types::Vault>("id = ?", {vault_id});
  return v.ok() ? v->Name : global::Sprintf("#%d", vault_id);
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

void VaultApp::RegisterBackupSweep() {
  scheduler::Scheduler* s = scheduler::Main();
  if (s == nullptr) {
    Log().Warnf("backup sweep: no scheduler");
    return;
  }
  if (auto err = s->RegisterCallback(std::string(kBackupSweepTaskID),
                                     [this](const context::Context&, const std::string&, const scheduler::TaskData&) {
                                       return SweepBackups(db::MainDB(), internal::Now());
                                     })) {
    Log().Warnf("backup sweep callback: %v", err);
    return;
  }
  auto has = s->HasTask(std::string(kBackupSweepTaskID));
  if (!has.ok()) {
    Log().Warnf("backup sweep task check: %v", has.error());
    return;
  }
  if (*has) return;
  if (auto err = scheduler::CreateTaskRetrying([s] {
        return s->CreateRepeatingTask(std::string(kBackupSweepTaskID), "Vault Backup Sweep", "0 * * * *",
                                      {scheduler::WithLocking(true)});
      })) {
    Log().Warnf("backup sweep task: %v", err);
  }
}

global::Error VaultApp::SweepBackups(const db::DB& h, global::Time now) {
  if (auto purged = internal::PurgeRemovedMembers(h, now); !purged.ok()) {
    Log().Errorf("purge of removed members: %v", purged.error());
  }
  auto users = h.Query("SELECT DISTINCT user_id FROM vault_vaults WHERE deleted_at IS NULL", {});
  if (!users.ok()) return users.error();
  conf::Config* cfg = cfg_.load();
  if (cfg == nullptr) return global::Error::New("vault settings are not set up");
  for (const auto& r : users->rows) {
    const auto uid = static_cast<std::uint64_t>(r[0].Int());
    const BackupSettings s = BackupSettingsFor(*cfg, uid);
    if (!s.enabled) continue;
    auto vaults = h.Query("SELECT id FROM vault_vaults WHERE user_id = ? AND deleted_at IS NULL ORDER BY id", {uid});
    if (!vaults.ok()) {
      Log().Errorf("backup sweep: vaults for user %d: %v", uid, vaults.error());
      continue;
    }
    for (const auto& v : vaults->rows) {
      const auto vid = static_cast<std::uint64_t>(v[0].Int());
      if (BackupDue(h, vid, s.interval_hours, now)) RunBackupWithJob(h, uid, vid, s);
    }
  }
  return {};
}

void VaultApp::RunBackupWithJob(const db::DB& h, std::uint64_t owner, std::uint64_t vault_id,
                                const BackupSettings& s) {
  const std::string label = VaultLabel(h, vault_id);
  const global::Time started = internal::Now();
  std::int64_t last = last_card_ms_.load();
  std::int64_t ms = 0;
  do {
    ms = std::max(started.UnixMilli(), last + 1);
  } while (!last_card_ms_.compare_exchange_weak(last, ms));
  const std::string job_id = global::Sprintf("vault-backup:%d:%d", vault_id, ms);
  auto job = bgjobs::JobBuilder(job_id, "Vault backup: " + label)
                 .Icon("vault")
                 .Description("Exporting encrypted vault archive\u2026")
                 .Progress(-1)
                 .CleanupDelay(std::chrono::seconds(10))
                 .Start();
  if (!job.ok()) Log().Warnf("backup job card for vault %d: %v", vault_id, job.error());
  auto row = BackupNow(h, vault_id, s, internal::Now());
  if (!row.ok()) {
    Log().Errorf("backup of vault %d failed: %v", vault_id, row.error());
    NotifyBackupFailure(owner, label, row.error().Text());
    if (job.ok()) (void)bgjobs::JobUpdater(job_id).Fail("Backup failed: %s", row.error().Text()).Apply();
    return;
  }
  if (!job.ok()) return;
  const std::string summary = global::Sprintf("%d entries, %d folders, %d attachments", row->EntryCount,
                                              row->FolderCount, row->AttachmentCount);
  if (!row->Warnings.empty()) {
    (void)bgjobs::JobUpdater(job_id)
        .Complete("Backup saved with %d warning(s) (%s): %s", row->Warnings.size(), summary, Join(row->Warnings, "; "))
        .LazyCleanup(true)
        .Apply();
  } else {
    (void)bgjobs::JobUpdater(job_id).Complete("Backup saved (%s).", summary).Apply();
  }
}

void VaultApp::NotifyBackupFailure(std::uint64_t user_id, const std::string& label, const std::string& error) {
  conf::Config* cfg = cfg_.load();
  if (cfg == nullptr) return;
  const std::string text = cfg->Get(user_id, kBackupNotifyService);
  if (text.empty() || text == "{}") return;
  notifications::NotificationConfig nc;
  if (auto err = rec::FromJSON(text, nc)) {
    Log().Errorf("failed to parse backup notification config: %v", err);
    return;
  }
  if (nc.ID == 0) return;
  // Only a channel of the user's own.
  auto svc = notifications::DefaultRegistry().GetForUser(user_id, nc.ID);
  if (!svc.ok() || !*svc) return;
  auto built = notifications::NewMessage()
                   .SetTitle(nc.Config.Title)
                   .SetMessage(nc.Config.Message)
                   .SetRcpt(nc.Config.Rcpt)
                   .SetContext({{"vault", label}, {"error", std::string(json::CutUTF8(error, kMaxErrorBytes))}})
                   .Build();
  (void)(*svc)->Send(built.title, built.message, built.rcpt);
}

}  // namespace vault
