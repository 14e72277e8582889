#include "backendlogging/routes.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "accessctl/access.hpp"
#include "backendlogging/backendlogging.hpp"
#include "backendlogging/internal/log.hpp"
#include "backendlogging/settings.hpp"
#include "backendlogging/stream.hpp"
#include "conf/config.hpp"
#include "csv/csv.hpp"
#include "externalapi/caller.hpp"
#include "externalapi/endpoints.hpp"
#include "externalapi/manager.hpp"
#include "externalapi/types.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "ttl/ttl.hpp"
#include "web/routes.hpp"

namespace backendlogging {

void LogRecordsRequest::Describe(rec::Record<LogRecordsRequest>& r) {
  r.Name("backendlogging.LogRecordsRequest");
  r.Field("Query", &LogRecordsRequest::Query).Json("query");
  r.Field("Search", &LogRecordsRequest::Search).Json("search");
}

void LogExportRequest::Describe(rec::Record<LogExportRequest>& r) {
  r.Name("backendlogging.LogExportRequest");
  r.Field("ExportType", &LogExportRequest::ExportType).Json("exportType");
  r.Field("Page", &LogExportRequest::Page).Json("page");
  r.Field("PageSize", &LogExportRequest::PageSize).Json("pageSize");
  r.Field("OrderBy", &LogExportRequest::OrderBy).Json("orderBy");
  r.Field("OrderDir", &LogExportRequest::OrderDir).Json("orderDir");
  r.Field("AppIDs", &LogExportRequest::AppIDs).Json("appIds");
  r.Field("Search", &LogExportRequest::Search).Json("search");
}

namespace {

struct SubscribeRequest {
  std::optional<global::Time> SinceTime;
  std::optional<std::uint64_t> SinceID;
  std::string SinceTimestamp;
  static void Describe(rec::Record<SubscribeRequest>& r) {
    r.Name("backendlogging.SubscribeRequest");
    r.Field("SinceTime", &SubscribeRequest::SinceTime).Json("sinceTime");
    r.Field("SinceID", &SubscribeRequest::SinceID).Json("sinceId");
    r.Field("SinceTimestamp", &SubscribeRequest::SinceTimestamp).Json("sinceTimestamp");
  }
};

struct ExportReply {
  std::string DownloadURL;
  std::string Filename;
  static void Describe(rec::Record<ExportReply>& r) {
    r.Name("backendlogging.ExportReply");
    r.Field("DownloadURL", &ExportReply::DownloadURL).Json("downloadUrl");
    r.Field("Filename", &ExportReply::Filename).Json("filename");
  }
};

struct MessageReply {
  std::string Message;
  static void Describe(rec::Record<MessageReply>& r) {
    r.Name("backendlogging.MessageReply");
    r.Field("Message", &MessageReply::Message).Json("message");
  }
};

const querybuilder::QueryBuilder& LogQueryBuilder() {
  static const querybuilder::QueryBuilder kBuilder = [] {
    querybuilder::QueryBuilder b;
    b.AddField("level", {"=", "!=", "IN", "NOT_IN"});
    b.AddField("timestamp", {">", "<", ">=", "<="});
    b.AddField("message", {"LIKE", "NOT_LIKE"});
    b.AddField("app_id", {"IN"});
    for (const char* f : {"id", "timestamp", "level", "app_id", "message"}) b.AddOrderField(f);
    return b;
  }();
  return kBuilder;
}

// A search term as a glob whose every character is literal.
std::string LiteralTerm(std::string_view term) {
  std::string out;
  out.reserve(term.size() + 4);
  for (char c : term) {
    if (c == '*' || c == '?') out += '\\';
    out += c;
  }
  return out;
}

global::Result<querybuilder::PageResult<TerminalLogRecord>> RunQuery(querybuilder::Query& q) {
  db::DB h = LogDB();
  if (!h) return global::Error::New("log database not initialized");
  return querybuilder::Execute<TerminalLogRecord>(q, h);
}

// The four data routes answer only while some logging is on.
bool Gate(web::Ctx& c) {
  if (IsLoggingEnabled()) return true;
  c.SendJSON(global::FailBody(global::kCodeInvalidInput, std::string("Database logging is not enabled")));
  return false;
}

void GetLogRecordsHandler(web::Ctx& c) {
  if (!Gate(c)) return;
  LogRecordsRequest req;
  if (!global::ReadJSON(c, req, {.skip_validation = true})) return;
  querybuilder::Query q = NewLogQuery(req.Query, req.Search);
  auto page = RunQuery(q);
  if (!page.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to fetch log records", page.error());
    return;
  }
  global::ReplyOK(c, *page);
}

void GetLogStatsHandler(web::Ctx& c) {
  if (!Gate(c)) return;
  auto stats = GetLogStats();
  if (!stats.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to retrieve log statistics", stats.error());
    return;
  }
  json::Value out = std::move(*stats);
  if (auto ids = GetDistinctAppIDs(); ids.ok()) out["appIds"] = *ids;
  if (auto f = Formatter()) {
    if (auto w = f->Writer()) out["buffer"] = w->GetBufferStats();
  }
  global::ReplyOK(c, out);
}

void CleanupLogRecordsHandler(web::Ctx& c) {
  if (!Gate(c)) return;
  conf::Config& core = conf::Instance(conf::kCoreAppID);
  if (auto err = CleanupOldLogs(core.Get(0, keys::kMaxAge), core.Get(0, keys::kMaxRecords)); err) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to cleanup old logs", err);
    return;
  }
  global::ReplyOK(c, std::string("Log cleanup completed successfully"));
}

// ---- CSV export ----

bool OwnPrivateDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0700;
}

}  // namespace

