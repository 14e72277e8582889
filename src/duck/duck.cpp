#include "duck/duck.hpp"

#include <dlfcn.h>
#include <duckdb.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "concurrency/cpus.hpp"
#include "global/format.hpp"
#include "global/shared_library.hpp"

namespace duck {

using global::Error;

namespace {

// DuckDB is loaded when the first database opens, so a server that keeps
// no candle files never maps it (its relocated pages alone are about
// 10 MiB of resident memory). Every other call follows an open.
#define TERMINAL_DUCKDB_FUNCTIONS(X) \
  X(duckdb_append_data_chunk) \
  X(duckdb_appender_close) \
  X(duckdb_appender_create) \
  X(duckdb_appender_create_ext) \
  X(duckdb_appender_destroy) \
  X(duckdb_appender_error_data) \
  X(duckdb_bind_double) \
  X(duckdb_bind_int64) \
  X(duckdb_bind_null) \
  X(duckdb_bind_timestamp_tz) \
  X(duckdb_bind_varchar_length) \
  X(duckdb_clear_bindings) \
  X(duckdb_close) \
  X(duckdb_column_count) \
  X(duckdb_column_type) \
  X(duckdb_connect) \
  X(duckdb_create_config) \
  X(duckdb_create_data_chunk) \
  X(duckdb_create_logical_type) \
  X(duckdb_data_chunk_get_size) \
  X(duckdb_data_chunk_get_vector) \
  X(duckdb_data_chunk_reset) \
  X(duckdb_data_chunk_set_size) \
  X(duckdb_destroy_config) \
  X(duckdb_destroy_data_chunk) \
  X(duckdb_destroy_error_data) \
  X(duckdb_destroy_logical_type) \
  X(duckdb_destroy_pending) \
  X(duckdb_destroy_prepare) \
  X(duckdb_destroy_result) \
  X(duckdb_disconnect) \
  X(duckdb_error_data_message) \
  X(duckdb_execute_pending) \
  X(duckdb_execute_prepared) \
  X(duckdb_fetch_chunk) \
  X(duckdb_free) \
  X(duckdb_interrupt) \
  X(duckdb_open_ext) \
  X(duckdb_pending_error) \
  X(duckdb_pending_execute_task) \
  X(duckdb_pending_execution_is_finished) \
  X(duckdb_pending_prepared) \
  X(duckdb_prepare) \
  X(duckdb_prepare_error) \
  X(duckdb_query) \
  X(duckdb_result_error) \
  X(duckdb_rows_changed) \
  X(duckdb_set_config) \
  X(duckdb_string_t_data) \
  X(duckdb_string_t_length) \
  X(duckdb_validity_row_is_valid) \
  X(duckdb_validity_set_row_invalid) \
  X(duckdb_vector_assign_string_element_len) \
  X(duckdb_vector_ensure_validity_writable) \
  X(duckdb_vector_get_data) \
  X(duckdb_vector_get_validity) \
  X(duckdb_vector_size)

struct Library {
#define X(name) decltype(&::name) name = nullptr;
  TERMINAL_DUCKDB_FUNCTIONS(X)
#undef X
};

struct Loaded {
  std::once_flag once;
  Library lib;
  Error err;
};

Loaded& LoadedLibrary() {
  static Loaded* state = new Loaded();  // the library stays mapped until exit
  return *state;
}

Error LoadLibrary() {
  Loaded& s = LoadedLibrary();
  std::call_once(s.once, [&s] {
    // The build's copy first, then the loader's search path.
    auto lib = global::OpenSharedLibrary({TERMINAL_DUCKDB_LIBRARY, "libduckdb.so"});
    if (!lib.ok()) {
      s.err = global::Errorf("duckdb: cannot load the library: %v", lib.error());
      return;
    }
    void* h = *lib;
#define X(name)                                                               \
  s.lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(h, #name));        \
  if (s.lib.name == nullptr) {                                                \
    s.err = global::Errorf("duckdb: the library lacks %s", std::string(#name)); \
    return;                                                                   \
  }
    TERMINAL_DUCKDB_FUNCTIONS(X)
#undef X
  });
  return s.err;
}

// Only after a successful LoadLibrary (every path starts at Database::Open).
const Library& Lib() { return LoadedLibrary().lib; }

}  // namespace

struct Rows::Result {
  duckdb_result r{};
  ~Result() { Lib().duckdb_destroy_result(&r); }
};

global::Result<std::string> QuoteLiteral(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return Error::New("text holds a NUL byte");
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// ---- Rows ----

Rows::Rows(Rows&& o) noexcept { *this = std::move(o); }

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    Free();
    result_ = std::move(o.result_);
    chunk_ = std::exchange(o.chunk_, nullptr);
    row_ = o.row_;
    size_ = o.size_;
    started_ = o.started_;
    types_ = std::move(o.types_);
    data_ = std::move(o.data_);
    valid_ = std::move(o.valid_);
    changed_ = o.changed_;
  }
  return *this;
}

Rows::~Rows() { Free(); }

void Rows::Free() {
  if (chunk_ != nullptr) Lib().duckdb_destroy_data_chunk(&chunk_);
  chunk_ = nullptr;
  result_.reset();
}

global::Result<Rows> Rows::From(std::unique_ptr<Result> res, bool failed) {
  if (failed) {
    const char* msg = Lib().duckdb_result_error(&res->r);
    return Error::New(msg != nullptr ? msg : "duckdb: statement failed");
  }
  Rows rows;
  rows.changed_ = static_cast<std::int64_t>(Lib().duckdb_rows_changed(&res->r));
  idx_t n = Lib().duckdb_column_count(&res->r);
  rows.types_.resize(n);
  for (idx_t i = 0; i < n; ++i) rows.types_[i] = Lib().duckdb_column_type(&res->r, i);
  rows.data_.resize(n);
  rows.valid_.resize(n);
  rows.result_ = std::move(res);
  return rows;
}

void Rows::Load() {
  for (std::size_t i = 0; i < types_.size(); ++i) {
    duckdb_vector v = Lib().duckdb_data_chunk_get_vector(chunk_, i);
    data_[i] = Lib().duckdb_vector_get_data(v);
    valid_[i] = Lib().duckdb_vector_get_validity(v);
  }
}

bool Rows::Next() {
  if (!result_) return false;
  if (started_ && chunk_ != nullptr && row_ + 1 < size_) {
    ++row_;
    return true;
  }
  started_ = true;
  while (true) {
    if (chunk_ != nullptr) Lib().duckdb_destroy_data_chunk(&chunk_);
    chunk_ = Lib().duckdb_fetch_chunk(result_->r);
    if (chunk_ == nullptr) return false;
    size_ = Lib().duckdb_data_chunk_get_size(chunk_);
    if (size_ == 0) continue;
    row_ = 0;
    Load();
    return true;
  }
}

bool Rows::IsNull(std::size_t col) const {
  return valid_[col] != nullptr && !Lib().duckdb_validity_row_is_valid(valid_[col], row_);
}

std::string_view Rows::TextView(std::size_t col) const {
  if (IsNull(col) || types_[col] != DUCKDB_TYPE_VARCHAR) return {};
  auto* s = static_cast<duckdb_string_t*>(data_[col]) + row_;
  return {Lib().duckdb_string_t_data(s), Lib().duckdb_string_t_length(*s)};
}

std::string Rows::Text(std::size_t col) const {
  if (IsNull(col)) return {};
  switch (types_[col]) {
    case DUCKDB_TYPE_VARCHAR:
      return std::string(TextView(col));
    case DUCKDB_TYPE_DOUBLE:
      return global::FormatFloatV(Double(col));
    default:
      return std::to_string(Int64(col));
  }
}

std::int64_t Rows::Int64(std::size_t col) const {
  if (IsNull(col)) return 0;
  switch (types_[col]) {
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_TZ:
      return static_cast<const std::int64_t*>(data_[col])[row_];
    case DUCKDB_TYPE_UBIGINT:
      return static_cast<std::int64_t>(static_cast<const std::uint64_t*>(data_[col])[row_]);
    case DUCKDB_TYPE_INTEGER:
      return static_cast<const std::int32_t*>(data_[col])[row_];
    case DUCKDB_TYPE_HUGEINT:
      return static_cast<std::int64_t>(static_cast<const duckdb_hugeint*>(data_[col])[row_].lower);
    case DUCKDB_TYPE_DOUBLE:
      return static_cast<std::int64_t>(static_cast<const double*>(data_[col])[row_]);
    default:
      return 0;
  }
}

double Rows::Double(std::size_t col) const {
  if (IsNull(col)) return 0;
  if (types_[col] == DUCKDB_TYPE_DOUBLE) return static_cast<const double*>(data_[col])[row_];
  return static_cast<double>(Int64(col));
}

std::optional<Micros> Rows::Instant(std::size_t col) const {
  if (IsNull(col)) return std::nullopt;
  if (types_[col] != DUCKDB_TYPE_TIMESTAMP && types_[col] != DUCKDB_TYPE_TIMESTAMP_TZ) return std::nullopt;
  return Micros{static_cast<const std::int64_t*>(data_[col])[row_]};
}

// ---- binding ----

namespace {

// DuckDB checks the encoding of bound texts but not of texts written into
// a chunk; the appender checks them the same way.
bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

Error Bind(duckdb_prepared_statement st, std::span<const Param> params) {
  if (Lib().duckdb_clear_bindings(st) != DuckDBSuccess) return Error::New("duckdb: cannot clear bindings");
  for (std::size_t i = 0; i < params.size(); ++i) {
    idx_t at = i + 1;
    duckdb_state s = DuckDBSuccess;
    const Param& p = params[i];
    if (std::holds_alternative<std::nullptr_t>(p)) {
      s = Lib().duckdb_bind_null(st, at);
    } else if (auto* v = std::get_if<std::int64_t>(&p)) {
      s = Lib().duckdb_bind_int64(st, at, *v);
    } else if (auto* d = std::get_if<double>(&p)) {
      s = Lib().duckdb_bind_double(st, at, *d);
    } else if (auto* t = std::get_if<std::string_view>(&p)) {
      if (!ValidUTF8(*t)) {
        return Error::New(global::Sprintf("duckdb: parameter %d: text is not valid UTF-8", static_cast<int>(at)));
      }
      s = Lib().duckdb_bind_varchar_length(st, at, t->data(), t->size());
    } else if (auto* m = std::get_if<Micros>(&p)) {
      s = Lib().duckdb_bind_timestamp_tz(st, at, duckdb_timestamp{m->us});
    }
    if (s != DuckDBSuccess) {
      const char* msg = Lib().duckdb_prepare_error(st);
      return Error::New(global::Sprintf("duckdb: cannot bind parameter %d: %s", static_cast<int>(at),
                                        msg != nullptr ? msg : "wrong type or count"));
    }
  }
  return {};
}

global::Result<Rows> RunPrepared(duckdb_prepared_statement st, std::span<const Param> params) {
  if (auto err = Bind(st, params)) return err;
  auto res = std::make_unique<Rows::Result>();
  bool failed = Lib().duckdb_execute_prepared(st, &res->r) != DuckDBSuccess;
  return Rows::From(std::move(res), failed);
}

// Runs the statement task by task, so a context that ends at any point
// stops it: between tasks by the check, inside one by the interrupt. (An
// interrupt alone could be lost: DuckDB clears the flag when a query
// starts.)
global::Result<Rows> RunPrepared(duckdb_prepared_statement st, std::span<const Param> params,
                                 const context::Context& ctx, duckdb_connection conn) {
  auto interrupted = [&] { return Error::Wrap(ctx.Err(), "duckdb: statement interrupted"); };
  if (ctx.IsDone()) return interrupted();
  if (auto err = Bind(st, params)) return err;
  duckdb_pending_result pending = nullptr;
  if (Lib().duckdb_pending_prepared(st, &pending) != DuckDBSuccess) {
    const char* msg = pending != nullptr ? Lib().duckdb_pending_error(pending) : nullptr;
    Error err = Error::New(msg != nullptr ? msg : "duckdb: statement failed");
    Lib().duckdb_destroy_pending(&pending);
    return err;
  }
  context::Registration reg = ctx.OnCancel([conn] { Lib().duckdb_interrupt(conn); });
  while (true) {
    if (ctx.IsDone()) {
      Lib().duckdb_destroy_pending(&pending);
      return interrupted();
    }
    duckdb_pending_state state = Lib().duckdb_pending_execute_task(pending);
    if (Lib().duckdb_pending_execution_is_finished(state)) break;
    if (state == DUCKDB_PENDING_NO_TASKS_AVAILABLE) std::this_thread::yield();
  }
  auto res = std::make_unique<Rows::Result>();
  bool failed = Lib().duckdb_execute_pending(pending, &res->r) != DuckDBSuccess;
  Lib().duckdb_destroy_pending(&pending);
  if (failed && ctx.IsDone()) return interrupted();
  return Rows::From(std::move(res), failed);
}


duckdb_logical_type LogicalType(ColumnType t) {
  switch (t) {
    case ColumnType::kVarchar:
      return Lib().duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
    case ColumnType::kBigint:
      return Lib().duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
    case ColumnType::kDouble:
      return Lib().duckdb_create_logical_type(DUCKDB_TYPE_DOUBLE);
    case ColumnType::kTimestampTz:
      return Lib().duckdb_create_logical_type(DUCKDB_TYPE_TIMESTAMP_TZ);
  }
  return Lib().duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
}

}  // namespace

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)) {}
Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (stmt_ != nullptr) Lib().duckdb_destroy_prepare(&stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}
Stmt::~Stmt() {
  if (stmt_ != nullptr) Lib().duckdb_destroy_prepare(&stmt_);
}

global::Result<Rows> Stmt::Run(std::span<const Param> params) {
  if (stmt_ == nullptr) return Error::New("duckdb: statement not prepared");
  return RunPrepared(stmt_, params);
}

// ---- Appender ----

Appender::Appender(Appender&& o) noexcept { *this = std::move(o); }
Appender& Appender::operator=(Appender&& o) noexcept {
  if (this != &o) {
    if (chunk_ != nullptr) Lib().duckdb_destroy_data_chunk(&chunk_);
    if (app_ != nullptr) Lib().duckdb_appender_destroy(&app_);
    app_ = std::exchange(o.app_, nullptr);
    chunk_ = std::exchange(o.chunk_, nullptr);
    types_ = std::move(o.types_);
    rows_ = o.rows_;
    cap_ = o.cap_;
  }
  return *this;
}
Appender::~Appender() {
  if (chunk_ != nullptr) Lib().duckdb_destroy_data_chunk(&chunk_);
  // Destroying an appender writes the chunks already handed to it; the
  // caller of an appender that was not closed rolls its transaction back.
  if (app_ != nullptr) Lib().duckdb_appender_destroy(&app_);
}

Error Appender::Failure(std::string_view what) {
  std::string msg;
  if (app_ != nullptr) {
    duckdb_error_data e = Lib().duckdb_appender_error_data(app_);
    if (e != nullptr) {
      const char* m = Lib().duckdb_error_data_message(e);
      if (m != nullptr) msg = m;
      Lib().duckdb_destroy_error_data(&e);
    }
  }
  if (msg.empty()) msg = std::string(what);
  return Error::New(msg);
}

Error Appender::Row(std::span<const Param> values) {
  if (app_ == nullptr) return Error::New("duckdb: appender closed");
  if (values.size() != types_.size()) return Error::New("duckdb: appender row has the wrong number of values");
  for (std::size_t i = 0; i < values.size(); ++i) {
    duckdb_vector v = Lib().duckdb_data_chunk_get_vector(chunk_, i);
    const Param& p = values[i];
    if (std::holds_alternative<std::nullptr_t>(p)) {
      Lib().duckdb_vector_ensure_validity_writable(v);
      Lib().duckdb_validity_set_row_invalid(Lib().duckdb_vector_get_validity(v), rows_);
      continue;
    }
    switch (types_[i]) {
      case ColumnType::kVarchar: {
        auto* t = std::get_if<std::string_view>(&p);
        if (t == nullptr) return Error::New("duckdb: appender expects text");
        if (!ValidUTF8(*t)) return Error::New("duckdb: text is not valid UTF-8");
        Lib().duckdb_vector_assign_string_element_len(v, rows_, t->data(), t->size());
        break;
      }
      case ColumnType::kBigint: {
        auto* n = std::get_if<std::int64_t>(&p);
        if (n == nullptr) return Error::New("duckdb: appender expects an integer");
        static_cast<std::int64_t*>(Lib().duckdb_vector_get_data(v))[rows_] = *n;
        break;
      }
      case ColumnType::kDouble: {
        auto* d = std::get_if<double>(&p);
        if (d == nullptr) return Error::New("duckdb: appender expects a double");
        static_cast<double*>(Lib().duckdb_vector_get_data(v))[rows_] = *d;
        break;
      }
      case ColumnType::kTimestampTz: {
        auto* m = std::get_if<Micros>(&p);
        if (m == nullptr) return Error::New("duckdb: appender expects an instant");
        static_cast<std::int64_t*>(Lib().duckdb_vector_get_data(v))[rows_] = m->us;
        break;
      }
    }
  }
  if (++rows_ == cap_) return FlushChunk();
  return {};
}

Error Appender::FlushChunk() {
  if (rows_ == 0) return {};
  Lib().duckdb_data_chunk_set_size(chunk_, rows_);
  duckdb_state s = Lib().duckdb_append_data_chunk(app_, chunk_);
  Lib().duckdb_data_chunk_reset(chunk_);
  rows_ = 0;
  if (s != DuckDBSuccess) return Failure("duckdb: append failed");
  return {};
}

Error Appender::Close() {
  if (app_ == nullptr) return Error::New("duckdb: appender closed");
  Error err = FlushChunk();
  if (!err && Lib().duckdb_appender_close(app_) != DuckDBSuccess) err = Failure("duckdb: appender close failed");
  if (chunk_ != nullptr) Lib().duckdb_destroy_data_chunk(&chunk_);
  Lib().duckdb_appender_destroy(&app_);
  app_ = nullptr;
  return err;
}

// ---- Conn ----

Conn::Conn(Conn&& o) noexcept
    : db_(std::move(o.db_)), conn_(std::exchange(o.conn_, nullptr)), in_tx_(std::exchange(o.in_tx_, false)) {}

Conn::~Conn() {
  if (conn_ == nullptr || !db_) return;
  if (in_tx_) Rollback();
  db_->Release(conn_);
}

Error Conn::Begin() {
  Error err = Exec("BEGIN TRANSACTION");
  if (!err) in_tx_ = true;
  return err;
}

Error Conn::Commit() {
  Error err = Exec("COMMIT");
  // A failed commit leaves DuckDB's transaction aborted; roll it back so
  // the connection is clean again.
  if (err) Rollback();
  in_tx_ = false;
  return err;
}

Error Conn::Exec(std::string_view sql, const context::Context* ctx) {
  if (ctx != nullptr) return Query(sql, {}, ctx).error();
  std::string text(sql);
  Rows::Result res;
  if (Lib().duckdb_query(conn_, text.c_str(), &res.r) != DuckDBSuccess) {
    const char* msg = Lib().duckdb_result_error(&res.r);
    return Error::New(msg != nullptr ? msg : "duckdb: statement failed");
  }
  return {};
}

global::Result<Rows> Conn::Query(std::string_view sql, std::span<const Param> params, const context::Context* ctx) {
  db_->StartWorkers(conn_);
  std::string text(sql);
  duckdb_prepared_statement st = nullptr;
  if (Lib().duckdb_prepare(conn_, text.c_str(), &st) != DuckDBSuccess) {
    const char* msg = Lib().duckdb_prepare_error(st);
    Error err = Error::New(msg != nullptr ? msg : "duckdb: prepare failed");
    Lib().duckdb_destroy_prepare(&st);
    return err;
  }
  auto out = ctx != nullptr ? RunPrepared(st, params, *ctx, conn_) : RunPrepared(st, params);
  Lib().duckdb_destroy_prepare(&st);
  return out;
}

global::Result<std::int64_t> Conn::ExecParams(std::string_view sql, std::initializer_list<Param> params) {
  auto rows = Query(sql, params);
  if (!rows.ok()) return rows.error();
  return rows->RowsChanged();
}

global::Result<Stmt> Conn::Prepare(std::string_view sql) {
  db_->StartWorkers(conn_);
  std::string text(sql);
  Stmt out;
  if (Lib().duckdb_prepare(conn_, text.c_str(), &out.stmt_) != DuckDBSuccess) {
    const char* msg = Lib().duckdb_prepare_error(out.stmt_);
    return Error::New(msg != nullptr ? msg : "duckdb: prepare failed");
  }
  return out;
}

global::Result<Appender> Conn::Append(std::string_view table, std::vector<ColumnType> types) {
  std::string name(table);
  Appender a;
  // A temporary table lives in the catalog "temp"; try the main schema first.
  if (Lib().duckdb_appender_create(conn_, nullptr, name.c_str(), &a.app_) != DuckDBSuccess) {
    Lib().duckdb_appender_destroy(&a.app_);
    a.app_ = nullptr;
    if (Lib().duckdb_appender_create_ext(conn_, "temp", "main", name.c_str(), &a.app_) != DuckDBSuccess) {
      Error err = a.Failure("duckdb: cannot create appender for " + name);
      Lib().duckdb_appender_destroy(&a.app_);
      a.app_ = nullptr;
      return err;
    }
  }
  std::vector<duckdb_logical_type> lt;
  for (auto t : types) lt.push_back(LogicalType(t));
  a.chunk_ = Lib().duckdb_create_data_chunk(lt.data(), lt.size());
  for (auto& t : lt) Lib().duckdb_destroy_logical_type(&t);
  a.types_ = std::move(types);
  a.cap_ = Lib().duckdb_vector_size();
  return a;
}

void Conn::Rollback() {
  (void)Exec("ROLLBACK");
  in_tx_ = false;
}

void Conn::Interrupt() { Lib().duckdb_interrupt(conn_); }

// ---- Database ----

global::Result<std::shared_ptr<Database>> Database::Open(const std::string& path, OpenOptions options) {
  if (auto err = LoadLibrary()) return err;
  std::shared_ptr<Database> db(new Database());
  db->path_ = path;
  db->options_ = options;
  char* err = nullptr;
  const char* p = path.empty() ? nullptr : path.c_str();
  duckdb_config config = nullptr;
  if (Lib().duckdb_create_config(&config) != DuckDBSuccess) return Error::New("duckdb: cannot create a configuration");
  db->threads_ = options.threads != 0 ? options.threads : std::min(concurrency::UsableCPUs(), kDefaultMaxThreads);
  // One thread (the caller's, no workers) until the first query asks for
  // more (StartWorkers).
  const bool configured = Lib().duckdb_set_config(config, "threads", "1") == DuckDBSuccess;
  const bool opened = configured && Lib().duckdb_open_ext(p, &db->db_, config, &err) == DuckDBSuccess;
  Lib().duckdb_destroy_config(&config);
  if (!configured) return Error::New("duckdb: cannot set the thread count");
  if (!opened) {
    std::string msg = err != nullptr ? err : "cannot open database";
    if (err != nullptr) Lib().duckdb_free(err);
    db->db_ = nullptr;
    return Error::New(msg);
  }
  return db;
}

Database::~Database() {
  for (auto* c : idle_) Lib().duckdb_disconnect(&c);
  if (db_ != nullptr) Lib().duckdb_close(&db_);
}

global::Result<Conn> Database::Acquire() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      auto* c = idle_.back();
      idle_.pop_back();
      return Conn(shared_from_this(), c);
    }
  }
  duckdb_connection c = nullptr;
  if (Lib().duckdb_connect(db_, &c) != DuckDBSuccess) return Error::New("duckdb: cannot connect");
  Conn conn(shared_from_this(), c);
  // Every instant written to or read from text (COPY, read_csv, casts)
  // must be UTC whatever the process's TZ says.
  if (auto err = conn.Exec("SET TimeZone='UTC'")) return err;
  return conn;
}

