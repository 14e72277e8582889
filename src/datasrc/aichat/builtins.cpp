#include "datasrc/aichat/http_request.hpp"
#include "datasrc/aichat/registry.hpp"

namespace aichat {

// The order is part of the contract: listings and resolutions keep it.
void RegisterBuiltins() {
  RegisterScope({.Key = "ai", .Label = "General"});
  RegisterTool(HTTPRequestTool());
  // write_excel ("Excel export", scopes "ai" and "taxes") and scrape_url
  // ("Scrape URL (JS-Rendered)", scope "ai") are registered here, in that
  // order, once their packages exist; run_script follows them.
}

}  // namespace aichat
