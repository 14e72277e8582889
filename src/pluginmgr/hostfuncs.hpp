#pragma once
// The host's own functions for plugins, all under "extism:host/user" with
// one i64 argument and one i64 result: `http_request` to the plugin's
// declared network targets through the outbound limiter, `log_record`,
// `time_now`, `sleep_ms`, the four `bgjob_*` functions and no-op stand-ins.
// Data travels as JSON in blocks of the plugin's memory; a host function
// never ends the plugin's call: failures travel inside its JSON answer (or,
// where a function has none, only in the server log).
//
//   auto targets = types::NewNetworkHostRuleSet(info.Resources.AllowedNetworkTargets);
//   DeclareManifestLimits(info.PluginID, info.Resources.AllowedNetworkTargets);
//   fns.push_back(NewHttpHostFunctionFor(info.PluginID, *targets));
//   fns.push_back(NewLoggingHostFunction(info.PluginID));

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clk/clock.hpp"
#include "global/error.hpp"
#include "httpclient/client.hpp"
#include "pluginmgr/types/network.hpp"
#include "pluginmgr/types/plugin_info.hpp"
#include "wasm/plugin/plugin.hpp"

namespace pluginmgr {

using HostFunction = wasm::plugin::UserFunction;

/// The largest response body handed to a plugin; the rest is cut off.
inline constexpr std::uint64_t kMaxPluginResponseBytes = std::uint64_t{10} << 20;
/// The default and the longest time limit of one plugin HTTP exchange.
inline constexpr std::chrono::milliseconds kDefaultPluginHTTPTimeout{30000};
inline constexpr std::chrono::milliseconds kMaxPluginHTTPTimeout{60000};
/// The longest `sleep_ms`.
inline constexpr std::chrono::milliseconds kMaxPluginSleep{30000};

/// Returns the client to send through for one request, or none for the
/// plain client with the plugin's redirect rules.
using HTTPClientProvider = std::function<std::optional<httpclient::HTTPClient>()>;

/// `http_request` for plugin `plugin_id` with its compiled targets. Every
/// hop of a request (redirects included, through either client) must match
/// a target and is admitted by the outbound limiter for its own host; a hop
/// outside the targets fails with 403 "URL not allowed: <url>". Only http
/// and https are sent.
HostFunction NewHttpHostFunctionFor(std::string plugin_id, types::NetworkTargetRuleSet targets,
                                    HTTPClientProvider provider = nullptr);

/// Declares the limits and usage headers of the targets to the default
/// limiter (source "manifest", owner `plugin_id`); problems are logged.
void DeclareManifestLimits(const std::string& plugin_id, const std::vector<types::NetworkTargetRule>& targets);

/// The names the WebAssembly file at `path` imports from "extism:host/user",
/// in import order. Errors "read wasm: %w" and "compile module: %w". The
/// module is only parsed (bounds-checked), never compiled or run.
global::Result<std::vector<std::string>> ImportedHostFunctionNames(const std::string& path);

/// The server's sandbox dump slot: developer test runs set a buffer and
/// clear it again; sandbox HTTP clients write their dumps into it.
using DumpBuffer = std::shared_ptr<std::string>;
void SetSandboxHTTPDumpWriter(DumpBuffer buffer);
DumpBuffer GetSandboxHTTPDumpWriter();

/// `log_record`: stores the plugin's record under `plugin_id`; answers with
/// its argument.
HostFunction NewLoggingHostFunction(std::string plugin_id);
/// `time_now`: the clock's time in UTC as a JSON RFC 3339 string.
HostFunction NewTimeHostFunction(const clk::Clock* clock = nullptr);
/// `sleep_ms`: sleeps the argument's milliseconds (at most 30 s) on the
/// clock; the call's context ending cuts the sleep short. Answers 0.
HostFunction NewSleepHostFunction(const clk::Clock* clock = nullptr);
/// The background-job functions; jobs are named "plugin:<plugin ID>:<id>".
HostFunction NewBgJobCreateHostFunction(std::string plugin_id);
HostFunction NewBgJobUpdateHostFunction(std::string plugin_id);
HostFunction NewBgJobCompleteHostFunction(std::string plugin_id);
HostFunction NewBgJobFailHostFunction(std::string plugin_id);
/// A function `name` that does nothing and answers with its argument.
HostFunction NewDummyHostFunction(std::string name);
std::vector<HostFunction> DummyHostFunctionsFor(const std::vector<std::string>& names);

}  // namespace pluginmgr