void Database::StartWorkers(duckdb_connection c) {
  if (threads_ <= 1 || workers_started_.exchange(true)) return;
  // A setting of the whole database; should it fail, queries run on the
  // calling thread alone, as before the first one.
  const std::string sql = "SET threads = " + std::to_string(threads_);
  duckdb_result r;
  (void)Lib().duckdb_query(c, sql.c_str(), &r);
  Lib().duckdb_destroy_result(&r);
}

void Database::Release(duckdb_connection c) {
  std::lock_guard lk(mu_);
  if (idle_.size() < options_.max_idle) {
    idle_.push_back(c);
    return;
  }
  Lib().duckdb_disconnect(&c);
}

Error Database::Exec(std::string_view sql) {
  auto c = Acquire();
  if (!c.ok()) return c.error();
  return c->Exec(sql);
}

// ---- bulk upsert ----

Error UpsertThroughStaging(Conn& conn, std::string_view table, std::string_view staging,
                           const std::vector<ColumnType>& types, const std::function<Error(Appender&)>& fill) {
  std::string t(table), s(staging);
  if (auto err = conn.Exec("CREATE TEMP TABLE IF NOT EXISTS " + s + " AS SELECT * FROM " + t + " LIMIT 0")) {
    return err;
  }
  if (auto err = conn.Exec("DELETE FROM " + s)) return err;
  auto app = conn.Append(s, types);
  if (!app.ok()) return app.error();
  if (auto err = fill(*app)) return err;
  if (auto err = app->Close()) return err;
  Error err = conn.Exec("INSERT OR REPLACE INTO " + t + " SELECT * FROM " + s);
  // Leave the staging table empty for the next user of this connection.
  (void)conn.Exec("DELETE FROM " + s);
  return err;
}

// ---- Ready ----

Ready::~Ready() {
  if (thread_.joinable()) thread_.join();
}

void Ready::Start(std::function<Error()> work) {
  thread_ = std::thread([this, work = std::move(work)] {
    Error err = work();
    {
      std::lock_guard lk(mu_);
      err_ = std::move(err);
      ready_ = true;
    }
    cv_.notify_all();
  });
}

bool Ready::IsReady() const {
  std::lock_guard lk(mu_);
  return ready_;
}

Error Ready::Wait(const context::Context& ctx) const {
  std::unique_lock lk(mu_);
  std::stop_token st = ctx.StopToken();
  cv_.wait(lk, st, [&] { return ready_; });
  if (!ready_) return ctx.Err();
  return err_;
}

Error Ready::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return ready_; });
  return err_;
}

}  // namespace duck
