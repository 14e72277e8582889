#include "apps/market_proxy.hpp"

namespace market_proxy {

void ProxyProgress::Describe(rec::Record<ProxyProgress>& r) {
  r.Name("market_proxy.ProxyProgress");
  r.Field("Percent", &ProxyProgress::Percent).Json("percent");
  r.Field("TargetStart", &ProxyProgress::TargetStart).Json("targetStart");
  r.Field("Oldest", &ProxyProgress::Oldest).Json("oldest");
  r.Field("Newest", &ProxyProgress::Newest).Json("newest");
  r.Field("CandleCount", &ProxyProgress::CandleCount).Json("candleCount");
}

void Config::Describe(rec::Record<Config>& r) {
  r.Name("market_proxy.Config");
  r.Field("ID", &Config::ID).Json("id");
  r.Field("UserID", &Config::UserID).Json("userId");
  r.Field("Symbol", &Config::Symbol).Json("symbol");
  r.Field("ConnectionID", &Config::ConnectionID).Json("connectionId");
  r.Field("Market", &Config::Market).Json("market");
  r.Field("StartDate", &Config::StartDate).Json("startDate");
  r.Field("RetentionEnabled", &Config::RetentionEnabled).Json("retentionEnabled");
  r.Field("MaxAgeDays", &Config::MaxAgeDays).Json("maxAgeDays");
  r.Field("CreatedAt", &Config::CreatedAt).Json("createdAt");
  r.Field("Enabled", &Config::Enabled).Json("enabled");
  r.Field("State", &Config::State).Json("state");
}

}  // namespace market_proxy