// Exports live in one directory of this server under the temporary
// directory, made with mode 0700 and checked before each use, so no other
// user can read, replace or plant an export. It goes with the server.
struct ExportState {
  ExportState() = default;
  ExportState(const ExportState&) = delete;
  ExportState& operator=(const ExportState&) = delete;
  ~ExportState() {
    std::error_code ec;
    if (!dir.empty() && OwnPrivateDir(dir)) std::filesystem::remove_all(dir, ec);
  }
  std::mutex mu;  // guards dir
  std::string dir;
};

global::Installed<ExportState> InstallExportState() { return global::Install<ExportState>(); }

global::Result<std::string> ExportDir() {
  ExportState& s = global::SlotOf<ExportState>().Get();
  std::lock_guard lk(s.mu);
  if (!s.dir.empty() && OwnPrivateDir(s.dir)) return s.dir;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/terminal-log-exports-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return global::Errorf("create export directory: %s", std::strerror(errno));
  }
  s.dir = tmpl;
  return s.dir;
}

namespace {

global::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return global::Error::New(std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes the export file; any failure removes it.
global::Error WriteLogsCSV(const std::string& path, const std::vector<TerminalLogRecord>& records) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return global::Errorf("create csv file: %s", std::strerror(errno));
  global::Error err;
  std::string header;
  csv::AppendRecord(header, {"ID", "Timestamp", "App ID", "Level", "Message"});
  if (auto e = WriteAll(fd, header); e) err = global::Errorf("write csv header: %w", e);
  // Rows go out in chunks, so a large export never sits in memory twice.
  std::string chunk;
  for (std::size_t i = 0; !err && i < records.size(); ++i) {
    const auto& r = records[i];
    csv::AppendRecord(chunk, {std::to_string(r.ID), r.Timestamp.UTC().Format("2006-01-02 15:04:05"), r.AppID,
                              r.Level, r.Message});
    if (chunk.size() >= (1 << 16) || i + 1 == records.size()) {
      if (auto e = WriteAll(fd, chunk); e) err = global::Errorf("write csv row: %w", e);
      chunk.clear();
    }
  }
  if (::close(fd) != 0 && !err) err = global::Errorf("close csv file: %s", std::strerror(errno));
  if (err) ::unlink(path.c_str());
  return err;
}

void ExportLogRecordsCSVHandler(web::Ctx& c) {
  if (!Gate(c)) return;
  LogExportRequest req;
  if (!global::ReadJSON(c, req, {.skip_validation = true})) return;
  querybuilder::Query q = BuildExportQuery(req);
  auto page = RunQuery(q);
  if (!page.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to execute export query", page.error());
    return;
  }
  const std::string filename = ExportFilename(req, global::Time::Now());
  auto dir = ExportDir();
  if (!dir.ok()) {
    global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to write CSV file", dir.error());
    return;
  }
  // A per-process counter keeps two exports of the same second apart on
  // disk; the download still offers `filename`.
  static std::atomic<std::uint64_t> seq{0};
  const std::string path = *dir + "/" + std::to_string(++seq) + "_" + filename;
  if (auto err = WriteLogsCSV(path, page->Data); err) {
    global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to write CSV file", err);
    return;
  }
  auto id = ttl::AddExpiringFile(filename, path, kExportTTL);
  if (!id.ok()) {
    ::unlink(path.c_str());
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create download link", id.error());
    return;
  }
  global::ReplyOK(c, ExportReply{.DownloadURL = "/pubrest/dl/" + *id, .Filename = filename});
}

void DelimiterHandler(web::Ctx& c) {
  Logger().Infof("%s", std::string(40, '='));
  global::ReplyOK(c);
}

void SubscribeToStreamHandler(web::Ctx& c) {
  SubscribeRequest req;
  if (!global::ReadJSON(c, req, {.skip_validation = true})) return;
  LogStreamSubscription sub{.UserID = session::GetUserID(c), .SinceTime = req.SinceTime, .SinceID = req.SinceID};
  if (!req.SinceTimestamp.empty()) {
    // The text alone decides; one that does not parse means no time filter.
    auto t = global::ParseRFC3339(req.SinceTimestamp);
    sub.SinceTime = t.ok() ? std::optional<global::Time>(*t) : std::nullopt;
  }
  Stream().Subscribe(std::move(sub));
  global::ReplyOK(c, MessageReply{"Successfully subscribed to log stream"});
}

void UnsubscribeFromStreamHandler(web::Ctx& c) {
  Stream().Unsubscribe(session::GetUserID(c));
  global::ReplyOK(c, MessageReply{"Successfully unsubscribed from log stream"});
}

// The external endpoints serve only keys whose owner's role allows
// everything, as the access layer sees the owner now.
void ExtapiAdmin(web::Ctx& c) {
  const externalapi::APIKey* key = externalapi::RequestKey(c);
  bool admin = false;
  std::uint64_t owner = 0;
  if (key != nullptr) {
    owner = key->UserID;
    auto standing = accessctl::CachedUserStanding(owner);
    admin = standing && accessctl::IsAllowAll(standing->role_id);
  }
  if (!admin) {
    global::ReplyFail(c, Log(), global::kCodeAdminRequired, "Backend logs require an admin role.",
                      global::Errorf("API key of user %d refused: the owner is not an administrator", owner));
    return;
  }
  c.Next();
}

}  // namespace

