// The configuration routes under /api/market_proxy: save (with an optional
// candle import), list, delete, truncate, toggle, export and health.
//
// The recorder is shared by the server: list, health and export see every
// configuration, while save over a row, delete, truncate and toggle change
// only the caller's own rows unless the caller's role has all rights.
// File names that come from outside are reduced to a safe base name, and
// every temporary file is created exclusively with mode 0600 beneath the
// app's data directory.

#include <fcntl.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "accessctl/access.hpp"
#include "apps/market_proxy/app.hpp"
#include "apps/market_proxy/internal/log.hpp"
#include "apps/market_proxy/routes.hpp"
#include "csv/reader.hpp"
#include "db/store.hpp"
#include "files/confined.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "global/mapstruct.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "ttl/ttl.hpp"
#include "web/routes.hpp"
#include "types/types.hpp"

namespace market_proxy {
namespace {

using global::Error;
using global::Errorf;
struct IDBody {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<IDBody>& r) {
    r.Name("market_proxy.IDBody");
    r.Field("ID", &IDBody::ID).Json("id").Rules("required");
  }
};

struct ListBody {
  types::Pagination Pagination;
  static void Describe(rec::Record<ListBody>& r) {
    r.Name("market_proxy.ListBody");
    r.Field("Pagination", &ListBody::Pagination).Json("pagination").Rules("required");
  }
};

struct TimeRange {
  std::string StartDate;
  std::string EndDate;
  static void Describe(rec::Record<TimeRange>& r) {
    r.Name("market_proxy.TimeRange");
    r.Field("StartDate", &TimeRange::StartDate).Json("startDate");
    r.Field("EndDate", &TimeRange::EndDate).Json("endDate");
  }
};

struct ExportBody {
  std::uint64_t ID = 0;
  std::string Timeframe;
  std::string Sort;
  std::string Format;
  std::optional<TimeRange> Range;
  static void Describe(rec::Record<ExportBody>& r) {
    r.Name("market_proxy.ExportBody");
    r.Field("ID", &ExportBody::ID).Json("id").Rules("required");
    r.Field("Timeframe", &ExportBody::Timeframe).Json("timeframe").Rules("required");
    r.Field("Sort", &ExportBody::Sort).Json("sort").Rules("required");
    r.Field("Format", &ExportBody::Format).Json("format").Rules("required");
    r.Field("Range", &ExportBody::Range).Json("timeRange");
  }
};

bool MayChange(web::Ctx& c, const Config& row) {
  return row.UserID == session::GetUserID(c) || accessctl::IsAllowAll(accessctl::CurrentRoleID(c));
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return s;
}

}  // namespace

std::string SafeFileName(std::string_view name) {
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string out;
  for (char ch : name) {
    const unsigned char u = static_cast<unsigned char>(ch);
    out.push_back(std::isalnum(u) != 0 || ch == '.' || ch == '_' || ch == '-' ? ch : '_');
  }
  if (out.size() > kMaxFileNameLength) out.erase(0, out.size() - kMaxFileNameLength);  // keeps the extension
  if (out.empty() || out == "." || out == "..") out = "file";
  return out;
}

