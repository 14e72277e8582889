#pragma once
// The user scripts' host function httpFetch(url): the http_fetch tool run
// for the script's user, never approved, so only URLs on the administrator's
// fetch allow list are fetched; any other URL gives the tool's refusal.
//
//   if (auto err = tools::InjectScriptHTTPFetch(ctx, fetch, user_id)) return err;
//   // in the script: const r = httpFetch("https://docs.example/a"); r.text, r.isError
//
// The fetch waits under the run's signal (its caller's end and deadline,
// userscripts::ExecutionContext::Signal) besides the tool's own time limit,
// the tool's body cap and the outbound address policy; URLs are capped at
// kScriptFetchMaxURL bytes.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "apps/agents/tools/fetch.hpp"
#include "global/error.hpp"
#include "userscripts/engine.hpp"

namespace agents::tools {

inline constexpr std::size_t kScriptFetchMaxURL = 8192;

/// The function itself: one argument, the URL (a value other than text is
/// rendered as JSON); answers {"text", "isError"}. Fails with
/// "httpFetch(url) requires a url" or "httpFetch(url): the URL is longer
/// than 8192 bytes".
userscripts::HostFunction ScriptHTTPFetch(std::shared_ptr<const HTTPFetchTool> fetch, std::uint64_t user_id,
                                          context::Context signal);

/// Defines "httpFetch" in `ctx` under its signal ("inject httpFetch: %w");
/// without a fetch tool nothing is defined.
global::Error InjectScriptHTTPFetch(userscripts::ExecutionContext& ctx, std::shared_ptr<const HTTPFetchTool> fetch,
                                    std::uint64_t user_id);

}  // namespace agents::tools