querybuilder::Query NewLogQuery(const querybuilder::QueryRequest& request, const std::vector<std::string>& search) {
  querybuilder::Query q = LogQueryBuilder().NewQuery();
  if (search.empty()) {
    q.SetRequest(request);
    return q;
  }
  querybuilder::QueryRequest r = request;
  querybuilder::FilterGroup terms;
  terms.Logic = "AND";
  for (const auto& term : search) terms.Filters.push_back({"message", "LIKE", LiteralTerm(term)});
  querybuilder::FilterGroup top;
  top.Logic = "AND";
  top.Groups.push_back(std::move(r.FilterGroup));
  top.Groups.push_back(std::move(terms));
  r.FilterGroup = std::move(top);
  q.SetRequest(std::move(r));
  q.SetLikeContainsMode(true);
  return q;
}

querybuilder::Query BuildExportQuery(const LogExportRequest& request) {
  const bool all = request.ExportType == "all";
  querybuilder::QueryRequest r;
  r.Page = request.Page < 1 ? 1 : request.Page;
  r.PageSize = all ? 100000 : (request.PageSize < 1 ? 1000 : request.PageSize);
  std::vector<std::string> ids;
  for (const auto& id : request.AppIDs) {
    if (!id.empty()) ids.push_back(id);
  }
  if (!request.AppIDs.empty()) {
    ids.push_back(std::string(kOwnAppID));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    json::Value set = json::Value::array();
    for (const auto& id : ids) set.push_back(id);
    r.FilterGroup.Filters.push_back({"app_id", "IN", std::move(set)});
  }
  r.OrderBy = request.OrderBy.empty() ? "timestamp" : request.OrderBy;
  r.OrderDir = request.OrderDir.empty() ? "DESC" : request.OrderDir;
  return NewLogQuery(r, request.Search);
}

std::string ExportFilename(const LogExportRequest& request, const global::Time& now) {
  const std::string stamp = now.In(global::Location::Local()).Format("20060102_150405");
  if (request.ExportType == "all") return "backend_logs_all_" + stamp + ".csv";
  return global::Sprintf("backend_logs_page_%d_%s.csv", request.Page < 1 ? 1 : request.Page, stamp);
}

namespace {

constexpr web::Route<> kRoutes[] = {
    {"POST", "/records", &GetLogRecordsHandler},
    {"GET", "/stats", &GetLogStatsHandler},
    {"POST", "/cleanup", &CleanupLogRecordsHandler},
    {"POST", "/export/csv", &ExportLogRecordsCSVHandler},
    {"GET", "/delimiter", &DelimiterHandler},
    {"POST", "/stream/subscribe", &SubscribeToStreamHandler},
    {"POST", "/stream/unsubscribe", &UnsubscribeFromStreamHandler},
};

}  // namespace

global::Error RegisterRoutes(web::RouteGroup& api) {
  web::RouteGroup g = api.Group("/logging");
  return web::Mount(g, kRoutes);
}

global::Error RegisterExtApi() {
  externalapi::RegisterAdminOnlyScope(std::string(kReadScope));
  static constexpr web::Guard kAdminOnly[] = {ExtapiAdmin};
  static constexpr externalapi::Endpoint<> kEndpoints[] = {
      {.method = "POST",
       .path = "/records",
       .scope = kReadScope,
       .description = "Query backend log records (admin only)",
       .handler = &GetLogRecordsHandler},
      {.method = "GET",
       .path = "/stats",
       .scope = kReadScope,
       .description = "Backend log statistics (admin only)",
       .handler = &GetLogStatsHandler},
  };
  return externalapi::Mount(
      {.app_id = kExtAppID, .app_scope = kExtAppScope, .limit = {.rps = 30, .burst = 60}, .guards = kAdminOnly},
      kEndpoints);
}

}  // namespace backendlogging