global::Result<std::string> CreateExclusive(const std::string& dir, const std::string& name) {
  auto root = files::OpenDirectory(dir);
  if (!root.ok()) return root.error();
  auto fd = files::OpenBeneath(root->Get(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!fd.ok()) return fd.error();
  return files::JoinPath({dir, name});
}

Error ConvertCSVToExcel(const std::string& csv_path, const std::string& xlsx_path, std::size_t max_rows) {
  std::ifstream in(csv_path);
  if (!in) return Errorf("failed to open CSV file: %w", Error::New("cannot open " + csv_path));
  lxw_workbook_options opts{};
  opts.constant_memory = LXW_TRUE;  // rows go to the file in order, memory stays flat
  lxw_workbook* wb = workbook_new_opt(xlsx_path.c_str(), &opts);
  if (wb == nullptr) return Errorf("failed to save Excel file: %w", Error::New("cannot create " + xlsx_path));
  lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);  // "Sheet1"
  auto fail = [&](Error err) {
    if (lxw_error e = workbook_close(wb); e != LXW_NO_ERROR) {
      logging::Printf("Error closing Excel file: %v\n", std::string(lxw_strerror(e)));
    }
    ::unlink(xlsx_path.c_str());
    return err;
  };
  // Frozen and filtered first row, set before rows are written (constant
  // memory mode writes each row as it goes).
  if (worksheet_autofilter(ws, 0, 0, 0, 5) != LXW_NO_ERROR) logging::Printf("Warning: Failed to set auto-filter: %v\n", "range");
  worksheet_freeze_panes(ws, 1, 0);
  std::string line;
  std::size_t row = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (row >= max_rows) return fail(Errorf("failed to set cell value: %w", Error::New("more rows than a sheet holds")));
    csv::Reader r(line, {.lazy_quotes = true});
    auto recs = r.ReadAll();
    if (!recs.ok()) return fail(Errorf("failed to read CSV row: %w", recs.error()));
    if (recs->empty()) continue;
    const auto& fields = recs->front();
    for (std::size_t col = 0; col < fields.size() && col < 16384; ++col) {
      if (worksheet_write_string(ws, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col), fields[col].c_str(),
                                 nullptr) != LXW_NO_ERROR) {
        return fail(Errorf("failed to set cell value: %w", Error::New("write failed")));
      }
    }
    ++row;
  }
  if (lxw_error e = workbook_close(wb); e != LXW_NO_ERROR) {
    ::unlink(xlsx_path.c_str());
    return Errorf("failed to save Excel file: %w", Error::New(lxw_strerror(e)));
  }
  return {};
}

Routes::Routes(MarketProxy& app) : app_(app) {}

global::Error Routes::Register(web::RouteGroup& g) {
  static constexpr web::Route<Routes> kRoutes[] = {
      {"POST", "/config/save", &Routes::Save, {.max_body = kMaxUploadBytes}},
      {"POST", "/config/list", &Routes::List},
      {"POST", "/config/delete", &Routes::Delete},
      {"POST", "/config/truncate", &Routes::Truncate},
      {"POST", "/config/toggle", &Routes::Toggle},
      {"POST", "/export", &Routes::Export},
      {"GET", "/health", &Routes::Health},
  };
  return web::Mount(g, *this, kRoutes);
}

