#pragma once
// The built-in AI services as data sources: each answers "getModels" (from
// the model catalogue, or live for Copilot, the Copilot CLI, DeepSeek and
// Ollama) under its per-command limits and refuses every other command.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "copilotcli/client.hpp"
#include "datasrc/core/datasource.hpp"
#include "datasrc/core/registry.hpp"
#include "datasrc/ratelimit/ratelimit.hpp"
#include "global/error.hpp"
#include "global/slot.hpp"

namespace datasrc::builtin::ai {

/// The Copilot CLI client library (copilotcli/client.hpp).
using copilotcli::CliModel;
using copilotcli::CopilotCliClient;

/// Makes the client of one connection from its GitHub token.
using CopilotCliFactory = std::function<std::shared_ptr<CopilotCliClient>(const std::string& token)>;
/// Replaces the factory (tests; the CLI runtime). Without one, connections
/// of "github_copilot_cli" cannot start ("Copilot CLI client is not
/// available"). Thread-safe.
void SetCopilotCliFactory(CopilotCliFactory f);

struct CliState;
/// Installs a fresh state (no factory) for the owner's lifetime.
global::Installed<CliState> InstallCliState();

/// How long a Copilot CLI start may take.
inline constexpr auto kCliStartTimeout = std::chrono::seconds(30);

/// Registers the AI services in `registry` under category "ai", in their
/// order, their instances sharing `limiter`.
void RegisterSources(core::Registry& registry, const std::shared_ptr<datasrc::ratelimit::RateLimiter>& limiter);

/// The data source of one connection of `service` (tests build them
/// directly).
global::Result<core::DataSourcePtr> NewDataSource(const std::string& service, const core::Connection& conn,
                                                  const std::shared_ptr<datasrc::ratelimit::RateLimiter>& limiter);

}  // namespace datasrc::builtin::ai
