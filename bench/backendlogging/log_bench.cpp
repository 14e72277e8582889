// Lines through the process logger into terminal_logs.db (terminal output
// off, the hybrid formatter's sink, the buffered writer's batches of 100 as
// multi-row inserts) against raw SQLite inserts of the same rows with one
// prepared statement in transactions of 100 rows, on the same kind of file
// (WAL, synchronous NORMAL: what LoadDB gives every SQLite store).
//
// BM_LoggerIntoStore's time is the cost of one logging call (the flushes run
// beside it on the writer's executor); its counter lines_per_s is the rate
// at which lines end up stored, the final flush included. Both counters are
// wall-clock rates.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "backendlogging/backendlogging.hpp"
#include "backendlogging/writer.hpp"
#include "concurrency/executor.hpp"
#include "db/store.hpp"
#include "db/value.hpp"
#include "files/files.hpp"
#include "global/logging.hpp"
#include "global/time.hpp"

namespace {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("terminal-logbench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

const char* const kMessage = "[journal] order 42 filled on the main account at 42000.5";

void BM_LoggerIntoStore(benchmark::State& state) {
  TempDir dir;
  auto installed = backendlogging::InstallState();
  files::SetAppDataBaseDir(dir.path().string());
  logging::SetLevel(logging::Level::kWarn);  // no "Connecting to ..." line
  if (auto err = backendlogging::InitLogDatabase(); err) logging::Fatalf("open: %v", err);
  logging::SetLevel(logging::Level::kInfo);
  concurrency::Executor executor;
  auto writer = std::make_shared<backendlogging::BufferedDBWriter>(
      [](std::vector<backendlogging::TerminalLogRecord>& batch) { return backendlogging::StoreLogRecords(batch); },
      nullptr, backendlogging::WriterOptions{.batch_size = 100, .max_buffered = 10'000'000}, executor);
  backendlogging::HybridFormatter formatter;
  formatter.SetDatabaseWriter(writer);
  formatter.SetFlags({.terminal = false, .database = true});
  const int sink = logging::AddSink([&](const logging::Line& line) { formatter.Format(line); });
  logging::Logger journal;
  logging::AttachAppID(journal, "journal");

  const auto start = std::chrono::steady_clock::now();
  std::int64_t n = 0;
  for (auto _ : state) {
    journal.Infof("%s", kMessage);
    ++n;
  }
  writer->Close();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logging::RemoveSink(sink);
  logging::SetTerminalOutput(true);
  auto stored = backendlogging::LogDB().Count<backendlogging::TerminalLogRecord>();
  if (!stored.ok() || *stored != n) logging::Fatalf("stored %v of %d lines", stored.ok() ? *stored : -1, n);
  state.counters["lines_per_s"] = static_cast<double>(n) / secs;
  state.counters["dropped"] = static_cast<double>(writer->Dropped());
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_LoggerIntoStore)->Iterations(300'000)->UseRealTime()->Unit(benchmark::kNanosecond);

void BM_RawSQLiteInserts(benchmark::State& state) {
  TempDir dir;
  const std::string path = (dir.path() / "raw.db").string();
  {
    logging::SetLevel(logging::Level::kWarn);
    auto h = db::LoadDB(db::GetDialect("sqlite", path));  // same schema and pragmas
    if (!h.ok()) logging::Fatalf("open: %v", h.error());
    db::EnsureTable<backendlogging::TerminalLogRecord>(&*h);
    (void)h->Close();
    logging::SetLevel(logging::Level::kInfo);
  }
  sqlite3* raw = nullptr;
  sqlite3_open(path.c_str(), &raw);
  sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(raw,
                     "INSERT INTO terminal_logs (app_id, level, message, timestamp, created_at) VALUES (?, ?, ?, ?, ?)",
                     -1, &ins, nullptr);
  const auto start = std::chrono::steady_clock::now();
  std::int64_t n = 0;
  for (auto _ : state) {
    if (n % 100 == 0) sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // The texts a captured line carries: its app ID, level, message and two
    // times in the stored form.
    const std::string ts = db::TimeText(global::Time::Now().UTC());
    sqlite3_bind_text(ins, 1, "journal", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, "INFO", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, kMessage, -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 4, ts.c_str(), static_cast<int>(ts.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 5, ts.c_str(), static_cast<int>(ts.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(ins) != SQLITE_DONE) logging::Fatalf("insert: %s", sqlite3_errmsg(raw));
    sqlite3_reset(ins);
    if (++n % 100 == 0) sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  }
  if (n % 100 != 0) sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sqlite3_finalize(ins);
  sqlite3_close(raw);
  state.counters["lines_per_s"] = static_cast<double>(n) / secs;
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_RawSQLiteInserts)->Iterations(300'000)->UseRealTime()->Unit(benchmark::kNanosecond);

}  // namespace