void Routes::Save(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  auto form = c.Multipart();
  const std::string* field = form.ok() ? (*form)->Value("config") : nullptr;
  if (field == nullptr || field->empty()) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Missing config field");
    return;
  }
  Config cfg;
  if (auto err = rec::FromJSON(*field, cfg)) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid config JSON", err);
    return;
  }
  const db::DB h = db::MainDB().WithContext(c.Context());
  std::optional<Config> existing;
  if (cfg.ID != 0) {
    auto row = h.First<Config>("id = ?", {cfg.ID});
    if (row.ok()) existing = *row;
  }
  if (existing && !MayChange(c, *existing)) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Config not found");
    return;
  }
  // The owner is never taken from the body, and the proxy records only
  // through a connection of the owner's own. A configuration may name none
  // (0): it holds imported candles, and no proxy runs for it.
  cfg.UserID = existing ? existing->UserID : uid;
  if (cfg.ConnectionID != 0) {
    if (auto err = CheckSource(cfg)) {
      global::ReplyWith(global::ToExtError(err), c);
      return;
    }
  }
  if (existing) {
    cfg.CreatedAt = existing->CreatedAt;
    auto n = h.Update(cfg);
    if (!n.ok()) {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save config", n.error());
      return;
    }
  } else {
    auto count = h.Count<Config>("user_id = ?", {uid});
    if (count.ok() && *count >= kMaxConfigsPerUser) {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput,
                        global::Sprintf("Maximum configurations (%d) reached", kMaxConfigsPerUser));
      return;
    }
    cfg.ID = 0;
    cfg.CreatedAt = global::Time::Now().UTC();
    if (auto err = h.Insert(cfg)) {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save config", err);
      return;
    }
  }
  if (const web::FormFile* file = form.ok() ? (*form)->File("importFile") : nullptr) {
    const std::string name = SafeFileName(file->filename);
    const auto dot = name.find_last_of('.');
    const std::string ext = dot == std::string::npos ? "" : Lower(name.substr(dot));
    if (ext != ".parquet" && ext != ".csv") {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Only .parquet and .csv files are supported");
      return;
    }
    const std::string tmp_name = SafeFileName(global::Sprintf("import_%d_%s", global::Time::Now().UnixNano(), name));
    auto path = CreateExclusive(app_.DataDir(), tmp_name);
    if (!path.ok()) {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create temp file", path.error());
      return;
    }
    struct Remove {
      std::string p;
      ~Remove() { ::unlink(p.c_str()); }
    } remove{*path};
    {
      std::ofstream out(*path, std::ios::binary | std::ios::trunc);
      out.write(file->data.data(), static_cast<std::streamsize>(file->data.size()));
      if (!out) {
        global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save file", Errorf("write %s failed", tmp_name));
        return;
      }
    }
    if (auto err = app_.Store()->ImportMarket(*path, cfg.Symbol)) {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Import failed", err);
      return;
    }
  }
  json::Value pushed;
  (void)global::StructToMap(cfg, pushed);
  app_.Broadcast(kConfigUpdatedEvent, pushed);
  Engine* engine = app_.GetEngine();
  // Saving over a running configuration restarts its proxy with the new
  // values, as toggle does; a disabled one stops it.
  if (existing) engine->RemoveProxy(existing->Symbol);
  if (cfg.Enabled && !Recordable(cfg)) {
    Log().Warnf("Not recording market proxy config %d: connection ID %d, market symbol %q", cfg.ID, cfg.ConnectionID,
                cfg.Market.Instrument.Symbol);
  } else if (cfg.Enabled) {
    if (existing) engine->RemoveProxy(cfg.Symbol);
    if (auto err = engine->AddProxy(cfg)) {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to update proxy config", err);
      return;
    }
  }
  global::ReplyOK(c);
}

void Routes::List(web::Ctx& c) {
  ListBody body;
  if (!global::ReadJSON(c, body)) return;
  static const std::vector<std::string> kColumns = {"id", "user_id", "symbol", "connection_id", "market", "start_date",
                                                   "retention_enabled", "max_age_days", "created_at", "enabled"};
  db::FindOptions o;
  std::string by = body.Pagination.SortBy == "created" ? "created_at" : body.Pagination.SortBy;
  std::string dir = Lower(body.Pagination.SortDir);
  if (!by.empty() && std::find(kColumns.begin(), kColumns.end(), by) != kColumns.end() &&
      (dir == "asc" || dir == "desc")) {
    o.order = "\"" + by + "\" " + (dir == "asc" ? "ASC" : "DESC");
  }
  auto rows = db::MainDB().WithContext(c.Context()).Find<Config>("", {}, o);
  if (!rows.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list configs", rows.error());
    return;
  }
  if (rows->empty()) {
    global::ReplyOK(c);
    return;
  }
  std::vector<ConfigWithMeta> out;
  for (Config& cfg : *rows) {
    auto [state, running] = app_.GetEngine()->GetProxyState(cfg.Symbol);
    cfg.State = running ? state : (cfg.Enabled ? std::string(kStateStopped) : "");
    ConfigWithMeta m{.Config = cfg};
    if (auto meta = app_.Store()->GetCachedMetadata(cfg.Symbol); meta.ok()) {
      m.CandleCount = meta->Count;
      m.Oldest = meta->OldestTime.UTC();
      m.Newest = meta->NewestTime.UTC();
    }
    out.push_back(std::move(m));
  }
  global::ReplyOK(c, out);
}

void Routes::Delete(web::Ctx& c) {
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = db::MainDB().WithContext(c.Context());
  auto row = h.First<Config>("id = ?", {body.ID});
  if (row.ok()) {
    if (!MayChange(c, *row)) {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Config not found");
      return;
    }
    app_.GetEngine()->RemoveProxy(row->Symbol);
    if (auto err = app_.Store()->TruncateMarket(row->Symbol)) {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete market data", err);
      return;
    }
    auto n = h.DeleteWhere<Config>("id = ?", {body.ID});
    if (!n.ok()) {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete config", n.error());
      return;
    }
  }
  global::ReplyOK(c, std::string("Config deleted"));
}

