#pragma once
// The AI script sandbox: an AI model runs a short JavaScript program on the
// server to analyse data or to compute exact figures, and reads back what
// the program logged and the value of its last expression.
//
//   auto out = aiscript::RunScript(c, "add('0.1', '0.2')", nullptr, nullptr);
//   // *out == "[result]\n\"0.3\"\n"
//
// Every run gets a fresh V8 isolate holding only the standard built-ins,
// `console.log`, the helper library (exact decimals, UTC dates, grouping,
// sorting, number formatting), `query(sql)` when the run has a QueryFn and
// `httpGet`/`httpRequest` when it has an HTTPFn. A run ends after 30 seconds
// on clk::Default(), when its context is cancelled, or when its heap reaches
// the cap; the process goes on in every case. Nothing is shared between runs.
//
// `NewRunScriptTool` wraps the sandbox as an AI tool; `RegisterTool`
// registers the general "run_script" tool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aichat/registry.hpp"
#include "context/context.hpp"
#include "datasrc/aisql/aisql.hpp"
#include "db/value.hpp"
#include "global/error.hpp"

namespace aiscript {

/// One row of a query: column name to value in column order (a later column
/// of a repeated name replaces the earlier one's value in its place).
using Row = std::vector<std::pair<std::string, db::Value>>;
/// Runs one read-only statement for the run's user.
using QueryFn = std::function<global::Result<std::vector<Row>>(std::string_view sql)>;
/// Makes the QueryFn of one tool call.
using QueryProvider = std::function<QueryFn(const context::Context& c, std::uint64_t user_id)>;

/// The answer of one HTTP request: any status counts as success.
struct HTTPResponse {
  int status = 0;
  std::string body;
};
/// Sends one request (method, URL, headers, body).
using HTTPFn = std::function<global::Result<HTTPResponse>(
    std::string_view method, std::string_view url, const std::map<std::string, std::string>& headers,
    std::string_view body)>;
/// Makes the HTTPFn of one tool call.
using HTTPProvider =
    std::function<HTTPFn(const context::Context& c, std::uint64_t user_id, std::uint64_t conversation_id)>;

/// Wall-clock time of one run, fixed.
inline constexpr std::chrono::seconds kRunTimeout{30};
/// The reasons a run is interrupted with.
inline constexpr std::string_view kTimeoutReason = "script timeout: execution exceeded 30 seconds";
inline constexpr std::string_view kCancelReason = "context cancelled";
/// Heap cap of a run's isolate.
inline constexpr std::size_t kHeapLimitBytes = std::size_t{64} << 20;
/// Cap on a run's typed arrays and array buffers, which live outside the
/// heap. Scripts get no `WebAssembly`, so no memory escapes both caps.
inline constexpr std::size_t kArrayBufferLimitBytes = std::size_t{64} << 20;

/// Runs `script` as a classic script and returns its output: "[console]"
/// with the logged lines, then "[result]" with the last expression's value
/// as indented JSON; "(no output)" when there is neither. Any failure
/// (syntax, uncaught exception, time-out, cancellation, heap cap, array
/// buffer cap, stack overflow) is "script error: %w". `query` and `http` may be empty.
global::Result<std::string> RunScript(const context::Context& c, std::string_view script, const QueryFn& query,
                                      const HTTPFn& http);

/// A provider whose QueryFn runs statements on `engine` for the call's user
/// and context; the engine must outlive every tool call that uses it. The
/// truncation flag of an answer is not passed on.
QueryProvider EngineQueryProvider(aisql::Engine& engine);

/// Hands each request to the http_request tool's path (allow list, user
/// confirmation, 64 KiB body cap) under the call's user and conversation.
HTTPFn DefaultHTTPProvider(const context::Context& c, std::uint64_t user_id, std::uint64_t conversation_id);

/// The tool record (name "run_script", label "Run Script") whose handler
/// runs the input's "script". Registers nothing: the caller may rename it
/// and registers it itself.
aichat::ScopeTool NewRunScriptTool(std::vector<std::string> scopes, QueryProvider query, HTTPProvider http,
                                   std::string app_id);

/// Registers the general "run_script" tool: scope "ai", no query, the
/// default HTTP provider. Called once at start-up, after the AI package's
/// own tools.
void RegisterTool();

}  // namespace aiscript
