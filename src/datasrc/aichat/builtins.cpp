#include "datasrc/aichat/http_request.hpp"
#include "datasrc/aichat/registry.hpp"
#include "datasrc/aichat/scrape_url.hpp"
#include "datasrc/aichat/write_excel.hpp"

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
