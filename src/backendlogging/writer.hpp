#pragma once
// The stored log record, the buffered writer that stores records in batches
// and the formatter that the process logger hands every line to.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "batchwriter/writer.hpp"
#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"

namespace backendlogging {

/// One captured line, table `terminal_logs`.
struct TerminalLogRecord {
  std::uint64_t ID = 0;
  std::string AppID;    // empty when the line had none
  std::string Level;    // FATAL ERROR WARN INFO DEBUG, DISABLE for a plain print
  std::string Message;
  global::Time Timestamp;  // the line's time, UTC
  global::Time CreatedAt;  // when it was stored; the age rule reads it

  static void Describe(rec::Record<TerminalLogRecord>& r);
};

/// The stored level name of a logger level.
std::string StoredLevel(logging::Level level);

/// The record of one line (ID 0, CreatedAt unset).
TerminalLogRecord RecordOf(const logging::Line& line);

/// Lines the writer holds at most before it drops new ones.
inline constexpr std::size_t kDefaultMaxBuffered = 100'000;

struct WriterOptions {
  std::size_t batch_size = 100;
  clk::Duration flush_interval = std::chrono::seconds(5);
  std::size_t max_buffered = kDefaultMaxBuffered;
};

/// Collects records and stores them in batches on the batch writer: as soon
/// as `batch_size` are waiting and every `flush_interval`. Adding never waits
/// for the database. Thread-safe.
class BufferedDBWriter {
 public:
  /// Stores a batch (filling in IDs); its failure drops the batch.
  using StoreFn = std::function<global::Error(std::vector<TerminalLogRecord>&)>;
  /// Receives each stored record, in order, with its ID.
  using StoredFn = std::function<void(const TerminalLogRecord&)>;

  /// `executor` runs the flushes and must outlive the writer.
  BufferedDBWriter(StoreFn store, StoredFn stored, WriterOptions options, concurrency::Executor& executor);
  /// Close().
  ~BufferedDBWriter();
  BufferedDBWriter(const BufferedDBWriter&) = delete;
  BufferedDBWriter& operator=(const BufferedDBWriter&) = delete;

  /// Buffers `record`. False when it was dropped: the buffer holds
  /// `max_buffered` records already (counted; the first drop since the last
  /// stored batch logs a warning) or the writer is closed.
  bool Add(TerminalLogRecord record);

  /// Stores what is buffered now and returns after it is stored.
  void Flush();
  /// Stores what is buffered and stops; later records are dropped.
  void Close();

  /// Takes a new batch size and flush interval. A change stores what is
  /// buffered first, so no record is lost.
  void UpdateConfig(std::size_t batch_size, clk::Duration flush_interval);

  /// {"bufferedEntries", "batchSize", "flushInterval" ("5s", "1m30s")}, plus
  /// "droppedEntries": records dropped because the buffer was full.
  json::Value GetBufferStats() const;
  std::uint64_t Dropped() const { return dropped_.load(); }
  WriterOptions Options() const;

 private:
  using Batcher = batchwriter::Writer<TerminalLogRecord>;
  std::unique_ptr<Batcher> NewBatcher(const WriterOptions& o);
  global::Error StoreBatch(std::vector<TerminalLogRecord> batch);
  // Swaps in a fresh batcher with `o` and closes the old one (which stores
  // what it holds) outside the lock.
  void Replace(const WriterOptions& o);

  const StoreFn store_;
  const StoredFn stored_;
  concurrency::Executor& executor_;

  mutable std::mutex mu_;  // guards batcher_, options_, closed_
  std::shared_ptr<Batcher> batcher_;
  WriterOptions options_;
  bool closed_ = false;

  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> dropped_unreported_{0};
  std::atomic<bool> warned_{false};
};

/// What the process logger runs on every line once installed: it keeps the
/// terminal output switched after `terminal` and copies each line into the
/// writer while `database` is on. Thread-safe.
class HybridFormatter {
 public:
  struct Switches {
    bool terminal = true;
    bool database = false;
  };

  HybridFormatter() = default;
  std::string_view String() const { return "hybrid"; }

  /// Copies `line` into the writer when database logging is on and a writer
  /// is set. Never waits for the database.
  void Format(const logging::Line& line) const;

  /// The flags in force.
  Switches Flags() const;
  /// Sets the flags and the process logger's terminal output.
  void SetFlags(Switches s);

  void SetDatabaseWriter(std::shared_ptr<BufferedDBWriter> writer);
  /// Takes the writer away (null when none was set).
  std::shared_ptr<BufferedDBWriter> TakeWriter();
  std::shared_ptr<BufferedDBWriter> Writer() const;

 private:
  mutable std::shared_mutex mu_;  // guards the members below
  Switches flags_;
  std::shared_ptr<BufferedDBWriter> writer_;
};

}  // namespace backendlogging
