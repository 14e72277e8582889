#pragma once
// The tool bridge: a task's turn lends the server's own tools to the coding
// agent as an MCP server. The agent starts our executable in shim mode
// (`terminal __acp-mcp-shim__ <sock> <nonce>`) as one of its stdio MCP
// servers; the shim connects to the bridge's unix socket in a private
// directory, introduces itself with the session's one-time nonce and then
// relays the MCP stream to an MCP server object in this process whose tools
// are those of the turn running for the task key.
//
//   auto b = ToolBridge::New(turn_for);       // directory, socket, accept loop
//   auto entry = (*b)->ServerFor(key);        // new nonce; old shim dropped
//   (*b)->Sync(key);                          // at the start of every turn
//   (*b)->Close();                            // listener, sessions, directory
//
// Lock order: the bridge's mu_ before a session's mu; the handle's lock
// (taken by turn_for) is never taken with either held.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acpclient/records.hpp"
#include "agentcore/cli.hpp"
#include "context/context.hpp"
#include "global/error.hpp"

namespace acpruntime {

struct ActiveTurn;

/// The hidden program mode that relays stdio to the bridge.
inline constexpr const char* kShimMode = "__acp-mcp-shim__";
/// The server entry's name; the agent shows our tools as
/// "mcp__terminal__<name>".
inline constexpr const char* kBridgeServerName = "terminal";

/// The shim: connects to `sock`, sends `nonce` and a line feed, then relays
/// standard input to the socket and the socket to standard output until
/// either ends. Returns the exit status (1 with "acp-mcp-shim: <cause>" on
/// standard error when it cannot connect or introduce itself).
int RunShim(const std::string& sock, const std::string& nonce);
/// The shim's status when the command line is exactly
/// `<program> __acp-mcp-shim__ <sock> <nonce>`; none otherwise. Called first
/// in main, before any other start-up.
std::optional<int> RunShimMode(int argc, char** argv);

/// A tool the bridge can offer: the turn's tool and its object schema.
struct MountableTool {
  const agentcore::CLITool* tool = nullptr;
  std::string schema;
};
/// The turn's tools the bridge offers, by name: harness-native tools, names
/// an agent's API would refuse and tools without an object schema are left
/// out (the last two with a warning); a later tool of a name wins.
std::map<std::string, MountableTool> MountableTools(const std::vector<agentcore::CLITool>& tools);
/// The object form of a tool's input schema, or none when it has none.
std::optional<std::string> ObjectSchema(const std::string& schema);

class ToolBridge {
 public:
  using TurnFor = std::function<std::shared_ptr<ActiveTurn>(const std::string& key)>;

  /// How long a connection may take to introduce itself.
  static constexpr auto kIntroductionTimeout = std::chrono::seconds(5);
  /// The introduction line's limit: a line feed must come within this many
  /// bytes.
  static constexpr std::size_t kIntroductionLimit = 64;
  /// Connections open at once (introducing themselves or served); further
  /// ones are closed at once.
  static constexpr std::size_t kMaxConnections = 64;

  /// Makes the private directory ("mount directory: ...") and the listener
  /// ("mount socket: ...") and starts accepting.
  static global::Result<std::shared_ptr<ToolBridge>> New(TurnFor turn_for);
  ~ToolBridge();
  ToolBridge(const ToolBridge&) = delete;
  ToolBridge& operator=(const ToolBridge&) = delete;

  /// A new bridge session for the key (dropping its previous one with its
  /// shims) and the stdio server entry that reaches it; none when the
  /// executable's path is unknown. Fails only when no nonce can be made.
  global::Result<std::optional<acpclient::McpServer>> ServerFor(const std::string& key);
  /// Mounts the tools of the turn now running for the key on its session.
  void Sync(const std::string& key);
  /// Drops the key's session.
  void Release(const std::string& key);
  /// Drops every session; the listener stays.
  void ReleaseSessions();
  /// Closes the listener, drops every session and removes the directory.
  /// Waits for the served connections and their tool calls to end, except
  /// when called from one of those calls (a tool that let go of the
  /// bridge's owner): the calls are then cancelled and end after it.
  void Close();

  const std::string& Dir() const;
  const std::string& Sock() const;
  /// The names mounted on the key's session (tests and diagnostics).
  std::vector<std::string> Mounted(const std::string& key) const;

 private:
  struct Conn;
  struct Session;
  // What the accept loop, the serving threads and the tool calls use. Each
  // serving thread and each running call holds it, so it outlives this
  // object when the bridge ends on one of them.
  class Core;

  explicit ToolBridge(std::shared_ptr<Core> core);

  std::shared_ptr<Core> core_;
};

}  // namespace acpruntime
