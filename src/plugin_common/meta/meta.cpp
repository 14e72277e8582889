#include "plugin_common/meta/meta.hpp"

namespace plugin_common::meta {

void AuthorContact::Describe(rec::Record<AuthorContact>& r) {
  r.Name("meta.AuthorContact");
  r.Field("Kind", &AuthorContact::Kind).Json("kind");
  r.Field("Value", &AuthorContact::Value).Json("value");
}

void NetworkTargetRule::Describe(rec::Record<NetworkTargetRule>& r) {
  r.Name("meta.NetworkTargetRule");
  r.Field("Pattern", &NetworkTargetRule::Pattern).Json("pattern").Rules("required");
  r.Field("Limits", &NetworkTargetRule::Limits).Json("limits").OmitEmpty();
  r.Field("TradingReserve", &NetworkTargetRule::TradingReserve).Json("tradingReserve").OmitEmpty();
}

void ResourceAccess::Describe(rec::Record<ResourceAccess>& r) {
  r.Name("meta.ResourceAccess");
  r.Field("AllowedNetworkTargets", &ResourceAccess::AllowedNetworkTargets).Json("allowedNetworkTargets");
  r.Field("FsWriteAccess", &ResourceAccess::FsWriteAccess).Json("fsWriteAccess");
}

void CommandInfo::Describe(rec::Record<CommandInfo>& r) {
  r.Name("meta.CommandInfo");
  r.Field("Name", &CommandInfo::Name).Json("name");
  r.Field("Priority", &CommandInfo::Priority).Json("priority").OmitEmpty();
}

void Meta::Describe(rec::Record<Meta>& r) {
  r.Name("meta.Meta");
  r.Field("PluginID", ListingField<Meta>(&Meta::PluginID)).Json("pluginId").Rules("required");
  r.Field("Name", ListingField<Meta>(&Meta::Name)).Json("name").Rules("required");
  r.Field("AppID", ListingField<Meta>(&Meta::AppID)).Json("appId").Rules("required");
  r.Field("Category", ListingField<Meta>(&Meta::Category)).Json("category");
  r.Field("Description", ListingField<Meta>(&Meta::Description)).Json("description");
  r.Field("Author", ListingField<Meta>(&Meta::Author)).Json("author");
  r.Field("Version", ListingField<Meta>(&Meta::Version)).Json("version").Rules("required,semver");
  r.Field("Repository", ListingField<Meta>(&Meta::Repository)).Json("repository");
  r.Field("Tags", ListingField<Meta>(&Meta::Tags)).Json("tags");
  r.Field("Contacts", ListingField<Meta>(&Meta::Contacts)).Json("contacts");
  r.Field("Resources", &Meta::Resources).Json("resources");
  r.Field("Features", ListingField<Meta>(&Meta::Features)).Json("features");
  r.Field("Chain", ListingField<Meta>(&Meta::Chain)).Json("chain");
  r.Field("Commands", &Meta::Commands).Json("commands").OmitEmpty();
}

}  // namespace plugin_common::meta