void Routes::Truncate(web::Ctx& c) {
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  auto row = db::MainDB().WithContext(c.Context()).First<Config>("id = ?", {body.ID});
  if (!row.ok() || !MayChange(c, *row)) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Config not found");
    return;
  }
  if (auto err = app_.Store()->TruncateMarket(row->Symbol)) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to truncate market data", err);
    return;
  }
  global::ReplyOK(c, std::string("Market data truncated"));
}

void Routes::Toggle(web::Ctx& c) {
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = db::MainDB().WithContext(c.Context());
  auto row = h.First<Config>("id = ?", {body.ID});
  if (!row.ok() || !MayChange(c, *row)) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Config not found");
    return;
  }
  Config cfg = *row;
  cfg.Enabled = !cfg.Enabled;
  // A row that names a connection its owner does not own (stored before
  // the check, or by hand) is not switched on. One that names none holds
  // imported candles: it is switched on, and no proxy records for it.
  if (cfg.Enabled && cfg.ConnectionID != 0) {
    if (auto err = CheckSource(cfg)) {
      global::ReplyWith(global::ToExtError(err), c);
      return;
    }
  }
  if (auto n = h.Update(cfg); !n.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save config", n.error());
    return;
  }
  json::Value pushed;
  (void)global::StructToMap(cfg, pushed);
  app_.Broadcast(kConfigUpdatedEvent, pushed);
  Engine* engine = app_.GetEngine();
  engine->RemoveProxy(cfg.Symbol);
  if (cfg.Enabled && !Recordable(cfg)) {
    Log().Warnf("Not recording market proxy config %d: connection ID %d, market symbol %q", cfg.ID, cfg.ConnectionID,
                cfg.Market.Instrument.Symbol);
  } else if (cfg.Enabled) {
    if (auto err = engine->AddProxy(cfg)) {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to start proxy", err);
      return;
    }
  }
  global::ReplyOK(c);
}

void Routes::Export(web::Ctx& c) {
  ExportBody body;
  if (!global::ReadJSON(c, body)) return;
  if (body.Format != "parquet" && body.Format != "csv" && body.Format != "excel") {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Format must be 'parquet', 'csv', or 'excel'");
    return;
  }
  if (body.Sort != "asc" && body.Sort != "desc") {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Sort must be 'asc' or 'desc'");
    return;
  }
  auto row = db::MainDB().WithContext(c.Context()).First<Config>("id = ?", {body.ID});
  if (!row.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Config not found");
    return;
  }
  auto tf = plugin_common::trading::TimeframeFromString(body.Timeframe);
  if (!tf.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid timeframe format", tf.error());
    return;
  }
  if (tf->ToMinutes() < 1) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Timeframe must be at least 1m");
    return;
  }
  ExportOptions opts{.Timeframe = *tf, .Sort = body.Sort, .Format = body.Format};
  std::string suffix;
  if (body.Range && !body.Range->StartDate.empty() && !body.Range->EndDate.empty()) {
    auto start = global::ParseRFC3339(body.Range->StartDate);
    if (!start.ok()) {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid start date");
      return;
    }
    auto end = global::ParseRFC3339(body.Range->EndDate);
    if (!end.ok()) {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid end date");
      return;
    }
    opts.StartTime = start->UTC();
    opts.EndTime = end->UTC();
    suffix = "_" + start->Format("2006-01-02") + "_to_" + end->Format("2006-01-02");
  }
  const std::string ext = body.Format == "excel" ? "xlsx" : body.Format;
  const std::string written_ext = body.Format == "parquet" ? "parquet" : "csv";
  const std::string file_name =
      SafeFileName(global::Sprintf("export_%s_%d.%s", row->Symbol, global::Time::Now().UnixNano(), written_ext));
  auto path = CreateExclusive(app_.DataDir(), file_name);
  if (!path.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Export failed", path.error());
    return;
  }
  std::string final_path = *path;
  if (auto err = app_.Store()->ExportMarketData(row->Symbol, *path, opts)) {
    ::unlink(path->c_str());
    global::ReplyFail(c, Log(), global::kCodeInternal, "Export failed", err);
    return;
  }
  if (body.Format == "excel") {
    const std::string xlsx_name = file_name.substr(0, file_name.size() - 4) + ".xlsx";
    auto xlsx = CreateExclusive(app_.DataDir(), xlsx_name);
    Error err = xlsx.ok() ? ConvertCSVToExcel(*path, *xlsx, kMaxSheetRows) : xlsx.error();
    ::unlink(path->c_str());
    if (err) {
      if (xlsx.ok()) ::unlink(xlsx->c_str());
      global::ReplyFail(c, Log(), global::kCodeInternal, "Excel conversion failed", err);
      return;
    }
    final_path = *xlsx;
  }
  const std::string download_name = SafeFileName(global::Sprintf("%s_%s%s.%s", row->Symbol, body.Timeframe, suffix, ext));
  auto id = ttl::AddExpiringFile(download_name, final_path, std::chrono::minutes(10));
  if (!id.ok()) {
    ::unlink(final_path.c_str());
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create download link", id.error());
    return;
  }
  global::ReplyOK(c, json::Value{{"downloadUrl", "/pubrest/dl/" + *id}});
}

