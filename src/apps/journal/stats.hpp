#pragma once
// The journal's statistics scripts: user scripts of the category
// "journal-stats" that read the user's journal through the `journal` object
// and return a DashboardStatResult the web client draws by its kind.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "userscripts/manager.hpp"

namespace journal {

inline constexpr std::string_view kStatsCategory = "journal-stats";

/// The seeded scripts by title (also each copy's name and seeded name).
const std::map<std::string, std::string>& SeededStatScripts();
/// The same as a JSON object of texts: the default of the user setting
/// the restore route reads the seeded bodies from.
json::Value SeededScriptsJSON();

struct StatAction {
  std::string Label;
  std::string Target;
  json::Value Params;
  static void Describe(rec::Record<StatAction>& r);
};

/// What every statistics script returns.
struct DashboardStatResult {
  std::string Kind;  // metric, series, breakdown, table, heatmap or calendar
  std::string Title;
  std::string Subtitle;
  std::string ValueFormat;
  json::Value Data;
  std::vector<StatAction> Actions;
  std::vector<std::string> Warnings;
  static void Describe(rec::Record<DashboardStatResult>& r);
};

/// The checked result of a script's value (its JSON form). Errors name
/// what is wrong: "script returned nil — must return a DashboardStatResult
/// object", a missing kind or title, an unknown kind, a type mismatch.
global::Result<DashboardStatResult> ValidateStatResult(const userscripts::Value& v);

/// count, wins and losses by realized base PnL; the R averages divide by
/// the numbers of winning and losing positions.
struct PositionStats {
  std::int64_t Count = 0, Wins = 0, Losses = 0;
  double WinRate = 0, TotalPnl = 0, AvgWinR = 0, AvgLossR = 0, Expectancy = 0, AvgR = 0;
  static void Describe(rec::Record<PositionStats>& r);
};
/// Over (realized base PnL, R multiple) pairs.
PositionStats ComputePositionStats(const std::vector<std::pair<double, double>>& rows);

/// The runtime of the category on the journal's store.
userscripts::RuntimeConfig StatsRuntime(db::DB store);

/// Creates each seeded script the user has no script of that name for.
void SeedStatScripts(const userscripts::AppScriptManager& scripts, std::uint64_t user_id);

}  // namespace journal
