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
#include "mcp/types.hpp"

namespace mcp {

/// Identity sent to clients.
inline constexpr const char* kServerName = "terminal";
inline constexpr const char* kServerTitle = "Terminal";
inline constexpr const char* kServerVersion = "1.0.0";

/// Protocol versions spoken, newest first.
const std::vector<std::string>& SupportedProtocolVersions();

/// A JSON-RPC error travelling out of a handler.
struct RPCError {
  int code = 0;
  std::string message;
};

class SessionServer {
 public:
  /// `key` is the request's current key record, read afresh per request.
  using ToolCall = std::function<global::Result<CallToolResult>(const context::Context&, const json::Value& arguments,
                                                                const externalapi::APIKey& key)>;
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
  /// or the error to send.
  global::Result<json::Value> Dispatch(const context::Context& ctx, const std::string& method,
                                       const json::Value& params, const externalapi::APIKey& key,
                                       RPCError* rpc_error) const;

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