void Routes::Health(web::Ctx& c) {
  auto rows = db::MainDB().WithContext(c.Context()).Find<Config>();
  if (!rows.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to get health status", rows.error());
    return;
  }
  HealthResponse h{.AppEnabled = app_.Enabled(), .StorageOk = app_.Store() != nullptr,
                   .ProxyCount = static_cast<std::int64_t>(rows->size())};
  for (const Config& cfg : *rows) {
    auto [state, found] = app_.GetEngine()->GetProxyState(cfg.Symbol);
    std::string s = found ? state : (cfg.Enabled ? std::string(kStateStopped) : "disabled");
    if (s == kStateReady) ++h.RunningCount;
    if (s == kStateError) ++h.ErrorCount;
    h.Proxies.push_back({.ID = cfg.ID, .ConnectionID = cfg.ConnectionID, .Symbol = cfg.Symbol, .State = s,
                         .Enabled = cfg.Enabled});
  }
  global::ReplyOK(c, h);
}

void ConfigWithMeta::Describe(rec::Record<ConfigWithMeta>& r) {
  r.Name("market_proxy.ConfigWithMeta").Table("market_proxy_config");
  r.Field("Config", &ConfigWithMeta::Config).Embedded();
  r.Field("CandleCount", &ConfigWithMeta::CandleCount).Json("candleCount").NoColumn();
  r.Field("Oldest", &ConfigWithMeta::Oldest).Json("oldest").NoColumn();
  r.Field("Newest", &ConfigWithMeta::Newest).Json("newest").NoColumn();
}

void ProxyHealth::Describe(rec::Record<ProxyHealth>& r) {
  r.Name("market_proxy.ProxyHealth");
  r.Field("ID", &ProxyHealth::ID).Json("id");
  r.Field("ConnectionID", &ProxyHealth::ConnectionID).Json("connectionId");
  r.Field("Symbol", &ProxyHealth::Symbol).Json("symbol");
  r.Field("State", &ProxyHealth::State).Json("state");
  r.Field("Enabled", &ProxyHealth::Enabled).Json("enabled");
}

void HealthResponse::Describe(rec::Record<HealthResponse>& r) {
  r.Name("market_proxy.HealthResponse");
  r.Field("AppEnabled", &HealthResponse::AppEnabled).Json("appEnabled");
  r.Field("StorageOk", &HealthResponse::StorageOk).Json("storageOk");
  r.Field("ProxyCount", &HealthResponse::ProxyCount).Json("proxyCount");
  r.Field("RunningCount", &HealthResponse::RunningCount).Json("runningCount");
  r.Field("ErrorCount", &HealthResponse::ErrorCount).Json("errorCount");
  r.Field("Proxies", &HealthResponse::Proxies).Json("proxies");
}

}  // namespace market_proxy
