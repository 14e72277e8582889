#pragma once
// The tools through which an agent inspects and changes the outside MCP
// servers of the user it works for: "mcp_servers_list" (values of env and
// headers redacted), and, for administrators only, "mcp_server_add",
// "mcp_server_update", "mcp_server_remove" and "mcp_server_restart". They
// edit the same sealed "mcp.servers" as the web routes.
//
//   for (auto& t : agents::McpManageTools(app.MCP())) out.push_back(t);

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentcore/tools.hpp"
#include "apps/agents/mcp/manager.hpp"
#include "global/json.hpp"

namespace agents {

/// True when the user exists and the user's role allows everything.
bool ExtapiCanManage(std::uint64_t user);

/// Compact JSON with "<", ">" and "&" as they are.
std::string MarshalToolJSON(const json::Value& v);

/// The argument readers: none for an absent key, the value, or the failure
/// text for a present value of the wrong shape.
struct ArgRead {
  bool present = false;
  std::string error;
};
ArgRead ArgStringSlice(const json::Value& args, const std::string& key, std::vector<std::string>& out);
ArgRead ArgStringMap(const json::Value& args, const std::string& key, std::map<std::string, std::string>& out);
ArgRead ArgBool(const json::Value& args, const std::string& key, bool& out);

/// Sets the present keys of `args` on `cfg` in field order; the first
/// failure's text, else empty.
std::string ApplyOptionalConfig(const json::Value& args, mcp::ServerConfig& cfg);

/// The five tools, built afresh on each call; `mgr` may be null (then
/// nothing is warmed, invalidated or restarted).
std::vector<agentcore::ToolPtr> McpManageTools(std::shared_ptr<mcp::ServerManager> mgr);

}  // namespace agents
