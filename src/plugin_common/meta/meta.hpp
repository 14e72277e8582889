#pragma once
// The plugin manifest: what a plugin's export `meta` returns and what each
// plugin entry of a repository index carries.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "global/rec.hpp"
#include "plugin_common/meta/ratelimit.hpp"

namespace plugin_common::meta {

struct AuthorContact {
  std::string Kind;
  std::string Value;
  static void Describe(rec::Record<AuthorContact>& r);
};

/// A network target a plugin may call, with the limits it declares for it.
struct NetworkTargetRule {
  std::string Pattern;
  std::vector<RateLimitRule> Limits;
  std::optional<double> TradingReserve;
  static void Describe(rec::Record<NetworkTargetRule>& r);
};

struct ResourceAccess {
  std::vector<NetworkTargetRule> AllowedNetworkTargets;
  std::map<std::string, std::string> FsWriteAccess;
  static void Describe(rec::Record<ResourceAccess>& r);
};

struct CommandInfo {
  std::string Name;
  std::string Priority;
  static void Describe(rec::Record<CommandInfo>& r);
};

/// The manifest. `pluginId`, `name` and `appId` are required, `version`
/// required and a semantic version.
struct Meta {
  std::string PluginID;
  std::string Name;
  std::string AppID;
  std::string Category;
  std::string Description;
  std::string Author;
  std::string Version;
  std::string Repository;
  std::vector<std::string> Tags;
  std::vector<AuthorContact> Contacts;
  ResourceAccess Resources;
  std::vector<std::string> Features;
  std::string Chain;
  std::vector<CommandInfo> Commands;
  static void Describe(rec::Record<Meta>& r);
};

}  // namespace plugin_common::meta
