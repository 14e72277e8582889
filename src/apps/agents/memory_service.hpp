#pragma once
// The memory as agents and their clients meet it: the card engine over the
// memory store, the card text put in front of tool results (PrependCards in
// runner.hpp), the card route of signed-in users and the four reading MCP
// tools (cards, one article, search, path owners).
//
//   auto svc = std::make_shared<agents::MemoryService>(*store);
//   runner->Memory = svc->Engine();
//   agents::RegisterMemoryMCPTools(svc);
//   agents::MountMemoryCardRoute(api, svc);

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agentcore/memory/memory.hpp"
#include "apps/agents/memory/store.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "web/ctx.hpp"

namespace web {
class RouteGroup;
}

namespace agents {

struct SetupSlots;
class MemoryAdminRoutes;

/// The slug of the article whose rules hold for every path.
inline constexpr std::string_view kRootRulesSlug = "terminal-agents-root";

/// The store (owned by the app, which outlives the service's users) and
/// one card engine over its corpus and ledger. Takes no locks.
class MemoryService {
 public:
  /// Who calls a route; null: the signed-in user of the session.
  using RouteUser = std::function<std::uint64_t(web::Ctx&)>;
  explicit MemoryService(MemoryStore& store, RouteUser user = nullptr);
  MemoryStore& Store() const { return store_; }
  /// The engine the run engine asks after each tool call.
  const std::shared_ptr<const agentcore::memory::Engine>& Engine() const { return engine_; }
  /// The engine's cards for the input; an empty result when the corpus or
  /// the ledger fails (logged).
  agentcore::memory::CardsForResult CardsFor(const context::Context& c, const agentcore::memory::CardsForInput& in) const;

  /// POST /memory/cards/for: the signed-in user's cards; {} while the
  /// user's "memory.cards" is off, whatever the body; the body's userId
  /// never counts.
  void CardsRoute(web::Ctx& c);
  /// The same for the owner of the calling API key (the external endpoint
  /// "/agents/memory/cards/for", scope "agents.read").
  void ExtCardsRoute(web::Ctx& c);
  /// The administration routes under /memory, for allow-all roles only;
  /// they live as long as the service.
  global::Error MountAdminRoutes(web::RouteGroup& api);

 private:
  void CardsFor(web::Ctx& c, std::uint64_t user);
  MemoryStore& store_;
  RouteUser user_;
  std::shared_ptr<const agentcore::memory::Engine> engine_;
  std::shared_ptr<MemoryAdminRoutes> admin_routes_;
};

/// One entry per path in order: "path", "count", "owners" (when any),
/// "stale" [{slug, note}] (when any) and "rootRules" {slug, title} while
/// the root rules article exists. A failed owner lookup ends the call.
global::Result<std::vector<json::Value>> BuildResolveEntries(const context::Context& c, const MemoryStore& store,
                                                             const std::vector<std::string>& paths);

/// The four reading tools on the MCP server (scope "agentmem.read"); the
/// first registration failure ends the call. Calls after the service has
/// ended answer with a tool error.
global::Error RegisterMemoryMCPTools(const std::shared_ptr<MemoryService>& svc);

/// The admin tools in their order (scopes "agentmem.read" and
/// "agentmem.write"); the writing and project tools also need a caller
/// whose role allows everything. The first registration failure ends it.
global::Error RegisterMemoryAdminMCPTools(const std::shared_ptr<MemoryService>& svc);

/// The external card endpoint through the gateway.
global::Error RegisterMemoryExtEndpoint(const std::shared_ptr<MemoryService>& svc);

/// The card route on the app's API group.
global::Error MountMemoryCardRoute(web::RouteGroup& api, const std::shared_ptr<MemoryService>& svc);

class AgentsApp;
struct SetupGroups;
/// The set-up's memory step after the service exists: the reading tools,
/// then the card route; each failure is a warning and the next goes on.
global::Error SetupMemoryServices(AgentsApp& app, const SetupGroups& groups);

}  // namespace agents
