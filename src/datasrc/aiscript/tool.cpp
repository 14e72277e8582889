// The run_script tool: the sandbox as an AI tool, and the providers that
// give a run its query and HTTP functions.
#include <algorithm>
#include <string>
#include <utility>

#include "aichat/http_request.hpp"
#include "aichat/registry.hpp"
#include "datasrc/aiscript/aiscript.hpp"
#include "global/format.hpp"
#include "global/rec.hpp"

namespace aiscript {
namespace {

struct RunScriptInput {
  std::string Script;

  static void Describe(rec::Record<RunScriptInput>& r) {
    r.Name("aiscript.runScriptInput");
    r.Field("Script", &RunScriptInput::Script).Json("script");
  }
};

constexpr std::string_view kInputSchema = R"j({
	"type": "object",
	"properties": {
		"script": {
			"type": "string",
			"description": "JavaScript code to execute. The last evaluated expression is captured as the result."
		}
	},
	"required": ["script"]
})j";

std::string BuildUIDescription(bool has_query, bool has_http) {
  std::string out = "Executes a JavaScript snippet for data analysis or computation.";
  if (has_query) out += " Scripts can access the database via `query(sql)`.";
  if (has_http) out += " Scripts can make HTTP requests via `httpGet(url)` and `httpRequest(opts)`.";
  return out;
}

constexpr std::string_view kIntroduction =
    "Execute a JavaScript snippet for data analysis or computation.\n"
    "\n"
    "The script runs in an isolated sandbox with a 30-second hard timeout.\n"
    "console.log() emits intermediate output.\n"
    "The last evaluated expression is returned as the [result] section.";

constexpr std::string_view kHelpers =
    "DECIMAL HELPERS (always available; use them for money arithmetic to avoid floating-point rounding):\n"
    "- add(a, b), sub(a, b), mul(a, b), div(a, b) -> string (div returns \"0\" when b is zero)\n"
    "- pct(value, total) -> string: value / total * 100\n"
    "- min(a, b), max(a, b) -> string\n"
    "- abs(a), neg(a) -> string\n"
    "- round(a, places) -> string (drops trailing zeros); toFixed(a, places) -> string (always that many decimal "
    "places)\n"
    "- sum(array) -> string\n"
    "- gt(a, b), gte(a, b), lt(a, b), lte(a, b), eq(a, b), neq(a, b), isZero(a), isNeg(a), isPos(a) -> boolean\n"
    "All decimal functions accept string or number arguments. Price and amount columns are already decimal strings "
    "and can be passed directly.\n"
    "\n"
    "DATE HELPERS (always available, host-backed, always UTC):\n"
    "- parseDate(isoString) -> {year, month, day, hour, minute, second, unix}\n"
    "- formatDate(isoString, layout) -> string\n"
    "  Layout names: \"date\" (2006-01-02), \"datetime\" (2006-01-02 15:04:05), \"year\" (2006), \"month\" (01), "
    "\"yearmonth\" (2006-01), \"time\" (15:04:05).\n"
    "  Raw layouts written against the reference time Mon Jan 2 15:04:05 MST 2006 are accepted too, e.g. "
    "\"Jan 2006\" for month and year.\n"
    "\n"
    "COLLECTION HELPERS (always available):\n"
    "- groupBy(array, key) -> object (groups by a string field; keys keep insertion order)\n"
    "- sortBy(array, key, direction?) -> array (direction \"asc\" (default) or \"desc\"; decimal-aware)\n"
    "- formatNumber(value, places?) -> string (thousands separator, 2 decimal places by default)";

constexpr std::string_view kQueryBlock =
    "A query(sql) function is available for read-only SQL SELECT statements.\n"
    "It returns an array of row objects keyed by column name.";

constexpr std::string_view kHTTPBlock =
    "HTTP HELPERS (always available; fetch data without filling the chat context):\n"
    "- httpGet(url) -> string: the response body; throws on a network error or a denial\n"
    "- httpRequest({method, url, headers, body}) -> {status, body}\n"
    "Each request requires user confirmation in interactive chat (same gate as http_request).\n"
    "Response body is capped at 64 KB.\n"
    "Fetch large data sets and reduce them inside the script: only the script's return value enters the chat "
    "context.";

