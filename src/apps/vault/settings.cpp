#include "apps/vault/settings.hpp"

#include <string>

#include "global/json.hpp"

namespace vault {
namespace {

conf::Setting Def(std::string_view key, const char* type, json::Value def, std::string label, std::string category,
                  std::string description, bool per_user = true) {
  conf::Setting s = conf::Define(std::string(key), type, std::move(def));
  s.Label = std::move(label);
  s.Category = std::move(category);
  s.Description = std::move(description);
  s.IsUserSpecific = per_user;
  return s;
}

conf::Setting Hidden(conf::Setting s) {
  s.HideFromSettingsUI = true;
  return s;
}

// A backup setting that the settings page shows only while backups are on.
conf::Setting WhenBackupsOn(conf::Setting s, int order) {
  s.Order = order;
  s.Dependencies = {{.Key = "brimel_vault." + std::string(kBackupsEnabled.name), .Value = true}};
  return s;
}

json::Value NotifyOptions() {
  return json::Value{
      {"supportedTypes", {"ntfy", "telegram", "email"}},
      {"placeholders",
       {{{"field", "{{.vault}}"}, {"description", "Name of the vault whose backup failed."}},
        {{"field", "{{.error}}"}, {"description", "The backup error message."}}}},
      {"notificationTemplates",
       {{"text",
         {{"title", "Brimel: Vault Backup Failed"},
          {"message", "An automated backup of vault {{.vault}} failed.\n\nError\n{{.error}}"}}}}},
  };
}

}  // namespace

std::vector<conf::Setting> SettingDefinitions() {
  using conf::kTypeBool, conf::kTypeInt, conf::kTypeKeyVal, conf::kTypeString;
  conf::Setting keep = Def(kKeepAlive.name, kTypeBool, false, "Keep In Memory", "Performance",
                           "If enabled, the Vault app will be kept in memory for faster subsequent access. The vault "
                           "stays locked when memory is cleared — this only affects UI reload speed.");
  keep.Advanced = true;
  conf::Setting backups =
      Def(kBackupsEnabled.name, kTypeBool, false, "Vault Backups Enabled", "Backup",
          "Automatically export every owned vault as an encrypted (ciphertext) archive on a schedule. Archives are "
          "restorable with the vault's master password or recovery key — the server never sees plaintext.");
  backups.Order = 1;
  conf::Setting notify = Def(kBackupNotifyService.name, kTypeString, std::string(kBackupNotifyService.fallback),
                             "Notification Service", "Backup",
                             "Notification service and message used for failed automated backups. Backups that "
                             "complete but have to skip unreadable attachments notify the same service with a fixed "
                             "warning message. Leave unset to disable notifications.");
  notify.Subcategory = "Backup Notifications";
  notify.GuiType = "notificationConfig";
  const json::Value options = NotifyOptions();
  for (auto& [k, v] : options.items()) notify.Options[k] = v;
  return {
      keep,
      Def(kLockTimeoutMinutes.name, kTypeInt, kLockTimeoutMinutes.fallback, "Auto-Lock After (minutes)", "Security",
          "Minutes of inactivity before the vault auto-locks and the master key is scrubbed from memory. Set to 0 to "
          "disable auto-lock (not recommended)."),
      Def(kClipboardClearSeconds.name, kTypeInt, kClipboardClearSeconds.fallback, "Clipboard Auto-Clear (seconds)",
          "Security",
          "Seconds before a copied password, seed, or secret is cleared from the system clipboard. Set to 0 to "
          "disable auto-clear (not recommended)."),
      Def(kSensitiveTimeoutSeconds.name, kTypeInt, kSensitiveTimeoutSeconds.fallback, "Sensitive Auto-Lock (seconds)",
          "Security",
          "Seconds of inactivity before the sensitive-tier key is scrubbed from memory. Sensitive entries are hidden "
          "again until the master password is re-entered. Set to 0 to keep sensitive tier unlocked until the full "
          "vault lock (not recommended)."),
      Hidden(Def(kCol1Width.name, kTypeKeyVal, json::Value{{"width", 280}}, "Column 1 Width", "",
                 "Saved left column width (px) of the three-column layout vsplitter.")),
      Hidden(Def(kCol2Width.name, kTypeKeyVal, json::Value{{"width", 500}}, "Column 2 Width", "",
                 "Saved middle column width (px) of the inner vsplitter (result list / detail panel).")),
      Hidden(Def(kTreeHeight.name, kTypeKeyVal, json::Value{{"height", 300}}, "Folder Tree Height", "",
                 "Saved folder tree height (px) of the left column hsplitter (tree / filter facets).")),
      Def(kAttachmentMaxKB.name, kTypeInt, kAttachmentMaxKB.fallback, "Max Attachment Size (KB)", "Storage",
          "Maximum size in KB of a single vault attachment upload, measured on the ciphertext (plaintext size plus "
          "encryption overhead).",
          false),
      Def(kAttachmentMaxPerEntry.name, kTypeInt, kAttachmentMaxPerEntry.fallback, "Max Attachments Per Entry",
          "Storage", "Maximum number of attachments one vault entry may have.", false),
      Def(kAttachmentTotalCapMb.name, kTypeInt, kAttachmentTotalCapMb.fallback, "Attachment Total Cap (MB)", "Storage",
          "Total attachment storage per vault in MB across all entries. 0 means unlimited.", false),
      Hidden(Def(kLastVaultID.name, kTypeString, "", "Last Selected Vault", "",
                 "The last vault the user had selected. The main nav Vault item forwards here; falls back to the "
                 "first available vault when it no longer exists.")),
      backups,
      WhenBackupsOn(Def(kBackupIntervalHours.name, kTypeInt, kBackupIntervalHours.fallback, "Backup Interval (hours)",
                        "Backup",
                        "Minimum hours between backups of the same vault. Swept hourly, so shorter intervals round up "
                        "to the next sweep."),
                    2),
      WhenBackupsOn(Def(kBackupKeepLastN.name, kTypeInt, kBackupKeepLastN.fallback, "Backups To Keep", "Backup",
                        "Successful backups retained per vault; older archives are pruned. 0 keeps every backup (disk "
                        "usage grows unbounded)."),
                    3),
      WhenBackupsOn(Def(kBackupIncludeAttachments.name, kTypeBool, true, "Include Attachments In Backups", "Backup",
                        "Copy encrypted attachment blobs into the backup archive. Disabling this makes backups smaller "
                        "but restorations will lack attachments."),
                    4),
      WhenBackupsOn(notify, 0),
  };
}

}  // namespace vault
