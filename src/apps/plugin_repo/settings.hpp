#pragma once
// The plugin repository's settings (app ID "brimel_plugin_repo").

#include <vector>

#include "conf/key.hpp"
#include "conf/setting.hpp"

namespace plugin_repo {

inline constexpr const char* kAppID = "brimel_plugin_repo";

inline constexpr conf::TextKey kReleasesTopPanelHeight{"releases.topPanelHeight", "1fr"};
inline constexpr conf::TextKey kSubmissionNotification{"submissionNotification", "{}"};
inline constexpr conf::TextKey kAuthorKeyNotification{"authorKeyNotification", "{}"};
/// Enforced by the developer upload only.
inline constexpr conf::IntKey kUploadMaxFileSizeMB{"upload.maxFileSizeMB", 100};
/// What the stored plugin files of one user may take together, and of all
/// users; an upload past either is refused. Both uploads count.
inline constexpr conf::IntKey kStorageUserQuotaMB{"storage.userQuotaMB", 1024};
inline constexpr conf::IntKey kStorageTotalQuotaMB{"storage.totalQuotaMB", 10240};
inline constexpr conf::KeyValKey kReposTableConfig{"repos.tableConfig"};
inline constexpr conf::KeyValKey kPluginsTableConfig{"plugins.tableConfig"};
inline constexpr conf::KeyValKey kReleasesTableConfig{"releases.tableConfig"};
inline constexpr conf::KeyValKey kDevelopersTableConfig{"developers.tableConfig"};
/// The repositories' signing key pairs: slug -> JSON text of a
/// RepoSigningKey. Global, hidden, sealed by the settings store.
inline constexpr conf::KeyValKey kRepoKeys{"repoKeys"};

/// The nine definitions in their declaration order.
std::vector<conf::Setting> SettingDefinitions();

}  // namespace plugin_repo
