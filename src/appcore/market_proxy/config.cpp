#include "appcore/market_proxy/config.hpp"

namespace market_proxy {

void ProxyProgress::Describe(rec::Record<ProxyProgress>& r) {
  r.Name("types.ProxyProgress");
  r.Field("Percent", &ProxyProgress::Percent).Json("percent");
  r.Field("TargetStart", &ProxyProgress::TargetStart).Json("targetStart");
  r.Field("Oldest", &ProxyProgress::Oldest).Json("oldest");
  r.Field("Newest", &ProxyProgress::Newest).Json("newest");
  r.Field("CandleCount", &ProxyProgress::CandleCount).Json("candleCount");
}

void Config::Describe(rec::Record<Config>& r) {
  r.Name("types.Config").Table("market_proxy_config");
  r.Field("ID", &Config::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &Config::UserID).Json("userId").Index();
  r.Field("Symbol", &Config::Symbol).Json("symbol").UniqueIndex().Rules("required");
  r.Field("ConnectionID", &Config::ConnectionID).Json("connectionId").Rules("required");
  r.Field("Market", &Config::Market).Json("market").JsonColumn().Rules("required");
  r.Field("StartDate", &Config::StartDate).Json("startDate").Rules("required");
  r.Field("RetentionEnabled", &Config::RetentionEnabled).Json("retentionEnabled");
  r.Field("MaxAgeDays", &Config::MaxAgeDays).Json("maxAgeDays");
  r.Field("CreatedAt", &Config::CreatedAt).Json("createdAt");
  r.Field("Enabled", &Config::Enabled).Json("enabled");
  r.Field("State", &Config::State).Json("state").NoColumn();
}

}  // namespace market_proxy
