#include "db/store.hpp"

#include <mutex>

#include "codec/percent.hpp"
#include "db/internal/main_state.hpp"
#include "files/files.hpp"
#include "global/mask.hpp"

namespace db {

MainState& CurrentMain() { return global::SlotOf<MainState>().Get(); }

namespace {

MainState& Main() { return CurrentMain(); }

bool IsURL(std::string_view dsn) { return dsn.starts_with("postgres://") || dsn.starts_with("postgresql://"); }

}  // namespace

std::string ExtendedDialector::DriverDSN() const {
  if (type_ == "sqlite") return dsn_ + std::string(kSQLiteParams);
  return dsn_;
}

ExtendedDialector GetDialect(std::string_view type, std::string_view dsn) {
  if (type != "sqlite" && type != "postgres") {
    logging::Fatalf("Unsupported database type: %s", std::string(type));
  }
  return ExtendedDialector(std::string(type), std::string(dsn));
}

global::Result<DB> LoadDB(const ExtendedDialector& d) {
  logging::Infof("Connecting to %s database (dsn=%s)...", d.GetType(), global::MaskDSN(d.GetDSN()));
  if (d.GetType() == "sqlite") {
    return Open({.dialect = Dialect::kSQLite, .dsn = d.DriverDSN(), .max_open = 16, .max_idle = 16});
  }
  if (d.GetType() == "postgres") return Open({.dialect = Dialect::kPostgres, .dsn = d.DriverDSN()});
  return global::Errorf("unsupported database type %q", d.GetType());
}

global::Error LoadMainDB(const ExtendedDialector& d) {
  auto h = LoadDB(d);
  if (!h.ok()) return h.error();
  auto& m = Main();
  std::lock_guard lock(m.mu);
  m.handle = *h;
  m.type = d.GetType();
  m.dsn = d.GetDSN();
  return {};
}

DB MainDB() {
  std::lock_guard lock(Main().mu);
  return Main().handle;
}

std::string MainDBType() {
  std::lock_guard lock(Main().mu);
  return Main().type;
}

std::string MainDSN() {
  std::lock_guard lock(Main().mu);
  return Main().dsn;
}

void SetMainDBInfo(std::string type, std::string dsn) {
  std::lock_guard lock(Main().mu);
  Main().type = std::move(type);
  Main().dsn = std::move(dsn);
}

global::Installed<MainState> InstallMainState() { return global::Install<MainState>(); }

void EnsureTableInfo(const rec::RecordInfo& info, const DB* h) {
  DB target = (h != nullptr && *h) ? *h : MainDB();
  global::Error err = target ? Migrate(target, info) : global::Errorf("no database handle");
  if (err) logging::Fatalf("AutoMigrate failed for %s: %v", info.name, err);
}

global::Result<DB> OpenAppStore(std::string_view app_id, std::string_view store_name, std::string_view file_name) {
  if (auto err = files::EnsureAppDir(app_id)) return global::Errorf("ensure app dir: %w", err);
  ExtendedDialector d;
  if (MainDBType() == "postgres") {
    if (auto err = EnsurePostgresSchema(store_name)) {
      return global::Errorf("ensure postgres %s schema: %w", std::string(store_name), err);
    }
    d = GetDialect("postgres", AppendSearchPath(MainDSN(), store_name));
  } else {
    d = GetDialect("sqlite", files::JoinPath({files::AppDataDir(app_id), file_name}));
  }
  auto h = LoadDB(d);
  if (!h.ok()) return global::Errorf("open %s db: %w", std::string(store_name), h.error());
  return h;
}

global::Error EnsurePostgresSchema(std::string_view schema) {
  // The name becomes part of the statement text: only plain identifiers.
  // Left unquoted, as the search path names it, so both fold case alike.
  if (!ValidIdentifier(schema)) {
    return global::Errorf("create schema: %w", global::Errorf("invalid SQL identifier %q", std::string(schema)));
  }
  auto h = LoadDB(GetDialect("postgres", MainDSN()));
  if (!h.ok()) return global::Errorf("connect for schema setup: %w", h.error());
  auto r = h->Exec("CREATE SCHEMA IF NOT EXISTS " + std::string(schema));
  if (!r.ok()) {
    h->Close();
    return global::Errorf("create schema: %w", r.error());
  }
  if (auto err = h->Close()) return global::Errorf("close schema setup connection: %w", err);
  return {};
}

std::string AppendSearchPath(std::string_view dsn, std::string_view schema) {
  std::string option = "-c search_path=" + std::string(schema);
  std::string out(dsn);
  if (IsURL(dsn)) {
    out += dsn.find('?') == std::string_view::npos ? "?" : "&";
    out += "options=" + codec::PercentEncode(option, codec::kForm);
  } else {
    out += " options='" + option + "'";
  }
  return out;
}

}  // namespace db
