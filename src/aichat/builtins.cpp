#include "aichat/http_request.hpp"
#include "aichat/registry.hpp"
#include "aichat/scrape_url.hpp"
#include "aichat/write_excel.hpp"

namespace aichat {

// The order is part of the contract: listings and resolutions keep it.
void RegisterBuiltins() {
  RegisterScope({.Key = "ai", .Label = "General"});
  RegisterTool(HTTPRequestTool());
  RegisterTool(WriteExcelTool());
  RegisterTool(ScrapeURLTool());
  // run_script follows, registered by its own package.
}

}  // namespace aichat
