#pragma once
// The server object of one MCP client session: the tools, resources,
// resource templates and prompts that session offers, and the JSON-RPC
// dispatch of its requests. Built once when the session opens; read-only
// afterwards, so requests of one session may run concurrently.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "externalapi/types.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "mcp/stream.hpp"
#include "mcp/types.hpp"

namespace mcp {

/// Identity sent to clients.
inline constexpr const char* kServerName = "terminal";
inline constexpr const char* kServerTitle = "Terminal";
inline constexpr const char* kServerVersion = "1.0.0";

// SupportedProtocolVersions: mcp/stream.hpp.

/// A JSON-RPC error travelling out of a handler.
struct RPCError {
  int code = 0;
  std::string message;
};

/// Runs work that may block (a handler that reads the database or calls
/// out) and returns once it has run; false when it could not be run (the
/// server is too busy). The endpoint's runner moves it off the I/O thread
/// (web::RunBlocking); a null runner runs it at once.
using BlockingRunner = std::function<bool(const std::function<void()>&)>;

/// What a call whose work could not be run returns (the runner said no).
extern const global::Error kBusy;

/// Runs `fn` through `blocking` (at once when it is null); false when it
/// was refused.
bool RunMayBlock(const BlockingRunner& blocking, const std::function<void()>& fn);

class SessionServer {
 public:
  /// `key` is the request's current key record, read afresh per request;
  /// the handler's own work goes through `blocking` unless the tool
  /// declared that it never blocks.
  using ToolCall = std::function<global::Result<CallToolResult>(
      const context::Context&, const json::Value& arguments, const externalapi::APIKey& key,
      const BlockingRunner& blocking)>;
  using ResourceRead = std::function<global::Result<ReadResourceResult>(
      const context::Context&, const ReadResourceRequest&, const externalapi::APIKey& key)>;
  using PromptGet = std::function<global::Result<GetPromptResult>(const context::Context&, const GetPromptRequest&,
                                                                  const externalapi::APIKey& key)>;

  void AddTool(std::string name, std::string description, json::Value input_schema, ToolCall call);
  void AddResource(std::string uri, std::string name, std::string description, std::string mime_type,
                   ResourceRead read);
  void AddResourceTemplate(std::string uri_template, std::string name, std::string description,
                           std::string mime_type, ResourceRead read);
  void AddPrompt(std::string name, std::string description, std::vector<PromptArgument> arguments, PromptGet get);

  /// Answers one JSON-RPC request (not a notification): the "result" value,
  /// or the error to send. Listings and argument checks run on the calling
  /// thread; resource reads, prompts and the handlers of tools that may
  /// block run through `blocking`.
  global::Result<json::Value> Dispatch(const context::Context& ctx, const std::string& method,
                                       const json::Value& params, const externalapi::APIKey& key,
                                       RPCError* rpc_error, const BlockingRunner& blocking = nullptr) const;

  std::size_t ToolCount() const { return tools_.size(); }

 private:
  struct Tool {
    std::string name, description;
    json::Value schema;
    ToolCall call;
  };
  struct Resource {
    std::string uri, name, description, mime_type;
    ResourceRead read;
  };
  struct Prompt {
    std::string name, description;
    std::vector<PromptArgument> arguments;
    PromptGet get;
  };
  std::map<std::string, Tool> tools_;
  std::map<std::string, Resource> resources_;
  std::vector<Resource> templates_;
  std::map<std::string, Prompt> prompts_;
};

/// Matches `uri` against a template of "{name}" variables; each variable
/// takes at least one character and no "/".
bool MatchURITemplate(std::string_view tmpl, std::string_view uri,
                      std::vector<std::pair<std::string, std::string>>* vars);

}  // namespace mcp
