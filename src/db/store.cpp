#include "db/store.hpp"

#include <cctype>
#include <filesystem>
#include <mutex>

#include "codec/percent.hpp"
#include "db/existing_store.hpp"
#include "db/internal/log.hpp"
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
    Log().Fatalf("Unsupported database type: %s", std::string(type));
  }
  return ExtendedDialector(std::string(type), std::string(dsn));
}

global::Result<DB> LoadDB(const ExtendedDialector& d) {
  Log().Infof("Connecting to %s database (dsn=%s)...", d.GetType(), global::MaskDSN(d.GetDSN()));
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
  if (err) Log().Fatalf("AutoMigrate failed for %s: %v", info.name, err);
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

global::Result<std::optional<DB>> OpenExistingAppStore(std::string_view app_id, std::string_view store_name,
                                                       std::string_view file_name) {
  const std::string name(store_name);
  if (MainDBType() == "postgres") {
    // An unquoted name in the search path folds to lower case.
    std::string folded = name;
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    DB main = MainDB();
    const bool own = !main;
    if (own) {
      auto h = LoadDB(GetDialect("postgres", MainDSN()));
      if (!h.ok()) return global::Errorf("look up postgres %s schema: %w", name, h.error());
      main = *h;
    }
    auto rows = main.Query("SELECT COUNT(*) FROM pg_namespace WHERE nspname = ?", {folded});
    if (own) main.Close();
    if (!rows.ok()) return global::Errorf("look up postgres %s schema: %w", name, rows.error());
    if (rows->empty() || rows->rows[0][0].Int() == 0) return std::optional<DB>();
    auto h = LoadDB(GetDialect("postgres", AppendSearchPath(MainDSN(), store_name)));
    if (!h.ok()) return global::Errorf("open %s db: %w", name, h.error());
    return std::optional<DB>(*h);
  }
  const std::string path = files::JoinPath({files::AppDataDir(app_id), file_name});
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::optional<DB>();
  auto h = LoadDB(GetDialect("sqlite", path));
  if (!h.ok()) return global::Errorf("open %s db: %w", name, h.error());
  return std::optional<DB>(*h);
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
