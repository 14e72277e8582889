#pragma once
// The vault's settings (namespace "brimel_vault"). The server reads the
// attachment and backup keys; the lock, clipboard, layout and last-vault
// keys belong to the web client.

#include <vector>

#include "conf/key.hpp"
#include "conf/setting.hpp"

namespace vault {

inline constexpr conf::BoolKey kKeepAlive{"component.keepAlive", false};
inline constexpr conf::IntKey kLockTimeoutMinutes{"lock.timeoutMinutes", 5};
inline constexpr conf::IntKey kClipboardClearSeconds{"clipboard.clearSeconds", 30};
inline constexpr conf::IntKey kSensitiveTimeoutSeconds{"lock.sensitiveTimeoutSeconds", 60};
inline constexpr conf::KeyValKey kCol1Width{"layout.col1Width"};
inline constexpr conf::KeyValKey kCol2Width{"layout.col2Width"};
inline constexpr conf::KeyValKey kTreeHeight{"layout.treeHeight"};
/// Global: the largest attachment in KB (ciphertext size).
inline constexpr conf::IntKey kAttachmentMaxKB{"vault.attachmentMaxKB", 10240};
inline constexpr conf::IntKey kAttachmentMaxPerEntry{"vault.attachmentMaxPerEntry", 10};
/// Global: attachment storage per vault in MB; 0 means unlimited.
inline constexpr conf::IntKey kAttachmentTotalCapMb{"vault.attachmentTotalCapMb", 0};
inline constexpr conf::TextKey kLastVaultID{"state.lastVaultId", ""};
inline constexpr conf::BoolKey kBackupsEnabled{"vault.backupsEnabled", false};
inline constexpr conf::IntKey kBackupIntervalHours{"vault.backupIntervalHours", 24};
inline constexpr conf::IntKey kBackupKeepLastN{"vault.backupKeepLastN", 7};
inline constexpr conf::BoolKey kBackupIncludeAttachments{"vault.backupIncludeAttachments", true};
inline constexpr conf::TextKey kBackupNotifyService{"vault.backupNotify.service", "{}"};

/// The sixteen definitions in their declaration order.
std::vector<conf::Setting> SettingDefinitions();

}  // namespace vault
