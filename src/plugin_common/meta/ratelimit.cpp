#include "plugin_common/meta/ratelimit.hpp"

#include <utility>

namespace plugin_common::meta {

RateLimitRule RateLimitRule::WithLabel(std::string label) const {
  RateLimitRule r = *this;
  r.Label = std::move(label);
  return r;
}

RateLimitRule RateLimitRule::WithBurst(std::int64_t burst) const {
  RateLimitRule r = *this;
  r.Burst = burst;
  return r;
}

RateLimitRule RateLimitRule::PerCredential() const {
  RateLimitRule r = *this;
  r.Scope = kScopeCredential;
  return r;
}

RateLimitRule RateLimitRule::PerKey() const {
  RateLimitRule r = *this;
  r.PerKeyEnabled = true;
  return r;
}

RateLimitRule RateLimitRule::Weighted() const {
  RateLimitRule r = *this;
  r.CostWeighted = true;
  return r;
}

RateLimitRule RateLimitRule::ForPaths(std::vector<std::string> paths) const {
  RateLimitRule r = *this;
  r.Paths = std::move(paths);
  return r;
}

void RateLimitRule::Describe(rec::Record<RateLimitRule>& r) {
  r.Name("meta.RateLimitRule");
  r.Field("ID", &RateLimitRule::ID).Json("id");
  r.Field("Label", &RateLimitRule::Label).Json("label").OmitEmpty();
  r.Field("Limit", &RateLimitRule::Limit).Json("limit");
  r.Field("WindowMs", &RateLimitRule::WindowMs).Json("windowMs");
  r.Field("Burst", &RateLimitRule::Burst).Json("burst").OmitEmpty();
  r.Field("Scope", &RateLimitRule::Scope).Json("scope").OmitEmpty();
  r.Field("PerKeyEnabled", &RateLimitRule::PerKeyEnabled).Json("perKey").OmitEmpty();
  r.Field("CostWeighted", &RateLimitRule::CostWeighted).Json("weighted").OmitEmpty();
  r.Field("Paths", &RateLimitRule::Paths).Json("paths").OmitEmpty();
}

}  // namespace plugin_common::meta
