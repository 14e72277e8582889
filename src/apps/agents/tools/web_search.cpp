#include "apps/agents/tools/web_search.hpp"

#include <limits>

namespace agents::tools {

std::string WebSearchTool::Description() const {
  return "Search the web and return an answer (when available) plus numbered sources with title, URL, and snippet. "
         "Supports Google-style operators in the query: site:, -site:, after:YYYY-MM-DD, before:YYYY-MM-DD, intitle:, "
         "inurl:, filetype:, quoted phrases, -term exclusions.";
}

std::string WebSearchTool::InputSchema() const {
  return R"({"type":"object","properties":{)"
         R"("query":{"type":"string","description":"Search query. Supports Google-style operators: site:, -site:, after:YYYY-MM-DD, before:YYYY-MM-DD, intitle:, inurl:, filetype:, \"quoted phrases\", -term exclusions."},)"
         R"("recency":{"type":"string","enum":["day","week","month","year"],"description":"Optional freshness window."},)"
         R"("limit":{"type":"integer","description":"Max results, 1-20 (default 10)."}},)"
         R"("required":["query"]})";
}

global::Result<ToolResult> WebSearchTool::Execute(const context::Context&, const ToolRequest& req) const {
  std::string query;
  std::string recency;
  std::int64_t limit = 0;
  ToolResult fail;
  if (!DecodeArgs(req, {{"query", &query}, {"recency", &recency}, {"limit", &limit}}, fail)) return fail;
  if (!recency.empty() && recency != "day" && recency != "week" && recency != "month" && recency != "year") {
    return Fail("web_search: recency must be one of day, week, month, year");
  }
  if (req.Signal.IsDone()) return Fail("cancelled: " + req.Signal.Err().Text());
  // Limits beyond an int are asked for as the most a provider gives.
  const int asked = limit > std::numeric_limits<int>::max() ? websearch::kMaxLimit
                    : limit < 0                              ? 0
                                                             : static_cast<int>(limit);
  global::Result<std::string> text = engine_->Search(req.Signal, query, recency, asked);
  if (!text.ok()) return Fail("web_search: " + text.error().Text());
  return ToolResult{.Text = std::move(*text)};
}

}  // namespace agents::tools
