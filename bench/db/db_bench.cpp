// Single-row inserts, point reads by primary key and batch inserts through
// the database layer, against the raw SQLite C API with one prepared
// statement reused, on the same kind of file: WAL, synchronous NORMAL, the
// parameters LoadDB gives every SQLite store.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "db/db.hpp"
#include "db/store.hpp"
#include "global/logging.hpp"
#include "global/rec.hpp"

namespace {

// A small described record: a fill as a trading app would store it.
struct Fill {
  std::int64_t ID = 0;
  std::string Symbol;
  double Price = 0;
  std::int64_t Qty = 0;
  std::string Note;
  static void Describe(rec::Record<Fill>& r) {
    r.Name("bench.Fill").Table("fills");
    r.Field("ID", &Fill::ID).Column("id").PrimaryKey();
    r.Field("Symbol", &Fill::Symbol).Column("symbol");
    r.Field("Price", &Fill::Price).Column("price");
    r.Field("Qty", &Fill::Qty).Column("qty");
    r.Field("Note", &Fill::Note).Column("note");
  }
};

constexpr std::int64_t kReadRows = 10'000;
constexpr int kBatch = 1'000;

Fill MakeFill(std::int64_t id) {
  return Fill{.ID = id, .Symbol = "BTC-USDT", .Price = 42'000.5 + static_cast<double>(id % 100),
              .Qty = id % 17 + 1, .Note = "limit fill on the main account"};
}

// A fresh database file per benchmark run, with the table created through
// the layer (so both sides use the same schema); removed at the end.
class TempFile {
 public:
  TempFile() {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("terminal-dbbench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "bench.db").string();
  }
  ~TempFile() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

db::DB OpenLayer(const std::string& path) {
  logging::SetLevel(logging::Level::kWarn);  // no "Connecting to ..." line per run
  auto h = db::LoadDB(db::GetDialect("sqlite", path));
  if (!h.ok()) logging::Fatalf("open %s: %v", path, h.error());
  db::EnsureTable<Fill>(&*h);
  return *h;
}

void FillTable(const db::DB& h, std::int64_t rows) {
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    for (std::int64_t id = 1; id <= rows; ++id) {
      Fill f = MakeFill(id);
      if (auto e = tx.Insert(f)) return e;
    }
    return {};
  });
  if (err) logging::Fatalf("fill table: %v", err);
}

// The raw side: one connection with the same pragmas and statements
// prepared once.
class Raw {
 public:
  explicit Raw(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      logging::Fatalf("raw open %s: %s", path, std::string(sqlite3_errmsg(db_)));
    }
    sqlite3_busy_timeout(db_, 5000);
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=NORMAL");
    insert_ = Prepare("INSERT INTO fills (id, symbol, price, qty, note) VALUES (?, ?, ?, ?, ?)");
    select_ = Prepare("SELECT id, symbol, price, qty, note FROM fills WHERE id = ?");
  }
  ~Raw() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
    sqlite3_close_v2(db_);
  }

  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      logging::Fatalf("raw %s: %s", std::string(sql), std::string(sqlite3_errmsg(db_)));
    }
  }

  bool Insert(const Fill& f) {
    sqlite3_bind_int64(insert_, 1, f.ID);
    sqlite3_bind_text(insert_, 2, f.Symbol.data(), static_cast<int>(f.Symbol.size()), SQLITE_STATIC);
    sqlite3_bind_double(insert_, 3, f.Price);
    sqlite3_bind_int64(insert_, 4, f.Qty);
    sqlite3_bind_text(insert_, 5, f.Note.data(), static_cast<int>(f.Note.size()), SQLITE_STATIC);
    bool ok = sqlite3_step(insert_) == SQLITE_DONE;
    sqlite3_reset(insert_);
    return ok;
  }

  bool Read(std::int64_t id, Fill& out) {
    sqlite3_bind_int64(select_, 1, id);
    bool ok = sqlite3_step(select_) == SQLITE_ROW;
    if (ok) {
      out.ID = sqlite3_column_int64(select_, 0);
      out.Symbol.assign(reinterpret_cast<const char*>(sqlite3_column_text(select_, 1)),
                        static_cast<std::size_t>(sqlite3_column_bytes(select_, 1)));
      out.Price = sqlite3_column_double(select_, 2);
      out.Qty = sqlite3_column_int64(select_, 3);
      out.Note.assign(reinterpret_cast<const char*>(sqlite3_column_text(select_, 4)),
                      static_cast<std::size_t>(sqlite3_column_bytes(select_, 4)));
    }
    sqlite3_reset(select_);
    return ok;
  }

 private:
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      logging::Fatalf("raw prepare %s: %s", std::string(sql), std::string(sqlite3_errmsg(db_)));
    }
    return s;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

