#pragma once
// The installed-plugin record: one row of table "plugins" for every plugin
// that an app's plugin manager installed, for all apps together. Its JSON
// form is also the manifest as the host stores it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "global/rec.hpp"
#include "global/time.hpp"
#include "plugin_common/meta/meta.hpp"
#include "plugin_common/meta/ratelimit.hpp"

namespace pluginmgr::types {

using AuthorContact = plugin_common::meta::AuthorContact;

/// A response header that carries the server's usage of a target.
struct UsageHeader {
  std::string Prefix;
  std::string Name;
  std::string Field;
  static void Describe(rec::Record<UsageHeader>& r);
};

/// A network target a plugin may call, as installed.
struct NetworkTargetRule {
  std::string Pattern;
  std::vector<plugin_common::meta::RateLimitRule> Limits;
  std::vector<UsageHeader> UsageHeaders;
  std::optional<double> TradingReserve;
  static void Describe(rec::Record<NetworkTargetRule>& r);
};

/// A secret of a data-source connection the plugin may read.
struct SecretGrant {
  std::uint64_t ConnectionID = 0;
  std::string Field;
  static void Describe(rec::Record<SecretGrant>& r);
};

/// What the plugin may reach.
struct ResourceAccess {
  std::vector<NetworkTargetRule> AllowedNetworkTargets;
  std::map<std::string, std::string> FsWriteAccess;  // host directory -> guest path
  bool MarketData = false;
  std::vector<SecretGrant> SecretGrants;
  static void Describe(rec::Record<ResourceAccess>& r);
};

/// The listing fields come from the plugin's manifest.
struct PluginInfo : plugin_common::meta::Listing {
  std::uint64_t ID = 0;
  std::string Path;
  bool Enabled = false;
  ResourceAccess Resources;
  std::string InstallSource;  // "local" or "registry"
  std::string SourceRepoURL;
  std::optional<global::Time> LastCheckedAt;
  bool Blocked = false;
  std::string BlockedReason;

  static std::string TableName() { return "plugins"; }
  std::uint64_t GetID() const { return ID; }
  const std::string& GetPluginID() const { return PluginID; }
  const std::string& GetName() const { return Name; }
  const std::string& GetVersion() const { return Version; }

  static void Describe(rec::Record<PluginInfo>& r);
};

}  // namespace pluginmgr::types
