#pragma once
// The data source of an installed provider descriptor: "getModels" answers
// the descriptor's stored list; the artifact category "ai_provider" installs
// descriptors.

#include <memory>

#include "aiproviders/descriptors.hpp"
#include "datasrc/core/datasource.hpp"
#include "datasrc/core/registry.hpp"
#include "datasrc/ratelimit/ratelimit.hpp"

namespace datasrc::builtin::ai {

/// "apiKey" (secret) and "baseURL" naming the descriptor's default.
std::vector<core::ConfigField> DescriptorConfigFields(const aiproviders::AIProviderDescriptor& d);
/// "apiKey is required for %s" without a key.
global::Result<core::DataSourcePtr> NewDescriptorSource(const aiproviders::AIProviderDescriptor& d,
                                                        const core::Connection& conn,
                                                        std::shared_ptr<datasrc::ratelimit::RateLimiter> limiter);
/// Registers the descriptor's data source in `registry` (category "ai"),
/// replacing an earlier registration of its service.
void RegisterDescriptorDataSource(core::Registry& registry, const aiproviders::AIProviderDescriptor& d,
                                  std::shared_ptr<datasrc::ratelimit::RateLimiter> limiter);
/// Start-up: every stored descriptor as provider and data source.
global::Error LoadProviderDataSources(core::Registry& registry,
                                      std::shared_ptr<datasrc::ratelimit::RateLimiter> limiter);
/// Registers the artifact category "ai_provider" of app "datasrc".
global::Error RegisterAIProviderArtifactCategory();

}  // namespace datasrc::builtin::ai
