#pragma once
// An MCP server object served over byte streams that carry newline-delimited
// JSON-RPC messages (the stdio transport's framing), for clients that reach
// the server through a local relay rather than through /mcp. Its tools can
// change while clients are connected: every change is announced to each of
// them with "notifications/tools/list_changed".
//
//   auto s = std::make_shared<mcp::StreamServer>("terminal", "Terminal", "1.0.0");
//   s->AddTool("x", "does x", R"({"type":"object"})", handler);
//   s->Serve(fd);            // until the peer ends the stream or fd is shut down
//   s->RemoveTools({"x"});
//
// Thread-safe. Serve reads on the calling thread; each tools/call runs as a
// task of the server's worker pool (at most kMaxCallsInFlight per stream),
// so a long tool does not hold up pings or cancellations of the same client.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "concurrency/worker_pool.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "mcp/session.hpp"
#include "mcp/types.hpp"

namespace mcp {

class StreamServer : public std::enable_shared_from_this<StreamServer> {
 public:
  /// A tool's work: the call's context (ended when the client cancels the
  /// request or the stream ends) and its arguments as raw JSON ("{}" when
  /// the call has none).
  using Handler = std::function<CallToolResult(const context::Context&, std::string_view arguments)>;

  /// The longest message read from a client.
  static constexpr std::size_t kMaxMessage = std::size_t{4} << 20;
  /// Tool calls of one stream running at once; further calls are refused.
  static constexpr std::size_t kMaxCallsInFlight = 16;
  /// Workers for the tool calls of all streams; a call that finds them all
  /// busy and kCallQueue calls waiting is refused like one over the limit.
  static constexpr std::size_t kCallThreads = 4 * kMaxCallsInFlight;
  static constexpr std::size_t kCallQueue = 4 * kMaxCallsInFlight;

  StreamServer(std::string name, std::string title, std::string version);
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  /// Adds the tool, replacing one of the same name; `input_schema` is the
  /// JSON text of its input schema (an object). Notifies connected clients.
  global::Error AddTool(std::string name, std::string description, std::string_view input_schema, Handler handler);
  /// Removes the named tools at once; one notification when any was there.
  void RemoveTools(const std::vector<std::string>& names);
  /// The tool names, sorted.
  std::vector<std::string> ToolNames() const;

  /// Serves one client over `fd` (read and written; not closed here) until
  /// the stream ends, fails or is shut down; tool calls still running are
  /// cancelled and waited for before it returns.
  void Serve(int fd);

 private:
  struct Tool {
    std::string description;
    json::Value schema;
    std::shared_ptr<const Handler> handler;
  };
  struct Client;

  void Notify(std::string_view method);
  void Handle(const std::shared_ptr<Client>& c, const json::Value& msg);
  /// Makes the method table afresh from tools_; mu_ held.
  void Rebuild();
  std::shared_ptr<const SessionServer> Table() const;

  const std::string name_, title_, version_;
  mutable std::mutex mu_;
  std::map<std::string, Tool> tools_;
  std::shared_ptr<const SessionServer> table_ = std::make_shared<SessionServer>();
  std::set<std::shared_ptr<Client>> clients_;
  // Last, so it ends (its workers joined) before the rest of the server.
  concurrency::WorkerPool calls_{kCallThreads, kCallQueue};
};

}  // namespace mcp
