#pragma once
// Saved views: named position-list filters a user keeps, and the conditions
// they add to a position query wherever a request names one (the position
// list, the analytics, the statistics scripts). A view is never applied
// unless the request names it, the default one included.
//
//   auto f = journal::ResolveSavedView(h, view_id, uid);     // error: answer 1018
//   querybuilder::WhereClause w{"user_id = ?", {uid}};
//   if (f.ok() && *f) journal::ApplySavedViewFilters(w, **f, h.GetDialect());
//   h.Find<types::Position>(w.sql, w.args);

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "querybuilder/querybuilder.hpp"

namespace journal {

/// The filters stored in a view's "filters" text; unset keys add nothing.
struct SavedViewFilters {
  std::string Symbol;
  std::string Direction;
  std::vector<std::string> Status;
  std::vector<std::uint64_t> Tags;
  std::optional<std::uint64_t> StrategyID;
  std::string AccountLabel;
  std::string AssetType;
  std::string DateFrom;  // YYYY-MM-DD, UTC
  std::string DateTo;    // YYYY-MM-DD, UTC, the whole day included
  std::optional<double> RMultipleMin;
  std::optional<double> RMultipleMax;
  std::optional<double> PnlMin;
  std::optional<double> PnlMax;
  std::vector<int> HourOfDay;  // 0..23 of opened_at, UTC
  std::vector<int> DayOfWeek;  // 0 = Sunday .. 6, of opened_at, UTC
  std::optional<bool> ExcludeStats;  // carried for the statistics scripts only
  static void Describe(rec::Record<SavedViewFilters>& r);
};

struct SavedViewSort {
  std::string Column;
  std::string Direction;
  static void Describe(rec::Record<SavedViewSort>& r);
};

struct SavedViewColumns {
  std::vector<std::string> IDs;
  bool Ordered = false;
  static void Describe(rec::Record<SavedViewColumns>& r);
};

/// The filters of the user's view `view_id`: none for ID 0 (and no error),
/// an empty record for a view without filters. Errors: "saved view %d not
/// found for user %d: %w", "decode saved view filters: %w".
global::Result<std::optional<SavedViewFilters>> ResolveSavedView(const db::DB& h, std::uint64_t view_id,
                                                                 std::uint64_t user_id);

/// Adds the view's conditions to `where` (joined with AND, each in
/// parentheses) for a query on journal_position. Values only ever become
/// bound arguments.
void ApplySavedViewFilters(querybuilder::WhereClause& where, const SavedViewFilters& f, db::Dialect d);

}  // namespace journal
