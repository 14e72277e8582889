#pragma once
// One client connection to a user's outside MCP server and the connection
// set-up for each transport.
//
//   auto s = mcp::ConnectStdio(cfg, mcp::ProcessEnvironment());
//   auto tools = (*s)->ListTools(ctx);
//   auto res = (*s)->CallTool(ctx, "echo", json::Value{{"message", "hi"}});
//   (*s)->Close();
//
// A stdio server is a child process with exactly the scrubbed environment,
// the entry's working directory and no other descriptor of the server, in
// a process group of its own; Close ends the group (closed input, then
// SIGTERM, then SIGKILL after a grace). Messages longer than the MCP
// server's own limit end the connection.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/agents/mcp/config.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "global/json.hpp"

namespace agents::mcp {

/// The client identity announced to servers.
inline constexpr const char* kClientName = "brimel-agents";
inline constexpr const char* kClientVersion = "1.0.0";
/// Every request's bound.
inline constexpr std::chrono::seconds kRequestTimeout{60};
/// How long a stdio server may take to leave after SIGTERM.
inline constexpr std::chrono::milliseconds kTermGrace{2000};

/// One tool as a server lists it.
struct ToolDef {
  std::string Name;
  std::string Description;
  /// Raw JSON text; empty when the server gave none.
  std::string InputSchema;
};

/// What a tool call answered: its text parts joined with line feeds,
/// after a line "Error:" when the server flagged the result as an error.
struct CallResult {
  std::string Text;
  bool IsError = false;
};

/// One client connection. Thread-safe; calls may overlap.
class ServerSession {
 public:
  virtual ~ServerSession() = default;
  virtual global::Result<CallResult> CallTool(const context::Context& ctx, const std::string& name,
                                              const json::Value& arguments) = 0;
  virtual global::Error Close() = 0;
  /// The server's tool list (one page).
  virtual global::Result<std::vector<ToolDef>> ListTools(const context::Context& ctx) = 0;
  /// `on_tools_changed` runs on the server's tool-list-changed notice,
  /// `on_closed` when the connection closes or fails; either may be empty.
  virtual void SetHooks(std::function<void()> on_tools_changed, std::function<void()> on_closed) = 0;
};

/// Makes one connection. `ctx` bounds only its set-up (starting, the
/// protocol's initialisation): once made, the connection lives until it is
/// closed. A set-up cut short leaves nothing running.
using SessionFactory =
    std::function<global::Result<std::shared_ptr<ServerSession>>(const context::Context& ctx, const ServerConfig&)>;

/// This process's environment, "NAME=value" each.
std::vector<std::string> ProcessEnvironment();

/// The whole environment of a stdio server: ScrubEnv of `parent` and the
/// entry's Env read in order into a map (a later name wins), sorted.
std::vector<std::string> ServerEnvironment(const std::vector<std::string>& parent,
                                           const std::map<std::string, std::string>& env);

/// Starts the entry's Command and completes the protocol's initialisation
/// under `ctx` and kRequestTimeout; a failed or cancelled initialisation
/// stops the process before this returns.
global::Result<std::shared_ptr<ServerSession>> ConnectStdio(const context::Context& ctx, const ServerConfig& cfg,
                                                            const std::vector<std::string>& parent_env);

/// Speaks the streamable HTTP transport to the entry's URL (http or https
/// only) and completes the initialisation under `ctx` and kRequestTimeout. Every request carries the entry's Headers and, once
/// the server gave them, its session id and the agreed protocol version.
/// Answers come as one JSON message or as an event stream, both capped at
/// the MCP server's message limit. The URL's peer must pass the outbound
/// address policy on every connect. The optional server-to-client event
/// stream (a GET) is read in the background; a 400 to that GET counts as
/// the 405 of a server without one. A failed transfer, or a 404 to a known
/// session, closes the session and runs its closed hook.
global::Result<std::shared_ptr<ServerSession>> ConnectHTTP(const context::Context& ctx, const ServerConfig& cfg);

/// The status a streamable HTTP client acts on: a GET answered with 400
/// reads as 405; every other answer is passed unchanged.
int EventStreamTolerantStatus(std::string_view method, int status);

/// The factory the manager uses: stdio as above with this process's
/// environment, http as above; any other transport fails with
/// "unknown transport %q".
SessionFactory DefaultSessionFactory();

/// Whether `err` says the connection is gone (not a deadline or a
/// cancellation): its text holds "connection closed", "transport closed",
/// "broken pipe" or "file already closed".
bool IsConnClosedError(const global::Error& err);

}  // namespace agents::mcp
