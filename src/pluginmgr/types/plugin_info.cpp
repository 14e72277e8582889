#include "pluginmgr/types/plugin_info.hpp"

namespace pluginmgr::types {

void UsageHeader::Describe(rec::Record<UsageHeader>& r) {
  r.Name("types.UsageHeader");
  r.Field("Prefix", &UsageHeader::Prefix).Json("prefix");
  r.Field("Name", &UsageHeader::Name).Json("name");
  r.Field("Field", &UsageHeader::Field).Json("field");
}

void NetworkTargetRule::Describe(rec::Record<NetworkTargetRule>& r) {
  r.Name("types.NetworkTargetRule");
  r.Field("Pattern", &NetworkTargetRule::Pattern).Json("pattern").Rules("required");
  r.Field("Limits", &NetworkTargetRule::Limits).Json("limits").OmitEmpty();
  r.Field("UsageHeaders", &NetworkTargetRule::UsageHeaders).Json("usageHeaders").OmitEmpty();
  r.Field("TradingReserve", &NetworkTargetRule::TradingReserve).Json("tradingReserve").OmitEmpty();
}

void SecretGrant::Describe(rec::Record<SecretGrant>& r) {
  r.Name("types.SecretGrant");
  r.Field("ConnectionID", &SecretGrant::ConnectionID).Json("connectionId");
  r.Field("Field", &SecretGrant::Field).Json("field");
}

void ResourceAccess::Describe(rec::Record<ResourceAccess>& r) {
  r.Name("types.ResourceAccess");
  r.Field("AllowedNetworkTargets", &ResourceAccess::AllowedNetworkTargets).Json("allowedNetworkTargets");
  r.Field("FsWriteAccess", &ResourceAccess::FsWriteAccess).Json("fsWriteAccess");
  r.Field("MarketData", &ResourceAccess::MarketData).Json("marketData").OmitEmpty();
  r.Field("SecretGrants", &ResourceAccess::SecretGrants).Json("secretGrants").OmitEmpty();
}

void PluginInfo::Describe(rec::Record<PluginInfo>& r) {
  using plugin_common::meta::ListingField;
  r.Name("types.PluginInfo").Table("plugins");
  r.Field("ID", &PluginInfo::ID).Json("id").Column("id").PrimaryKey().AutoIncrement();
  r.Field("PluginID", ListingField<PluginInfo>(&PluginInfo::PluginID)).Json("pluginId").Column("plugin_id").Rules("pluginId");
  r.Field("Path", &PluginInfo::Path).Json("path").Column("path");
  r.Field("Enabled", &PluginInfo::Enabled).Json("enabled").Column("enabled");
  r.Field("Name", ListingField<PluginInfo>(&PluginInfo::Name)).Json("name").Column("name").Rules("required");
  r.Field("AppID", ListingField<PluginInfo>(&PluginInfo::AppID)).Json("appId").Column("app_id").Rules("required").Index("idx_plugins_app_id");
  r.Field("Category", ListingField<PluginInfo>(&PluginInfo::Category)).Json("category").Column("category").Rules("required");
  r.Field("Description", ListingField<PluginInfo>(&PluginInfo::Description)).Json("description").Column("description");
  r.Field("Author", ListingField<PluginInfo>(&PluginInfo::Author)).Json("author").Column("author");
  r.Field("Version", ListingField<PluginInfo>(&PluginInfo::Version)).Json("version").Column("version");
  r.Field("Repository", ListingField<PluginInfo>(&PluginInfo::Repository)).Json("repository").Column("repository");
  r.Field("Tags", ListingField<PluginInfo>(&PluginInfo::Tags)).Json("tags").Column("tags").JsonColumn();
  r.Field("Contacts", ListingField<PluginInfo>(&PluginInfo::Contacts)).Json("contacts").Column("contacts").JsonColumn();
  r.Field("Resources", &PluginInfo::Resources).Json("resources").Column("resources").JsonColumn();
  r.Field("Features", ListingField<PluginInfo>(&PluginInfo::Features)).Json("features").Column("features").JsonColumn();
  r.Field("Chain", ListingField<PluginInfo>(&PluginInfo::Chain)).Json("chain").Column("chain").Index("idx_plugins_chain");
  r.Field("InstallSource", &PluginInfo::InstallSource).Json("installSource").Column("install_source");
  r.Field("SourceRepoURL", &PluginInfo::SourceRepoURL).Json("sourceRepoUrl").Column("source_repo_url");
  r.Field("LastCheckedAt", &PluginInfo::LastCheckedAt).Json("lastCheckedAt").Column("last_checked_at").OmitEmpty();
  r.Field("Blocked", &PluginInfo::Blocked).Json("blocked").Column("blocked");
  r.Field("BlockedReason", &PluginInfo::BlockedReason).Json("blockedReason").Column("blocked_reason").OmitEmpty();
}

}  // namespace pluginmgr::types
