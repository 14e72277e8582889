#pragma once
// The routes of a user's outside MCP servers: GET /mcp/servers (the list,
// stdio entries only for administrators), PUT /mcp/servers (administrators:
// the whole list, validated before anything is stored), GET
// /mcp/servers/status and POST /mcp/servers/restart (administrators).
//
//   McpRoutes::Mount(api, std::make_shared<McpRoutes>(app.MCP()));

#include <memory>

#include "apps/agents/mcp/manager.hpp"
#include "global/error.hpp"
#include "web/app.hpp"

namespace agents {

/// The longest a restart waits for the new connection.
inline constexpr std::chrono::seconds kMCPRestartTimeout{30};

class McpRoutes {
 public:
  explicit McpRoutes(std::shared_ptr<mcp::ServerManager> mgr) : mgr_(std::move(mgr)) {}
  static global::Error Mount(web::RouteGroup& api, const std::shared_ptr<McpRoutes>& self);
  void List(web::Ctx& c);
  void Save(web::Ctx& c);
  void Status(web::Ctx& c);
  void Restart(web::Ctx& c);

 private:
  std::shared_ptr<mcp::ServerManager> mgr_;
};

}  // namespace agents