constexpr std::string_view kQueryExample =
    "Example:\n"
    "const rows = query(\"SELECT asset, value, time FROM trades\");\n"
    "const byAsset = groupBy(rows, \"asset\");\n"
    "const totals = Object.keys(byAsset).map(asset => ({asset, total: sum(byAsset[asset].map(r => r.value))}));\n"
    "sortBy(totals, \"total\", \"desc\").slice(0, 10).map(t => ({...t, total: formatNumber(t.total)}))";

constexpr std::string_view kHTTPExample =
    "Example:\n"
    "const data = JSON.parse(httpGet(\"https://api.example.com/v1/prices\"));\n"
    "const prices = data.map(p => p.price);\n"
    "const avg = div(sum(prices), prices.length);\n"
    "({average: avg, count: prices.length})";

constexpr std::string_view kPlainExample =
    "Example:\n"
    "const amounts = [\"19.99\", \"5.01\", \"75.00\"];\n"
    "({total: sum(amounts), share: pct(amounts[0], sum(amounts))})";

std::string BuildDescription(bool has_query, bool has_http) {
  std::string out(kIntroduction);
  out += '\n';
  out += kHelpers;
  if (has_query) {
    out += "\n\n";
    out += kQueryBlock;
  }
  if (has_http) {
    out += "\n\n";
    out += kHTTPBlock;
  }
  out += "\n\n";
  out += has_query ? kQueryExample : has_http ? kHTTPExample : kPlainExample;
  return out;
}

}  // namespace

QueryProvider EngineQueryProvider(aisql::Engine& engine) {
  return [&engine](const context::Context& c, std::uint64_t user_id) -> QueryFn {
    return [&engine, c, user_id](std::string_view sql) -> global::Result<std::vector<Row>> {
      auto res = engine.RunQuery(c, user_id, sql);
      if (!res.ok()) return res.error();
      std::vector<Row> rows;
      rows.reserve(res->Rows.size());
      for (auto& cells : res->Rows) {
        Row row;
        for (std::size_t i = 0; i < cells.size() && i < res->Columns.size(); ++i) {
          const std::string& name = res->Columns[i];
          auto it = std::find_if(row.begin(), row.end(), [&](const auto& p) { return p.first == name; });
          if (it != row.end()) {
            it->second = std::move(cells[i]);
          } else {
            row.emplace_back(name, std::move(cells[i]));
          }
        }
        rows.push_back(std::move(row));
      }
      return rows;
    };
  };
}

HTTPFn DefaultHTTPProvider(const context::Context& c, std::uint64_t user_id, std::uint64_t conversation_id) {
  return [c, user_id, conversation_id](std::string_view method, std::string_view url,
                                       const std::map<std::string, std::string>& headers,
                                       std::string_view body) -> global::Result<HTTPResponse> {
    auto res = aichat::ExecuteHTTPRequest(
        c, user_id, conversation_id,
        {.method = std::string(method), .url = std::string(url), .headers = headers, .body = std::string(body)});
    if (!res.ok()) return res.error();
    return HTTPResponse{.status = res->status_code, .body = std::move(res->body)};
  };
}

aichat::ScopeTool NewRunScriptTool(std::vector<std::string> scopes, QueryProvider query, HTTPProvider http,
                                   std::string app_id) {
  const bool has_query = static_cast<bool>(query);
  const bool has_http = static_cast<bool>(http);
  return aichat::ScopeTool{
      .Name = "run_script",
      .Label = "Run Script",
      .UIDescription = BuildUIDescription(has_query, has_http),
      .Description = BuildDescription(has_query, has_http),
      .InputSchema = std::string(kInputSchema),
      .Execute = [query = std::move(query), http = std::move(http)](
                     const context::Context& c, std::uint64_t user_id, std::uint64_t conversation_id,
                     std::string_view input) -> global::Result<std::string> {
        RunScriptInput in;
        if (auto err = rec::FromJSON(input, in)) return global::Errorf("invalid parameters: %w", err);
        if (in.Script.empty()) return global::Error::New("script is required");
        QueryFn q = query ? query(c, user_id) : QueryFn();
        HTTPFn h = http ? http(c, user_id, conversation_id) : HTTPFn();
        return RunScript(c, in.Script, q, h);
      },
      .Scopes = std::move(scopes),
      .AppID = std::move(app_id),
      .AlwaysOn = false,
      .RequiresNetwork = has_http,
  };
}

void RegisterTool() { aichat::RegisterTool(NewRunScriptTool({"ai"}, nullptr, &DefaultHTTPProvider, "")); }

}  // namespace aiscript