// Point reads walk the keys in a scattered order that visits every row.
std::int64_t ReadKey(std::int64_t i) { return (i * 7919) % kReadRows + 1; }

void BM_InsertLayer(benchmark::State& state) {
  TempFile file;
  db::DB h = OpenLayer(file.path());
  std::int64_t id = 0;
  for (auto _ : state) {
    Fill f = MakeFill(++id);
    if (auto err = h.Insert(f)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  h.Close();
}
BENCHMARK(BM_InsertLayer);

void BM_InsertRaw(benchmark::State& state) {
  TempFile file;
  OpenLayer(file.path()).Close();
  Raw raw(file.path());
  std::int64_t id = 0;
  for (auto _ : state) {
    Fill f = MakeFill(++id);
    if (!raw.Insert(f)) {
      state.SkipWithError("raw insert failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertRaw);

// Fills the table through the layer and closes the handle, which
// checkpoints the log into the database file: both sides then read the same
// file with an empty write-ahead log.
void PrepareReads(const std::string& path) {
  db::DB h = OpenLayer(path);
  FillTable(h, kReadRows);
  if (auto err = h.CloseAndWait(std::chrono::seconds(10))) logging::Fatalf("close: %v", err);
}

void BM_PointReadLayer(benchmark::State& state) {
  TempFile file;
  PrepareReads(file.path());
  db::DB h = OpenLayer(file.path());
  std::int64_t i = 0;
  for (auto _ : state) {
    std::int64_t key = ReadKey(i++);
    auto f = h.First<Fill>("id = ?", {key});
    if (!f.ok() || f->ID != key) {
      state.SkipWithError("layer read missed its row");
      break;
    }
    benchmark::DoNotOptimize(f->Price);
  }
  state.SetItemsProcessed(state.iterations());
  h.Close();
}
BENCHMARK(BM_PointReadLayer);

void BM_PointReadRaw(benchmark::State& state) {
  TempFile file;
  PrepareReads(file.path());
  Raw raw(file.path());
  std::int64_t i = 0;
  Fill f;
  for (auto _ : state) {
    std::int64_t key = ReadKey(i++);
    if (!raw.Read(key, f) || f.ID != key) {
      state.SkipWithError("raw read missed its row");
      break;
    }
    benchmark::DoNotOptimize(f.Price);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointReadRaw);

void BM_BatchInsert1000Layer(benchmark::State& state) {
  TempFile file;
  db::DB h = OpenLayer(file.path());
  std::int64_t id = 0;
  for (auto _ : state) {
    auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
      for (int n = 0; n < kBatch; ++n) {
        Fill f = MakeFill(++id);
        if (auto e = tx.Insert(f)) return e;
      }
      return {};
    });
    if (err) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  h.Close();
}
BENCHMARK(BM_BatchInsert1000Layer)->Unit(benchmark::kMillisecond);

void BM_BatchInsert1000Raw(benchmark::State& state) {
  TempFile file;
  OpenLayer(file.path()).Close();
  Raw raw(file.path());
  std::int64_t id = 0;
  for (auto _ : state) {
    raw.Exec("BEGIN IMMEDIATE");
    bool ok = true;
    for (int n = 0; n < kBatch && ok; ++n) ok = raw.Insert(MakeFill(++id));
    raw.Exec(ok ? "COMMIT" : "ROLLBACK");
    if (!ok) {
      state.SkipWithError("raw batch insert failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BatchInsert1000Raw)->Unit(benchmark::kMillisecond);

}  // namespace
