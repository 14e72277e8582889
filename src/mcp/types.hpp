#pragma once
// What apps declare for MCP clients: tools, resources and prompts, the
// results their handlers return, and the requests those handlers receive.
//
// A declaration is built once during the owning app's Setup (builder.hpp)
// and kept by the process-wide Manager for the life of the process; after
// Build it is only read, so it may be shared by any number of sessions.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "externalapi/types.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"

namespace mcp {

class SessionServer;

/// One part of a tool result. Only "text" parts are rendered for agents;
/// other kinds travel to MCP clients as `raw`.
struct Content {
  std::string type = "text";
  std::string text;
  json::Value raw;  // the whole part for kinds other than "text"
};

struct CallToolResult {
  std::vector<Content> content;
  bool is_error = false;
};

struct ResourceContents {
  std::string uri;
  std::string mime_type;
  std::string text;
};

struct ReadResourceResult {
  std::vector<ResourceContents> contents;
};

struct PromptArgument {
  std::string name;
  std::string description;
  bool required = false;
};

struct PromptMessage {
  std::string role = "user";
  std::string text;
};

struct GetPromptResult {
  std::string description;
  std::vector<PromptMessage> messages;
};

struct CallToolRequest {
  std::string name;       // unprefixed tool name
  std::string arguments;  // raw JSON arguments as the caller sent them
};

struct ReadResourceRequest {
  std::string uri;
  /// Values of a template's variables ("taxes://trade/{id}" read as
  /// "taxes://trade/7" gives {"id", "7"}); empty for plain resources.
  std::vector<std::pair<std::string, std::string>> variables;
};

struct GetPromptRequest {
  std::string name;
  std::vector<std::pair<std::string, std::string>> arguments;
};

/// The input record of tools that take no arguments.
struct NoInput {
  static void Describe(rec::Record<NoInput>& r) { r.Name("mcp.NoInput"); }
};

/// Adds one declaration to a session's server.
using Registrar = std::function<void(SessionServer&)>;
/// The in-process form of a tool: (context, user ID, raw JSON arguments)
/// returns (text, is_error).
using InvokeFunc =
    std::function<std::pair<std::string, bool>(const context::Context&, std::uint64_t, std::string_view)>;

struct ToolConfig {
  std::string AppID;
  std::string AppScope;
  std::string Name;
  std::string Description;
  std::string Summary;
  bool Destructive = false;
  std::string Scope;
  bool RequireAuth = true;
  bool Hidden = false;
  /// The handler may block (database, network, child process, long
  /// computation): MCP clients' calls run it on the worker pool. Tools
  /// that answer from memory set it to false and are served on the I/O
  /// thread that read the request, without a hand-off.
  bool MayBlock = true;
  std::optional<externalapi::RateLimitConfig> RateLimit;
  Registrar registrar;
  std::string input_schema;  // JSON text; empty when the record gives none
  InvokeFunc invoke;

  std::string Key() const { return AppScope + ":" + Name; }
};

struct ResourceConfig {
  std::string AppID;
  std::string AppScope;
  std::string URI;
  std::string Name;
  std::string Description;
  std::string MIMEType;
  std::string Scope;
  bool RequireAuth = true;
  bool Hidden = false;
  Registrar registrar;

  std::string Key() const { return AppScope + ":" + URI; }
};

struct PromptConfig {
  std::string AppID;
  std::string AppScope;
  std::string Name;
  std::string Description;
  std::vector<PromptArgument> Arguments;
  std::string Scope;
  bool RequireAuth = true;
  bool Hidden = false;
  Registrar registrar;

  std::string Key() const { return AppScope + ":" + Name; }
};

/// The in-process view of one tool, made afresh by each InternalTools call.
struct InternalTool {
  std::string Key;
  std::string AppID;
  std::string Name;
  std::string Description;
  std::string Scope;
  std::string InputSchema;
  InvokeFunc Invoke;
};

/// Handler shapes of the apps.
template <class T>
using ToolHandler = std::function<global::Result<CallToolResult>(const context::Context&, const CallToolRequest&,
                                                                 const T&, const externalapi::APIKey&)>;
using ResourceHandler = std::function<global::Result<ReadResourceResult>(
    const context::Context&, const ReadResourceRequest&, const externalapi::APIKey&)>;
using PromptHandler = std::function<global::Result<GetPromptResult>(const context::Context&, const GetPromptRequest&,
                                                                    const externalapi::APIKey&)>;

/// Result helpers for handlers.
/// The value as JSON indented by two spaces, one text part, not an error.
global::Result<CallToolResult> JSONResult(const json::Value& value);
/// One contents entry of type application/json holding the value indented.
global::Result<ReadResourceResult> JSONResource(std::string uri, const json::Value& value);
CallToolResult TextResult(std::string text);
CallToolResult ErrorResult(std::string text);

/// The text parts of a result, empty ones left out, joined with "\n";
/// "error: " in front when the result is flagged as an error.
std::string RenderCallResult(const CallToolResult& result);

}  // namespace mcp
