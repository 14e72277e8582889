#include "apps/agents/tools/script_fetch.hpp"

#include <string>
#include <utility>

#include "global/format.hpp"

namespace agents::tools {

userscripts::HostFunction ScriptHTTPFetch(std::shared_ptr<const HTTPFetchTool> fetch, std::uint64_t user_id,
                                          context::Context signal) {
  return [fetch = std::move(fetch), user_id,
          signal = std::move(signal)](const std::vector<userscripts::Value>& args) -> global::Result<userscripts::Value> {
    std::string url;
    if (!args.empty() && !args[0].IsNone()) {
      url = args[0].Is<std::string>() ? args[0].As<std::string>() : userscripts::ToJSONText(args[0]);
    }
    if (url.empty()) return global::Error::New("httpFetch(url) requires a url");
    if (url.size() > kScriptFetchMaxURL) {
      return global::Error::New(global::Sprintf("httpFetch(url): the URL is longer than %d bytes",
                                                static_cast<int>(kScriptFetchMaxURL)));
    }
    agentcore::ToolRequest req;
    req.UserID = user_id;
    req.Args = json::Value{{"url", url}}.dump();
    req.Signal = signal;
    auto res = fetch->Execute(signal, req);
    if (!res.ok()) return res.error();
    return userscripts::Value(userscripts::Map{{"text", res->Text}, {"isError", res->IsError}});
  };
}

global::Error InjectScriptHTTPFetch(userscripts::ExecutionContext& ctx, std::shared_ptr<const HTTPFetchTool> fetch,
                                    std::uint64_t user_id) {
  if (fetch == nullptr) return {};
  if (auto err = ctx.SetFunction("httpFetch", ScriptHTTPFetch(std::move(fetch), user_id, ctx.Signal()))) {
    return global::Errorf("inject httpFetch: %w", err);
  }
  return {};
}

}  // namespace agents::tools
