#pragma once
// Administrators' routes over the backend log store, under /api/logging:
// records (filters, free-text search, order, pages), statistics, cleanup, a
// CSV export as an expiring download, a delimiter line and the live stream's
// subscriptions. Two read endpoints on the external API serve API keys of
// administrators.

#include <string>
#include <string_view>
#include <vector>

#include "backendlogging/writer.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "querybuilder/querybuilder.hpp"
#include "web/app.hpp"

namespace backendlogging {

/// The external API's app ID, app scope and admin-only scope.
inline constexpr std::string_view kExtAppID = "backend_logging";
inline constexpr std::string_view kExtAppScope = "logging";
inline constexpr std::string_view kReadScope = "logging.read";
/// How long an export's download link works.
inline constexpr auto kExportTTL = std::chrono::minutes(30);

struct LogRecordsRequest {
  querybuilder::QueryRequest Query;
  std::vector<std::string> Search;
  static void Describe(rec::Record<LogRecordsRequest>& r);
};

struct LogExportRequest {
  std::string ExportType;
  int Page = 0;
  int PageSize = 0;
  std::string OrderBy;
  std::string OrderDir;
  std::vector<std::string> AppIDs;
  std::vector<std::string> Search;
  static void Describe(rec::Record<LogExportRequest>& r);
};

/// The log query: the allowed fields, operators and order fields, the
/// request's filters and paging, and each search term as a literal,
/// case-insensitive "contains" on the message (all terms must match).
querybuilder::Query NewLogQuery(const querybuilder::QueryRequest& request, const std::vector<std::string>& search);

/// The query of an export: page (1 below 1), page size (1000 below 1, 100000
/// for "all"), the app ID filter (with "logging" added), order (timestamp
/// DESC unless given) and the search terms.
querybuilder::Query BuildExportQuery(const LogExportRequest& request);

/// "backend_logs_all_<time>.csv" or "backend_logs_page_<page>_<time>.csv",
/// the time as local 20250304_090507.
std::string ExportFilename(const LogExportRequest& request, const global::Time& now);

/// The routes under `api` (the /api group): /logging/records, /logging/stats,
/// /logging/cleanup, /logging/export/csv, /logging/delimiter,
/// /logging/stream/subscribe and /logging/stream/unsubscribe.
global::Error RegisterRoutes(web::RouteGroup& api);

/// Marks "logging.read" admin-only and declares POST /extapi/logging/v1/records
/// and GET /extapi/logging/v1/stats behind the admin guard (code 1030 for a
/// key whose owner's role does not allow everything).
global::Error RegisterExtApi();

}  // namespace backendlogging
