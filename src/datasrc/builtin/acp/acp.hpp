#pragma once
// The coding-agent service "acp": a user connects an outside coding agent
// installed on this machine; the connection's instance owns one agent handle
// (acpruntime::Handle) that starts the agent when first needed and answers
// "getModels". Agent turns take the handle from the instance's runtime
// handles ("__acp") and run through the "acp" CLI runtime.
//
// The offered agents are a built-in catalogue overlaid by the
// administrator's overrides (setting "acp.agents" of app brimel_agents);
// "acp.allowNonAdmins" opens the service to every user.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "conf/key.hpp"
#include "conf/setting.hpp"
#include "datasrc/core/datasource.hpp"
#include "global/error.hpp"
#include "global/slot.hpp"
#include "global/json.hpp"
#include "web/app.hpp"

namespace datasrc::builtin::acp {

inline constexpr const char* kService = "acp";
inline constexpr const char* kAgentsAppID = "brimel_agents";
inline constexpr conf::TextKey kAgentsSetting{"acp.agents", ""};
inline constexpr conf::BoolKey kAllowNonAdmins{"acp.allowNonAdmins", false};

struct CatalogAgent {
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  bool Disabled = false;
  /// Older program names, tried after Command (built-in entries only).
  std::vector<std::string> formerly;
  /// Display name (built-in entries only).
  std::string title;
  /// The first of Command and the older names that ResolveCommand finds.
  std::pair<std::string, bool> Resolve() const;
};

/// The built-in catalogue.
const std::map<std::string, CatalogAgent>& Catalog();

/// Given to users whom OwnerAllowed refuses.
extern const global::Error ErrAdminOnly;

/// The overrides' storage; the settings store unless a test replaces them.
std::function<global::Result<std::string>()>& ReadAgentsSetting();
std::function<global::Error(const std::string&)>& WriteAgentsSetting();
/// Who may run coding agents: allow-all users, everyone when
/// "acp.allowNonAdmins" is on. Replaceable for tests.
std::function<bool(std::uint64_t)>& OwnerAllowedFunc();
bool OwnerAllowed(std::uint64_t user_id);

struct State;
/// Installs the settings-backed storage and owner check above for the
/// owner's lifetime.
global::Installed<State> InstallState();

/// Finds a program: PATH first, then the usual per-user install
/// directories (npm, pnpm, volta, bun, nvm, fnm, ...), newest version first.
std::pair<std::string, bool> ResolveCommand(const std::string& name);
/// "v20.11.1" in a path gives 20011001; none gives -1.
std::int64_t VersionKey(const std::string& path);
std::vector<std::string> FallbackBinDirs();

/// One entry of the overrides' JSON form; throws on a value of the wrong
/// type.
CatalogAgent AgentFromJSON(const json::Value& j);
/// White space removed at both ends.
std::string Trim(const std::string& s);

global::Result<std::map<std::string, CatalogAgent>> Overrides();
/// Writes the overrides as JSON, keys sorted.
global::Error SaveOverrides(const std::map<std::string, CatalogAgent>& overrides);
/// The offered catalogue: built-ins overlaid by overrides, disabled removed.
global::Result<std::map<std::string, CatalogAgent>> LoadCatalog();
std::string AgentChoices(const std::map<std::string, CatalogAgent>& offered);

/// The agent's environment: the server's own (`server_env`) without
/// credentials, nested-agent variables and the server's own KVT_
/// configuration, then the agent's and the connection's variables.
global::Result<std::vector<std::string>> EnvFor(const CatalogAgent& agent, const json::Value& config,
                                                const std::vector<std::string>& server_env);
/// Puts `dir` in front of the environment's PATH unless it is there.
std::vector<std::string> WithPathDir(std::vector<std::string> env, const std::string& dir);

/// One entry per name, the last occurrence kept in its place: a child
/// reads the first of duplicates, while the later entries (the agent's and
/// the connection's variables) must win.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);

std::vector<core::ConfigField> GetConfigFields();
global::Result<core::DataSourcePtr> NewDataSource(const core::Connection& conn);

/// GET and PUT /acp/agents on the "/datasrc" group (allow-all roles only).
void RegisterAgentRoutes(web::RouteGroup& g);

/// The definitions of "acp.agents" and "acp.allowNonAdmins" in app
/// brimel_agents, in this order; the agents app declares the same ones.
std::vector<conf::Setting> SettingDefinitions();

/// Declares "acp.agents" and "acp.allowNonAdmins" in app brimel_agents.
void DeclareSettings();

/// Registers the service among the built-ins (after the AI services), the
/// "acp" runtime and the save-route access check. Once per process.
void Install();

}  // namespace datasrc::builtin::acp
