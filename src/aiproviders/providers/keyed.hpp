#pragma once
// The common build of the API-key services: key from "apiKey", the
// vendor's public endpoint (or its override), requests through the limiter
// as "ai/<service>". Never fails.

#include <string>

#include "aiproviders/registry/registry.hpp"
#include "llm/models.hpp"

namespace aiproviders::providers {

/// `make` is the dialect's constructor; `public_base` the service's endpoint.
inline registry::BuildFunc KeyedBuild(std::string service, llm::ModelPtr (*make)(llm::ModelOptions),
                                      std::string public_base) {
  return [service = std::move(service), make, public_base = std::move(public_base)](
             const std::string& model_id, const registry::Config& config) -> global::Result<llm::ModelPtr> {
    std::string base = registry::EndpointOverride(service);
    if (base.empty()) base = public_base;
    return make({.model_id = model_id,
                 .token = registry::APIKey(config),
                 .base_url = base,
                 .provider_id = service,
                 .http = ratelimit::HTTPClient("ai/" + service)});
  };
}

}  // namespace aiproviders::providers
