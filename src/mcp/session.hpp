#pragma once
// The server object of one MCP client session: the tools, resources,
// resource templates and prompts that session offers, and the JSON-RPC
// dispatch of its requests. Built once when the session opens; read-only
// afterwards, so requests of one session may run concurrently.
//
// Both transports (the HTTP endpoint and the newline-delimited streams)
// read messages with ReadMessage and answer requests with Answer, so they
// agree on the envelope, the method table and the error codes; they differ
// only in framing and in where a call runs.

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
/// The version to speak: the one the client's "protocolVersion" asks for
/// when it is spoken here, else the newest.
std::string NegotiateVersion(const json::Value& params);

/// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kResourceNotFound = -32002;

/// A JSON-RPC error travelling out of a handler.
struct RPCError {
  int code = 0;
  std::string message;
};

json::Value ErrorBody(const json::Value& id, int code, std::string message);
json::Value ResultBody(const json::Value& id, json::Value result);

/// What one message read from a client is.
struct Message {
  enum class Kind {
    kInvalid,       // answered with Invalid Request (to `id`, null when it has none)
    kIgnored,       // a response to us, or garbage without an id: no answer
    kNotification,  // a method without an id
    kRequest,
  };
  Kind kind = Kind::kInvalid;
  json::Value id;
  std::string method;
  /// The message's params when they are an object, else an empty object;
  /// points into the message read (or at a constant).
  const json::Value* params = nullptr;
};
Message ReadMessage(const json::Value& msg);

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

  /// The whole reply to one request read by ReadMessage (kRequest).
  json::Value Answer(const context::Context& ctx, const Message& request, const externalapi::APIKey& key,
                     const BlockingRunner& blocking = nullptr) const;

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
