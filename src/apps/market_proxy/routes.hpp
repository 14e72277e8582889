#pragma once
// The configuration routes of the market proxy (mounted under
// /api/market_proxy) and the file helpers they share with the tests.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "appcore/market_proxy/config.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "web/app.hpp"

namespace market_proxy {

class MarketProxy;

/// Longest name of a file the routes create or offer for download.
inline constexpr std::size_t kMaxFileNameLength = 120;
/// Configurations one user may hold.
inline constexpr std::int64_t kMaxConfigsPerUser = 100;
/// Body cap of the save route (the configuration and an import file).
inline constexpr std::size_t kMaxUploadBytes = 64 * 1024 * 1024;
/// Rows of one spreadsheet.
inline constexpr std::size_t kMaxSheetRows = 1'048'576;

/// A configuration with its stored-candle statistics (the list answer).
struct ConfigWithMeta {
  market_proxy::Config Config;
  std::int64_t CandleCount = 0;
  global::Time Oldest;
  global::Time Newest;
  static void Describe(rec::Record<ConfigWithMeta>& r);
};

struct ProxyHealth {
  std::uint64_t ID = 0;
  std::uint64_t ConnectionID = 0;
  std::string Symbol;
  std::string State;
  bool Enabled = false;
  static void Describe(rec::Record<ProxyHealth>& r);
};

struct HealthResponse {
  bool AppEnabled = false;
  bool StorageOk = false;
  std::int64_t ProxyCount = 0;
  std::int64_t RunningCount = 0;
  std::int64_t ErrorCount = 0;
  std::vector<ProxyHealth> Proxies;
  static void Describe(rec::Record<HealthResponse>& r);
};

/// `name` reduced to a base name of [A-Za-z0-9._-] (others become "_"),
/// at most kMaxFileNameLength characters (the end is kept); never empty,
/// "." or "..".
std::string SafeFileName(std::string_view name);
/// Creates `name` (a safe base name) in `dir` exclusively with mode 0600,
/// confined beneath `dir`; its path.
global::Result<std::string> CreateExclusive(const std::string& dir, const std::string& name);
/// Writes the CSV file as a spreadsheet: sheet "Sheet1", every field a text
/// cell, the first row filtered over A1:F1 and frozen. More than `max_rows`
/// records fail. Errors: "failed to open CSV file: %w", "failed to read CSV
/// row: %w", "failed to set cell value: %w", "failed to save Excel file: %w".
global::Error ConvertCSVToExcel(const std::string& csv_path, const std::string& xlsx_path,
                                std::size_t max_rows = kMaxSheetRows);

class Routes {
 public:
  /// `app` outlives the routes.
  explicit Routes(MarketProxy& app);
  /// POST /config/save, /config/list, /config/delete, /config/truncate,
  /// /config/toggle, /export and GET /health on `g`.
  global::Error Register(web::RouteGroup& g);

 private:
  void Save(web::Ctx& c);
  void List(web::Ctx& c);
  void Delete(web::Ctx& c);
  void Truncate(web::Ctx& c);
  void Toggle(web::Ctx& c);
  void Export(web::Ctx& c);
  void Health(web::Ctx& c);

  MarketProxy& app_;
};

}  // namespace market_proxy
