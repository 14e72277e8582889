#include "apps/datapipes/logging/instance_logs.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "db/store.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"

namespace datapipes::logging {

void InstanceLogRecord::Describe(rec::Record<InstanceLogRecord>& r) {
  r.Name("logging.InstanceLogRecord").Table("instance_log_records");
  r.Field("ID", &InstanceLogRecord::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("InstanceID", &InstanceLogRecord::InstanceID).Json("instanceId").Index();
  r.Field("EventType", &InstanceLogRecord::EventType).Json("eventType").Index();
  r.Field("Timestamp", &InstanceLogRecord::Timestamp).Json("timestamp").Index();
  r.Field("Message", &InstanceLogRecord::Message).Json("message");
  r.Field("Data", &InstanceLogRecord::Data).Json("data").OmitEmpty();
  r.Field("Marked", &InstanceLogRecord::Marked).Json("marked");
}

void LogPage::Describe(rec::Record<LogPage>& r) {
  r.Name("logging.LogPage");
  r.Field("Logs", &LogPage::Logs).Json("logs");
  r.Field("TotalCount", &LogPage::TotalCount).Json("totalCount");
  r.Field("Page", &LogPage::Page).Json("page");
  r.Field("TotalPages", &LogPage::TotalPages).Json("totalPages");
}

InstanceLogRecord NewLogRecord(std::uint64_t instance_id, std::string_view event_type) {
  InstanceLogRecord r;
  r.InstanceID = instance_id;
  r.EventType = std::string(event_type);
  r.Timestamp = global::Time::Now().UTC();
  return r;
}

LogStorage::LogStorage(db::DB handle, bool own_handle, concurrency::Executor& executor)
    : db_(std::move(handle)), own_handle_(own_handle) {
  db::EnsureTable<InstanceLogRecord>(&db_);
  writer_ = batchwriter::New<InstanceLogRecord>(
      [h = db_](std::vector<InstanceLogRecord> batch) { return h.InsertMany(batch); }, kBatchSize, kFlushInterval,
      executor);
}

LogStorage::~LogStorage() { Close(); }

void LogStorage::Close() {
  if (closed_) return;
  closed_ = true;
  writer_->Close();
  if (own_handle_) db_.Close();
}

void LogStorage::Record(const InstanceLogRecord& r) {
  InstanceLogRecord copy = r;
  copy.ID = 0;  // assigned by the database, for every row of a batch alike
  writer_->Write(std::move(copy));
}

global::Result<LogPage> LogStorage::GetLogs(std::uint64_t instance_id, int page, int page_size) const {
  auto count = db_.Count<InstanceLogRecord>("instance_id = ?", {instance_id});
  if (!count.ok()) return count.error();
  if (page_size <= 0) page_size = 10;
  if (page <= 0) page = 1;
  auto rows = db_.Find<InstanceLogRecord>(
      "instance_id = ?", {instance_id},
      db::FindOptions{.order = "\"timestamp\" DESC, \"id\" DESC", .limit = page_size,
                      .offset = (page - 1) * page_size});
  if (!rows.ok()) return rows.error();
  LogPage out;
  out.Logs = std::move(rows).value();
  out.TotalCount = *count;
  out.Page = page;
  out.TotalPages = static_cast<int>((*count + page_size - 1) / page_size);
  return out;
}

global::Error LogStorage::MarkLogRecord(std::uint64_t instance_id, std::uint64_t record_id, bool marked) const {
  auto res = db_.Exec("UPDATE instance_log_records SET marked = ? WHERE id = ? AND instance_id = ?",
                      {marked, record_id, instance_id});
  return res.ok() ? global::Error{} : res.error();
}

global::Error LogStorage::PurgeLogsOfInstance(std::uint64_t instance_id) const {
  // Records still waiting for their batch would otherwise outlive the purge.
  writer_->Discard([instance_id](const InstanceLogRecord& r) { return r.InstanceID == instance_id; });
  auto res = db_.DeleteWhere<InstanceLogRecord>("instance_id = ?", {instance_id});
  return res.ok() ? global::Error{} : res.error();
}

global::Error LogStorage::CleanupOldLogs(std::chrono::nanoseconds retention, int keep) const {
  global::Time cutoff = global::Time::FromSys(global::Time::Now().ToSys() - retention);
  if (keep <= 0) {
    auto res = db_.DeleteWhere<InstanceLogRecord>("\"timestamp\" < ?", {cutoff});
    return res.ok() ? global::Error{} : res.error();
  }
  auto res = db_.Exec(
      "DELETE FROM instance_log_records WHERE \"timestamp\" < ? AND id NOT IN ("
      "SELECT id FROM instance_log_records WHERE \"timestamp\" < ? ORDER BY \"timestamp\" DESC, id DESC LIMIT ?)",
      {cutoff, cutoff, static_cast<std::int64_t>(keep)});
  return res.ok() ? global::Error{} : res.error();
}

// ---- the process-wide store ----

State::~State() {
  if (store) store->Close();
}

global::Installed<State> InstallState() { return global::Install<State>(); }

global::Error Init(const std::string& dir, concurrency::Executor& executor) {
  State& state = global::SlotOf<State>().Get();
  if (state.store) state.store->Close();
  state.store.reset();
  if (db::MainDBType() == "sqlite") {
    std::string path = (std::filesystem::path(dir) / kLogFileName).string();
    auto h = db::Open({.dialect = db::Dialect::kSQLite, .dsn = path + std::string(db::kSQLiteParams),
                       .max_open = 16, .max_idle = 16});
    if (!h.ok()) return h.error();
    state.store = std::make_unique<LogStorage>(*h, true, executor);
    return {};
  }
  state.store = std::make_unique<LogStorage>(db::MainDB(), false, executor);
  return {};
}

LogStorage& Store() {
  State& state = global::SlotOf<State>().Get();
  if (!state.store) {
    std::fputs("datapipes instance logs used before Init\n", stderr);
    std::abort();
  }
  return *state.store;
}

void Shutdown() {
  State& state = global::SlotOf<State>().Get();
  if (state.store) state.store->Close();
}

}  // namespace datapipes::logging
