#include "backendlogging/writer.hpp"

#include <utility>

#include "backendlogging/internal/log.hpp"
#include "global/format.hpp"

namespace backendlogging {

void TerminalLogRecord::Describe(rec::Record<TerminalLogRecord>& r) {
  r.Name("backendlogging.TerminalLogRecord").Table("terminal_logs");
  r.Field("ID", &TerminalLogRecord::ID).Json("id").Column("id").PrimaryKey().AutoIncrement();
  r.Field("AppID", &TerminalLogRecord::AppID).Json("appId").Column("app_id").Index();
  r.Field("Level", &TerminalLogRecord::Level).Json("level").Column("level").Size(20).NotNull().Index();
  r.Field("Message", &TerminalLogRecord::Message).Json("message").Column("message").Type("text").NotNull();
  r.Field("Timestamp", &TerminalLogRecord::Timestamp).Json("timestamp").Column("timestamp").NotNull().Index();
  r.Field("CreatedAt", &TerminalLogRecord::CreatedAt).Json("createdAt").Column("created_at").Index();
}

std::string StoredLevel(logging::Level level) {
  std::string out(logging::LevelName(level));
  for (char& ch : out) ch = static_cast<char>(ch - ('a' <= ch && ch <= 'z' ? 'a' - 'A' : 0));
  return out;
}

TerminalLogRecord RecordOf(const logging::Line& line) {
  TerminalLogRecord r;
  r.AppID = line.app_id;
  r.Level = StoredLevel(line.level);
  r.Message = line.message;
  r.Timestamp = global::Time::FromSys(line.time).UTC();
  return r;
}

// ---- BufferedDBWriter ----

BufferedDBWriter::BufferedDBWriter(StoreFn store, StoredFn stored, WriterOptions options,
                                   concurrency::Executor& executor)
    : store_(std::move(store)), stored_(std::move(stored)), executor_(executor), options_(options) {
  batcher_ = NewBatcher(options_);
}

BufferedDBWriter::~BufferedDBWriter() { Close(); }

std::unique_ptr<BufferedDBWriter::Batcher> BufferedDBWriter::NewBatcher(const WriterOptions& o) {
  return batchwriter::New<TerminalLogRecord>(
      [this](std::vector<TerminalLogRecord> batch) { return StoreBatch(std::move(batch)); }, o.batch_size,
      o.flush_interval, executor_);
}

global::Error BufferedDBWriter::StoreBatch(std::vector<TerminalLogRecord> batch) {
  if (auto err = store_(batch); err) {
    // The batch is lost; this line goes into the next one.
    Log().Errorf("Failed to flush log buffer to database: %v", err);
    return {};
  }
  if (stored_) {
    for (const auto& r : batch) stored_(r);
  }
  if (warned_.load()) {
    const std::uint64_t n = dropped_unreported_.exchange(0);
    warned_.store(false);
    if (n > 0) Log().Warnf("Log buffer was full: %d log lines were dropped", n);
  }
  return {};
}

bool BufferedDBWriter::Add(TerminalLogRecord record) {
  std::shared_ptr<Batcher> b;
  std::size_t cap = 0;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    b = batcher_;
    cap = options_.max_buffered;
  }
  if (cap > 0 && b->Buffered() >= cap) {
    dropped_.fetch_add(1);
    dropped_unreported_.fetch_add(1);
    // The warning is itself a line: it finds the buffer full and is counted,
    // and the flag keeps it from warning again until a batch is stored.
    if (!warned_.exchange(true)) {
      Log().Warnf("Log buffer full (%d lines): dropping log lines until the database catches up", cap);
    }
    return false;
  }
  if (b->Write(std::move(record))) return true;
  // The batcher was replaced (and closed) meanwhile: use the new one.
  std::lock_guard lk(mu_);
  if (closed_) return false;
  return batcher_->Write(std::move(record));
}

void BufferedDBWriter::Replace(const WriterOptions& o) {
  std::shared_ptr<Batcher> old;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    old = std::move(batcher_);
    batcher_ = NewBatcher(o);
    options_ = o;
  }
  old->Close();
}

void BufferedDBWriter::Flush() {
  WriterOptions o = Options();
  Replace(o);
}

void BufferedDBWriter::Close() {
  std::shared_ptr<Batcher> old;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    old = batcher_;
  }
  old->Close();
}

void BufferedDBWriter::UpdateConfig(std::size_t batch_size, clk::Duration flush_interval) {
  WriterOptions o = Options();
  if (batch_size == 0) batch_size = 1;
  if (o.batch_size == batch_size && o.flush_interval == flush_interval) return;
  o.batch_size = batch_size;
  o.flush_interval = flush_interval;
  Replace(o);
}

WriterOptions BufferedDBWriter::Options() const {
  std::lock_guard lk(mu_);
  return options_;
}

json::Value BufferedDBWriter::GetBufferStats() const {
  std::shared_ptr<Batcher> b;
  WriterOptions o;
  {
    std::lock_guard lk(mu_);
    b = batcher_;
    o = options_;
  }
  json::Value out = json::Value::object();
  out["bufferedEntries"] = b ? b->Buffered() : 0;
  out["batchSize"] = o.batch_size;
  out["flushInterval"] = global::Sprintf("%v", o.flush_interval);
  out["droppedEntries"] = dropped_.load();
  return out;
}

// ---- HybridFormatter ----

void HybridFormatter::Format(const logging::Line& line) const {
  std::shared_ptr<BufferedDBWriter> w;
  {
    std::shared_lock lk(mu_);
    if (!flags_.database || !writer_) return;
    w = writer_;
  }
  w->Add(RecordOf(line));
}

HybridFormatter::Switches HybridFormatter::Flags() const {
  std::shared_lock lk(mu_);
  return flags_;
}

void HybridFormatter::SetFlags(Switches s) {
  {
    std::unique_lock lk(mu_);
    flags_ = s;
  }
  logging::SetTerminalOutput(s.terminal);
}

void HybridFormatter::SetDatabaseWriter(std::shared_ptr<BufferedDBWriter> writer) {
  std::unique_lock lk(mu_);
  writer_ = std::move(writer);
}

std::shared_ptr<BufferedDBWriter> HybridFormatter::TakeWriter() {
  std::unique_lock lk(mu_);
  return std::exchange(writer_, nullptr);
}

std::shared_ptr<BufferedDBWriter> HybridFormatter::Writer() const {
  std::shared_lock lk(mu_);
  return writer_;
}

}  // namespace backendlogging
