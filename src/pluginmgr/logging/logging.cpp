#include "pluginmgr/logging/logging.hpp"

#include <vector>

#include "conf/config.hpp"
#include "db/store.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/package_log.hpp"
#include "global/readjson.hpp"
#include "pluginmgr/internal/log.hpp"
#include "pluginmgr/keys.hpp"
#include "scheduler/scheduler.hpp"

namespace pluginmgr::logging {

void PluginLogRecord::Describe(rec::Record<PluginLogRecord>& r) {
  r.Name("logging.PluginLogRecord").Table("plugin_log_records");
  r.Field("ID", &PluginLogRecord::ID).Json("id").Column("id").PrimaryKey().AutoIncrement();
  r.Field("PluginID", &PluginLogRecord::PluginID).Json("pluginId").Column("plugin_id").Index();
  r.Field("EventType", &PluginLogRecord::EventType).Json("eventType").Column("event_type").Index();
  r.Field("Timestamp", &PluginLogRecord::Timestamp).Json("timestamp").Column("timestamp").Index();
  r.Field("Message", &PluginLogRecord::Message).Json("message").Column("message").Type("text");
  r.Field("Data", &PluginLogRecord::Data).Json("data").Column("data").JsonColumn();
  r.Field("Marked", &PluginLogRecord::Marked).Json("marked").Column("marked");
}

PluginLogRecord& PluginLogRecord::SetData(json::Value data) {
  Data = std::move(data);
  return *this;
}

PluginLogRecord& PluginLogRecord::SetMessage(std::string message) {
  Message = std::move(message);
  return *this;
}

global::Error PluginLogRecord::Record() { return LogStorage().StoreLog(*this); }

void EnsureTable(const db::DB* h) { db::EnsureTable<PluginLogRecord>(h); }

global::Result<db::DB> LogStorage::Handle() const {
  db::DB h = h_ ? h_ : db::MainDB();
  if (!h) return global::Error::New("main database not open");
  return h;
}

global::Error LogStorage::StoreLog(PluginLogRecord& record) const {
  auto h = Handle();
  if (!h.ok()) return h.error();
  return h->Insert(record);
}

global::Error LogStorage::MarkLogRecord(const std::string& plugin_id, std::uint64_t record_id, bool mark) const {
  auto h = Handle();
  if (!h.ok()) return h.error();
  auto n = h->Exec("UPDATE plugin_log_records SET marked = ? WHERE plugin_id = ? AND id = ?",
                   {mark, plugin_id, record_id});
  return n.ok() ? global::Error{} : n.error();
}

global::Error LogStorage::CleanupOldLogs(std::chrono::nanoseconds retention, std::int64_t keep) const {
  auto h = Handle();
  if (!h.ok()) return h.error();
  const clk::Clock& clock = clock_ != nullptr ? *clock_ : clk::Default();
  const global::Time cutoff = global::Time::FromSys(clock.Now() - retention).UTC();
  global::Result<std::int64_t> n = 0;
  if (keep > 0) {
    // The `keep` newest expired records stay, over all plugins together.
    n = h->Exec(
        "DELETE FROM plugin_log_records WHERE timestamp < ? AND id NOT IN ("
        "SELECT id FROM (SELECT id FROM plugin_log_records WHERE timestamp < ? "
        "ORDER BY timestamp DESC, id DESC LIMIT ?) AS kept)",
        {cutoff, cutoff, keep});
  } else {
    n = h->Exec("DELETE FROM plugin_log_records WHERE timestamp < ?", {cutoff});
  }
  return n.ok() ? global::Error{} : n.error();
}

const querybuilder::QueryBuilder& LogQueryBuilder() {
  static const querybuilder::QueryBuilder kBuilder = [] {
    querybuilder::QueryBuilder b;
    b.AddFieldWithMapping("pluginId", "plugin_id", {"="});
    b.AddFieldWithMapping("eventType", "event_type", {"=", "!=", "IN", "NOT_IN"});
    b.AddField("timestamp", {">", "<", ">=", "<="});
    b.AddField("message", {"LIKE", "NOT_LIKE"});
    b.AddField("marked", {"="});
    b.AddOrderField("id");
    b.AddOrderField("timestamp");
    b.AddOrderField("message");
    b.AddOrderFieldWithMapping("eventType", "event_type");
    return b;
  }();
  return kBuilder;
}

bool HasFilterField(const querybuilder::FilterGroup& g, std::string_view field) {
  // Walked with a list, not recursion: the request may nest deeply.
  std::vector<const querybuilder::FilterGroup*> todo{&g};
  while (!todo.empty()) {
    const auto* cur = todo.back();
    todo.pop_back();
    for (const auto& f : cur->Filters) {
      if (f.Field == field) return true;
    }
    for (const auto& sub : cur->Groups) todo.push_back(&sub);
  }
  return false;
}

namespace {

struct LogsRequest {
  std::string PluginID;
  querybuilder::QueryRequest Query;
  static void Describe(rec::Record<LogsRequest>& r) {
    r.Name("logging.LogsRequest");
    r.Field("PluginID", &LogsRequest::PluginID).Json("pluginId");
    r.Field("Query", &LogsRequest::Query).Json("query");
  }
};

struct MarkRequest {
  std::string PluginID;
  std::uint64_t RecID = 0;
  bool Mark = false;
  static void Describe(rec::Record<MarkRequest>& r) {
    r.Name("logging.MarkRequest");
    r.Field("PluginID", &MarkRequest::PluginID).Json("pluginId");
    r.Field("RecID", &MarkRequest::RecID).Json("recId");
    r.Field("Mark", &MarkRequest::Mark).Json("mark");
  }
};

}  // namespace

void RegisterLogRoutes(web::RouteGroup& group, std::string app_id, LogStorage storage, LogRouteOptions options) {
  group.Post("/plugins/logs", [log = ::logging::Tagged(app_id), storage, options](web::Ctx& c) {
    LogsRequest req;
    if (!global::ReadJSON(c, req, {.skip_validation = true})) return;
    if (req.PluginID.empty()) {
      global::ReplyFail(c, log, global::kCodeInvalidInput, "Plugin ID is required.",
                        global::Error::New("pluginId is required"));
      return;
    }
    if (HasFilterField(req.Query.FilterGroup, "pluginId")) {
      global::ReplyFail(c, log, global::kCodeInvalidInput, "Filtering by plugin ID is not allowed.",
                        global::Error::New("filtering by pluginId is not allowed"));
      return;
    }
    auto h = db::MainDB();
    if (!h) {
      global::ReplyFail(c, log, global::kCodeInternal, "Failed to fetch plugin logs.",
                        global::Error::New("main database not open"));
      return;
    }
    if (!req.Query.Page || !req.Query.PageSize) {
      req.Query.Page = 1;
      req.Query.PageSize = options.max_unpaged;
    }
    querybuilder::Query q = LogQueryBuilder().NewQuery();
    q.SetRequest(std::move(req.Query));
    // The plugin's condition holds whatever logic the caller's group uses.
    auto page = querybuilder::Execute<PluginLogRecord>(q, h, {.sql = "plugin_id = ?", .args = {req.PluginID}});
    if (!page.ok()) {
      global::ReplyFail(c, log, global::kCodeInternal, "Failed to fetch plugin logs.", page.error());
      return;
    }
    global::ReplyOK(c, *page);
  });
  group.Post("/plugins/logs/mark", [log = ::logging::Tagged(app_id), storage](web::Ctx& c) {
    MarkRequest req;
    if (!global::ReadJSON(c, req, {.skip_validation = true})) return;
    if (auto err = storage.MarkLogRecord(req.PluginID, req.RecID, req.Mark)) {
      global::ReplyFail(c, log, global::kCodeInternal, "Failed to mark plugin log record", err);
      return;
    }
    global::ReplyOK(c);
  });
}

global::Error RunLogCleanup(const LogStorage& storage) {
  conf::Config& core = conf::Instance(std::string(conf::kCoreAppID));
  const std::int64_t hours = core.Get(0, kLogRetentionHours);
  const std::int64_t keep = core.Get(0, kLogsCountToKeep);
  return storage.CleanupOldLogs(std::chrono::hours(hours), keep);
}

void RegisterLogCleanup(scheduler::Scheduler& s, LogStorage storage) {
  s.AddListener(kCleanupTaskID, [storage](const std::string&, const scheduler::TaskEvent&, const json::Value&) {
    // A failure is retried by the next event.
    (void)RunLogCleanup(storage);
  });
  if (auto err = scheduler::CreateTaskRetrying([&] {
        return s.CreateRepeatingTask(kCleanupTaskID, kCleanupTaskName, kCleanupPattern, {scheduler::WithLocking(true)});
      })) {
    Log().Warnf("failed to create the plugin log clean-up task: %v", err);
  }
}

}  // namespace pluginmgr::logging
