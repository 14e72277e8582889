// The memory service: the card engine over the store, the card route and
// the four reading MCP tools.

#include "apps/agents/memory_service.hpp"

#include "apps/agents/extapi.hpp"

#include "apps/agents/agents.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/memory_import.hpp"
#include "apps/agents/settings.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "externalapi/caller.hpp"
#include "externalapi/endpoints.hpp"
#include "externalapi/manager.hpp"
#include "global/readjson.hpp"
#include "global/slot.hpp"
#include "mcp/builder.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"

namespace agents {

using internal::Log;
using internal::MemLog;
namespace mem = agentcore::memory;

MemoryService::MemoryService(MemoryStore& store, RouteUser user) : store_(store), user_(std::move(user)) {
  MemoryStore* ms = &store_;
  // The store is its own ledger; the service does not own it.
  engine_ = std::make_shared<const mem::Engine>(mem::Engine{
      .Corpus = [ms](const context::Context& c) { return ms->CompiledArticles(c); },
      .Ledger = std::shared_ptr<mem::Ledger>(std::shared_ptr<void>(), ms)});
}

mem::CardsForResult MemoryService::CardsFor(const context::Context& c, const mem::CardsForInput& in) const {
  auto res = engine_->CardsFor(c, in);
  if (!res.ok()) {
    MemLog().Warnf("cards for session %q: %v", in.SessionID, res.error());
    return {};
  }
  return std::move(res).value();
}

void MemoryService::CardsRoute(web::Ctx& c) { CardsFor(c, user_ ? user_(c) : session::GetUserID(c)); }

void MemoryService::ExtCardsRoute(web::Ctx& c) {
  const externalapi::APIKey* key = externalapi::RequestKey(c);
  // The gateway admits no request without a key; nothing is read without one.
  if (key == nullptr || key->UserID == 0) {
    c.Status(401);
    return;
  }
  CardsFor(c, key->UserID);
}

void MemoryService::CardsFor(web::Ctx& c, std::uint64_t user) {
  if (!conf::Instance(kAppID).Get(user, kMemoryCards)) return global::ReplyOK(c, mem::CardsForResult{});
  mem::CardsForInput in;
  if (!global::ReadJSON(c, in)) return;
  in.UserID = user;
  global::ReplyOK(c, CardsFor(c.Context(), in));
}

global::Result<std::vector<json::Value>> BuildResolveEntries(const context::Context& c, const MemoryStore& store,
                                                             const std::vector<std::string>& paths) {
  // A failed lookup of the root rules only means there are none.
  std::optional<json::Value> root;
  if (auto r = store.ArticleBySlug(c, std::string(kRootRulesSlug)); r.ok())
    root = json::Value{{"slug", r->Slug}, {"title", r->Title}};
  std::vector<json::Value> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    auto owners = store.ResolveOwners(c, path);
    if (!owners.ok()) return owners.error();
    json::Value e = json::Value::object();
    e["path"] = path;
    e["count"] = owners->size();
    if (!owners->empty()) {
      json::Value slugs = json::Value::array();
      json::Value stale = json::Value::array();
      for (const auto& a : *owners) {
        slugs.push_back(a.Slug);
        if (a.Stale) stale.push_back({{"slug", a.Slug}, {"note", a.StaleNote}});
      }
      e["owners"] = std::move(slugs);
      if (!stale.empty()) e["stale"] = std::move(stale);
    }
    if (root) e["rootRules"] = *root;
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

constexpr const char* kReadScope = "agentmem.read";

struct GetArticleInput {
  std::string Slug;
  static void Describe(rec::Record<GetArticleInput>& r) {
    r.Name("agents.mcp.MemGetArticle");
    r.Field("Slug", &GetArticleInput::Slug).Json("slug").Doc("article slug");
  }
};

struct SearchInput {
  std::string Q;
  int Limit = 0;
  static void Describe(rec::Record<SearchInput>& r) {
    r.Name("agents.mcp.MemSearch");
    r.Field("Q", &SearchInput::Q).Json("q").Doc("query");
    r.Field("Limit", &SearchInput::Limit).Json("limit").OmitEmpty().Doc("max results (default 20)");
  }
};

struct ResolveInput {
  std::vector<std::string> Paths;
  static void Describe(rec::Record<ResolveInput>& r) {
    r.Name("agents.mcp.MemResolve");
    r.Field("Paths", &ResolveInput::Paths).Json("paths").Doc("repo paths the agent intends to touch");
  }
};

// The tools hold the service weakly: the app owns it.
using WeakService = std::weak_ptr<MemoryService>;

template <class T>
global::Result<::mcp::CallToolResult> JSONOf(const T& v) {
  return ::mcp::JSONResult(rec::ToValue(v));
}

::mcp::CallToolResult Ended() { return ::mcp::ErrorResult("memory is not available"); }

template <class In>
::mcp::TypedToolBuilder<In> Declare(const char* name, const char* summary, const char* description) {
  auto b = ::mcp::RegisterTool<In>();
  b.AppWithIDs(std::string(kAppID), "agents")
      .Tool(name)
      .Summary(summary)
      .Description(description)
      .Scope(kReadScope)
      .RequireAuth(true);
  return b;
}

}  // namespace

global::Error RegisterMemoryMCPTools(const std::shared_ptr<MemoryService>& svc) {
  WeakService weak = svc;
  if (auto err =
          Declare<mem::CardsForInput>(
              "agentmem_cards", "Show which memory notes to heed this turn",
              "Signal-driven context cards: given this turn's facts (created/edited files, imports, commands), returns "
              "the budgeted memory cards to heed right now, plus tombstones for previously-delivered cards to demote "
              "to one-line pointers.")
              .RateLimit(30, 60, "api_key")
              .Handler([weak](const context::Context& c, const ::mcp::CallToolRequest&, const mem::CardsForInput& in,
                              const externalapi::APIKey& key) -> global::Result<::mcp::CallToolResult> {
                auto s = weak.lock();
                if (!s) return Ended();
                mem::CardsForInput own = in;
                own.UserID = key.UserID;
                return JSONOf(s->CardsFor(c, own));
              })
              .Build())
    return err;
  if (auto err =
          Declare<GetArticleInput>("agentmem_get_article", "Read one full memory article",
                                   "Get a full memory article by slug, including Markdown content. The depth pull "
                                   "after a delivered card.")
              .Handler([weak](const context::Context& c, const ::mcp::CallToolRequest&, const GetArticleInput& in,
                              const externalapi::APIKey&) -> global::Result<::mcp::CallToolResult> {
                auto s = weak.lock();
                if (!s) return Ended();
                auto a = s->Store().GetArticle(c, in.Slug);
                if (!a.ok()) return ::mcp::ErrorResult("article not found: " + in.Slug);
                return JSONOf(*a);
              })
              .Build())
    return err;
  if (auto err = Declare<SearchInput>("agentmem_search", "Search the assistant's memory",
                                      "Full-text search across the memory corpus.")
                     .Handler([weak](const context::Context& c, const ::mcp::CallToolRequest&, const SearchInput& in,
                                     const externalapi::APIKey&) -> global::Result<::mcp::CallToolResult> {
                       auto s = weak.lock();
                       if (!s) return Ended();
                       auto list = s->Store().SearchArticles(c, in.Q, in.Limit);
                       if (!list.ok()) return ::mcp::ErrorResult("search failed: " + list.error().Text());
                       return JSONOf(*list);
                     })
                     .Build())
    return err;
  return Declare<ResolveInput>(
             "agentmem_resolve", "Find which memory articles cover code paths",
             "Resolve the context chain before editing code: given the repo paths/packages the agent intends to "
             "touch, return (1) the global rules article (slug terminal-agents-root) if present, then (2) for each "
             "path, the articles whose coverage owns it (gap when none, conflict when several), with stale owners "
             "and their drift notes surfaced.")
      .Handler([weak](const context::Context& c, const ::mcp::CallToolRequest&, const ResolveInput& in,
                      const externalapi::APIKey&) -> global::Result<::mcp::CallToolResult> {
        auto s = weak.lock();
        if (!s) return Ended();
        auto entries = BuildResolveEntries(c, s->Store(), in.Paths);
        if (!entries.ok()) return ::mcp::ErrorResult("resolve failed: " + entries.error().Text());
        json::Value list = json::Value::array();
        for (auto& e : *entries) list.push_back(std::move(e));
        return ::mcp::JSONResult(list);
      })
      .Build();
}

namespace {
constexpr web::Route<MemoryService> kCardRoutes[] = {
    {"POST", "/memory/cards/for", &MemoryService::CardsRoute},
};
}  // namespace

global::Error MountMemoryCardRoute(web::RouteGroup& api, const std::shared_ptr<MemoryService>& svc) {
  return web::Mount(api, std::weak_ptr<MemoryService>(svc), kCardRoutes);
}

global::Error RegisterMemoryExtEndpoint(const std::shared_ptr<MemoryService>& svc) {
  static constexpr externalapi::Endpoint<MemoryService> kCards[] = {
      {.method = "POST",
       .path = "/agents/memory/cards/for",
       .scope = "agents.read",
       .description = "agentmem v2 card-push: budgeted memory cards for one harness turn",
       .handler = &MemoryService::ExtCardsRoute},
  };
  return externalapi::Mount({.app_id = kAppID, .app_scope = "agents", .limit = {.rps = kExtRate, .burst = kExtBurst}},
                            std::weak_ptr<MemoryService>(svc), kCards);
}

global::Error SetupMemoryServices(AgentsApp& app, const SetupGroups& groups) {
  const std::shared_ptr<MemoryService>& svc = app.GetMemoryService();
  if (!svc) return {};
  // The first-generation memory lived in the main database.
  if (db::DB main = db::MainDB())
    if (auto err = ImportV1Memory(context::Background(), main, svc->Store())) Log().Warnf("v1 memory import: %v", err);
  if (auto err = RegisterMemoryMCPTools(svc)) Log().Warnf("memory MCP tools: %v", err);
  if (auto err = RegisterMemoryAdminMCPTools(svc)) Log().Warnf("memory admin MCP tools: %v", err);
  if (groups.api != nullptr) {
    if (auto err = MountMemoryCardRoute(*groups.api, svc)) Log().Warnf("memory card route: %v", err);
    if (auto err = svc->MountAdminRoutes(*groups.api)) Log().Warnf("memory admin routes: %v", err);
  }
  // Without the gateway (tests of the bare services) there is no endpoint.
  if (global::SlotOf<externalapi::Registry>().Installed() != nullptr && externalapi::GetManager() != nullptr)
    if (auto err = RegisterMemoryExtEndpoint(svc)) Log().Warnf("memory extapi route: %v", err);
  return {};
}

}  // namespace agents
