#pragma once
// The MCP endpoint: one process-wide Manager holds every declared tool,
// resource and prompt, the endpoint's switch and the blocked tool names, and
// serves /mcp over the streamable HTTP transport (JSON-RPC 2.0 over POST,
// one session per client, each with its own SessionServer).
//
//   mcp::Init();                               // before the apps' Setup
//   mcp::RegisterTool<MyInput>()...Build();    // during Setup (builder.hpp)
//   mcp::Initialize(mcp_group);                // after every app is set up
//
// All operations are safe for concurrent use. Lock order: the registry's
// lock before the blocked-tools lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "clk/clock.hpp"
#include "global/error.hpp"
#include "global/slot.hpp"
#include "mcp/types.hpp"
#include "web/app.hpp"

namespace mcp {

/// Where the endpoint finds API keys; the default reads the gateway's key
/// store. Tests give their own.
struct KeySource {
  /// The key whose bearer text is `token`; an error names why there is none.
  /// May read the database: the endpoint calls it off the I/O thread.
  std::function<global::Result<externalapi::APIKey>(std::string_view token)> by_token;
  /// The same from memory only: the key, or null when it is not held
  /// there (by_token decides then). Null: every lookup goes to by_token.
  std::function<std::shared_ptr<const externalapi::APIKey>(std::string_view token)> cached;
  /// The key with that ID, read afresh.
  std::function<global::Result<externalapi::APIKey>(std::uint64_t id)> by_id;
  /// Stamps the key's last use; failures are ignored.
  std::function<void(std::uint64_t id)> touch;
};

struct EndpointOptions {
  /// Time for session idleness and key expiry.
  const clk::Clock* clock = nullptr;  // null: clk::Default()
  clk::Duration idle_timeout = std::chrono::minutes(30);
  /// Origins besides the server's own that browsers may call from.
  std::vector<std::string> trusted_origins;
  /// Null: the gateway's key store.
  std::shared_ptr<KeySource> keys;
  /// Live sessions one key may hold: opening one more ends that key's least
  /// recently used idle session (a client whose session is gone opens anew).
  std::size_t max_sessions_per_key = 32;
  /// Live sessions in all: past it, and with no expired one to drop, a new
  /// session is refused with 503.
  std::size_t max_sessions = 1024;
  /// Messages in one JSON-RPC batch; a longer batch is refused whole.
  std::size_t max_batch = 32;
};

class Transport;

class Manager {
 public:
  Manager();
  ~Manager();

  global::Error RegisterTool(ToolConfig config);
  global::Error RegisterResource(ResourceConfig config);
  global::Error RegisterPrompt(PromptConfig config);

  void SetGlobalEnabled(bool on);
  bool IsGlobalEnabled() const;

  void BlockTool(const std::string& name);
  void UnblockTool(const std::string& name);
  bool IsToolBlocked(const std::string& name) const;

  /// Distinct scopes of the visible (not hidden) declarations of the apps
  /// enabled for the user, in the order first met: tools, resources, prompts.
  std::vector<std::string> GetAllScopes(std::uint64_t user_id) const;

  std::vector<ToolConfig> ListTools() const;
  std::vector<ResourceConfig> ListResources() const;
  std::vector<PromptConfig> ListPrompts() const;

  /// Every tool with an in-process form; no switch, gate or block applies.
  std::vector<InternalTool> InternalTools() const;
  std::vector<std::string> InternalToolApps() const;
  std::vector<InternalTool> InternalToolsForApp(std::string_view app_id) const;

  /// Fills a new session's server with what the user may see.
  void FillSessionServer(SessionServer& server, std::uint64_t user_id) const;

  /// The administration routes under `api`/mcp; `second_factor` guards the
  /// switch and the key writes. `clock` (null: the process clock) dates
  /// new keys' expiry.
  global::Error RegisterAdminRoutes(web::RouteGroup& api, web::Handler second_factor,
                                    const clk::Clock* clock = nullptr);

  /// Mounts the endpoint on `group` for every method at its root path.
  global::Error Mount(web::RouteGroup& group, EndpointOptions options);
  /// The mounted transport; null before Mount.
  Transport* Endpoint() { return transport_.get(); }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ToolConfig> tools_;
  std::map<std::string, ResourceConfig> resources_;
  std::map<std::string, PromptConfig> prompts_;
  std::set<std::string> additional_scopes_;
  std::map<std::string, std::vector<std::string>> app_tools_, app_resources_, app_prompts_;
  mutable std::shared_mutex blocked_mu_;
  std::set<std::string> blocked_tools_;
  mutable std::shared_mutex global_mu_;
  bool global_enabled_ = true;
  std::shared_ptr<Transport> transport_;
  // Dates new keys' expiry; set by RegisterAdminRoutes.
  std::atomic<const clk::Clock*> key_clock_{&clk::Default()};

  // Handlers of the administration routes.
  void RouteStatus(web::Ctx& c);
  void RouteEnable(web::Ctx& c);
  void RouteDisable(web::Ctx& c);
  void RouteTools(web::Ctx& c);
  void RouteResources(web::Ctx& c);
  void RoutePrompts(web::Ctx& c);
  void RouteScopes(web::Ctx& c);
  void RouteBlockTool(web::Ctx& c);
  void RouteUnblockTool(web::Ctx& c);
  void RouteKeyList(web::Ctx& c);
  void RouteKeySave(web::Ctx& c);
  void RouteKeyDelete(web::Ctx& c);
  void RouteKeyRegenerate(web::Ctx& c);
};

/// The process-wide manager, app gate and prefix source of one server.
struct Registry;
global::Installed<Registry> InstallRegistry();

/// Makes the process-wide manager (switch on, nothing blocked, empty
/// registry) and ensures the prefix setting. Always succeeds.
global::Error Init();
/// The process-wide manager; null before Init.
Manager* GetManager();
/// Replaces the installed registry's manager; returns the previous one.
std::shared_ptr<Manager> ReplaceManager(std::shared_ptr<Manager> m);
/// Mounts the endpoint on the /mcp group.
global::Error Initialize(web::RouteGroup& group, EndpointOptions options = {});

/// Whether the app's declarations are offered to the user; installed by the
/// app registry. Without a gate every app passes.
using AppGate = std::function<bool(std::string_view app_id, std::uint64_t user_id)>;
void RegisterAppGate(AppGate gate);
bool AppEnabledFor(std::string_view app_id, std::uint64_t user_id);

/// The prefix setting's value put in front of `name`; read at every call.
std::string PrefixedName(const std::string& name);
/// Reads the prefix from `source` instead of the setting (null: the setting).
void SetPrefixSource(std::function<std::string()> source);

}  // namespace mcp
