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

/// What a plugin says about itself: the fields its manifest gives and the
/// installed record keeps (pluginmgr::types::PluginInfo extends it too).
struct Listing {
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
  std::vector<std::string> Features;
  std::string Chain;
};

/// A Listing field as a member of the record `T` that extends it, the form
/// rec::Record<T>::Field takes: `r.Field("Name", ListingField<T>(&T::Name))`.
template <class T, class M>
constexpr M T::*ListingField(M Listing::*member) {
  return member;
}

/// The manifest. `pluginId`, `name` and `appId` are required, `version`
/// required and a semantic version.
struct Meta : Listing {
  ResourceAccess Resources;
  std::vector<CommandInfo> Commands;
  static void Describe(rec::Record<Meta>& r);
};

}  // namespace plugin_common::meta
