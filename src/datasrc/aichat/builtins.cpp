#include "datasrc/aichat/http_request.hpp"
#include "datasrc/aichat/registry.hpp"
#include "datasrc/aichat/write_excel.hpp"

namespace aichat {

// The order is part of the contract: listings and resolutions keep it.
void RegisterBuiltins() {
  RegisterScope({.Key = "ai", .Label = "General"});
  RegisterTool(HTTPRequestTool());
  RegisterTool(WriteExcelTool());
  // scrape_url ("Scrape URL (JS-Rendered)", scope "ai") is registered here
  // once its package exists; run_script follows it.
}

}  // namespace aichat
